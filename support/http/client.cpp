#include "support/http/client.hpp"

#include "support/async/hop_trace.hpp"
#include "support/async/strand.hpp"
#include "support/tls/trust_anchors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace support::http {

using tcp = asio::ip::tcp;
// The client's strand, as an any_io_executor (see support::async::make_continuing_strand).
using Strand = asio::any_io_executor;
using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Size of libcurl's receive and send buffers.
constexpr long kCurlBuffer = 64 * 1024;
// Largest piece a response body hands on when several arrivals wait for the reader.
constexpr std::size_t kResponsePiece = 128 * 1024;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

struct UrlParts {
    std::string scheme, host, port;
};

std::optional<UrlParts> url_parts(const std::string& url) {
    CURLU* u = curl_url();
    std::optional<UrlParts> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            out = UrlParts{lower(scheme), lower(host), port};
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

// The next hop's request after a followed redirect with `status`: 303, and 301/302 after a POST, become
// a GET without body; credentials stay with the first origin.
void rewrite_for_redirect(ClientRequest& request, std::uint16_t status, bool same_origin) {
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
        if (request.method != "HEAD") request.method = "GET";
        request.body = std::monostate{};
        request.content_length.reset();
        for (const char* h : {"content-length", "content-type", "content-encoding", "transfer-encoding"}) {
            request.headers.remove(h);
        }
    }
    if (!same_origin) {
        for (const char* h : {"authorization", "cookie", "proxy-authorization"}) request.headers.remove(h);
    }
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    CURLU* u = curl_url();
    std::optional<std::string> out;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = std::string(full);
        curl_free(full);
    }
    curl_url_cleanup(u);
    return out;
}

bool same_origin(const std::optional<UrlParts>& a, const std::optional<UrlParts>& b) {
    return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

// Where a response redirects to, when the policy follows it: a redirect status with a Location, to http
// or https, allowed by the policy (anywhere, or within the first origin), with a body that can be sent
// again. The URL of the next hop and whether it keeps the first origin.
struct RedirectHop {
    std::string url;
    bool same_origin = false;
};
std::optional<RedirectHop> redirect_hop(std::uint16_t status, const Headers& headers, const std::string& url,
                                        const std::optional<UrlParts>& first_origin, const RedirectPolicy& policy,
                                        const ClientRequest& request) {
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = headers.get("location");
    if (!redirect || !location || policy.mode == RedirectPolicy::Mode::None) return std::nullopt;
    auto next = resolve_location(url, std::string(*location));
    auto parts = next ? url_parts(*next) : std::nullopt;
    const bool same = same_origin(parts, first_origin);
    const bool resendable = !std::holds_alternative<std::shared_ptr<BodySource>>(request.body) || status == 303 ||
                            ((status == 301 || status == 302) && request.method == "POST");
    if (parts && (parts->scheme == "http" || parts->scheme == "https") &&
        (policy.mode == RedirectPolicy::Mode::Limited || same) && resendable) {
        return RedirectHop{std::move(*next), same};
    }
    return std::nullopt;
}

// One header line of a response head after its status line: a folded line continues the last value;
// names are lower-cased, values trimmed.
void add_header_line(Headers& headers, std::string_view line) {
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        auto& last = headers.pairs().back().second;
        last += ' ';
        last += trim(line);
        return;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        headers.add(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
}

ClientError classify(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ClientError::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return ClientError::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return ClientError::Tls;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ClientError::InvalidRequest;
        default:
            return ClientError::Other;
    }
}

Error client_error(ClientError kind, const std::string& url, std::optional<Error> cause = std::nullopt) {
    std::string_view what = ErrorCatalog<ClientError>::variants[static_cast<int>(kind)].message;
    return Error::with_message(kind, fmt::format("{} for url ({})", what, url), std::move(cause));
}

using TrustStore = std::shared_ptr<X509_STORE>;

// The trust store of a client's TLS connections: the system's roots (libcurl's bundle and folder) and the
// client's extra ones. One store is made per process for each set of files and shared by every client and
// connection; libcurl reads no file itself, since it would parse the bundle again for every client. The
// certificates are decoded when a verification looks for them. Null when the store cannot be made.
TrustStore trust_store(const std::string& extra_file, const std::string& extra_dir) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const std::string system_file = info->cainfo != nullptr ? info->cainfo : "";
    const std::string system_dir = info->capath != nullptr ? info->capath : "";
    std::string dirs = system_dir;
    if (!extra_dir.empty()) dirs += (dirs.empty() ? "" : ":") + extra_dir;
    // A file's anchors are one list while it stays the same: a replaced file gives another one.
    using FileAnchors = std::shared_ptr<const support::tls::Anchors>;
    const FileAnchors system = system_file.empty() ? nullptr : support::tls::anchors_of_file(system_file);
    const FileAnchors extra = extra_file.empty() ? nullptr : support::tls::anchors_of_file(extra_file);
    using Key = std::tuple<FileAnchors, FileAnchors, std::string>;
    static std::mutex m;
    static auto* stores = new std::map<Key, TrustStore>;  // never destroyed: clients may outlive statics
    std::lock_guard lock(m);
    Key key{system, extra, dirs};
    if (auto it = stores->find(key); it != stores->end()) return it->second;
    support::tls::Anchors anchors;
    for (const FileAnchors& file : {system, extra}) {
        if (file) anchors.insert(anchors.end(), file->begin(), file->end());
    }
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    TrustStore shared(store, X509_STORE_free);
    if (!support::tls::add_anchor_lookup(store, std::move(anchors))) return nullptr;
    // Folders are looked up by subject hash, as libcurl and OpenSSL do.
    if (!dirs.empty()) {
        if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
            X509_LOOKUP_add_dir(lookup, dirs.c_str(), X509_FILETYPE_PEM);
        }
    }
    // The flags libcurl sets on the store it fills for a verified connection.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    stores->emplace(std::move(key), shared);
    return shared;
}

struct SocketState {
    explicit SocketState(const Strand& strand) : socket(strand) {}
    tcp::socket socket;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool closed = false;
};

}  // namespace

namespace {
// The event loop (io_context) behind an executor, strands included.
const asio::execution_context* loop_of(const asio::any_io_executor& ex) {
    return &asio::query(ex, asio::execution::context);
}
}  // namespace

struct NativeConn {
    explicit NativeConn(const asio::any_io_executor& ex) : socket(ex), loop(loop_of(ex)) {}
    tcp::socket socket;
    // The event loop whose reactor waits for the socket: a request on another loop would pay a hand-off
    // between threads for every read.
    const asio::execution_context* loop;
    std::chrono::steady_clock::time_point idle_since{};
    // The last exchange's read buffer, kept with the connection: sizing a fresh one would zero-fill
    // its kReadSize bytes on every request. Touched only by the exchange that holds the connection.
    std::string read_buffer;
};

struct Transfer;
struct NativeExchange;
namespace {
struct NativeTarget;
}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    Impl(asio::any_io_executor ex, ClientOptions o);
    ~Impl();

    void action(curl_socket_t fd, int events);
    void arm(const std::shared_ptr<SocketState>& st, curl_socket_t fd);
    void process_done();
    void flush_heads();
    void close_all();

    static int socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*);
    static int timer_cb(CURLM*, long timeout_ms, void* userp);
    static curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
    static int close_socket(void* clientp, curl_socket_t fd);
    static CURLcode ssl_ctx(CURL*, void* ssl_ctx, void* userp);

    asio::any_io_executor executor;
    Strand strand;
    asio::steady_timer timer;
    ClientOptions options;
    CURLM* multi = nullptr;
    bool closed = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketState>> sockets;
    std::unordered_set<std::shared_ptr<Transfer>> active;
    // Transfers whose head arrived during the current call into libcurl.
    std::vector<std::shared_ptr<Transfer>> heads;
    // Extra trust roots, and the store of every TLS connection (made at the first one, on the strand).
    std::string extra_file;
    std::string extra_dir;
    TrustStore trust;

    // The native path's idle connections by host:port (oldest first), its live exchanges, and whether
    // the client was closed.
    std::mutex pool_mutex;
    std::unordered_map<std::string, std::deque<std::unique_ptr<NativeConn>>> idle;
    std::unordered_set<NativeExchange*> exchanges;
    bool native_closed = false;

    // Where the native path's URLs go, by URL: reading a URL with libcurl's parser cost more than the
    // rest of a small request's head, and a service's pages ask for the same URLs again and again.
    std::mutex targets_mutex;
    std::unordered_map<std::string, std::shared_ptr<const NativeTarget>> targets;
};

