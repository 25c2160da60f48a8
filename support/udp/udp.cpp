#include "support/udp/udp.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "support/async/recycle.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace support::udp {

namespace asio = boost::asio;

namespace {

// Messages handed to one sendmmsg call.
constexpr std::size_t kMaxSendMessages = 64;
// Payload one UDP_SEGMENT message may carry: the IPv6 payload length limit less the UDP header (IPv4
// allows a little more; one limit keeps both simple).
constexpr std::size_t kMaxGsoPayload = 65535 - 40 - 8;
// Binds of the old port a rebind tries, and the pause between them (this blocks the caller briefly).
constexpr int kRebindAttempts = 3;
constexpr std::chrono::microseconds kRebindRetryDelay{100};
// Room for every control message one received datagram can carry (dual-stack: both packet-info forms,
// TOS, traffic class, GRO segment size).
constexpr std::size_t kRecvControl = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) +
                                     3 * CMSG_SPACE(sizeof(int));
// ECN, source address and segment size.
constexpr std::size_t kSendControl =
    CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t));

struct alignas(cmsghdr) RecvControl {
    unsigned char bytes[kRecvControl];
};
struct alignas(cmsghdr) SendControl {
    unsigned char bytes[kSendControl];
};

union Sockaddr {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

Error os_error(int err = errno) { return Error::from_errno(err); }

bool is_v4_mapped(const IpAddr& ip) {
    if (!ip.is_v6()) return false;
    const auto& b = ip.v6_octets();
    return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
           b[11] == 0xff;
}

IpAddr unmap(const IpAddr& ip) {
    if (!is_v4_mapped(ip)) return ip;
    const auto& b = ip.v6_octets();
    return IpAddr::v4({b[12], b[13], b[14], b[15]});
}

std::array<std::uint8_t, 16> mapped_octets(const IpAddr& v4) {
    std::array<std::uint8_t, 16> b{};
    b[10] = b[11] = 0xff;
    auto o = v4.v4_octets();
    std::copy(o.begin(), o.end(), b.begin() + 12);
    return b;
}

// Encodes `a` for a socket of `family`: IPv4 (also IPv4-mapped) as sockaddr_in on an IPv4 socket and as
// IPv4-mapped on an IPv6 socket. An IPv6 address on an IPv4 socket stays IPv6 and the kernel refuses it.
socklen_t encode(const SocketAddr& a, int family, Sockaddr& out) {
    std::memset(&out, 0, sizeof out);
    const IpAddr ip = family == AF_INET ? unmap(a.ip()) : a.ip();
    if (family == AF_INET && ip.is_v4()) {
        out.v4.sin_family = AF_INET;
        out.v4.sin_port = htons(a.port());
        auto o = ip.v4_octets();
        std::memcpy(&out.v4.sin_addr, o.data(), 4);
        return sizeof(sockaddr_in);
    }
    out.v6.sin6_family = AF_INET6;
    out.v6.sin6_port = htons(a.port());
    if (ip.is_v4()) {
        auto b = mapped_octets(ip);
        std::memcpy(&out.v6.sin6_addr, b.data(), 16);
    } else {
        std::memcpy(&out.v6.sin6_addr, ip.v6_octets().data(), 16);
        out.v6.sin6_flowinfo = htonl(a.flowinfo());
        out.v6.sin6_scope_id = a.scope_id();
    }
    return sizeof(sockaddr_in6);
}

// IPv4-mapped addresses come out as plain IPv4.
SocketAddr decode(const Sockaddr& s) {
    if (s.sa.sa_family == AF_INET) {
        std::array<std::uint8_t, 4> o;
        std::memcpy(o.data(), &s.v4.sin_addr, 4);
        return SocketAddr::v4(o, ntohs(s.v4.sin_port));
    }
    if (s.sa.sa_family == AF_INET6) {
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), &s.v6.sin6_addr, 16);
        const IpAddr ip = IpAddr::v6(b);
        if (is_v4_mapped(ip)) return SocketAddr::from(unmap(ip), ntohs(s.v6.sin6_port));
        return SocketAddr::v6(b, ntohs(s.v6.sin6_port), ntohl(s.v6.sin6_flowinfo), s.v6.sin6_scope_id);
    }
    return SocketAddr{};
}

