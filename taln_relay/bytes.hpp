// A shared, immutable byte buffer and views into it.
//
// Relay frames are encoded into one buffer that is then handed to the WebSocket client without a copy,
// and received datagram contents are views into the received message: `slice` and `split_to` share the
// underlying storage instead of copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace taln_relay {

class Bytes {
public:
    // Empty.
    Bytes() = default;

    // Takes over the vector's storage (no copy).
    static Bytes from_vector(std::vector<std::uint8_t>&& data) {
        auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
        Bytes b;
        b.data_ = owner->data();
        b.size_ = owner->size();
        b.owner_ = std::move(owner);
        return b;
    }
    static Bytes copy_from(std::span<const std::uint8_t> data) {
        return from_vector(std::vector<std::uint8_t>(data.begin(), data.end()));
    }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

    // `length` bytes from `offset`, sharing the storage. Out-of-range is a programming error.
    Bytes slice(std::size_t offset, std::size_t length) const {
        if (offset > size_ || length > size_ - offset) throw std::out_of_range("Bytes::slice");
        Bytes b;
        b.owner_ = owner_;
        b.data_ = data_ + offset;
        b.size_ = length;
        return b;
    }
    Bytes slice(std::size_t offset) const { return slice(offset, offset <= size_ ? size_ - offset : 0); }

    // Takes the first n bytes off the front: returns them and keeps the rest (both share the storage).
    Bytes split_to(std::size_t n) {
        Bytes front = slice(0, n);
        data_ += n;
        size_ -= n;
        return front;
    }

    // Same contents (not same storage).
    friend bool operator==(const Bytes& a, const Bytes& b) {
        if (a.size_ != b.size_) return false;
        for (std::size_t i = 0; i < a.size_; ++i) {
            if (a.data_[i] != b.data_[i]) return false;
        }
        return true;
    }

private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace taln_relay