void close_native(Client::Impl& impl);

struct Transfer : std::enable_shared_from_this<Transfer> {
    Transfer(std::shared_ptr<Client::Impl> i, ClientRequest r)
        : impl(std::move(i)), request(std::move(r)), head_ready(impl->executor, 1), data_ready(impl->executor, 1) {}
    ~Transfer() {
        if (header_list) curl_slist_free_all(header_list);
        if (resolve_list) curl_slist_free_all(resolve_list);
        if (connect_list) curl_slist_free_all(connect_list);
    }

    // All of these run on the client's strand.
    void start();
    void start_hop();
    void on_done(CURLcode rc);
    void abort(const Error& why);
    void head_complete();
    void start_pull();
    static asio::awaitable<void> pull(std::shared_ptr<Transfer> self, std::shared_ptr<BodySource> source,
                                      std::uint64_t generation);
    void update_pause();
    void deliver_head(Expected<ClientResponse, Error> head);
    void flush_head();
    void finish_body(std::optional<Error> error);
    void detach_easy();

    static size_t header_cb(char* data, size_t size, size_t n, void* userp);
    static size_t write_cb(char* data, size_t size, size_t n, void* userp);
    static size_t read_cb(char* data, size_t size, size_t n, void* userp);

    std::shared_ptr<Client::Impl> impl;
    ClientRequest request;
    std::string url;
    RedirectPolicy policy;
    Proxy proxy;
    std::optional<UrlParts> first_origin;
    std::size_t redirects = 0;
    std::chrono::steady_clock::time_point deadline{};

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    curl_slist* connect_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // The current hop's head.
    std::uint16_t status = 0;
    Headers headers;
    bool following = false;  // this hop's answer is a redirect being followed: its body is dropped
    std::optional<std::string> next_url;

    // Request body.
    std::size_t bytes_offset = 0;
    std::string send_buf;
    std::size_t send_offset = 0;
    bool send_eof = false;
    bool send_pulling = false;
    bool send_paused = false;
    std::optional<Error> send_error;
    std::uint64_t send_generation = 0;

    // Hand-over to the consumer.
    std::mutex mutex;
    std::optional<Expected<ClientResponse, Error>> head;
    bool head_delivered = false;
    // A complete head held until libcurl returns, so that body bytes and the end read with it are
    // queued before the reader wakes (strand only).
    std::optional<ClientResponse> held_head;
    std::deque<std::string> chunks;
    std::size_t queued = 0;
    bool recv_paused = false;
    bool finished = false;
    std::optional<Error> body_error;
    Notify head_ready;
    Notify data_ready;
};

namespace {

class TransferBody final : public BodySource {
public:
    explicit TransferBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
    ~TransferBody() override {
        auto t = t_;
        bool done;
        {
            std::lock_guard lock(t->mutex);
            done = t->finished;
        }
        if (!done) {
            asio::defer(t->impl->strand, [t] { t->abort(Error("the response body was dropped")); });
        }
    }

    asio::awaitable<Expected<std::optional<std::string>, Error>> next() override {
        for (;;) {
            {
                std::lock_guard lock(t_->mutex);
                if (auto piece = take_locked()) co_return std::move(piece);
                if (t_->finished) {
                    if (t_->body_error) {
                        Error e = *t_->body_error;
                        t_->body_error.reset();
                        co_return unexpected(std::move(e));
                    }
                    co_return std::optional<std::string>{};
                }
            }
            co_await t_->data_ready.async_receive(use_tuple);
        }
    }

    std::optional<std::string> take_ready() override {
        std::lock_guard lock(t_->mutex);
        return take_locked();
    }

private:
    // What has arrived, joined into one piece of at most kResponsePiece bytes (a single larger arrival
    // is handed on whole): a reader that fell behind catches up in few large writes. Under the mutex.
    std::optional<std::string> take_locked() {
        auto& chunks = t_->chunks;
        if (chunks.empty()) return std::nullopt;
        std::string piece = std::move(chunks.front());
        chunks.pop_front();
        if (!chunks.empty() && piece.size() + chunks.front().size() <= kResponsePiece) {
            std::size_t total = piece.size();
            std::size_t n = 0;
            for (const auto& c : chunks) {
                if (total + c.size() > kResponsePiece) break;
                total += c.size();
                ++n;
            }
            piece.reserve(total);
            for (; n > 0; --n) {
                piece += chunks.front();
                chunks.pop_front();
            }
        }
        t_->queued -= piece.size();
        if (t_->recv_paused) {
            t_->recv_paused = false;
            asio::defer(t_->impl->strand, [t = t_] { t->update_pause(); });
        }
        return piece;
    }

    std::shared_ptr<Transfer> t_;
};

}  // namespace

// ---- Impl ----

Client::Impl::Impl(asio::any_io_executor ex, ClientOptions o)
    : executor(ex),
      // Transfers' hand-offs continue on the thread that makes them rather than waking an idle one.
      strand(support::async::make_continuing_strand(ex)),
      timer(strand),
      options(std::move(o)) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::socket_cb);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::timer_cb);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // libcurl bounds its idle cache as a whole; the per-host figure is the bound.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kPoolMaxIdlePerHost));

    std::string file = options.extra_ca_file.value_or("");
    std::string dir = options.extra_ca_dir.value_or("");
    if (!options.extra_ca_file && !options.extra_ca_dir) {
        if (const char* f = std::getenv("SSL_CERT_FILE")) file = f;
        if (const char* d = std::getenv("SSL_CERT_DIR")) dir = d;
    }
    extra_file = std::move(file);
    extra_dir = std::move(dir);
}

Client::Impl::~Impl() {
    if (multi) curl_multi_cleanup(multi);
}

void Client::Impl::close_all() {
    if (closed) return;
    closed = true;
    close_native(*this);
    auto transfers = active;
    for (const auto& t : transfers) t->abort(Error("the HTTP client was closed"));
    boost::system::error_code ec;
    timer.cancel();
    curl_multi_cleanup(multi);
    multi = nullptr;
    for (auto& [fd, st] : sockets) {
        st->closed = true;
        st->socket.close(ec);
    }
    sockets.clear();
}

int Client::Impl::socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* impl = static_cast<Impl*>(userp);
    auto it = impl->sockets.find(s);
    if (it == impl->sockets.end()) return 0;
    auto st = it->second;
    if (what == CURL_POLL_REMOVE) {
        st->want = 0;
        boost::system::error_code ec;
        st->socket.cancel(ec);
        return 0;
    }
    st->want = what;
    impl->arm(st, s);
    return 0;
}

void Client::Impl::arm(const std::shared_ptr<SocketState>& st, curl_socket_t fd) {
    if (st->closed) return;
    auto self = shared_from_this();
    if ((st->want & CURL_POLL_IN) && !st->reading) {
        st->reading = true;
        st->socket.async_wait(tcp::socket::wait_read, [self, st, fd](boost::system::error_code ec) {
            st->reading = false;
            if (st->closed || self->closed) return;
            if (!ec && (st->want & CURL_POLL_IN)) self->action(fd, CURL_CSELECT_IN);
            self->arm(st, fd);
        });
    }
    if ((st->want & CURL_POLL_OUT) && !st->writing) {
        st->writing = true;
        st->socket.async_wait(tcp::socket::wait_write, [self, st, fd](boost::system::error_code ec) {
            st->writing = false;
            if (st->closed || self->closed) return;
            if (!ec && (st->want & CURL_POLL_OUT)) self->action(fd, CURL_CSELECT_OUT);
            self->arm(st, fd);
        });
    }
}

