/*
 * Looks up IPv4 addresses, IPv6 addresses and TXT records by driving c-ares from Boost.Asio. A
 * lookup goes through resolve, which chooses between the primary and the fallback channel, and
 * ask, which posts the query to the channel's strand and waits on a oneshot for its outcome. On
 * the strand, c-ares names the sockets it wants watched, and the channel reports readiness and
 * timeouts back through ares_process_fd. The outcome then becomes records or a DnsError. The
 * c-ares state, the watches and the timer have no lock, so after set-up they may be touched on the
 * strand alone.
 */
#include "taln_dns/default_resolver.hpp"

#include "support/async/oneshot.hpp"
#include "support/async/select.hpp"
#include "support/async/task.hpp"
#include "support/dns/message.hpp"

#include <ares.h>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_map>

namespace taln_dns {

namespace asio = boost::asio;
using support::Error;
using support::Expected;
using support::unexpected;

namespace {

// DNS wire values for class IN and the record types, passed to ares_search unchanged.
constexpr int kClassIn = 1;
constexpr int kTypeA = 1;
constexpr int kTypeTxt = 16;
constexpr int kTypeAaaa = 28;
// The UDP payload size announced in EDNS (the DNS flag day 2020 value).
constexpr int kEdnsPayload = 1232;
constexpr std::uint16_t kDefaultPort = 53;
// All queries of a channel to one server share one UDP socket, so the answers to a burst of lookups queue
// there; the system's default buffer (about 200 KiB, some 250 answers) drops the rest when the strand is
// slow to read, and c-ares asks again only after 5 s. The kernel caps this at net.core.rmem_max.
constexpr int kUdpReceiveBuffer = 4 << 20;

void init_library() {
    static std::once_flag once;
    // ares_library_init is not thread-safe, and resolvers may be built on several threads;
    // call_once makes the others wait until it has finished.
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

std::string server_text(const NameServerConfig& s) {
    // The brackets keep the colons of the address apart from the port, as in "[::1]:53".
    if (s.address.is_v6()) return fmt::format("[{}]:{}", s.address.to_string(), s.port);
    return fmt::format("{}:{}", s.address.to_string(), s.port);
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

// Whether the system configuration names at least one name server.
bool has_nameserver_lines(const std::string& path) {
    // A file that cannot be opened yields no lines, so it counts as naming no server.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line.compare(start, 10, "nameserver") == 0) return true;
    }
    return false;
}

bool is_localhost(std::string_view name) {
    // One trailing dot, the mark of a fully qualified name, is accepted, so "LocalHost." matches;
    // "a.localhost" fails the length test.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.size() != 9) return false;
    for (std::size_t i = 0; i < 9; ++i) {
        // tolower is undefined for negative values, which a plain char can hold, hence the cast.
        if (std::tolower(static_cast<unsigned char>(name[i])) != "localhost"[i]) return false;
    }
    return true;
}

// How one query ended, handed from the channel's strand to the lookup.
struct QueryOutcome {
    // Read together with `failure`: answer_records looks at the failure first, but servers_failed
    // still uses the status to decide whether the fallback servers are worth asking.
    int status = ARES_SUCCESS;
    std::vector<std::uint8_t> answer;  // the answer message, on success
    std::optional<IpAddrs> local;      // answered without a query (localhost, hosts file)
    std::optional<Error> failure;      // the query could not be run at all
};

using OutcomeSender = support::async::OneshotSender<QueryOutcome>;

struct ChannelSettings {
    bool use_system_config = false;
    // Read just when use_system_config is set; otherwise open() points c-ares at an empty file.
    std::string resolv_conf;
    // Whether the servers of the system configuration come first.
    bool system_servers = false;
    // Placed after the system's servers when both are used; c-ares receives them in this order.
    std::vector<NameServerConfig> servers;
};

// One c-ares channel with its sockets and timer. Everything but make() runs on `strand`; the last handle
// hands the channel to the strand to be destroyed there.
class AresChannel : public std::enable_shared_from_this<AresChannel> {
public:
    static std::shared_ptr<AresChannel> make(const asio::any_io_executor& executor, const ChannelSettings& settings,
                                             std::optional<Error>& error);
    ~AresChannel();

    AresChannel(const AresChannel&) = delete;
    AresChannel& operator=(const AresChannel&) = delete;

    // Filled by open() before make() returns and not changed afterwards, so it may be read off the
    // strand.
    const std::vector<std::string>& servers() const { return servers_; }

    // Starts a query; `done` gets its outcome (on the strand). On the strand.
    void start(const std::string& name, int qtype, OutcomeSender done);

    // Public so that ask() can post to it, and const because the timer and the socket waits are
    // bound to it for the life of the channel.
    const asio::strand<asio::any_io_executor> strand;

private:
    // The Asio side of one c-ares socket. It is held by shared_ptr so that a wait handler can keep
    // a weak handle and notice that the socket was forgotten in the meantime.
    struct Watch {
        Watch(const asio::strand<asio::any_io_executor>& s, int fd) : descriptor(s, fd) {}
        // The descriptor belongs to c-ares: never close it here.
        ~Watch() {
            if (descriptor.is_open()) descriptor.release();
        }
        asio::posix::stream_descriptor descriptor;
        // What c-ares last asked for; it may change while a wait is still running.
        bool want_read = false;
        bool want_write = false;
        // Whether a wait is outstanding in that direction, which stops arm() from starting a
        // second one.
        bool reading = false;
        bool writing = false;
    };
    // The argument of one c-ares query. It is allocated in start() and freed in on_answer(), which
    // c-ares calls once per query. The plain owner pointer stays valid because even ares_destroy
    // calls back from within the channel's destructor.
    struct PendingQuery {
        AresChannel* owner;
        OutcomeSender done;
    };

    explicit AresChannel(asio::strand<asio::any_io_executor> s) : strand(s), timer_(s) {}
    std::optional<Error> open(const ChannelSettings& settings);

    // c-ares takes plain C function pointers, so the callbacks are static and get the channel
    // through their user pointer.
    static void on_sock_state(void* data, ares_socket_t fd, int readable, int writable);
    static void on_answer(void* arg, int status, int timeouts, unsigned char* abuf, int alen);
    static ares_socket_t open_socket(int domain, int type, int protocol, void* user);
    static int close_socket(ares_socket_t fd, void* user);
    static int connect_socket(ares_socket_t fd, const struct sockaddr* addr, ares_socklen_t len, void* user);
    static ares_ssize_t receive_from(ares_socket_t fd, void* buffer, size_t size, int flags, struct sockaddr* from,
                                     ares_socklen_t* from_len, void* user);
    static ares_ssize_t send_vector(ares_socket_t fd, const struct iovec* data, int count, void* user);
    static const ares_socket_functions socket_functions;

    void watch(int fd, bool read, bool write);
    void forget(int fd);
    void arm(int fd, const std::shared_ptr<Watch>& w);
    void on_ready(int fd, const std::shared_ptr<Watch>& w, bool read);
    void update_timer();

    // Null until open() has succeeded; start(), update_timer() and the destructor test for that.
    ares_channel channel_ = nullptr;
    // Set by the destructor, so that callbacks made during ares_destroy start no new waits.
    bool closing_ = false;
    // Queries handed to ares_search whose answer has not come yet; at zero the timer is stopped.
    std::size_t pending_ = 0;
    // Keyed by descriptor number. An entry must go before its descriptor is closed, because the
    // system may give the same number to the next socket.
    std::unordered_map<int, std::shared_ptr<Watch>> watches_;
    asio::steady_timer timer_;
    std::vector<std::string> servers_;
};

// The entries are matched by position, so they must keep the field order of the c-ares struct:
// open, close, connect, receive, send.
const ares_socket_functions AresChannel::socket_functions = {
    &AresChannel::open_socket, &AresChannel::close_socket, &AresChannel::connect_socket,
    &AresChannel::receive_from, &AresChannel::send_vector,
};

// Returns a channel even when open() fails, so callers must look at `error` and not at the
// pointer. Set-up runs on the calling thread, which is fine because nobody else holds the channel
// yet.
std::shared_ptr<AresChannel> AresChannel::make(const asio::any_io_executor& executor, const ChannelSettings& settings,
                                               std::optional<Error>& error) {
    init_library();
    auto strand = asio::make_strand(executor);
    // The constructor is private and the deleter is special, so make_shared cannot be used here.
    std::shared_ptr<AresChannel> channel(new AresChannel(strand), [strand](AresChannel* c) {
        // Sockets and c-ares state belong to the strand; so does their end.
        asio::post(strand, [owned = std::unique_ptr<AresChannel>(c)]() mutable { owned.reset(); });
    });
    error = channel->open(settings);
    return channel;
}

std::optional<Error> AresChannel::open(const ChannelSettings& settings) {
    ares_options options{};
    // c-ares reads just the option fields named in this mask; a field set without its bit has no
    // effect.
    int mask = ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ | ARES_OPT_SOCK_STATE_CB | ARES_OPT_RESOLVCONF;
    options.flags = ARES_FLAG_EDNS;
    options.ednspsz = kEdnsPayload;
    options.sock_state_cb = &AresChannel::on_sock_state;
    // A raw pointer is enough here, as the channel destroys its c-ares state before it is gone
    // itself.
    options.sock_state_cb_data = this;
    // Without the system configuration nothing is read from it: no servers, domains or options.
    std::string resolv_conf = settings.use_system_config ? settings.resolv_conf : std::string("/dev/null");
    options.resolvconf_path = resolv_conf.data();
    if (!settings.use_system_config) {
        // Names are asked exactly as given, with no search domains appended and no host aliases
        // applied.
        options.flags |= ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
        options.domains = nullptr;
        options.ndomains = 0;
        // Passing a domain count of zero states an empty search list; without this bit c-ares
        // could derive a domain from the host's own name.
        mask |= ARES_OPT_DOMAINS;
    }
    int rc = ares_init_options(&channel_, &options, mask);
    if (rc != ARES_SUCCESS) {
        // Reset so that the destructor does not pass a failed channel to ares_destroy.
        channel_ = nullptr;
        return Error(fmt::format("cannot set up the stub resolver: {}", ares_strerror(rc)));
    }
    // Must come before the first query, so that the channel's sockets are opened and closed
    // through the functions above.
    ares_set_socket_functions(channel_, &socket_functions, this);

    std::vector<ares_addr_port_node> nodes;
    if (settings.system_servers) {
        ares_addr_port_node* system = nullptr;
        if (ares_get_servers_ports(channel_, &system) == ARES_SUCCESS) {
            // Copies the nodes by value because the list is freed just below; their copied `next`
            // pointers are stale until the linking loop sets them again.
            for (auto* n = system; n != nullptr; n = n->next) nodes.push_back(*n);
            ares_free_data(system);
        }
    }
    for (const auto& s : settings.servers) {
        ares_addr_port_node node{};
        if (s.address.is_v4()) {
            node.family = AF_INET;
            auto bytes = s.address.to_v4().to_bytes();
            // Both sides hold the address in network byte order, so the bytes are copied as they
            // are. The ports below are plain numbers in host order.
            std::memcpy(&node.addr.addr4, bytes.data(), bytes.size());
        } else {
            node.family = AF_INET6;
            auto bytes = s.address.to_v6().to_bytes();
            std::memcpy(&node.addr.addr6, bytes.data(), bytes.size());
        }
        node.udp_port = s.port;
        node.tcp_port = s.port;
        nodes.push_back(node);
    }
    // Links the nodes only once the vector is complete, since a later push_back could move its
    // elements and break the pointers.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        const auto& n = nodes[i];
        // Port 0 in a c-ares node means the default port. Just the displayed text replaces it with
        // 53; the node itself is left alone.
        const std::uint16_t port = n.udp_port != 0 ? static_cast<std::uint16_t>(n.udp_port) : kDefaultPort;
        if (n.family == AF_INET) {
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &n.addr.addr4, b.size());
            servers_.push_back(server_text({asio::ip::address_v4(b), port}));
        } else {
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &n.addr.addr6, b.size());
            servers_.push_back(server_text({asio::ip::address_v6(b), port}));
        }
    }
    // A null list leaves the channel without servers. start() then sees servers_ empty and answers
    // queries with an error itself.
    rc = ares_set_servers_ports(channel_, nodes.empty() ? nullptr : nodes.data());
    if (rc != ARES_SUCCESS) return Error(fmt::format("cannot set the name servers: {}", ares_strerror(rc)));
    return std::nullopt;
}

