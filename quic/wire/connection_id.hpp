// Connection IDs (up to 20 bytes, stored inline) and stateless-reset tokens.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

namespace quic::wire {

constexpr std::size_t max_cid_len = 20;

class ConnectionId {
public:
    ConnectionId() = default;
    // Bytes beyond 20 are a caller error; they are cut rather than overflowing.
    explicit ConnectionId(std::span<const std::uint8_t> b)
        : len_(static_cast<std::uint8_t>(std::min(b.size(), max_cid_len))) {
        if (len_) std::memcpy(bytes_.data(), b.data(), len_);
    }

    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<const std::uint8_t> span() const { return {bytes_.data(), len_}; }

    friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
        return a.len_ == b.len_ && std::memcmp(a.bytes_.data(), b.bytes_.data(), a.len_) == 0;
    }

    std::string to_hex() const {
        static constexpr char digits[] = "0123456789abcdef";
        std::string s;
        s.reserve(2 * len_);
        for (std::size_t i = 0; i < len_; ++i) {
            s.push_back(digits[bytes_[i] >> 4]);
            s.push_back(digits[bytes_[i] & 15]);
        }
        return s;
    }

private:
    std::array<std::uint8_t, max_cid_len> bytes_{};
    std::uint8_t len_ = 0;
};

using ResetToken = std::array<std::uint8_t, 16>;

struct ConnectionIdHash {
    std::size_t operator()(const ConnectionId& c) const noexcept {
        // CIDs we route on are random: their first eight bytes (zero past the end) and the length
        // spread as well as every byte would, for one multiply. Every datagram is routed by this.
        std::uint64_t h;
        std::memcpy(&h, c.data(), sizeof h);
        return static_cast<std::size_t>((h ^ c.size()) * 0x9e3779b97f4a7c15ull);
    }
};

}  // namespace quic::wire