int Client::Impl::timer_cb(CURLM*, long timeout_ms, void* userp) {
    auto* impl = static_cast<Impl*>(userp);
    impl->timer.cancel();
    if (timeout_ms < 0) return 0;
    if (timeout_ms == 0) {
        // Work to do at once (a new transfer, a resumed one): a posted call is much cheaper than a
        // timer round. A stale one finds nothing due, which libcurl allows.
        asio::defer(impl->strand, [self = impl->shared_from_this()] {
            if (!self->closed) self->action(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }
    impl->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    impl->timer.async_wait([self = impl->shared_from_this()](boost::system::error_code ec) {
        if (ec || self->closed) return;
        self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

curl_socket_t Client::Impl::open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    auto* impl = static_cast<Impl*>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN || (address->family != AF_INET && address->family != AF_INET6)) {
        return CURL_SOCKET_BAD;
    }
    auto st = std::make_shared<SocketState>(impl->strand);
    boost::system::error_code ec;
    st->socket.open(address->family == AF_INET ? tcp::v4() : tcp::v6(), ec);
    if (ec) return CURL_SOCKET_BAD;
    curl_socket_t fd = st->socket.native_handle();
    impl->sockets[fd] = st;
    return fd;
}

int Client::Impl::close_socket(void* clientp, curl_socket_t fd) {
    auto* impl = static_cast<Impl*>(clientp);
    auto it = impl->sockets.find(fd);
    if (it == impl->sockets.end()) return ::close(fd);
    auto st = it->second;
    impl->sockets.erase(it);
    st->closed = true;
    boost::system::error_code ec;
    st->socket.close(ec);
    return 0;
}

CURLcode Client::Impl::ssl_ctx(CURL*, void* ctx, void* userp) {
    // libcurl calls this from C: nothing may be thrown through it.
    try {
        auto* impl = static_cast<Impl*>(userp);
        if (!impl->trust) impl->trust = trust_store(impl->extra_file, impl->extra_dir);
        if (!impl->trust) return CURLE_SSL_CACERT_BADFILE;
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ctx), impl->trust.get());
        return CURLE_OK;
    } catch (...) {
        return CURLE_OUT_OF_MEMORY;
    }
}

void Client::Impl::action(curl_socket_t fd, int events) {
    if (closed) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    process_done();
    flush_heads();
}

void Client::Impl::flush_heads() {
    auto ready = std::move(heads);
    heads.clear();
    for (const auto& t : ready) t->flush_head();
}

void Client::Impl::process_done() {
    int left = 0;
    while (!closed) {
        CURLMsg* msg = curl_multi_info_read(multi, &left);
        if (msg == nullptr) break;
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        CURLcode rc = msg->data.result;
        if (raw) raw->shared_from_this()->on_done(rc);
    }
}

// ---- Transfer ----

void Transfer::start() {
    impl->active.insert(shared_from_this());
    url = request.url;
    policy = request.redirect.value_or(impl->options.redirect);
    proxy = request.proxy.value_or(impl->options.proxy);
    if (!first_origin) first_origin = url_parts(url);
    if (request.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + request.timeout;
    for (const auto& r : request.resolve) {
        std::string entry = fmt::format("{}:{}:", r.host, r.port);
        for (std::size_t i = 0; i < r.addresses.size(); ++i) {
            if (i) entry += ',';
            const auto& a = r.addresses[i];
            entry += a.find(':') != std::string::npos && a.front() != '[' ? fmt::format("[{}]", a) : a;
        }
        resolve_list = curl_slist_append(resolve_list, entry.c_str());
    }
    for (const auto& c : request.connect_to) {
        connect_list = curl_slist_append(connect_list,
                                         fmt::format("{}:{}:{}:{}", c.host, c.port, c.to_host, c.to_port).c_str());
    }
    start_hop();
    // Runs from a posted handler, outside libcurl: the first step goes at once instead of after
    // another trip through the strand (the zero time-out posted meanwhile then finds nothing due).
    if (easy) impl->action(CURL_SOCKET_TIMEOUT, 0);
}

void Transfer::start_hop() {
    if (impl->closed) {
        abort(Error("the HTTP client was closed"));
        return;
    }
    if (!url_parts(url)) {
        deliver_head(unexpected(client_error(ClientError::InvalidRequest, url, Error("invalid URL"))));
        finish_body(std::nullopt);
        impl->active.erase(shared_from_this());
        return;
    }
    status = 0;
    headers = Headers();
    following = false;
    next_url.reset();
    errbuf[0] = 0;

    easy = curl_easy_init();
    auto set = [this](CURLoption o, auto v) { curl_easy_setopt(easy, o, v); };
    set(CURLOPT_PRIVATE, this);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_OPENSOCKETFUNCTION, &Client::Impl::open_socket);
    set(CURLOPT_OPENSOCKETDATA, impl.get());
    set(CURLOPT_CLOSESOCKETFUNCTION, &Client::Impl::close_socket);
    set(CURLOPT_CLOSESOCKETDATA, impl.get());
    set(CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_BUFFERSIZE, kCurlBuffer);
    set(CURLOPT_UPLOAD_BUFFERSIZE, kCurlBuffer);
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(kPoolIdleTimeout.count()));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_NOPROXY, "");
    if (proxy.mode == Proxy::Mode::Http) {
        set(CURLOPT_PROXY, proxy.url.c_str());
        set(CURLOPT_HTTPPROXYTUNNEL, proxy.tunnel_http ? 1L : 0L);
    } else {
        set(CURLOPT_PROXY, "");
    }
    // Trust comes from the client's shared store only (Client::Impl::ssl_ctx).
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &Client::Impl::ssl_ctx);
    set(CURLOPT_SSL_CTX_DATA, impl.get());
    auto connect_timeout = request.connect_timeout.count() > 0 ? request.connect_timeout : impl->options.connect_timeout;
    if (connect_timeout.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    if (deadline != std::chrono::steady_clock::time_point{}) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    }
    if (resolve_list) set(CURLOPT_RESOLVE, resolve_list);
    if (connect_list) set(CURLOPT_CONNECT_TO, connect_list);

    const bool has_body = !std::holds_alternative<std::monostate>(request.body);
    const std::string& method = request.method;
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (has_body) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_READFUNCTION, &Transfer::read_cb);
        set(CURLOPT_READDATA, this);
        curl_off_t size = -1;
        if (auto* bytes = std::get_if<std::string>(&request.body)) {
            size = static_cast<curl_off_t>(bytes->size());
        } else if (request.content_length) {
            size = static_cast<curl_off_t>(*request.content_length);
        }
        set(CURLOPT_POSTFIELDSIZE_LARGE, size);
        if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else {
        set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    bytes_offset = 0;

    if (header_list) curl_slist_free_all(header_list);
    header_list = nullptr;
    for (const auto& [name, value] : request.headers) {
        std::string line = value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
        header_list = curl_slist_append(header_list, line.c_str());
    }
    // libcurl's own additions that the caller did not ask for.
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
        if (!request.headers.contains(name)) header_list = curl_slist_append(header_list, fmt::format("{}:", name).c_str());
    }
    set(CURLOPT_HTTPHEADER, header_list);

    curl_multi_add_handle(impl->multi, easy);
}

void Transfer::detach_easy() {
    if (!easy) return;
    if (impl->multi) curl_multi_remove_handle(impl->multi, easy);
    curl_easy_cleanup(easy);
    easy = nullptr;
    ++send_generation;
}

size_t Transfer::header_cb(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        t->headers = Headers();
        t->status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view code = line.substr(sp + 1, 3);
            unsigned v = 0;
            for (char c : code) v = v * 10 + static_cast<unsigned>(c - '0');
            t->status = static_cast<std::uint16_t>(v);
        }
        return size * n;
    }
    std::string_view body = trim(line);
    if (body.empty() && (line == "\r\n" || line == "\n")) {
        if (t->status >= 100 && t->status < 200 && t->status != 101) return size * n;
        t->head_complete();
        return size * n;
    }
    add_header_line(t->headers, line);
    return size * n;
}

void Transfer::head_complete() {
    if (auto hop = redirect_hop(status, headers, url, first_origin, policy, request)) {
        following = true;
        next_url = std::move(hop->url);
        return;
    }
    ClientResponse response;
    response.status = status;
    response.headers = headers;
    response.url = url;
    response.body = std::make_unique<TransferBody>(shared_from_this());
    held_head.emplace(std::move(response));
    impl->heads.push_back(shared_from_this());
}

void Transfer::flush_head() {
    if (!held_head) return;
    Expected<ClientResponse, Error> ready(std::move(*held_head));
    held_head.reset();
    deliver_head(std::move(ready));
}