AresChannel::~AresChannel() {
    // Set first, because ares_destroy calls back into this object: from here on watch() ignores
    // new sockets and forget() finds nothing left to remove.
    closing_ = true;
    timer_.cancel();
    // Unwatch before c-ares closes the sockets, so no registration outlives its descriptor.
    for (auto& [fd, w] : watches_) w->descriptor.release();
    watches_.clear();
    // Pending queries end with ARES_EDESTRUCTION; their lookups were abandoned (or are told so).
    if (channel_ != nullptr) ares_destroy(channel_);
}

// Tries the cheapest source first: localhost, then the hosts file, then the name servers. Each
// early return sends an outcome through `done`, so the waiting lookup is not left hanging.
void AresChannel::start(const std::string& name, int qtype, OutcomeSender done) {
    if (channel_ == nullptr || closing_) {
        QueryOutcome out;
        out.status = ARES_EDESTRUCTION;
        out.failure = Error("the stub resolver is not available");
        (void)done.send(std::move(out));
        return;
    }
    // The local sources hold addresses only, so a TXT query goes straight to the name servers.
    if (qtype == kTypeA || qtype == kTypeAaaa) {
        const int family = qtype == kTypeA ? AF_INET : AF_INET6;
        if (is_localhost(name)) {
            QueryOutcome out;
            out.local = IpAddrs{family == AF_INET ? asio::ip::address(asio::ip::address_v4::loopback())
                                                  : asio::ip::address(asio::ip::address_v6::loopback())};
            (void)done.send(std::move(out));
            return;
        }
        hostent* host = nullptr;
        // Reads the hosts file synchronously on the strand, so other work of this channel waits
        // for the file.
        if (ares_gethostbyname_file(channel_, name.c_str(), family, &host) == ARES_SUCCESS && host != nullptr) {
            IpAddrs addrs;
            if (host->h_addrtype == family) {
                for (char** p = host->h_addr_list; p != nullptr && *p != nullptr; ++p) {
                    // The length is checked with the family because the memcpy takes a fixed 4 or
                    // 16 bytes from the entry.
                    if (family == AF_INET && host->h_length == 4) {
                        asio::ip::address_v4::bytes_type b;
                        std::memcpy(b.data(), *p, 4);
                        addrs.emplace_back(asio::ip::address_v4(b));
                    } else if (family == AF_INET6 && host->h_length == 16) {
                        asio::ip::address_v6::bytes_type b;
                        std::memcpy(b.data(), *p, 16);
                        addrs.emplace_back(asio::ip::address_v6(b));
                    }
                }
            }
            ares_free_hostent(host);
            // A hosts entry without an address of the wanted family does not end the lookup; the
            // query below is still made.
            if (!addrs.empty()) {
                QueryOutcome out;
                out.local = std::move(addrs);
                (void)done.send(std::move(out));
                return;
            }
        }
    }
    if (servers_.empty()) {
        QueryOutcome out;
        // This status is what makes servers_failed() accept the outcome, so a channel with no
        // servers lets the Deferred strategy move on to the fallback.
        out.status = ARES_ESERVFAIL;
        out.failure = Error("no name servers are configured");
        (void)done.send(std::move(out));
        return;
    }
    // Counted before the call, because ares_search may run on_answer before it returns, for
    // instance for a malformed name, and that takes the count down again.
    ++pending_;
    ares_search(channel_, name.c_str(), kClassIn, qtype, &AresChannel::on_answer,
                new PendingQuery{this, std::move(done)});
    // The new query may need an earlier wake-up than the one already set.
    update_timer();
}