// A freshly bound OS socket with what the kernel agreed to.
struct Opened {
    UniqueFd fd;
    int family = AF_INET;
    SocketAddr local;
    bool gro = false;
    bool dont_fragment = false;
    bool gso = false;
};

Expected<Opened, Error> open_socket(const BindOptions& o, const SocketAddr& addr) {
    Opened r;
    r.family = addr.is_v4() ? AF_INET : AF_INET6;
    r.fd = UniqueFd(::socket(r.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!r.fd) return unexpected(os_error());
    const int fd = r.fd.get();
    auto set = [fd](int level, int name, int value) {
        return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
    };
    if (r.family == AF_INET6 && !set(IPPROTO_IPV6, IPV6_V6ONLY, o.v6_only ? 1 : 0)) {
        return unexpected(os_error());
    }
    if (o.send_buffer_size && !set(SOL_SOCKET, SO_SNDBUF, *o.send_buffer_size)) return unexpected(os_error());
    if (o.recv_buffer_size && !set(SOL_SOCKET, SO_RCVBUF, *o.recv_buffer_size)) return unexpected(os_error());

    // Metadata and offloads are best effort: without them slots simply lack destination IP or ECN, and
    // segments travel one per datagram.
    const bool v4_traffic = r.family == AF_INET || !o.v6_only;
    const bool v6_traffic = r.family == AF_INET6;
    bool df = true;
    if (v4_traffic) {
        set(IPPROTO_IP, IP_PKTINFO, 1);
        set(IPPROTO_IP, IP_RECVTOS, 1);
        // Don't fragment, and leave path MTU discovery to the protocol above.
        df = set(IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE) && df;
    }
    if (v6_traffic) {
        set(IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
        set(IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
        df = set(IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE) && df;
    }
    r.dont_fragment = df;
    r.gro = set(IPPROTO_UDP, UDP_GRO, 1);
    int seg = 0;
    socklen_t seg_len = sizeof seg;
    r.gso = ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, &seg_len) == 0;

    Sockaddr sa;
    const socklen_t len = encode(addr, r.family, sa);
    const BindFn bind_fn = o.bind_fn != nullptr ? o.bind_fn : &::bind;
    if (bind_fn(fd, &sa.sa, len) != 0) return unexpected(os_error());
    Sockaddr local;
    socklen_t local_len = sizeof local;
    if (::getsockname(fd, &local.sa, &local_len) != 0) return unexpected(os_error());
    r.local = decode(local);
    return r;
}

asio::awaitable<void> throw_if_cancelled() {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace

namespace detail {

// One bound OS socket. Every system call on its descriptor runs inside an FdUse. A rebind retires it:
// no new use starts, the rebind waits for the uses in flight (non-blocking calls, microseconds), then points
// the descriptor at a placeholder that is no socket. The OS socket and its port are thereby released at
// once, while the descriptor number stays taken until the last holder lets go, so nothing that still holds
// the generation can reach another file by that number.
// The Asio socket with its reactor registration in reach, for the read wait below.
class ReactorSocket : public asio::ip::udp::socket {
public:
    explicit ReactorSocket(const asio::any_io_executor& ex) : asio::ip::udp::socket(ex) {}
    auto& reactor_data() { return impl_.get_implementation().reactor_data_; }
};

struct Generation {
    explicit Generation(const asio::any_io_executor& ex) : sock(ex) {}
    ReactorSocket sock;
    int fd = -1;
    int family = AF_INET;
    std::uint64_t id = 0;
    SocketAddr local;
    bool gro = false;
    bool dont_fragment = false;
    std::atomic<int> users{0};
    std::atomic<bool> retired{false};
    // The last receive left datagrams behind or none was made since the last read wait ended: a read
    // wait ends at once. Only the one receiving task touches it.
    std::atomic<bool> maybe_readable{true};
};

// Keeps a generation's socket in place for one system call; false once a rebind retired it. A use
// announces itself before it looks at `retired`, and the rebind sets `retired` before it counts the uses,
// so one of the two always sees the other.
class FdUse {
public:
    explicit FdUse(Generation& g) : g_(&g) {
        g.users.fetch_add(1);
        if (g.retired.load()) {
            g.users.fetch_sub(1);
            g_ = nullptr;
        }
    }
    FdUse(const FdUse&) = delete;
    FdUse& operator=(const FdUse&) = delete;
    ~FdUse() {
        if (g_ != nullptr) g_->users.fetch_sub(1);
    }
    explicit operator bool() const { return g_ != nullptr; }

private:
    Generation* g_;
};

struct State {
    asio::any_io_executor ex;
    BindOptions options;
    SendmmsgFn send_fn = nullptr;

    // Guards `current` and every initiation of an Asio operation on a generation's socket, so a rebind
    // never races an initiation.
    mutable std::mutex mu;
    std::shared_ptr<Generation> current;
    std::atomic<std::uint64_t> generation{0};

    std::atomic<bool> gso{false};
    std::atomic<bool> gso_failed{false};  // the route refused segmentation offload: never again
    std::atomic<bool> gro{false};
    std::atomic<bool> dont_fragment{false};

    std::shared_ptr<Generation> snapshot() const {
        std::lock_guard lk(mu);
        return current;
    }
    bool gso_enabled() const {
        return gso.load(std::memory_order_relaxed) && !gso_failed.load(std::memory_order_relaxed);
    }
};

}  // namespace detail

using detail::FdUse;
using detail::Generation;
using detail::State;

namespace {

Expected<std::shared_ptr<Generation>, Error> adopt(State& s, Opened& o, std::uint64_t id) {
    auto g = std::make_shared<Generation>(s.ex);
    boost::system::error_code ec;
    g->sock.assign(o.family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), o.fd.get(), ec);
    if (ec) return unexpected(Error::from_error_code(ec));
    o.fd.release();
    // Marks the descriptor non-blocking for Asio too, so initiations never touch its flags.
    g->sock.non_blocking(true, ec);
    g->fd = g->sock.native_handle();
    g->family = o.family;
    g->id = id;
    g->local = o.local;
    g->gro = o.gro;
    g->dont_fragment = o.dont_fragment;
    return g;
}

// Called with s.mu held.
void install(State& s, std::shared_ptr<Generation> g, bool gso) {
    s.gro.store(g->gro);
    s.dont_fragment.store(g->dont_fragment);
    s.gso.store(gso);
    s.current = std::move(g);
    s.generation.store(s.current->id, std::memory_order_release);
}

// ---- receive ----

void parse(const mmsghdr& m, const Sockaddr& name, RecvSlot& s) {
    s.len = m.msg_len;
    s.stride = s.len;
    s.source = decode(name);
    s.dst_ip.reset();
    s.ecn.reset();
    s.truncated = false;
    std::size_t gro = 0;
    auto* hdr = const_cast<msghdr*>(&m.msg_hdr);
    for (cmsghdr* c = CMSG_FIRSTHDR(hdr); c != nullptr; c = CMSG_NXTHDR(hdr, c)) {
        const unsigned char* data = CMSG_DATA(c);
        const std::size_t n = c->cmsg_len - CMSG_LEN(0);
        if (c->cmsg_level == IPPROTO_IP) {
            if (c->cmsg_type == IP_TOS && n >= 1) {
                s.ecn = static_cast<Ecn>(data[0] & 0b11);
            } else if (c->cmsg_type == IP_PKTINFO && n >= sizeof(in_pktinfo)) {
                in_pktinfo pi;
                std::memcpy(&pi, data, sizeof pi);
                std::array<std::uint8_t, 4> o;
                std::memcpy(o.data(), &pi.ipi_addr, 4);
                s.dst_ip = IpAddr::v4(o);
            }
        } else if (c->cmsg_level == IPPROTO_IPV6) {
            if (c->cmsg_type == IPV6_TCLASS && n >= sizeof(int)) {
                int v;
                std::memcpy(&v, data, sizeof v);
                s.ecn = static_cast<Ecn>(v & 0b11);
            } else if (c->cmsg_type == IPV6_PKTINFO && n >= sizeof(in6_pktinfo)) {
                in6_pktinfo pi;
                std::memcpy(&pi, data, sizeof pi);
                std::array<std::uint8_t, 16> b;
                std::memcpy(b.data(), &pi.ipi6_addr, 16);
                s.dst_ip = unmap(IpAddr::v6(b));
            }
        } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && n >= sizeof(int)) {
            int v;
            std::memcpy(&v, data, sizeof v);
            gro = v > 0 ? static_cast<std::size_t>(v) : 0;
        }
    }
    if (gro != 0 && gro < s.len) s.stride = gro;
    if (m.msg_hdr.msg_flags & MSG_TRUNC) {
        // Keep the datagrams that arrived whole; a cut datagram is never passed on.
        s.truncated = true;
        s.len = gro != 0 ? s.len / gro * gro : 0;
        s.stride = s.len == 0 ? 0 : gro;
    }
}

// One recvmmsg call: the number of slots filled, 0 when nothing waits, or -errno.
long recv_once(int fd, std::span<RecvSlot> slots) {
    const std::size_t n = std::min(slots.size(), kBatchSize);
    if (n == 0) return 0;
    std::array<mmsghdr, kBatchSize> msgs;
    std::array<iovec, kBatchSize> iov;
    std::array<Sockaddr, kBatchSize> names;
    std::array<RecvControl, kBatchSize> control;
    for (std::size_t i = 0; i < n; ++i) {
        iov[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
        msghdr& h = msgs[i].msg_hdr;
        h.msg_name = &names[i];
        h.msg_namelen = sizeof(Sockaddr);
        h.msg_iov = &iov[i];
        h.msg_iovlen = 1;
        h.msg_control = control[i].bytes;
        h.msg_controllen = kRecvControl;
        h.msg_flags = 0;
        msgs[i].msg_len = 0;
    }
    int r;
    do {
        r = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -errno;
    for (int i = 0; i < r; ++i) parse(msgs[i], names[i], slots[i]);
    return r;
}

Expected<std::size_t, Error> receive_now(State& s, std::span<RecvSlot> slots) {
    for (;;) {
        // A retired generation means a rebind is under way; the next snapshot waits for it to finish.
        auto g = s.snapshot();
        FdUse use(*g);
        if (!use) continue;
        const long r = recv_once(g->fd, slots);
        if (r < 0) {
            // A pending socket error is reported ahead of queued datagrams, which raise no new edge.
            g->maybe_readable.store(true, std::memory_order_relaxed);
            return unexpected(os_error(static_cast<int>(-r)));
        }
        // Fewer than asked means the queue was empty when the call ended (also with receive offload).
        if (static_cast<std::size_t>(r) < std::min(slots.size(), kBatchSize))
            g->maybe_readable.store(false, std::memory_order_relaxed);
        return static_cast<std::size_t>(r);
    }
}

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define SUPPORT_UDP_EDGE_READ_WAIT 1
// A read wait that costs no system call. The reactor registers the socket once, edge-triggered, and
// keeps per direction a flag that an edge came while nothing waited. An operation that reports itself
// done and exhausted clears that flag when it ends; started speculatively, it ends at once while the
// flag is set and is queued without touching the registration while it is not. A plain wait instead
// re-arms the registration (one epoll_ctl per wait) to learn of data that came before it started.
// This is sound only after a receive that found the queue empty (maybe_readable false): every datagram
// after that raises an edge that either ends the queued wait or sets the flag.
template <class Handler, class IoExecutor>
class EdgeReadWait final : public asio::detail::reactor_op {
public:
    EdgeReadWait(Handler h, const IoExecutor& io_ex)
        : reactor_op(boost::system::error_code(), &perform, &complete), handler_(std::move(h)), io_ex_(io_ex) {}

    static EdgeReadWait* make(Handler h, const IoExecutor& io_ex) {
        void* mem = support::async::RecycleAllocator<EdgeReadWait>().allocate(1);
        return ::new (mem) EdgeReadWait(std::move(h), io_ex);
    }

private:
    static status perform(reactor_op*) { return done_and_exhausted; }

    static void destroy(EdgeReadWait* op) {
        op->~EdgeReadWait();
        support::async::RecycleAllocator<EdgeReadWait>().deallocate(op, 1);
    }

    // `owner` is null when the context shuts down with the wait queued: the handler goes unrun.
    static void complete(void* owner, asio::detail::operation* base, const boost::system::error_code&,
                         std::size_t) {
        auto* op = static_cast<EdgeReadWait*>(base);
        Handler h = std::move(op->handler_);
        const boost::system::error_code ec = op->ec_;
        auto ex = asio::get_associated_executor(h, op->io_ex_);
        destroy(op);
        if (owner != nullptr) asio::dispatch(ex, asio::append(std::move(h), ec));
    }

    Handler handler_;
    IoExecutor io_ex_;
};

// Ends a queued EdgeReadWait when the awaiting coroutine is cancelled.
struct EdgeReadCancel {
    EdgeReadCancel(asio::detail::reactor* r, asio::detail::reactor::per_descriptor_data* d, int f)
        : reactor(r), data(d), fd(f) {}
    asio::detail::reactor* reactor;
    asio::detail::reactor::per_descriptor_data* data;
    int fd;
    void operator()(asio::cancellation_type_t type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) != asio::cancellation_type::none)
            reactor->cancel_ops_by_key(fd, *data, asio::detail::reactor::read_op, this);
    }
};

template <class Handler>
void start_edge_read_wait(Generation& gen, Handler handler) {
    const auto io_ex = gen.sock.get_executor();
    auto& reactor = asio::use_service<asio::detail::reactor>(asio::query(io_ex, asio::execution::context));
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    using Op = EdgeReadWait<Handler, std::decay_t<decltype(io_ex)>>;
    Op* op = Op::make(std::move(handler), io_ex);
    if (slot.is_connected())
        op->cancellation_key_ = &slot.template emplace<EdgeReadCancel>(&reactor, &gen.sock.reactor_data(), gen.fd);
    reactor.start_op(asio::detail::reactor::read_op, gen.fd, gen.sock.reactor_data(), op, continuation, true);
}
#endif

// Waits until the current socket may be read (POLLIN) or written (POLLOUT); may end early. The socket is
// registered with the reactor once, edge-triggered. A read wait after a receive that emptied the queue
// is the edge wait above; any other read wait ends at once. A write wait re-arms the registration, and
// the kernel then reports readiness that is already there. Asio itself makes no call on the descriptor
// for a wait, so only our own, counted calls ever hold the socket.
asio::awaitable<Expected<void, Error>> wait_ready(std::shared_ptr<State> s, short events) {
    auto g = s->snapshot();
    // Datagrams may be waiting still: the caller looks first.
    if (events == POLLIN && g->maybe_readable.load(std::memory_order_relaxed)) co_return Expected<void, Error>{};
    auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>,
                                             void(boost::system::error_code)>(
        [events](auto handler, State* st, std::shared_ptr<Generation> gen) {
            std::lock_guard lk(st->mu);
            if (st->current != gen) {
                // Rebound since the snapshot: look again at once.
                auto ex = gen->sock.get_executor();
                asio::post(ex, asio::append(std::move(handler), boost::system::error_code()));
                return;
            }
#ifdef SUPPORT_UDP_EDGE_READ_WAIT
            if (events == POLLIN) {
                start_edge_read_wait(*gen, std::move(handler));
                return;
            }
#endif
            // A wait per empty socket: its operation block is recycled.
            gen->sock.async_wait(events == POLLIN ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                                 asio::bind_allocator(support::async::RecycleAllocator<void>(), std::move(handler)));
        },
        asio::as_tuple(asio::use_awaitable), s.get(), g);
    // Until a receive finds the queue empty again, the next read wait ends at once.
    if (events == POLLIN) g->maybe_readable.store(true, std::memory_order_relaxed);
    if (ec == asio::error::operation_aborted) {
        // Ours to report only when our own coroutine was cancelled; otherwise a rebind.
        co_await throw_if_cancelled();
        co_return Expected<void, Error>{};
    }
    if (ec) co_return unexpected(Error::from_error_code(ec));
    co_return Expected<void, Error>{};
}

asio::awaitable<Expected<std::size_t, Error>> receive_loop(std::shared_ptr<State> s, std::span<RecvSlot> slots) {
    for (;;) {
        auto n = receive_now(*s, slots);
        if (!n || *n > 0 || slots.empty()) co_return n;
        auto w = co_await wait_ready(s, POLLIN);
        if (!w) co_return unexpected(std::move(w).error());
    }
}

// ---- send ----

// Messages for one sendmmsg call, each remembering which transmit it belongs to and where it ends.
struct SendPlan {
    std::array<mmsghdr, kMaxSendMessages> msgs;
    std::array<iovec, kMaxSendMessages> iov;
    std::array<Sockaddr, kMaxSendMessages> names;
    std::array<SendControl, kMaxSendMessages> control;
    std::array<std::size_t, kMaxSendMessages> owner;
    std::array<std::size_t, kMaxSendMessages> end;
    std::array<bool, kMaxSendMessages> segmented;
    std::size_t count = 0;
    bool full() const { return count == kMaxSendMessages; }
};

class ControlWriter {
public:
    explicit ControlWriter(SendControl& c) : base_(c.bytes) {}
    void put(int level, int type, const void* data, std::size_t n) {
        std::memset(base_ + used_, 0, CMSG_SPACE(n));
        auto* c = reinterpret_cast<cmsghdr*>(base_ + used_);
        c->cmsg_level = level;
        c->cmsg_type = type;
        c->cmsg_len = CMSG_LEN(n);
        std::memcpy(CMSG_DATA(c), data, n);
        used_ += CMSG_SPACE(n);
    }
    std::size_t used() const { return used_; }

private:
    unsigned char* base_;
    std::size_t used_ = 0;
};

// What every message of one transmit shares.
struct Route {
    Sockaddr name;
    socklen_t name_len = 0;
    bool v4 = false;  // IPv4 on the wire: IPv4-level control messages
};

Expected<Route, Error> route_for(const Transmit& t, int family) {
    Route r;
    r.name_len = encode(t.destination, family, r.name);
    r.v4 = family == AF_INET || t.destination.is_v4() || is_v4_mapped(t.destination.ip());
    if (t.src_ip) {
        const IpAddr src = unmap(*t.src_ip);
        if (src.is_v4() != r.v4) return unexpected(os_error(EINVAL));
    }
    return r;
}

void add_message(SendPlan& p, const Transmit& t, const Route& r, std::size_t owner, std::size_t off,
                 std::size_t len, std::size_t segment) {
    const std::size_t i = p.count++;
    p.names[i] = r.name;
    p.iov[i] = {const_cast<std::uint8_t*>(t.contents.data()) + off, len};
    ControlWriter w(p.control[i]);
    if (t.ecn != Ecn::not_ect) {
        const int v = static_cast<int>(t.ecn);
        w.put(r.v4 ? IPPROTO_IP : IPPROTO_IPV6, r.v4 ? IP_TOS : IPV6_TCLASS, &v, sizeof v);
    }
    if (t.src_ip) {
        const IpAddr src = unmap(*t.src_ip);
        if (r.v4) {
            in_pktinfo pi{};
            auto o = src.v4_octets();
            std::memcpy(&pi.ipi_spec_dst, o.data(), 4);
            w.put(IPPROTO_IP, IP_PKTINFO, &pi, sizeof pi);
        } else {
            in6_pktinfo pi{};
            std::memcpy(&pi.ipi6_addr, src.v6_octets().data(), 16);
            w.put(IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
        }
    }
    p.segmented[i] = segment != 0;
    if (segment != 0) {
        const auto v = static_cast<std::uint16_t>(segment);
        w.put(IPPROTO_UDP, UDP_SEGMENT, &v, sizeof v);
    }
    msghdr& h = p.msgs[i].msg_hdr;
    h.msg_name = &p.names[i];
    h.msg_namelen = r.name_len;
    h.msg_iov = &p.iov[i];
    h.msg_iovlen = 1;
    h.msg_control = w.used() != 0 ? p.control[i].bytes : nullptr;
    h.msg_controllen = w.used();
    h.msg_flags = 0;
    p.msgs[i].msg_len = 0;
    p.owner[i] = owner;
    p.end[i] = off + len;
}

// Plans messages for transmits from the front, starting `first_offset` bytes into the first one. Stops
// when the plan is full or at a transmit that cannot be sent (its error is returned when it is the first).
Expected<void, Error> plan_sends(SendPlan& p, std::span<const Transmit> ts, std::size_t first_offset, int family,
                                 bool gso) {
    for (std::size_t ti = 0; ti < ts.size() && !p.full(); ++ti) {
        const Transmit& t = ts[ti];
        auto route = route_for(t, family);
        if (!route) {
            if (ti == 0) return unexpected(std::move(route).error());
            return {};
        }
        const std::size_t total = t.contents.size();
        const std::size_t seg = (t.segment_size && *t.segment_size > 0) ? *t.segment_size : total;
        std::size_t off = ti == 0 ? first_offset : 0;
        if (total == 0) add_message(p, t, *route, ti, 0, 0, 0);
        while (off < total && !p.full()) {
            const std::size_t remaining = total - off;
            std::size_t len = std::min(remaining, seg);
            std::size_t segment = 0;
            if (gso && remaining > seg && seg <= kMaxGsoPayload) {
                const std::size_t per_message = std::min(kMaxGsoSegments, kMaxGsoPayload / seg);
                len = std::min(remaining, per_message * seg);
                if (len > seg) segment = seg;
            }
            add_message(p, t, *route, ti, off, len, segment);
            off += len;
        }
    }
    return {};
}

}  // namespace

// ---- receive batch ----

RecvBatch::RecvBatch(std::size_t buffer_size)
    : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size * kBatchSize)) {
    for (std::size_t i = 0; i < kBatchSize; ++i) {
        slots_[i].buffer = {storage_.get() + i * buffer_size, buffer_size};
    }
}