size_t Transfer::write_cb(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t total = size * n;
    if (t->following) return total;
    std::lock_guard lock(t->mutex);
    if (t->queued >= t->impl->options.response_buffer) {
        t->recv_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks.emplace_back(data, total);
    t->queued += total;
    t->data_ready.try_send(boost::system::error_code{});
    return total;
}

size_t Transfer::read_cb(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t cap = size * n;
    if (auto* bytes = std::get_if<std::string>(&t->request.body)) {
        size_t k = std::min(cap, bytes->size() - t->bytes_offset);
        std::memcpy(data, bytes->data() + t->bytes_offset, k);
        t->bytes_offset += k;
        return k;
    }
    if (t->send_error) return CURL_READFUNC_ABORT;
    if (t->send_offset < t->send_buf.size()) {
        size_t k = std::min(cap, t->send_buf.size() - t->send_offset);
        std::memcpy(data, t->send_buf.data() + t->send_offset, k);
        t->send_offset += k;
        if (t->send_offset == t->send_buf.size()) {
            t->send_buf.clear();
            t->send_offset = 0;
        }
        return k;
    }
    if (t->send_eof) return 0;
    t->send_paused = true;
    if (!t->send_pulling) {
        // Pulled from a posted handler: the source may answer at once, and unpausing is not allowed
        // inside this callback.
        t->send_pulling = true;
        asio::defer(t->impl->strand, [self = t->shared_from_this()] { self->start_pull(); });
    }
    return CURL_READFUNC_PAUSE;
}

void Transfer::start_pull() {
    asio::co_spawn(impl->strand, pull(shared_from_this(), std::get<std::shared_ptr<BodySource>>(request.body), send_generation),
                   asio::detached);
}

asio::awaitable<void> Transfer::pull(std::shared_ptr<Transfer> self, std::shared_ptr<BodySource> source,
                                     std::uint64_t generation) {
    Expected<std::optional<std::string>, Error> piece = std::optional<std::string>{};
    try {
        piece = co_await source->next();
    } catch (const std::exception& e) {
        piece = unexpected(Error(e.what()));
    }
    self->send_pulling = false;
    if (!piece) {
        self->send_error = std::move(piece).error();
    } else if (!*piece) {
        self->send_eof = true;
    } else {
        self->send_buf = std::move(**piece);
        self->send_offset = 0;
    }
    if (self->send_paused && self->easy && generation == self->send_generation) {
        self->send_paused = false;
        self->update_pause();
    }
}

void Transfer::update_pause() {
    if (!easy) return;
    bool recv;
    {
        std::lock_guard lock(mutex);
        recv = recv_paused;
    }
    curl_easy_pause(easy, (recv ? CURLPAUSE_RECV : 0) | (send_paused ? CURLPAUSE_SEND : 0));
    impl->flush_heads();
}

void Transfer::deliver_head(Expected<ClientResponse, Error> result) {
    // A head that arrived comes first; whatever follows it is the body's affair.
    flush_head();
    {
        std::lock_guard lock(mutex);
        if (head_delivered) return;
        head_delivered = true;
        head.emplace(std::move(result));
    }
    head_ready.try_send(boost::system::error_code{});
}

void Transfer::finish_body(std::optional<Error> error) {
    {
        std::lock_guard lock(mutex);
        if (finished) return;
        finished = true;
        body_error = std::move(error);
    }
    data_ready.try_send(boost::system::error_code{});
}

void Transfer::abort(const Error& why) {
    detach_easy();
    deliver_head(unexpected(why));
    finish_body(why);
    impl->active.erase(shared_from_this());
}

void Transfer::on_done(CURLcode rc) {
    auto keep = shared_from_this();
    detach_easy();
    if (rc == CURLE_OK && following && next_url) {
        if (redirects >= policy.max) {
            Error e = client_error(ClientError::Redirect, url, Error("too many redirects"));
            deliver_head(unexpected(e));
            finish_body(e);
            impl->active.erase(keep);
            return;
        }
        ++redirects;
        rewrite_for_redirect(request, status, same_origin(url_parts(*next_url), first_origin));
        url = *next_url;
        start_hop();
        return;
    }
    if (rc == CURLE_OK) {
        if (!head_delivered && !held_head) head_complete();
        finish_body(std::nullopt);
    } else {
        Error e = (send_error && rc == CURLE_ABORTED_BY_CALLBACK)
                      ? client_error(ClientError::Body, url, *send_error)
                      : client_error(classify(rc), url,
                                     Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
        deliver_head(unexpected(e));
        finish_body(e);
    }
    impl->active.erase(keep);
}

// ---- native HTTP/1.1 ----
//
// Plain http to an IP literal or localhost, without proxy or name overrides (every local service), is
// spoken here instead of through libcurl: its socket and timer callbacks cost several system calls and
// hand-overs per request. The exchange runs in the caller's coroutine: it owns its connection alone, so
// no strand is needed; other threads touch a connection only to shut it down (time-out, client closed,
// failed upload), under the exchange's mutex. The response body is read from the socket when the reader
// asks for it: a slow reader holds back the transfer with no more than one read buffered.

namespace {

constexpr std::size_t kReadSize = 128 * 1024;
// A read at least this long becomes `in` whole instead of being copied; a shorter one is copied, so
// that the read buffer keeps its size and is not zero-filled again.
constexpr std::size_t kSwapRead = 16 * 1024;
// Reads done at once, without the scheduler, before one goes through it again.
constexpr unsigned kReadsInARow = 8;
// A bytes body up to this size goes out with the head; a larger one is sent beside the response read,
// as a server may answer while it still reads.
constexpr std::size_t kInlineBody = 64 * 1024;
constexpr std::size_t kHeadLimit = 256 * 1024;
constexpr std::size_t kLineLimit = 8 * 1024;

struct NativeTarget {
    std::string key;          // the pool's host:port
    std::string host_header;  // as libcurl writes it: the port only when it is not 80
    std::string request_target;
    std::string host;
    std::uint16_t port = 80;
    std::vector<tcp::endpoint> endpoints;
};

std::optional<NativeTarget> native_target(const std::string& url) {
    CURLU* u = curl_url();
    std::optional<NativeTarget> out;
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr, *query = nullptr, *user = nullptr,
         *password = nullptr, *zone = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && lower(scheme) == "http" &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_NO_USER &&
        curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_NO_PASSWORD &&
        curl_url_get(u, CURLUPART_ZONEID, &zone, 0) == CURLUE_NO_ZONEID) {
        NativeTarget t;
        t.host = lower(host);
        unsigned long number = std::strtoul(port, nullptr, 10);
        boost::system::error_code ec;
        if (t.host == "localhost") {
            t.endpoints = {tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                           tcp::endpoint(asio::ip::address_v6::loopback(), 0)};
        } else if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') {
            auto a = asio::ip::make_address_v6(t.host.substr(1, t.host.size() - 2), ec);
            if (!ec) t.endpoints = {tcp::endpoint(a, 0)};
        } else {
            auto a = asio::ip::make_address_v4(t.host, ec);
            if (!ec) t.endpoints = {tcp::endpoint(a, 0)};
        }
        if (!t.endpoints.empty() && number > 0 && number <= 65535) {
            t.port = static_cast<std::uint16_t>(number);
            for (auto& e : t.endpoints) e.port(t.port);
            t.key = fmt::format("{}:{}", t.host, t.port);
            t.host_header = t.port == 80 ? std::string(host) : fmt::format("{}:{}", host, t.port);
            t.request_target = path;
            if (curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK) {
                t.request_target += '?';
                t.request_target += query;
            }
            out = std::move(t);
        }
    }
    for (char* p : {scheme, host, port, path, query, user, password, zone}) curl_free(p);
    curl_url_cleanup(u);
    return out;
}

// URLs remembered at most (all are forgotten when one more comes), and the longest one remembered.
constexpr std::size_t kTargetsKept = 256;
constexpr std::size_t kTargetUrlLimit = 2048;

// native_target, remembered per URL (the result depends on the URL alone).
std::shared_ptr<const NativeTarget> known_native_target(Client::Impl& impl, const std::string& url) {
    {
        std::lock_guard lock(impl.targets_mutex);
        if (auto it = impl.targets.find(url); it != impl.targets.end()) return it->second;
    }
    auto parsed = native_target(url);
    if (!parsed) return nullptr;
    auto target = std::make_shared<const NativeTarget>(std::move(*parsed));
    if (url.size() <= kTargetUrlLimit) {
        std::lock_guard lock(impl.targets_mutex);
        if (impl.targets.size() >= kTargetsKept) impl.targets.clear();
        impl.targets.emplace(url, target);
    }
    return target;
}

bool idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
           method == "DELETE";
}