void AresChannel::on_answer(void* arg, int status, int, unsigned char* abuf, int alen) {
    // Takes ownership before anything else, so the query is freed on each path out, an exception
    // included.
    std::unique_ptr<PendingQuery> query(static_cast<PendingQuery*>(arg));
    try {
        if (query->owner->pending_ > 0) --query->owner->pending_;
        QueryOutcome out;
        out.status = status;
        // The buffer belongs to c-ares and is valid only during this callback, so the message is
        // copied.
        if (status == ARES_SUCCESS && abuf != nullptr && alen > 0) out.answer.assign(abuf, abuf + alen);
        (void)query->done.send(std::move(out));
    } catch (...) {
        // Nothing may unwind through c-ares; the lookup then sees its sender dropped.
    }
}

void AresChannel::on_sock_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<AresChannel*>(data);
    try {
        // Neither direction wanted means that c-ares is done with the socket, usually just before
        // closing it.
        if (readable == 0 && writable == 0) {
            self->forget(fd);
        } else {
            self->watch(fd, readable != 0, writable != 0);
        }
    } catch (...) {
        // A socket we cannot watch makes its queries time out; nothing may unwind through c-ares.
    }
}

ares_socket_t AresChannel::open_socket(int domain, int type, int protocol, void*) {
    // Non-blocking, because a blocking call made by c-ares would stall the strand and with it the
    // other queries of this channel. SOCK_CLOEXEC keeps the socket out of programs started by this
    // process.
    const int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    // With its socket functions replaced c-ares sets no socket option (its receive-buffer option
    // included), so the buffer is sized here. A smaller buffer still works: failure is ignored.
    if (fd >= 0 && type == SOCK_DGRAM) {
        const int size = kUdpReceiveBuffer;
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return fd;
}

int AresChannel::close_socket(ares_socket_t fd, void* user) {
    // Asio has to let go of the descriptor before it is closed; the number could otherwise be
    // reused while the old registration still exists.
    static_cast<AresChannel*>(user)->forget(fd);
    return ::close(fd);
}

int AresChannel::connect_socket(ares_socket_t fd, const struct sockaddr* addr, ares_socklen_t len, void*) {
    // errno is left as connect() set it, since c-ares reads it: EINPROGRESS on a non-blocking TCP
    // socket means the connection is still being made.
    return ::connect(fd, addr, len);
}

ares_ssize_t AresChannel::receive_from(ares_socket_t fd, void* buffer, size_t size, int flags, struct sockaddr* from,
                                       ares_socklen_t* from_len, void*) {
    return ::recvfrom(fd, buffer, size, flags, from, from_len);
}

ares_ssize_t AresChannel::send_vector(ares_socket_t fd, const struct iovec* data, int count, void*) {
    // The socket is already connected, for UDP as well, so writev needs no destination address.
    return ::writev(fd, data, count);
}

void AresChannel::watch(int fd, bool read, bool write) {
    if (closing_) return;
    auto it = watches_.find(fd);
    if (it == watches_.end()) {
        auto w = std::make_shared<Watch>(strand, fd);
        it = watches_.emplace(fd, std::move(w)).first;
    }
    // Dropping a direction does not cancel a wait already running. If that wait fires, c-ares gets
    // a look at the socket and arm() does not renew it.
    it->second->want_read = read;
    it->second->want_write = write;
    arm(fd, it->second);
}

void AresChannel::forget(int fd) {
    auto it = watches_.find(fd);
    // c-ares can report the end of a socket twice, through on_sock_state and through close_socket;
    // the second call finds nothing and returns.
    if (it == watches_.end()) return;
    it->second->descriptor.release();  // cancels its waits
    watches_.erase(it);
}

void AresChannel::arm(int fd, const std::shared_ptr<Watch>& w) {
    if (w->want_read && !w->reading) {
        w->reading = true;
        // An asynchronous wait reports one event, so arm() is called again after each. The handler
        // holds weak handles: a waiting socket must not keep the channel alive, and a forgotten
        // one must not be handled.
        w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                 [self = weak_from_this(), weak = std::weak_ptr<Watch>(w), fd](
                                     const boost::system::error_code& ec) {
                                     auto watch = weak.lock();
                                     if (!watch) return;
                                     // Cleared before the error test, so that a failed or
                                     // cancelled wait does not leave the direction marked as busy.
                                     watch->reading = false;
                                     auto me = self.lock();
                                     if (ec || !me) return;
                                     me->on_ready(fd, watch, true);
                                 });
    }
    // Write waits matter when a TCP connection is being set up or a send buffer is full; they
    // follow the same rules as read waits.
    if (w->want_write && !w->writing) {
        w->writing = true;
        w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                 [self = weak_from_this(), weak = std::weak_ptr<Watch>(w), fd](
                                     const boost::system::error_code& ec) {
                                     auto watch = weak.lock();
                                     if (!watch) return;
                                     watch->writing = false;
                                     auto me = self.lock();
                                     if (ec || !me) return;
                                     me->on_ready(fd, watch, false);
                                 });
    }
}

