// Helpers for the UDP socket tests: an io_context that runs one coroutine at a time with a deadline,
// datagram collection, and a plain kernel socket as an independent peer.
#pragma once

#include "support/udp/udp.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace support::udp::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Throws on malformed text so that a typo in a test address ends the test at once instead of
// passing an empty result on.
inline SocketAddr addr(std::string_view text) {
    auto a = SocketAddr::parse(text);
    if (!a) throw std::invalid_argument("bad socket address " + std::string(text));
    return *a;
}

inline IpAddr ip(std::string_view text) {
    auto a = IpAddr::parse(text);
    if (!a) throw std::invalid_argument("bad IP address " + std::string(text));
    return *a;
}

inline SocketAddr with_ip(SocketAddr a, std::string_view ip_text) {
    // Port, flow info and scope id are carried over, so the result differs from the input in the
    // IP address alone.
    return SocketAddr::from(ip(ip_text), a.port(), a.flowinfo(), a.scope_id());
}

// Bytes that tell datagrams apart: `tag` then a running pattern.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t tag) {
    std::vector<std::uint8_t> v(size);
    // With tag 5 the bytes run 5, 12, 19 and so on, wrapping at 256. Since 7 is odd, the sequence
    // takes 256 steps to repeat, so shifted or swapped data shows up in a comparison.
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(tag + i * 7);
    if (size > 0) v[0] = tag;
    return v;
}

// One datagram as the receiver saw it (coalesced slots split).
struct Datagram {
    std::vector<std::uint8_t> bytes;
    SocketAddr source;
    std::optional<IpAddr> dst_ip;
    std::optional<Ecn> ecn;
    // A value above 1 shows that the datagram arrived coalesced with others; split_slot gives all
    // pieces of a slot the same number.
    std::size_t slot_datagrams = 1;  // datagrams in the slot it came in
};

inline void split_slot(const RecvSlot& s, std::vector<Datagram>& out) {
    // A stride of 0 marks a slot that was not coalesced, so its whole length is taken as one
    // datagram.
    const std::size_t stride = s.stride == 0 ? s.len : s.stride;
    const std::size_t n = s.datagrams();
    for (std::size_t off = 0, i = 0; i < n; ++i, off += stride) {
        // The last piece may be shorter than the stride. A slot of 2500 bytes with stride 1200 and
        // three datagrams yields 1200, 1200 and 100.
        const std::size_t len = std::min(stride, s.len - off);
        // The bytes are copied out of the slot, so the batch can be filled again by the next
        // receive without changing datagrams already collected.
        out.push_back({{s.buffer.begin() + off, s.buffer.begin() + off + len}, s.source, s.dst_ip, s.ecn, n});
    }
}

// Receives until `count` datagrams arrived.
inline asio::awaitable<std::vector<Datagram>> receive_datagrams(Socket& s, RecvBatch& batch, std::size_t count) {
    // The result may hold more than `count` entries, because a slot is always split completely. A
    // receive error is thrown and reaches the test through run().
    std::vector<Datagram> out;
    while (out.size() < count) {
        auto n = co_await s.async_receive(batch.slots());
        if (!n) throw std::runtime_error("receive failed: " + n.error().to_string());
        for (std::size_t i = 0; i < *n; ++i) split_slot(batch[i], out);
    }
    co_return out;
}

struct UdpTest : ::testing::Test {
    asio::io_context ctx;

    // The address in `o` is overwritten by `a`, so callers set just the other options. With port 0
    // in the text the kernel picks a free port, which the test then reads from local_addr().
    Socket bind(std::string_view a, BindOptions o = {}) {
        o.addr = addr(a);
        auto s = Socket::bind(ctx.get_executor(), o);
        if (!s) throw std::runtime_error("bind " + std::string(a) + ": " + s.error().to_string());
        return std::move(*s);
    }