// ---- socket ----

Socket::Socket(std::shared_ptr<State> s) : s_(std::move(s)) {}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::~Socket() = default;

Expected<Socket, Error> Socket::bind(const asio::any_io_executor& ex, const BindOptions& options) {
    auto opened = open_socket(options, options.addr);
    if (!opened) return unexpected(std::move(opened).error());
    auto s = std::make_shared<State>();
    s->ex = ex;
    s->options = options;
    s->send_fn = options.sendmmsg_fn != nullptr ? options.sendmmsg_fn : &::sendmmsg;
    auto g = adopt(*s, *opened, 1);
    if (!g) return unexpected(std::move(g).error());
    {
        std::lock_guard lk(s->mu);
        install(*s, std::move(*g), opened->gso);
    }
    return Socket(std::move(s));
}

SocketAddr Socket::local_addr() const { return s_->snapshot()->local; }

Expected<RebindResult, Error> Socket::rebind() {
    State& s = *s_;
    std::lock_guard lk(s.mu);
    std::shared_ptr<Generation> old = s.current;
    const std::uint64_t id = old->id + 1;
    SocketAddr want = s.options.addr;
    want.set_port(old->local.port());
    SocketAddr any_port = s.options.addr;
    any_port.set_port(0);

    // Everything that can fail is done while the old socket still works. The fallback is ready first,
    // so once the old socket is gone the rebind always ends with a bound socket.
    auto fallback_opened = open_socket(s.options, any_port);
    if (!fallback_opened) return unexpected(std::move(fallback_opened).error());
    const bool gso = fallback_opened->gso;
    auto fallback = adopt(s, *fallback_opened, id);
    if (!fallback) return unexpected(std::move(fallback).error());
    UniqueFd placeholder(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!placeholder) return unexpected(os_error());
    old->retired.store(true);
    while (old->users.load() != 0) std::this_thread::yield();
    if (::dup3(placeholder.get(), old->fd, O_CLOEXEC) < 0) {
        const int err = errno;
        old->retired.store(false);
        return unexpected(os_error(err));
    }
    placeholder.reset();

    std::shared_ptr<Generation> chosen = std::move(*fallback);
    std::optional<Error> port_error;
    auto primary_opened = open_socket(s.options, want);
    // A process forked at this moment holds the old socket until it execs: give it a moment.
    for (int attempt = 1; attempt < kRebindAttempts && !primary_opened &&
                          primary_opened.error().error_code() == std::error_code(EADDRINUSE, std::system_category());
         ++attempt) {
        std::this_thread::sleep_for(kRebindRetryDelay);
        primary_opened = open_socket(s.options, want);
    }
    if (primary_opened) {
        auto primary = adopt(s, *primary_opened, id);
        if (primary) {
            chosen = std::move(*primary);
        } else {
            port_error = std::move(primary).error();
        }
    } else {
        port_error = std::move(primary_opened).error();
    }
    install(s, chosen, gso);
    // Wake whoever waits on the old socket; they go on with the new one.
    boost::system::error_code ignored;
    old->sock.cancel(ignored);
    return RebindResult{chosen->local, std::move(port_error)};
}