void AresChannel::on_ready(int fd, const std::shared_ptr<Watch>& w, bool read) {
    if (closing_) return;
    if (read) {
        // ARES_SOCKET_BAD in the other position tells c-ares that there is nothing to do in that
        // direction.
        ares_process_fd(channel_, fd, ARES_SOCKET_BAD);
    } else {
        ares_process_fd(channel_, ARES_SOCKET_BAD, fd);
    }
    // The call above may have closed this socket and even opened another under the same number.
    // Comparing the Watch itself, not just the number, tells the two apart.
    auto it = watches_.find(fd);
    if (it != watches_.end() && it->second == w) {
        arm(fd, w);
        // Descriptor waits report changes of readiness: what c-ares left unread or unwritten would not
        // wake the wait again, so look once more.
        const bool wanted = read ? w->want_read : w->want_write;
        // A timeout of 0 makes poll() return at once, so the strand does not block.
        pollfd p{fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
        if (wanted && ::poll(&p, 1, 0) > 0) {
            // Posted instead of looped, so that other handlers of the strand get a turn between
            // two rounds on a busy socket.
            asio::post(strand, [self = weak_from_this(), weak = std::weak_ptr<Watch>(w), fd, read] {
                auto me = self.lock();
                auto watch = weak.lock();
                if (!me || !watch) return;
                auto found = me->watches_.find(fd);
                // The socket may have been forgotten or replaced while this handler was queued, so
                // the same identity test is needed again.
                if (found == me->watches_.end() || found->second != watch) return;
                me->on_ready(fd, watch, read);
            });
        }
    }
    // Processing may have finished queries or sent new ones, and either changes the next deadline.
    update_timer();
}

void AresChannel::update_timer() {
    if (closing_ || channel_ == nullptr) return;
    timeval tv{};
    // ares_timeout gives the time until the earliest deadline among the open queries, or null when
    // there is none.
    timeval* next = pending_ > 0 ? ares_timeout(channel_, nullptr, &tv) : nullptr;
    if (next == nullptr) {
        timer_.cancel();
        return;
    }
    // Setting a new expiry cancels the previous wait, whose handler then gets an error and
    // returns, so one wait at most stays active. For example, 4 s and 500000 µs give 4.5 s.
    timer_.expires_after(std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec));
    timer_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        auto me = self.lock();
        if (!me || me->closing_) return;
        // With no socket in either position, c-ares just handles expired queries: it sends them
        // again or ends them with a timeout.
        ares_process_fd(me->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        me->update_timer();
    });
}