// Whether a comma-separated header value holds `token`.
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        if (iequals(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// What the server did to a connection that sat in the pool: closed it (or reset it) before it read the
// request.
bool stale(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted;
}

}  // namespace

struct NativeExchange : std::enable_shared_from_this<NativeExchange> {
    enum class Stop { None, Timeout, Closed, Upload };
    enum class Framing { None, Length, Chunked, Close };
    enum class Chunk { Size, Data, DataEnd, Trailer };

    NativeExchange(std::shared_ptr<Client::Impl> i, std::string u)
        : impl(std::move(i)), url(std::move(u)) {}
    ~NativeExchange();

    bool enlist();
    void shut(Stop why);
    void arm(std::chrono::steady_clock::time_point at);
    void cancel_timer() {
        if (timer) timer->cancel();
    }
    Error failure(const boost::system::error_code& ec, std::string_view what);
    asio::awaitable<Expected<void, Error>> connect(const NativeTarget& target, std::chrono::milliseconds connect_timeout);
    asio::awaitable<boost::system::error_code> fill();
    Expected<bool, Error> parse_head();
    Expected<void, Error> frame(bool head_request, bool request_close);
    Expected<void, Error> decode(std::string& out, std::size_t limit);
    asio::awaitable<Expected<void, Error>> drain();
    void finish_conn();
    void close_conn();
    // Whether a time-out, the client's close or a failed upload shut the connection (set from any thread).
    bool stopped() {
        std::lock_guard lock(m);
        return stop != Stop::None;
    }

    std::shared_ptr<Client::Impl> impl;
    // The loop of the request's caller: its connections and timer live there, with the caller's work.
    asio::any_io_executor home;
    std::string url;
    std::string key;
    // Made on the first limit armed: most requests have none, and a timer costs a service lookup.
    std::optional<asio::steady_timer> timer;
    std::chrono::steady_clock::time_point deadline{};
    std::chrono::milliseconds timeout{0};
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    // Guards the connection's descriptor against a shutdown from another thread, and the fields below.
    std::mutex m;
    std::unique_ptr<NativeConn> conn;
    Stop stop = Stop::None;
    bool uploading = false;
    std::optional<Error> upload_error;

    // The response, read and parsed in the caller's coroutine.
    std::string in;
    std::size_t pos = 0;
    // What the socket is read into, kReadSize bytes. When `in` holds nothing unread, the two swap
    // instead of the bytes being copied; storage that comes back keeps its size, so that sizing it again
    // zero-fills only what the last read did not reach.
    std::string rbuf;
    bool last_read_full = false;
    unsigned reads_in_a_row = 0;
    bool received = false;
    int minor = 1;
    std::uint16_t status = 0;
    Headers headers;
    Framing framing = Framing::None;
    Chunk chunk = Chunk::Size;
    std::uint64_t remaining = 0;
    bool done = false;
    bool keep_alive = true;
};

namespace {

void close_socket_quietly(tcp::socket& s) {
    boost::system::error_code ec;
    s.close(ec);
}

// The most recently idle connection to `key` whose socket waits on `loop`; none there, and a new one is
// made on that loop.
std::unique_ptr<NativeConn> take_idle(Client::Impl& impl, const std::string& key, const asio::execution_context* loop,
                                      bool check) {
    for (;;) {
        std::unique_ptr<NativeConn> c;
        {
            std::lock_guard lock(impl.pool_mutex);
            auto it = impl.idle.find(key);
            if (it == impl.idle.end()) return nullptr;
            auto& conns = it->second;
            auto at = std::find_if(conns.rbegin(), conns.rend(), [&](const auto& idle) { return idle->loop == loop; });
            if (at == conns.rend()) return nullptr;
            c = std::move(*at);
            conns.erase(std::next(at).base());
        }
        if (std::chrono::steady_clock::now() - c->idle_since >= kPoolIdleTimeout) {
            close_socket_quietly(c->socket);
            continue;
        }
        // A request that cannot be sent again takes a connection only once it is known not to have been
        // closed by the server meanwhile (nothing to read, no end seen).
        if (check) {
            char byte;
            ssize_t n = ::recv(c->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                close_socket_quietly(c->socket);
                continue;
            }
        }
        return c;
    }
}

void put_idle(const std::shared_ptr<Client::Impl>& impl, const std::string& key, std::unique_ptr<NativeConn> c) {
    // Expired connections go when the pool is used rather than on a timer of their own: a pending timer
    // would keep a private event loop running after its last request.
    std::vector<std::unique_ptr<NativeConn>> evicted;
    {
        std::lock_guard lock(impl->pool_mutex);
        if (impl->native_closed) {
            evicted.push_back(std::move(c));
        } else {
            const auto now = std::chrono::steady_clock::now();
            c->idle_since = now;
            auto& conns = impl->idle[key];
            conns.push_back(std::move(c));
            while (conns.size() > kPoolMaxIdlePerHost ||
                   (!conns.empty() && now - conns.front()->idle_since >= kPoolIdleTimeout)) {
                evicted.push_back(std::move(conns.front()));
                conns.pop_front();
            }
        }
    }
    for (auto& e : evicted) close_socket_quietly(e->socket);
}

}  // namespace

NativeExchange::~NativeExchange() {
    std::lock_guard lock(impl->pool_mutex);
    impl->exchanges.erase(this);
}

bool NativeExchange::enlist() {
    std::lock_guard lock(impl->pool_mutex);
    if (impl->native_closed) return false;
    impl->exchanges.insert(this);
    return true;
}

void NativeExchange::shut(Stop why) {
    std::lock_guard lock(m);
    if (!conn || stop != Stop::None) return;
    stop = why;
    // Ends a pending connect, read or write at once, whichever thread waits on it.
    ::shutdown(conn->socket.native_handle(), SHUT_RDWR);
}

void NativeExchange::arm(std::chrono::steady_clock::time_point at) {
    if (!timer) timer.emplace(home);
    timer->expires_at(at);
    timer->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->shut(Stop::Timeout);
    });
}

Error NativeExchange::failure(const boost::system::error_code& ec, std::string_view what) {
    Stop why;
    std::optional<Error> upload;
    {
        std::lock_guard lock(m);
        why = stop;
        upload = upload_error;
    }
    switch (why) {
        case Stop::Timeout: {
            // The whole request's limit or the connect limit, whichever ran out.
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            return client_error(ClientError::Timeout, url,
                                Error(fmt::format("Operation timed out after {} milliseconds", took.count())));
        }
        case Stop::Closed:
            return Error("the HTTP client was closed");
        case Stop::Upload:
            return client_error(ClientError::Body, url, upload.value_or(Error("the request body failed")));
        case Stop::None:
            break;
    }
    if (ec == asio::error::operation_aborted) return Error("the request was abandoned");
    if (!ec) return client_error(ClientError::Other, url, Error(std::string(what)));
    return client_error(ClientError::Other, url, Error(fmt::format("{}: {}", what, ec.message())));
}