Expected<std::size_t, Error> Socket::try_receive(std::span<RecvSlot> slots) { return receive_now(*s_, slots); }

asio::awaitable<Expected<std::size_t, Error>> Socket::async_receive(std::span<RecvSlot> slots) {
    return receive_loop(s_, slots);
}

asio::awaitable<Expected<void, Error>> Socket::async_wait_readable() { return wait_ready(s_, POLLIN); }

Sender Socket::create_sender() const { return Sender(s_); }

bool Socket::may_fragment() const { return !s_->dont_fragment.load(); }

std::size_t Socket::max_receive_segments() const { return s_->gro.load() ? kMaxGroSegments : 1; }

std::size_t Socket::max_transmit_segments() const { return s_->gso_enabled() ? kMaxGsoSegments : 1; }

// ---- sender ----

Sender::Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}

std::shared_ptr<Generation> Sender::current() {
    if (!gen_ || gen_->id != s_->generation.load(std::memory_order_acquire)) gen_ = s_->snapshot();
    return gen_;
}

Expected<SendStatus, Error> Sender::try_send(const Transmit& t) {
    auto r = try_send_batch({&t, 1});
    if (!r) return unexpected(std::move(r).error());
    return *r == 1 ? SendStatus::sent : SendStatus::would_block;
}