// ---- outcomes ------------------------------------------------------------------------------------------

std::string_view status_text(int status) {
    // Wording for the statuses that answer_records has no DnsError of their own for. The returned
    // view stays valid because the texts here and those of ares_strerror are static.
    switch (status) {
    case ARES_ESERVFAIL:
        return "the name server failed to answer (SERVFAIL)";
    case ARES_EREFUSED:
        return "the name server refused the query (REFUSED)";
    case ARES_ENOTIMP:
        return "the name server does not implement the query (NOTIMP)";
    case ARES_EFORMERR:
        return "the name server could not read the query (FORMERR)";
    case ARES_ECONNREFUSED:
        return "no name server could be reached";
    case ARES_EBADNAME:
        return "invalid name";
    default:
        return ares_strerror(status);
    }
}

// A real answer: the name servers said what there is (or is not).
bool is_answer(const QueryOutcome& o) {
    // "No such name" and "no such records" count as answers, so no fallback server is asked to
    // contradict them. Local results keep the default ARES_SUCCESS and count too.
    return !o.failure && (o.status == ARES_SUCCESS || o.status == ARES_ENODATA || o.status == ARES_ENOTFOUND);
}

// The servers did not give a usable answer; others may.
bool servers_failed(const QueryOutcome& o) {
    // Among outcomes with a failure, just the one for "no name servers are configured" carries
    // this status; a resolver that was shut down does not qualify.
    if (o.failure) return o.status == ARES_ESERVFAIL;
    switch (o.status) {
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ENOTIMP:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
        return true;
    default:
        // Other statuses, such as a malformed name or a cancelled query, would not improve with
        // different servers.
        return false;
    }
}