asio::awaitable<Expected<void, Error>> NativeExchange::connect(const NativeTarget& target,
                                                                std::chrono::milliseconds connect_timeout) {
    boost::system::error_code last = asio::error::host_not_found;
    const bool limited = connect_timeout.count() > 0;
    if (limited) {
        auto at = std::chrono::steady_clock::now() + connect_timeout;
        arm(timeout.count() > 0 ? std::min(at, deadline) : at);
    }
    for (const auto& endpoint : target.endpoints) {
        auto c = std::make_unique<NativeConn>(home);
        boost::system::error_code ec;
        c->socket.open(endpoint.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        tcp::socket* s = &c->socket;
        {
            std::lock_guard lock(m);
            conn = std::move(c);
        }
        boost::system::error_code cec;
        std::tie(cec) = co_await s->async_connect(endpoint, use_tuple);
        {
            std::lock_guard lock(m);
            if (stop != Stop::None) cec = asio::error::operation_aborted;
        }
        if (cec == asio::error::operation_aborted) co_return unexpected(failure(cec, "connect"));
        if (!cec) {
            s->set_option(tcp::no_delay(true), ec);
            // Set once here: reads and an upload beside them then never change the socket's flags.
            s->non_blocking(true, ec);
            if (limited) {
                if (timeout.count() > 0) arm(deadline);
                else cancel_timer();
            }
            co_return Expected<void, Error>{};
        }
        last = cec;
        std::lock_guard lock(m);
        close_socket_quietly(conn->socket);
        conn.reset();
    }
    if (limited && timeout.count() <= 0) cancel_timer();
    co_return unexpected(client_error(
        ClientError::Connect, url,
        Error(fmt::format("Failed to connect to {} port {}: {}", target.host, target.port, last.message()))));
}

asio::awaitable<boost::system::error_code> NativeExchange::fill() {
    if (!conn) co_return asio::error::not_connected;
    if (rbuf.capacity() < kReadSize && conn->read_buffer.capacity() >= kReadSize) rbuf.swap(conn->read_buffer);
    if (rbuf.size() < kReadSize) rbuf.resize(kReadSize);
    if (pos < in.size() && pos >= kReadSize) {
        in.erase(0, pos);
        pos = 0;
    }
    boost::system::error_code ec;
    std::size_t n = 0;
    bool taken = false;
    // After a read that filled the buffer more is most likely waiting: it is read here and now (the
    // socket is non-blocking), where an asynchronous read that succeeds at once still goes through the
    // scheduler. A few in a row at most, so that a fast sender cannot keep this thread to itself.
    if (last_read_full && reads_in_a_row < kReadsInARow) {
        n = conn->socket.read_some(asio::buffer(rbuf.data(), kReadSize), ec);
        taken = ec != asio::error::would_block && ec != asio::error::try_again;
        if (!taken) ec.clear();
    }
    if (taken) {
        ++reads_in_a_row;
    } else {
        reads_in_a_row = 0;
        std::tie(ec, n) = co_await conn->socket.async_read_some(asio::buffer(rbuf.data(), kReadSize), use_tuple);
        TOLVANE_HOP("http client: read");
    }
    last_read_full = n == kReadSize;
    if (n > 0) {
        if (pos == in.size() && n < kSwapRead) {
            in.assign(rbuf.data(), n);
            pos = 0;
        } else if (pos == in.size()) {
            // Nothing unread: the buffer read into becomes `in`, and `in`'s storage the next one.
            rbuf.resize(n);
            in.swap(rbuf);
            pos = 0;
        } else {
            in.append(rbuf.data(), n);
        }
        received = true;
    }
    co_return n > 0 ? boost::system::error_code{} : (ec ? ec : asio::error::eof);
}

// A whole head from `in` when one is there (interim 1xx answers skipped); false while more is needed.
Expected<bool, Error> NativeExchange::parse_head() {
    for (;;) {
        std::string_view rest(in.data() + pos, in.size() - pos);
        std::size_t end = rest.find("\n\r\n");
        // A bare blank line counts only before the first CRLF one: the body after it is not searched.
        std::size_t bare = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1).find("\n\n");
        std::size_t cut;
        if (end != std::string_view::npos && (bare == std::string_view::npos || end < bare)) cut = end + 3;
        else if (bare != std::string_view::npos) cut = bare + 2;
        else {
            if (rest.size() > kHeadLimit) return unexpected(failure({}, "the response head is too large"));
            return false;
        }
        std::string_view head = rest.substr(0, cut);
        pos += cut;
        headers = Headers();
        // At most one pair per line after the status line: the list is allocated once.
        headers.pairs().reserve(static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')));
        status = 0;
        bool first = true;
        while (!head.empty()) {
            auto nl = head.find('\n');
            std::string_view line = head.substr(0, nl);
            head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (first) {
                first = false;
                if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') {
                    return unexpected(failure({}, "Unsupported HTTP version in response"));
                }
                minor = line[7] - '0';
                unsigned v = 0;
                for (char c : line.substr(9, 3)) {
                    if (c < '0' || c > '9') return unexpected(failure({}, "invalid status line"));
                    v = v * 10 + static_cast<unsigned>(c - '0');
                }
                status = static_cast<std::uint16_t>(v);
                continue;
            }
            if (line.empty()) break;
            add_header_line(headers, line);
        }
        if (status >= 100 && status < 200 && status != 101) continue;
        return true;
    }
}

Expected<void, Error> NativeExchange::frame(bool head_request, bool request_close) {
    std::optional<std::string_view> connection = headers.get("connection");
    keep_alive = minor >= 1 ? !(connection && has_token(*connection, "close"))
                            : (connection && has_token(*connection, "keep-alive"));
    if (request_close) keep_alive = false;
    std::string coding;
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
        if (name == "transfer-encoding") {
            if (!coding.empty()) coding += ',';
            coding += value;
        } else if (name == "content-length") {
            std::uint64_t v = 0;
            auto text = trim(value);
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (text.empty() || ec != std::errc() || p != text.data() + text.size() || (length && *length != v)) {
                return unexpected(failure({}, "invalid Content-Length in response"));
            }
            length = v;
        }
    }
    if (head_request || status == 204 || status == 304 || status == 101) {
        framing = Framing::None;
        done = true;
        if (status == 101) keep_alive = false;
        return {};
    }
    if (!coding.empty()) {
        std::string_view all = coding;
        while (!all.empty() && (all.back() == ',' || all.back() == ' ' || all.back() == '\t')) all.remove_suffix(1);
        auto comma = all.rfind(',');
        std::string_view last = trim(comma == std::string_view::npos ? all : all.substr(comma + 1));
        framing = iequals(last, "chunked") ? Framing::Chunked : Framing::Close;
        chunk = Chunk::Size;
    } else if (length) {
        framing = Framing::Length;
        remaining = *length;
        done = remaining == 0;
    } else {
        framing = Framing::Close;
    }
    if (framing == Framing::Close) keep_alive = false;
    return {};
}

Expected<void, Error> NativeExchange::decode(std::string& out, std::size_t limit) {
    while (!done && out.size() < limit) {
        const std::size_t avail = in.size() - pos;
        switch (framing) {
            case Framing::None:
                done = true;
                break;
            case Framing::Length:
            case Framing::Close: {
                std::uint64_t k = std::min<std::uint64_t>(avail, limit - out.size());
                if (framing == Framing::Length) k = std::min(k, remaining);
                if (k == 0) return {};
                if (out.empty() && pos == 0 && k == in.size()) {
                    // All that was read is body: it becomes the piece as it is, without a copy.
                    out.swap(in);
                    in.clear();
                } else {
                    out.append(in, pos, static_cast<std::size_t>(k));
                    pos += static_cast<std::size_t>(k);
                }
                if (framing == Framing::Length) {
                    remaining -= k;
                    done = remaining == 0;
                }
                break;
            }
            case Framing::Chunked:
                switch (chunk) {
                    case Chunk::Size:
                    case Chunk::Trailer: {
                        std::size_t nl = in.find('\n', pos);
                        if (nl == std::string::npos) {
                            if (avail > kLineLimit) return unexpected(failure({}, "invalid chunked encoding"));
                            return {};
                        }
                        std::string_view line(in.data() + pos, nl - pos);
                        pos = nl + 1;
                        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                        if (chunk == Chunk::Trailer) {
                            if (line.empty()) done = true;
                            break;
                        }
                        std::uint64_t size = 0;
                        std::size_t digits = 0;
                        for (char c : line) {
                            int d = c >= '0' && c <= '9' ? c - '0'
                                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                           : -1;
                            if (d < 0) break;
                            if (++digits > 15) return unexpected(failure({}, "invalid chunked encoding"));
                            size = size * 16 + static_cast<std::uint64_t>(d);
                        }
                        std::string_view after = trim(line.substr(digits));
                        if (digits == 0 || !(after.empty() || after.front() == ';')) {
                            return unexpected(failure({}, "invalid chunked encoding"));
                        }
                        remaining = size;
                        chunk = size == 0 ? Chunk::Trailer : Chunk::Data;
                        break;
                    }
                    case Chunk::Data: {
                        std::uint64_t k = std::min<std::uint64_t>({avail, limit - out.size(), remaining});
                        if (k == 0) return {};
                        out.append(in, pos, static_cast<std::size_t>(k));
                        pos += static_cast<std::size_t>(k);
                        remaining -= k;
                        if (remaining == 0) chunk = Chunk::DataEnd;
                        break;
                    }
                    case Chunk::DataEnd:
                        if (avail == 0) return {};
                        if (in[pos] == '\n') {
                            ++pos;
                        } else if (in[pos] == '\r') {
                            if (avail < 2) return {};
                            if (in[pos + 1] != '\n') return unexpected(failure({}, "invalid chunked encoding"));
                            pos += 2;
                        } else {
                            return unexpected(failure({}, "invalid chunked encoding"));
                        }
                        chunk = Chunk::Size;
                        break;
                }
                break;
        }
    }
    return {};
}

// Reads the body of an answer that is not handed on (a redirect being followed) to its end.
asio::awaitable<Expected<void, Error>> NativeExchange::drain() {
    for (;;) {
        std::string ignored;
        auto d = decode(ignored, kReadSize);
        if (!d) {
            close_conn();
            co_return d;
        }
        if (done) break;
        if (ignored.empty()) {
            auto ec = co_await fill();
            if (ec == asio::error::eof && framing == Framing::Close && !stopped()) {
                done = true;
                break;
            }
            if (ec) {
                Error e = failure(ec, "transfer closed with outstanding read data remaining");
                close_conn();
                co_return unexpected(std::move(e));
            }
        }
    }
    finish_conn();
    co_return Expected<void, Error>{};
}