    // Runs `aw` until it finishes; after `limit` it is cancelled and the test fails.
    template <class T>
    T run(asio::awaitable<T> aw, std::chrono::milliseconds limit = 1000ms) {
        // An optional lets T lack a default constructor, and it stays empty when the coroutine
        // throws.
        std::optional<T> out;
        std::exception_ptr err;
        bool done = false;
        asio::cancellation_signal cancel;
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
            asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                err = e;
                done = true;
            }));
        if (!drive(done, limit)) {
            // The coroutine and its completion handler hold references to the locals above. After
            // cancelling, the context is driven for up to another second so they can finish while
            // those locals still exist.
            cancel.emit(asio::cancellation_type::terminal);
            drive(done, 1000ms);
            throw std::runtime_error("timed out");
        }
        // The exception has to be checked first, because `out` holds no value when one was thrown.
        if (err) std::rethrow_exception(err);
        return std::move(*out);
    }

    // `done` is taken by reference because handlers run inside the loop set it. Returning false is
    // a normal result: a test can use a short limit to let an operation start and stay pending.
    bool drive(const bool& done, std::chrono::milliseconds limit) {
        // An io_context that ran out of work stays stopped, and its run functions return at once
        // until it is restarted. This is what allows several calls on one context.
        ctx.restart();
        // The loop waits in slices of at most 5 ms, so the flag and the deadline are looked at
        // again even when no handler becomes ready.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < deadline) ctx.run_one_for(5ms);
        return done;
    }
};

// A plain kernel UDP socket: no offloads, so it sees every datagram separately.
class PlainSocket {
public:
    explicit PlainSocket(const SocketAddr& bind_to) {
        const bool v4 = bind_to.ip().is_v4();
        fd_ = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        // The storage is large enough for either address family. Zeroing it leaves flow info and
        // scope id at 0 for IPv6, since they are not filled in below.
        sockaddr_storage ss{};
        socklen_t len;
        if (v4) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            auto o = bind_to.ip().v4_octets();
            std::memcpy(&sin->sin_addr, o.data(), 4);
            sin->sin_port = htons(bind_to.port());
            len = sizeof *sin;
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            std::memcpy(&sin6->sin6_addr, bind_to.ip().v6_octets().data(), 16);
            sin6->sin6_port = htons(bind_to.port());
            len = sizeof *sin6;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("bind");
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        // The port comes from getsockname, not from the request: binding to port 0 makes the
        // kernel choose, and peers need the real number.
        local_ = bind_to;
        local_.set_port(ntohs(v4 ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port));
    }
    // The destructor closes the descriptor, so a copy would close it a second time.
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;
    ~PlainSocket() { ::close(fd_); }

    const SocketAddr& local() const { return local_; }

    // Reads `count` datagrams, waiting up to `wait` for each, plus any that follow within a short grace
    // period, so that a comparison also shows datagrams that should not be there.
    std::vector<std::vector<std::uint8_t>> receive(std::size_t count, std::chrono::milliseconds wait = 500ms) {
        // Fewer than `count` datagrams come back when the wait runs out, without an exception, so
        // callers check the size.
        std::vector<std::vector<std::uint8_t>> out;
        // No UDP payload exceeds 65535 bytes, so recv cannot cut a datagram short here.
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // For a count of 1 the first poll waits up to 500 ms. After that the limit is 10 ms
            // per poll, and reading ends once the socket stays quiet that long.
            const auto timeout = out.size() < count ? wait : 10ms;
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0) break;
            out.emplace_back(buf.begin(), buf.begin() + n);
        }
        return out;
    }

    // Sends from this socket (an independent sender).
    void send_to(const SocketAddr& to, std::span<const std::uint8_t> bytes) {
        sockaddr_storage ss{};
        socklen_t len;
        if (to.ip().is_v4()) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            auto o = to.ip().v4_octets();
            std::memcpy(&sin->sin_addr, o.data(), 4);
            sin->sin_port = htons(to.port());
            len = sizeof *sin;
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            std::memcpy(&sin6->sin6_addr, to.ip().v6_octets().data(), 16);
            sin6->sin6_port = htons(to.port());
            len = sizeof *sin6;
        }
        // A UDP send passes the datagram on whole or fails, so there is no partial send to
        // continue.
        if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
            throw std::runtime_error("sendto");
        }
    }

private:
    int fd_ = -1;
    SocketAddr local_;
};

// Concatenation of the datagrams of a segmented transmit, for comparison.
inline std::vector<std::vector<std::uint8_t>> segments_of(const std::vector<std::uint8_t>& contents,
                                                          std::size_t segment) {
    std::vector<std::vector<std::uint8_t>> out;
    // Contents of 3000 bytes with a segment of 1200 give 1200, 1200 and 600, and empty contents
    // give an empty list. `segment` must be above zero, because the offset advances by it.
    for (std::size_t off = 0; off < contents.size(); off += segment) {
        const std::size_t len = std::min(segment, contents.size() - off);
        out.emplace_back(contents.begin() + off, contents.begin() + off + len);
    }
    return out;
}

}  // namespace support::udp::test
