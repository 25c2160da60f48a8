#include "support/http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace support::http {

using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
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

// The certificates of one PEM file, parsed once and shared by every client that trusts that file: a
// system bundle parsed per client cost each one about a megabyte and a good part of a start-up.
struct CertFile {
    std::vector<X509*> certs;
    CertFile() = default;
    CertFile(const CertFile&) = delete;
    CertFile& operator=(const CertFile&) = delete;
    ~CertFile() {
        for (X509* c : certs) X509_free(c);
    }
};

std::shared_ptr<const CertFile> read_cert_file_once(const std::string& path) {
    // Keyed by the file's identity and change time too: a replaced or rewritten file is read afresh.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    const std::string key = fmt::format("{}\n{}:{}:{}:{}.{}", path, st.st_dev, st.st_ino, st.st_size,
                                        st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    static std::mutex m;
    static std::unordered_map<std::string, std::weak_ptr<const CertFile>> cache;
    std::lock_guard lock(m);
    if (auto held = cache[key].lock()) return held;
    auto file = std::make_shared<CertFile>();
    if (BIO* bio = BIO_new_file(path.c_str(), "r")) {
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) file->certs.push_back(cert);
        ERR_clear_error();
        BIO_free(bio);
    }
    // Entries of files no client holds any more go as new ones come.
    std::erase_if(cache, [](const auto& entry) { return entry.second.expired(); });
    cache[key] = file;
    return file;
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

struct Transfer;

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
    std::shared_ptr<const CertFile> extra_certs;
    std::string extra_dir;
};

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
            asio::post(t->impl->strand, [t] { t->abort(Error("the response body was dropped")); });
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
            asio::post(t_->impl->strand, [t = t_] { t->update_pause(); });
        }
        return piece;
    }

    std::shared_ptr<Transfer> t_;
};

}  // namespace

// ---- Impl ----

Client::Impl::Impl(asio::any_io_executor ex, ClientOptions o)
    : executor(ex), strand(asio::make_strand(ex)), timer(strand), options(std::move(o)) {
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
    if (!file.empty()) extra_certs = read_cert_file_once(file);
    extra_dir = dir;
}

Client::Impl::~Impl() {
    if (multi) curl_multi_cleanup(multi);
}

void Client::Impl::close_all() {
    if (closed) return;
    closed = true;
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
        asio::post(impl->strand, [self = impl->shared_from_this()] {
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
    auto* impl = static_cast<Impl*>(userp);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx));
    if (impl->extra_certs) {
        for (X509* cert : impl->extra_certs->certs) X509_STORE_add_cert(store, cert);
    }
    if (!impl->extra_dir.empty()) {
        if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
            X509_LOOKUP_add_dir(lookup, impl->extra_dir.c_str(), X509_FILETYPE_PEM);
        }
    }
    ERR_clear_error();
    return CURLE_OK;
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
    first_origin = url_parts(url);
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
    if ((impl->extra_certs && !impl->extra_certs->certs.empty()) || !impl->extra_dir.empty()) {
        set(CURLOPT_SSL_CTX_FUNCTION, &Client::Impl::ssl_ctx);
        set(CURLOPT_SSL_CTX_DATA, impl.get());
    }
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
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
        auto& last = t->headers.pairs().back().second;
        last += ' ';
        last += trim(line);
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->headers.add(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
}

void Transfer::head_complete() {
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = headers.get("location");
    if (redirect && location && policy.mode != RedirectPolicy::Mode::None) {
        auto target = resolve_location(url, std::string(*location));
        auto parts = target ? url_parts(*target) : std::nullopt;
        bool same = parts && first_origin && parts->scheme == first_origin->scheme &&
                    parts->host == first_origin->host && parts->port == first_origin->port;
        bool replayable = !std::holds_alternative<std::shared_ptr<BodySource>>(request.body) || status == 303 ||
                          ((status == 301 || status == 302) && request.method == "POST");
        if (parts && (parts->scheme == "http" || parts->scheme == "https") &&
            (policy.mode == RedirectPolicy::Mode::Limited || same) && replayable) {
            following = true;
            next_url = *target;
            return;
        }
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
        asio::post(t->impl->strand, [self = t->shared_from_this()] { self->start_pull(); });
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
        auto next = url_parts(*next_url);
        bool same = next && first_origin && next->scheme == first_origin->scheme && next->host == first_origin->host &&
                    next->port == first_origin->port;
        if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
            if (request.method != "HEAD") request.method = "GET";
            request.body = std::monostate{};
            request.content_length.reset();
            for (const char* h : {"content-length", "content-type", "content-encoding", "transfer-encoding"}) {
                request.headers.remove(h);
            }
        }
        if (!same) {
            for (const char* h : {"authorization", "cookie", "proxy-authorization"}) request.headers.remove(h);
        }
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

// ---- Client ----

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

Client::~Client() {
    asio::post(impl_->strand, [impl = impl_] { impl->close_all(); });
}

asio::awaitable<Expected<ClientResponse, Error>> Client::send(ClientRequest request) {
    if (!is_token(request.method)) {
        co_return unexpected(client_error(ClientError::InvalidMethod, request.url,
                                          Error(fmt::format("`{}` is not a method", request.method))));
    }
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) {
            co_return unexpected(client_error(ClientError::InvalidRequest, request.url,
                                              Error(fmt::format("invalid header name `{}`", name))));
        }
        if (!is_header_value(value)) {
            co_return unexpected(client_error(ClientError::InvalidRequest, request.url,
                                              Error(fmt::format("invalid value of header `{}`", name))));
        }
    }
    auto t = std::make_shared<Transfer>(impl_, std::move(request));
    // Abandoning the wait (cancellation) aborts the transfer.
    struct Guard {
        std::shared_ptr<Transfer> t;
        ~Guard() {
            if (t) asio::post(t->impl->strand, [t = t] { t->abort(Error("the request was abandoned")); });
        }
    } guard{t};
    asio::post(impl_->strand, [t] { t->start(); });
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