// The message is read whole: the connection goes back to the pool when it can carry another one.
void NativeExchange::finish_conn() {
    std::unique_ptr<NativeConn> reusable;
    {
        std::lock_guard lock(m);
        if (!conn) return;
        if (keep_alive && !uploading && stop == Stop::None && pos == in.size()) {
            reusable = std::move(conn);
        }
    }
    if (reusable) {
        if (rbuf.capacity() >= kReadSize && reusable->read_buffer.capacity() < kReadSize)
            reusable->read_buffer = std::move(rbuf);
        put_idle(impl, key, std::move(reusable));
        return;
    }
    close_conn();
}

void NativeExchange::close_conn() {
    std::lock_guard lock(m);
    if (!conn) return;
    if (uploading) {
        // The upload still writes to it: it fails now and ends, and the socket closes with the exchange.
        if (stop == Stop::None) ::shutdown(conn->socket.native_handle(), SHUT_RDWR);
        return;
    }
    close_socket_quietly(conn->socket);
    conn.reset();
}

namespace {

// Sends a body that must go out beside the response read. Owns the connection's sending side until it
// ends.
asio::awaitable<void> native_upload(std::shared_ptr<NativeExchange> ex, tcp::socket& socket,
                                    std::variant<std::monostate, std::string, std::shared_ptr<BodySource>> body,
                                    std::optional<std::uint64_t> length) {
    std::optional<Error> failed;
    try {
        if (auto* bytes = std::get_if<std::string>(&body)) {
            (void)co_await asio::async_write(socket, asio::buffer(*bytes), use_tuple);
        } else if (auto* source = std::get_if<std::shared_ptr<BodySource>>(&body)) {
            std::uint64_t sent = 0;
            for (;;) {
                auto piece = co_await (*source)->next();
                if (!piece) {
                    failed = std::move(piece).error();
                    break;
                }
                if (!*piece) {
                    if (length && sent != *length) {
                        failed = Error(fmt::format("the body ended after {} of its {} bytes", sent, *length));
                    } else if (!length) {
                        (void)co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), use_tuple);
                    }
                    break;
                }
                const std::string& p = **piece;
                if (p.empty()) continue;
                if (length && sent + p.size() > *length) {
                    failed = Error(fmt::format("the body is longer than its declared {} bytes", *length));
                    break;
                }
                sent += p.size();
                boost::system::error_code ec;
                if (length) {
                    std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(p), use_tuple);
                } else {
                    const std::string size = fmt::format("{:x}\r\n", p.size());
                    const std::array<asio::const_buffer, 3> parts{asio::buffer(size), asio::buffer(p),
                                                                  asio::buffer("\r\n", 2)};
                    std::tie(ec, std::ignore) = co_await asio::async_write(socket, parts, use_tuple);
                }
                if (ec) break;
            }
        }
    } catch (const std::exception& e) {
        failed = Error(e.what());
    }
    std::lock_guard lock(ex->m);
    ex->uploading = false;
    if (failed && ex->stop == NativeExchange::Stop::None && ex->conn) {
        ex->upload_error = std::move(failed);
        ex->stop = NativeExchange::Stop::Upload;
        ::shutdown(socket.native_handle(), SHUT_RDWR);
    }
}

class NativeBody final : public BodySource {
public:
    explicit NativeBody(std::shared_ptr<NativeExchange> ex) : ex_(std::move(ex)) {}
    void prime() { (void)take(pending_); }
    ~NativeBody() override {
        // Dropped before its end: the rest is not read, and the connection cannot carry another request.
        if (ex_->done) ex_->finish_conn();
        else ex_->close_conn();
        if (ex_->timeout.count() > 0) ex_->cancel_timer();
    }

    asio::awaitable<Expected<std::optional<std::string>, Error>> next() override {
        for (;;) {
            if (error_) {
                Error e = std::move(*error_);
                error_.reset();
                ended_ = true;
                co_return unexpected(std::move(e));
            }
            if (!pending_.empty()) co_return std::optional<std::string>(std::exchange(pending_, std::string()));
            if (ended_) co_return std::optional<std::string>{};
            std::string piece;
            if (!take(piece)) continue;
            if (!piece.empty()) co_return std::optional<std::string>(std::move(piece));
            if (ex_->done) {
                ended_ = true;
                if (ex_->timeout.count() > 0) ex_->cancel_timer();
                co_return std::optional<std::string>{};
            }
            auto ec = co_await ex_->fill();
            if (ec == asio::error::eof && ex_->framing == NativeExchange::Framing::Close) {
                if (!ex_->stopped()) {
                    ex_->done = true;
                    ex_->finish_conn();
                    continue;
                }
            }
            if (ec) {
                error_ = ex_->failure(ec, "transfer closed with outstanding read data remaining");
                ex_->close_conn();
            }
        }
    }

    std::optional<std::string> take_ready() override {
        if (!pending_.empty()) return std::exchange(pending_, std::string());
        if (error_ || ended_) return std::nullopt;
        std::string piece;
        if (!take(piece) || piece.empty()) return std::nullopt;
        return piece;
    }

    // A spent piece becomes the next read's buffer when it can hold one read and needs less zero-filling
    // than the buffer at hand (a piece keeps the size of its bytes).
    void recycle(std::string spent) override {
        std::string& next = ex_->rbuf;
        if (spent.capacity() < kReadSize) return;
        if (next.capacity() < kReadSize || spent.size() > next.size()) next = std::move(spent);
    }

private:
    // Decodes what is buffered; false when it found an error (kept for `next`).
    bool take(std::string& piece) {
        auto d = ex_->decode(piece, kResponsePiece);
        if (!d) {
            error_ = std::move(d).error();
            ex_->close_conn();
            return false;
        }
        if (ex_->done) ex_->finish_conn();
        return true;
    }

    std::shared_ptr<NativeExchange> ex_;
    std::string pending_;
    std::optional<Error> error_;
    bool ended_ = false;
};

}  // namespace

asio::awaitable<Expected<ClientResponse, Error>> curl_send(std::shared_ptr<Transfer> t);

