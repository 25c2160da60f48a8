// Applications for transfer tests in the simulator: pattern bytes that depend on their offset and a
// seed, a SHA-256 digest, a sender that writes pattern bytes on its streams and a receiver that reads
// every stream to the end, both event-driven as a driver would run them.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/conn/connection.hpp"
#include "test_support.hpp"

namespace quic::sim {

using stream::Dir;
using stream::StreamError;
using stream::StreamId;

// Bytes that depend on their offset and a seed, so that misplaced data changes the digest: each
// 8-byte word is a hash of its index.
inline std::uint64_t pattern_word(std::uint64_t seed, std::uint64_t index) {
    std::uint64_t z = index + seed * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

inline void fill_pattern(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t i = 0;
    // Whole words at once where the offset is word-aligned (little-endian, like the byte loop below).
    if ((offset & 7) == 0) {
        for (; i + 8 <= out.size(); i += 8) {
            std::uint64_t word = pattern_word(seed, (offset + i) >> 3);
            for (int b = 0; b < 8; ++b) out[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
        }
    }
    while (i < out.size()) {
        const std::uint64_t pos = offset + i;
        const std::uint64_t word = pattern_word(seed, pos >> 3);
        for (std::size_t b = pos & 7; b < 8 && i < out.size(); ++b, ++i)
            out[i] = static_cast<std::uint8_t>(word >> (8 * b));
    }
}

class Digest {
public:
    Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(ctx_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(std::span<const std::uint8_t> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
    std::string finish() {
        unsigned char md[32];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        return test::to_hex({md, len});
    }

private:
    EVP_MD_CTX* ctx_;
};

inline std::string pattern_digest(std::uint64_t seed, std::uint64_t size) {
    Digest d;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::uint64_t off = 0; off < size; off += buf.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - off));
        fill_pattern(seed, off, std::span(buf).first(n));
        d.update(std::span(buf).first(n));
    }
    return d.finish();
}

// Sends `size` pattern bytes on each stream it is given, then finishes it.
struct Sender {
    struct Out {
        std::uint64_t seed = 0, size = 0, sent = 0;
        bool finished = false;
        std::shared_ptr<Digest> digest = std::make_shared<Digest>();  // of the bytes the connection took
        std::string result;
    };
    std::map<std::uint64_t, Out> streams;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(16 * 1024);

    void add(StreamId id, std::uint64_t seed, std::uint64_t size) {
        Out& o = streams[id.value];
        o.seed = seed;
        o.size = size;
    }

    // Writes as much as the connection takes; stops at `blocked` until the stream's next event.
    void pump(conn::Connection& c, StreamId id) {
        auto it = streams.find(id.value);
        if (it == streams.end()) return;
        Out& o = it->second;
        while (o.sent < o.size) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), o.size - o.sent));
            fill_pattern(o.seed, o.sent, std::span(buf).first(n));
            auto w = c.write(id, std::span(buf).first(n));
            if (!w) {
                ASSERT_EQ(w.error().kind, StreamError::Kind::blocked) << w.error().message();
                return;
            }
            o.digest->update(std::span(buf).first(*w));
            o.sent += *w;
        }
        if (!o.finished) {
            ASSERT_TRUE(c.finish(id));
            o.finished = true;
            o.result = o.digest->finish();
            c.release_send(id);
        }
    }
};

// Reads every stream it learns of to the end and keeps each stream's digest.
struct Receiver {
    struct In {
        std::unique_ptr<Digest> digest = std::make_unique<Digest>();
        std::uint64_t bytes = 0;
        std::optional<std::string> result;
        bool bytes_replied = false;
    };
    std::map<std::uint64_t, In> streams;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(64 * 1024);
    std::size_t complete = 0;
    std::size_t read_size = 64 * 1024;  // bytes asked per read call

    void pump(conn::Connection& c, StreamId id) {
        In& in = streams[id.value];
        if (in.result) return;
        for (;;) {
            auto r = c.read(id, std::span(buf).first(read_size));
            if (!r) {
                ASSERT_EQ(r.error().kind, StreamError::Kind::blocked) << r.error().message();
                return;
            }
            if (r->end) {
                in.result = in.digest->finish();
                ++complete;
                c.release_recv(id);
                return;
            }
            in.digest->update(std::span(buf).first(r->bytes));
            in.bytes += r->bytes;
        }
    }

    void accept_all(conn::Connection& c, Dir dir) {
        while (auto id = c.accept(dir)) pump(c, *id);
    }
};

}  // namespace quic::sim