Expected<std::size_t, Error> Sender::try_send_batch(std::span<const Transmit> transmits) {
    std::size_t done = 0;
    SendPlan plan;
    while (done < transmits.size()) {
        const auto rest = transmits.subspan(done);
        const Transmit& first = rest[0];
        std::size_t offset = 0;
        if (partial_.data == first.contents.data() && partial_.size == first.contents.size() &&
            partial_.destination == first.destination && partial_.sent < partial_.size) {
            offset = partial_.sent;
        } else {
            partial_ = {};
        }
        auto g = current();
        FdUse use(*g);
        if (!use) {
            gen_ = s_->snapshot();  // waits for the rebind under way
            continue;
        }
        plan.count = 0;
        if (auto planned = plan_sends(plan, rest, offset, g->family, s_->gso_enabled()); !planned) {
            if (done != 0) return done;
            return unexpected(std::move(planned).error());
        }
        int r;
        do {
            r = s_->send_fn(g->fd, plan.msgs.data(), static_cast<unsigned>(plan.count), MSG_DONTWAIT);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return done;
            if (err == EIO && plan.segmented[0]) {
                // The route cannot offload segmentation: send segments one by one from now on.
                s_->gso_failed.store(true);
                continue;
            }
            if (done != 0) return done;
            partial_ = {};
            return unexpected(os_error(err));
        }
        const std::size_t last = static_cast<std::size_t>(r) - 1;
        const Transmit& t = rest[plan.owner[last]];
        if (plan.end[last] == t.contents.size()) {
            partial_ = {};
            done += plan.owner[last] + 1;
        } else {
            partial_ = {t.contents.data(), t.contents.size(), t.destination, plan.end[last]};
            done += plan.owner[last];
        }
    }
    return done;
}

asio::awaitable<Expected<void, Error>> Sender::async_wait_writable() { return wait_ready(s_, POLLOUT); }

std::size_t Sender::max_transmit_segments() const { return s_->gso_enabled() ? kMaxGsoSegments : 1; }

}  // namespace support::udp

#undef SUPPORT_UDP_EDGE_READ_WAIT