// The records of the answer section, or the DnsError of the outcome.
Expected<std::vector<support::dns::Record>, Error> answer_records(QueryOutcome& o) {
    // The failure becomes the source of a general Resolve error, so its text is kept.
    if (o.failure) return unexpected(Error(DnsError::Resolve, std::move(*o.failure)));
    switch (o.status) {
    case ARES_SUCCESS: {
        auto message = support::dns::decode(o.answer);
        if (!message) return unexpected(Error(DnsError::InvalidResponse));
        return std::move(message->answers);
    }
    case ARES_ENODATA:
        // The name exists but has no records of this type: an empty list, not an error. A name
        // that does not exist gives NxDomain below.
        return std::vector<support::dns::Record>{};
    case ARES_ETIMEOUT:
        return unexpected(Error(DnsError::Timeout));
    case ARES_ENOTFOUND:
        return unexpected(Error(DnsError::NxDomain));
    case ARES_EBADRESP:
        return unexpected(Error(DnsError::InvalidResponse));
    default:
        return unexpected(Error(DnsError::Resolve, Error(std::string(status_text(o.status)))));
    }
}

// The parameters are taken by value so that they live in the coroutine's frame until the outcome
// arrives.
asio::awaitable<QueryOutcome> ask(std::shared_ptr<AresChannel> channel, std::string name, int qtype) {
    auto [tx, rx] = support::async::oneshot<QueryOutcome>();
    // Copied first, because the channel handle is moved into the handler that is posted to this
    // same strand.
    auto strand = channel->strand;
    asio::post(strand, [channel = std::move(channel), name = std::move(name), qtype, tx = std::move(tx)]() mutable {
        channel->start(name, qtype, std::move(tx));
    });
    auto got = co_await rx.recv();
    // Nothing is received when the sender was destroyed unused, for example when the executor
    // dropped the posted handler.
    if (!got) {
        QueryOutcome out;
        out.status = ARES_EDESTRUCTION;
        out.failure = Error("the stub resolver was shut down");
        co_return out;
    }
    co_return std::move(*got);
}

}  // namespace

// ---- DefaultResolver -----------------------------------------------------------------------------------

struct DefaultResolver::Impl {
    asio::any_io_executor executor;
    // Kept whole, together with the executor, so that reset() can build an equal resolver.
    StubConfig config;
    std::shared_ptr<AresChannel> primary;
    std::shared_ptr<AresChannel> fallback;  // Deferred and Eager only
    // Empty when no second channel is to be used, which includes IfSystemEmpty: the constructor
    // settles that case once.
    std::optional<FallbackStrategy> strategy;
    // Set when the primary channel could not be opened; resolve() then returns it for each lookup.
    std::optional<Error> primary_error;
};

