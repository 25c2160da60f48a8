// Variable-length integers (RFC 9000 §16) and bounds-checked cursors over byte buffers.
// Everything here is inline: it sits on the per-packet path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace quic::wire {

constexpr std::uint64_t max_varint = (std::uint64_t{1} << 62) - 1;

constexpr std::size_t varint_size(std::uint64_t v) {
    if (v < (1u << 6)) return 1;
    if (v < (1u << 14)) return 2;
    if (v < (1u << 30)) return 4;
    return 8;
}

// Reads from a span; after the first failure every read fails and `ok()` is false.
class Reader {
public:
    Reader() = default;
    explicit Reader(std::span<const std::uint8_t> data) : p_(data.data()), end_(data.data() + data.size()) {}

    bool ok() const { return ok_; }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    bool empty() const { return p_ == end_; }
    const std::uint8_t* position() const { return p_; }
    std::span<const std::uint8_t> rest() const { return {p_, end_}; }

    bool u8(std::uint8_t& v) {
        if (!need(1)) return false;
        v = *p_++;
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (!need(2)) return false;
        v = static_cast<std::uint16_t>((p_[0] << 8) | p_[1]);
        p_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (!need(4)) return false;
        v = (std::uint32_t{p_[0]} << 24) | (std::uint32_t{p_[1]} << 16) | (std::uint32_t{p_[2]} << 8) | p_[3];
        p_ += 4;
        return true;
    }
    bool varint(std::uint64_t& v) {
        std::size_t len = 0;
        return varint(v, len);
    }
    // Also reports the encoded length, for callers that insist on the shortest form.
    bool varint(std::uint64_t& v, std::size_t& len) {
        if (!need(1)) return false;
        len = std::size_t{1} << (*p_ >> 6);
        if (!need(len)) return false;
        v = *p_ & 0x3f;
        for (std::size_t i = 1; i < len; ++i) v = (v << 8) | p_[i];
        p_ += len;
        return true;
    }
    bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
        if (!need(n)) return false;
        out = {p_, n};
        p_ += n;
        return true;
    }
    bool copy(std::span<std::uint8_t> out) {
        if (!need(out.size())) return false;
        if (!out.empty()) std::memcpy(out.data(), p_, out.size());
        p_ += out.size();
        return true;
    }
    bool skip(std::size_t n) {
        if (!need(n)) return false;
        p_ += n;
        return true;
    }
    void fail() {
        ok_ = false;
        p_ = end_;
    }

private:
    bool need(std::size_t n) {
        if (!ok_ || remaining() < n) {
            fail();
            return false;
        }
        return true;
    }

    const std::uint8_t* p_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    bool ok_ = true;
};

// Writes into a fixed span; an overflow sets `ok()` false and writes nothing more.
class Writer {
public:
    explicit Writer(std::span<std::uint8_t> out)
        : begin_(out.data()), p_(out.data()), end_(out.data() + out.size()) {}

    bool ok() const { return ok_; }
    std::size_t written() const { return static_cast<std::size_t>(p_ - begin_); }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    std::uint8_t* position() { return p_; }
    std::uint8_t* begin() { return begin_; }

    void u8(std::uint8_t v) {
        if (need(1)) *p_++ = v;
    }
    void u16(std::uint16_t v) {
        if (!need(2)) return;
        p_[0] = static_cast<std::uint8_t>(v >> 8);
        p_[1] = static_cast<std::uint8_t>(v);
        p_ += 2;
    }
    void u32(std::uint32_t v) {
        if (!need(4)) return;
        for (int i = 0; i < 4; ++i) p_[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        p_ += 4;
    }
    void varint(std::uint64_t v) { varint(v, varint_size(v)); }
    // Writes `v` in exactly `len` bytes (1, 2, 4 or 8), e.g. a length field patched later.
    void varint(std::uint64_t v, std::size_t len) {
        if (v > max_varint || varint_size(v) > len) {
            ok_ = false;
            return;
        }
        if (!need(len)) return;
        static constexpr std::uint8_t prefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
        for (std::size_t i = 0; i < len; ++i) p_[i] = static_cast<std::uint8_t>(v >> (8 * (len - 1 - i)));
        p_[0] |= prefix[len];
        p_ += len;
    }
    void bytes(std::span<const std::uint8_t> b) {
        if (!need(b.size())) return;
        if (!b.empty()) std::memcpy(p_, b.data(), b.size());
        p_ += b.size();
    }
    void zeros(std::size_t n) {
        if (!need(n)) return;
        std::memset(p_, 0, n);
        p_ += n;
    }
    // Hands out the next `n` bytes for the caller to fill (e.g. copied straight from a stream's
    // buffer); an empty span, and ok() false, if they do not fit.
    std::span<std::uint8_t> take(std::size_t n) {
        if (!need(n)) return {};
        std::span<std::uint8_t> out(p_, n);
        p_ += n;
        return out;
    }

private:
    bool need(std::size_t n) {
        if (!ok_ || remaining() < n) {
            ok_ = false;
            return false;
        }
        return true;
    }

    std::uint8_t* begin_;
    std::uint8_t* p_;
    std::uint8_t* end_;
    bool ok_ = true;
};

// Patches a 2-byte varint written earlier (long-header Length fields).
inline void patch_varint2(std::uint8_t* at, std::uint64_t v) {
    at[0] = static_cast<std::uint8_t>(0x40 | ((v >> 8) & 0x3f));
    at[1] = static_cast<std::uint8_t>(v);
}

}  // namespace quic::wire