// One request on the native path, redirects included; a redirect to where it does not go continues on
// libcurl.
asio::awaitable<Expected<ClientResponse, Error>> native_send(std::shared_ptr<Client::Impl> impl,
                                                             ClientRequest request,
                                                             std::shared_ptr<const NativeTarget> first) {
    const RedirectPolicy policy = request.redirect.value_or(impl->options.redirect);
    // The first URL's origin, parsed when an answer redirects: only redirects compare with it.
    std::optional<std::optional<UrlParts>> first_origin_parsed;
    const auto first_origin = [&]() -> const std::optional<UrlParts>& {
        if (!first_origin_parsed) first_origin_parsed.emplace(url_parts(request.url));
        return *first_origin_parsed;
    };
    std::chrono::steady_clock::time_point deadline{};
    if (request.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + request.timeout;
    const auto connect_timeout =
        request.connect_timeout.count() > 0 ? request.connect_timeout : impl->options.connect_timeout;
    std::size_t redirects = 0;
    std::string url = request.url;
    std::shared_ptr<const NativeTarget> target = std::move(first);
    for (;;) {
        if (!target) {
            std::optional<UrlParts> origin = first_origin();
            auto t = std::make_shared<Transfer>(impl, std::move(request));
            t->request.url = url;
            if (deadline != std::chrono::steady_clock::time_point{}) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                t->request.timeout = std::max(left, std::chrono::milliseconds(1));
            }
            t->first_origin = std::move(origin);
            t->redirects = redirects;
            co_return co_await curl_send(std::move(t));
        }
        TOLVANE_HOP("http client: native exchange starts");
        auto ex = std::make_shared<NativeExchange>(impl, url);
        ex->home = co_await asio::this_coro::executor;
        if (!ex->enlist()) co_return unexpected(Error("the HTTP client was closed"));
        ex->key = target->key;
        ex->timeout = request.timeout;
        ex->deadline = deadline;
        if (deadline != std::chrono::steady_clock::time_point{}) ex->arm(deadline);

        const bool head_request = request.method == "HEAD";
        const bool has_body = !head_request && !std::holds_alternative<std::monostate>(request.body);
        const auto* bytes = std::get_if<std::string>(&request.body);
        const bool streamed = has_body && bytes == nullptr;
        std::optional<std::uint64_t> length;
        if (has_body) length = bytes ? std::optional<std::uint64_t>(bytes->size()) : request.content_length;
        const bool inline_body = has_body && bytes && bytes->size() <= kInlineBody;
        bool request_close = false;
        std::string head;
        head.reserve(256);
        head += request.method;
        head += ' ';
        head += target->request_target;
        head += " HTTP/1.1\r\n";
        if (!request.headers.contains("host")) {
            head += "Host: ";
            head += target->host_header;
            head += "\r\n";
        }
        for (const auto& [name, value] : request.headers) {
            head += name;
            head += value.empty() ? ":" : ": ";
            head += value;
            head += "\r\n";
            if (iequals(name, "connection") && has_token(value, "close")) request_close = true;
        }
        if (has_body) head += length ? fmt::format("Content-Length: {}\r\n", *length) : "Transfer-Encoding: chunked\r\n";
        head += "\r\n";
        const bool replayable = idempotent(request.method) && !streamed;

        for (int attempt = 0;; ++attempt) {
            ex->in.clear();
            ex->pos = 0;
            ex->received = false;
            bool reused = false;
            if (attempt == 0) {
                if (auto c = take_idle(*impl, target->key, loop_of(ex->home),
                                       !replayable || (has_body && !inline_body))) {
                    std::lock_guard lock(ex->m);
                    ex->conn = std::move(c);
                    reused = true;
                }
            }
            if (!reused) {
                auto made = co_await ex->connect(*target, connect_timeout);
                if (!made) co_return unexpected(std::move(made).error());
            }
            tcp::socket& socket = ex->conn->socket;
            TOLVANE_HOP("http client: connection at hand, writing");
            std::array<asio::const_buffer, 2> out{asio::buffer(head),
                                                  inline_body ? asio::buffer(*bytes) : asio::const_buffer()};
            // The socket is non-blocking: a request that fits its buffer, as nearly all do, is written
            // here. Only the rest waits for the socket, so a completion is queued (and another thread
            // woken to run it) only when the socket is full.
            boost::system::error_code wec;
            std::size_t written = socket.write_some(out, wec);
            TOLVANE_HOP("http client: request written");
            if (wec == asio::error::would_block || wec == asio::error::try_again) wec = {};
            if (!wec && written < asio::buffer_size(out)) {
                auto rest = out;
                std::size_t skip = written;
                for (auto& b : rest) {
                    const std::size_t k = std::min(skip, b.size());
                    b += k;
                    skip -= k;
                }
                std::size_t more = 0;
                std::tie(wec, more) = co_await asio::async_write(socket, rest, use_tuple);
                written += more;
            }
            // A connection from the pool that the server had closed: sent again on a fresh one when
            // nothing of it can have been acted on twice.
            auto retry = [&](const boost::system::error_code& ec) {
                std::lock_guard lock(ex->m);
                return reused && ex->stop == NativeExchange::Stop::None && !ex->uploading && !ex->received &&
                       stale(ec) && (replayable || written == 0);
            };
            if (wec) {
                if (retry(wec)) {
                    ex->close_conn();
                    continue;
                }
                Error e = ex->failure(wec, "Send failure");
                ex->close_conn();
                co_return unexpected(std::move(e));
            }
            if (has_body && !inline_body) {
                {
                    std::lock_guard lock(ex->m);
                    ex->uploading = true;
                }
                asio::co_spawn(ex->home, native_upload(ex, socket, request.body, length), asio::detached);
            }
            bool headed = false;
            std::optional<Error> error;
            for (;;) {
                auto parsed = ex->parse_head();
                if (!parsed) {
                    error = std::move(parsed).error();
                    break;
                }
                if (*parsed) {
                    headed = true;
                    break;
                }
                auto ec = co_await ex->fill();
                if (ec) {
                    if (retry(ec)) break;
                    error = ex->failure(ec, ex->received ? "Recv failure" : "Empty reply from server");
                    break;
                }
            }
            if (!headed && !error) {
                ex->close_conn();
                continue;
            }
            if (error) {
                ex->close_conn();
                co_return unexpected(std::move(*error));
            }
            if (auto framed = ex->frame(head_request, request_close); !framed) {
                ex->close_conn();
                co_return unexpected(std::move(framed).error());
            }
            break;
        }

        const std::uint16_t status = ex->status;
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (auto hop = redirect ? redirect_hop(status, ex->headers, url, first_origin(), policy, request) : std::nullopt) {
            auto drained = co_await ex->drain();
            if (!drained) co_return unexpected(std::move(drained).error());
            if (ex->timeout.count() > 0) ex->cancel_timer();
            if (redirects >= policy.max) {
                co_return unexpected(client_error(ClientError::Redirect, url, Error("too many redirects")));
            }
            ++redirects;
            rewrite_for_redirect(request, status, hop->same_origin);
            url = std::move(hop->url);
            target = known_native_target(*impl, url);
            continue;
        }
        ClientResponse response;
        response.status = status;
        response.headers = std::move(ex->headers);
        response.url = std::move(url);  // the last use of the hop's URL
        auto body = std::make_unique<NativeBody>(ex);
        // A small answer usually came whole with its head: the connection is free for the next request
        // before this one's body is even read.
        body->prime();
        response.body = std::move(body);
        co_return response;
    }
}

void close_native(Client::Impl& impl) {
    std::lock_guard lock(impl.pool_mutex);
    impl.native_closed = true;
    for (NativeExchange* ex : impl.exchanges) ex->shut(NativeExchange::Stop::Closed);
    for (auto& [key, conns] : impl.idle) {
        for (auto& c : conns) close_socket_quietly(c->socket);
    }
    impl.idle.clear();
}

// ---- Client ----

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

Client::~Client() {
    asio::post(impl_->strand, [impl = impl_] { impl->close_all(); });
}

namespace {
// A send refused before it started, as an awaitable like any other.
asio::awaitable<Expected<ClientResponse, Error>> refused_send(Error error) { co_return unexpected(std::move(error)); }
}  // namespace

// Not a coroutine itself: the request is checked here and handed to the path's own coroutine, so that a
// request costs no frame and no resumption of its own. The request moves into that coroutine.
asio::awaitable<Expected<ClientResponse, Error>> Client::send(ClientRequest request) {
    if (!is_token(request.method)) {
        return refused_send(client_error(ClientError::InvalidMethod, request.url,
                                         Error(fmt::format("`{}` is not a method", request.method))));
    }
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) {
            return refused_send(client_error(ClientError::InvalidRequest, request.url,
                                             Error(fmt::format("invalid header name `{}`", name))));
        }
        if (!is_header_value(value)) {
            return refused_send(client_error(ClientError::InvalidRequest, request.url,
                                             Error(fmt::format("invalid value of header `{}`", name))));
        }
    }
    const Proxy proxy = request.proxy.value_or(impl_->options.proxy);
    const bool framed_here = request.method == "HEAD" || std::holds_alternative<std::monostate>(request.body) ||
                             !(request.headers.contains("content-length") || request.headers.contains("transfer-encoding") ||
                               request.headers.contains("expect"));
    if (proxy.mode == Proxy::Mode::None && request.resolve.empty() && request.connect_to.empty() && framed_here) {
        if (auto target = known_native_target(*impl_, request.url)) {
            return native_send(impl_, std::move(request), std::move(target));
        }
    }
    return curl_send(std::make_shared<Transfer>(impl_, std::move(request)));
}

asio::awaitable<Expected<ClientResponse, Error>> curl_send(std::shared_ptr<Transfer> t) {
    // Abandoning the wait (cancellation) aborts the transfer.
    struct Guard {
        std::shared_ptr<Transfer> t;
        ~Guard() {
            if (t) asio::defer(t->impl->strand, [t = t] { t->abort(Error("the request was abandoned")); });
        }
    } guard{t};
    asio::defer(t->impl->strand, [t] { t->start(); });
    for (;;) {
        {
            std::lock_guard lock(t->mutex);
            if (t->head) {
                Expected<ClientResponse, Error> result = std::move(*t->head);
                t->head.reset();
                guard.t.reset();
                co_return result;
            }
        }
        co_await t->head_ready.async_receive(use_tuple);
    }
}

asio::awaitable<Expected<Client::TextResponse, Error>> Client::fetch_text(ClientRequest request, std::size_t limit) {
    auto head = co_await send(std::move(request));
    if (!head) co_return unexpected(std::move(head).error());
    TextResponse response{head->status, std::nullopt};
    auto text = co_await head->text(limit);
    if (text) response.body = std::move(*text);
    co_return response;
}

asio::awaitable<Expected<std::string, Error>> ClientResponse::text(std::size_t limit) {
    if (!body) co_return std::string();
    co_return co_await collect(*body, limit);
}

}  // namespace support::http