namespace {

using ImplPtr = std::shared_ptr<DefaultResolver::Impl>;

QueryOutcome task_outcome(support::async::JoinResult<QueryOutcome> r) {
    if (r.is_completed()) return std::move(r).value();
    QueryOutcome out;
    // This status is neither an answer nor a server failure, so a task that died cannot win over a
    // real answer from the other channel.
    out.status = ARES_ECANCELLED;
    out.failure = Error(r.is_panicked() ? "query failed: " + r.panic().message : std::string("query aborted"));
    return out;
}

// Both channels at once: the first real answer, else the primary servers' outcome.
asio::awaitable<QueryOutcome> ask_eager(ImplPtr impl, std::string name, int qtype) {
    auto ex = co_await asio::this_coro::executor;
    auto first = support::async::spawn(ex, ask(impl->primary, name, qtype));
    auto second = support::async::spawn(ex, ask(impl->fallback, name, qtype));
    std::optional<QueryOutcome> primary;
    std::optional<QueryOutcome> fallback;
    while (!primary || !fallback) {
        // A task that has already ended is switched off here, so the loop waits for the other one
        // alone and does not join the same task twice.
        auto next = support::async::select_biased(support::async::when(!primary, first.on_join()),
                                                  support::async::when(!fallback, second.on_join()));
        auto ended = co_await std::move(next);
        if (ended.index() == 0) {
            primary = task_outcome(std::get<0>(std::move(ended)));
            if (is_answer(*primary)) co_return std::move(*primary);
        } else {
            fallback = task_outcome(std::get<1>(std::move(ended)));
            if (is_answer(*fallback)) co_return std::move(*fallback);
        }
    }
    // Both have ended without a real answer, so the primary's error is reported. Had the primary
    // timed out and the fallback said "no such name", the loop would have returned the fallback's
    // answer.
    co_return std::move(*primary);
}

asio::awaitable<QueryOutcome> resolve(ImplPtr impl, std::string name, int qtype) {
    // Both are tested because make() returns a channel even when it could not be opened.
    if (!impl->primary || impl->primary_error) {
        QueryOutcome out;
        out.status = ARES_ENOTINITIALIZED;
        out.failure = impl->primary_error.value_or(Error("the stub resolver is not available"));
        co_return out;
    }
    // Awaitables are made before they are awaited (g++ 12 mishandles temporaries in co_await operands).
    if (impl->fallback && impl->strategy == FallbackStrategy::Eager) {
        auto eager = ask_eager(impl, std::move(name), qtype);
        co_return co_await std::move(eager);
    }
    // The name is copied, not moved, since the fallback below may need it again.
    auto asked = ask(impl->primary, name, qtype);
    auto first = co_await std::move(asked);
    // A SERVFAIL or a timeout leads to the second query; "no such name" does not, because that is
    // an answer.
    if (impl->fallback && impl->strategy == FallbackStrategy::Deferred && servers_failed(first)) {
        auto asked_again = ask(impl->fallback, std::move(name), qtype);
        auto second = co_await std::move(asked_again);
        // If the fallback gives no real answer either, the caller gets the primary's outcome.
        if (is_answer(second)) co_return second;
    }
    co_return first;
}

template <class Addr>
asio::awaitable<Expected<std::vector<Addr>, Error>> lookup_addresses(ImplPtr impl, std::string host, int qtype) {
    auto resolving = resolve(std::move(impl), std::move(host), qtype);
    auto outcome = co_await std::move(resolving);
    std::vector<Addr> out;
    // A local result carries no DNS message, so it has to be returned before answer_records tries
    // to decode one.
    if (outcome.local) {
        for (const auto& a : *outcome.local) {
            if constexpr (std::is_same_v<Addr, asio::ip::address_v4>) {
                if (a.is_v4()) out.push_back(a.to_v4());
            } else {
                if (a.is_v6()) out.push_back(a.to_v6());
            }
        }
        co_return out;
    }
    auto records = answer_records(outcome);
    if (!records) co_return unexpected(std::move(records).error());
    for (const auto& r : *records) {
        if constexpr (std::is_same_v<Addr, asio::ip::address_v4>) {
            // Records of another type, such as the CNAMEs that lead to the address, are skipped;
            // if nothing else is there, the result is an empty list.
            if (const auto* a = r.template as<support::dns::rdata::A>()) out.emplace_back(a->address);
        } else {
            if (const auto* a = r.template as<support::dns::rdata::Aaaa>()) out.emplace_back(a->address);
        }
    }
    co_return out;
}

asio::awaitable<Expected<TxtRecords, Error>> lookup_txt_records(ImplPtr impl, std::string name) {
    auto resolving = resolve(std::move(impl), std::move(name), kTypeTxt);
    auto outcome = co_await std::move(resolving);
    auto records = answer_records(outcome);
    if (!records) co_return unexpected(std::move(records).error());
    TxtRecords out;
    for (auto& r : *records) {
        // One entry per TXT record, with its strings kept separate rather than joined.
        if (const auto* t = r.as<support::dns::rdata::Txt>()) out.emplace_back(t->strings);
    }
    co_return out;
}

std::shared_ptr<AresChannel> open_channel(const asio::any_io_executor& ex, const ChannelSettings& settings,
                                          std::optional<Error>& error) {
    return AresChannel::make(ex, settings, error);
}

}  // namespace

std::vector<NameServerConfig> public_fallback_nameservers() {
    // Cloudflare's and Google's public DNS servers, listed with both IPv4 and IPv6 addresses, so a
    // host that has just one of the two can still reach some of them.
    const char* addresses[] = {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001",
                               "8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"};
    std::vector<NameServerConfig> out;
    for (const char* a : addresses) out.push_back(NameServerConfig{asio::ip::make_address(a), kDefaultPort});
    return out;
}

DefaultResolver::DefaultResolver(asio::any_io_executor executor, StubConfig config)
    : impl_(std::make_shared<Impl>()) {
    impl_->executor = std::move(executor);
    impl_->config = std::move(config);
    // Refers to the stored copy, because the `config` parameter has been moved from.
    const StubConfig& c = impl_->config;

    ChannelSettings primary;
    primary.use_system_config = c.use_system_config;
    primary.resolv_conf = c.resolv_conf;
    primary.servers = c.nameservers;
    // The file is searched here because c-ares, given no server, puts in the local host; its own
    // list could not show that the configuration was empty.
    const bool system_named = c.use_system_config && has_nameserver_lines(c.resolv_conf);
    impl_->strategy = c.fallback;
    if (c.fallback == FallbackStrategy::IfSystemEmpty) {
        // The fallback servers stand in for a configuration that names none.
        if (!system_named && c.nameservers.empty()) {
            primary.servers = c.fallback_nameservers;
        } else {
            // False when servers were given explicitly and the system names none, which keeps the
            // c-ares default of the local host out of the list.
            primary.system_servers = system_named;
        }
        // The choice is final at this point, so lookups use one channel. config.fallback keeps the
        // strategy for debug_string() and reset().
        impl_->strategy.reset();
    } else {
        // With the system configuration but no server in it, the stub's own default (the local host)
        // applies unless other servers are configured.
        primary.system_servers = c.use_system_config && (system_named || c.nameservers.empty());
    }
    // A failure does not throw; it is stored and reported by the lookups.
    impl_->primary = open_channel(impl_->executor, primary, impl_->primary_error);

    if (impl_->strategy && !c.fallback_nameservers.empty()) {
        ChannelSettings fallback;
        // use_system_config stays false, so this channel takes nothing from the system
        // configuration and asks these servers alone.
        fallback.servers = c.fallback_nameservers;
        std::optional<Error> ignored;
        impl_->fallback = open_channel(impl_->executor, fallback, ignored);
        // A fallback that cannot be opened is dropped, and lookups go on with the primary channel
        // by itself.
        if (ignored) impl_->fallback.reset();
    }
}

DefaultResolver::~DefaultResolver() = default;

std::string DefaultResolver::debug_string() const {
    std::string strategy = "None";
    // Reads the configured strategy and not impl_->strategy, which the constructor clears for
    // IfSystemEmpty.
    if (impl_->config.fallback) {
        switch (*impl_->config.fallback) {
        case FallbackStrategy::Eager:
            strategy = "Some(Eager)";
            break;
        case FallbackStrategy::IfSystemEmpty:
            strategy = "Some(IfSystemEmpty)";
            break;
        case FallbackStrategy::Deferred:
            strategy = "Some(Deferred)";
            break;
        }
    }
    return fmt::format("DefaultResolver(CAres {{ servers: [{}], fallback: {}, fallback_servers: [{}], "
                       "system_config: {} }})",
                       join(primary_servers()), strategy, join(fallback_servers()),
                       impl_->config.use_system_config);
}

asio::awaitable<Expected<Ipv4Addrs, Error>> DefaultResolver::lookup_ipv4(std::string host) {
    // The coroutine gets its own handle on impl_, so a running lookup stays valid after the
    // resolver is destroyed.
    return lookup_addresses<asio::ip::address_v4>(impl_, std::move(host), kTypeA);
}

asio::awaitable<Expected<Ipv6Addrs, Error>> DefaultResolver::lookup_ipv6(std::string host) {
    return lookup_addresses<asio::ip::address_v6>(impl_, std::move(host), kTypeAaaa);
}

asio::awaitable<Expected<TxtRecords, Error>> DefaultResolver::lookup_txt(std::string name) {
    return lookup_txt_records(impl_, std::move(name));
}

void DefaultResolver::clear_cache() {
    // c-ares 1.18 caches nothing.
}

std::shared_ptr<Resolver> DefaultResolver::reset() {
    // The new resolver reads the system configuration again and opens fresh channels, while
    // lookups already running finish on the old ones.
    return std::make_shared<DefaultResolver>(impl_->executor, impl_->config);
}

std::vector<std::string> DefaultResolver::primary_servers() const {
    // Lists the servers as open() set them up, the system's included, so it can differ from the
    // configured list.
    return impl_->primary ? impl_->primary->servers() : std::vector<std::string>{};
}

std::vector<std::string> DefaultResolver::fallback_servers() const {
    return impl_->fallback ? impl_->fallback->servers() : std::vector<std::string>{};
}

DnsResolver Builder::build(const asio::any_io_executor& executor) const {
    StubConfig config;
    config.use_system_config = use_system_config;
    config.nameservers = nameservers;
    config.fallback = fallback;
    // The public servers are filled in just when a fallback strategy is set and no list was given;
    // without a strategy the list stays empty.
    if (fallback) config.fallback_nameservers = fallback_nameservers.empty() ? public_fallback_nameservers()
                                                                            : fallback_nameservers;
    return DnsResolver(std::make_shared<DefaultResolver>(executor, std::move(config)), clock);
}

}  // namespace taln_dns
