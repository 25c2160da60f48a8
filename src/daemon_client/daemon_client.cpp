/*
 * Lets ordinary blocking code call the daemon's loopback HTTP API, while the asynchronous HTTP
 * client runs on a private thread with its own event loop. A call to daemon_request builds the URL
 * and body and hands them to DaemonApiClient::send, which starts a coroutine on that loop and
 * sleeps on a future until the coroutine delivers status and body. The answer then becomes either
 * a JSON value or an error text. The bearer token is fixed when the client is built;
 * read_control_token obtains one from a file after checking the file's type, owner and
 * permissions.
 */
#include "src/daemon_client/daemon_client.hpp"

#include "support/http/client.hpp"
#include "support/http/message.hpp"
#include "support/json/json.hpp"
#include "support/text/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <thread>
#include <utility>

namespace tolvane::daemon_client {

namespace asio = boost::asio;
namespace http = support::http;
using Json = nlohmann::json;
using support::Expected;
using support::unexpected;

namespace {

constexpr std::string_view generic_error = "daemon API returned an error";
constexpr std::string_view identity_path = "/built-in/v1/daemon/identity";
// An answer is read whole, whatever its length.
constexpr std::size_t whole_body = std::numeric_limits<std::size_t>::max();

// Holds the answer to one request. A promise takes a value only once: run_exchange sets it when it
// ends normally, and the completion handler in send sets it only when the coroutine threw.
struct Exchange {
    std::promise<Expected<RawResponse, std::string>> done;
};

// Plain parameters only: the coroutine frame must not depend on a lambda's captures.
// The exchange is shared with the frame: the waiting caller may return as soon as the value is set.
asio::awaitable<void> run_exchange(http::Client& client, http::ClientRequest request, std::size_t limit,
                                   std::shared_ptr<Exchange> shared) {
    auto response = co_await client.fetch_text(std::move(request), limit);
    if (!response) {
        shared->done.set_value(unexpected(response.error().to_string()));
        co_return;
    }
    shared->done.set_value(RawResponse{response->status, std::move(response->body)});
}

}  // namespace

// Members are destroyed in reverse order, so `io` stands first: the work guard and the client both
// use its executor and must go before it.
struct DaemonApiClient::Impl {
    asio::io_context io;
    // Keeps run() from returning while no request is pending.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::unique_ptr<http::Client> client;
    std::chrono::milliseconds timeout;
    // "Bearer {token}"; empty when the token cannot be sent.
    std::string authorization;
    std::thread thread;
};

namespace {

// Accepts 0x21 to 0x7E only, which leaves out spaces and the line breaks that would end the header
// early. A refused token does not fail the constructor; it leaves `authorization` empty, and send
// reports that on each call.
bool sendable_token(std::string_view token) {
    if (token.empty()) return false;
    for (unsigned char c : token) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

}  // namespace

DaemonApiClient::DaemonApiClient(std::string control_token, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    impl_->timeout = timeout;
    if (sendable_token(control_token)) impl_->authorization = "Bearer " + control_token;
    http::ClientOptions options;
    // Following a redirect could carry the token to another address, and a proxy would take
    // loopback traffic off this machine's direct path.
    options.redirect = http::RedirectPolicy::none();
    options.proxy = http::Proxy::none();
    impl_->client = std::make_unique<http::Client>(impl_->io.get_executor(), std::move(options));
    // Started last, when the other fields are set. The raw pointer stays valid because Impl lives
    // on the heap and the destructor joins the thread before Impl is freed.
    impl_->thread = std::thread([impl = impl_.get()] {
        // Nothing may escape this thread: a failing handler is dropped and the loop goes on.
        for (;;) {
            try {
                impl->io.run();
                return;
            } catch (...) {
            }
        }
    });
}

// The order matters: the client's removal is queued while the guard still keeps the loop alive,
// then the guard goes, then join waits for the loop to finish. No send may still be running, and
// the last owner must not let go on the loop's own thread, which cannot join itself.
DaemonApiClient::~DaemonApiClient() {
    // The client goes on its own loop so that its connections close there; then the loop runs dry.
    asio::post(impl_->io, [impl = impl_.get()] { impl->client.reset(); });
    impl_->work.reset();
    impl_->thread.join();
}

// Blocks the caller until the answer or a failure arrives, so it must not be called on the
// client's own loop thread, which would wait for itself. Calls from several threads can overlap:
// each has its own Exchange, and the coroutines all run on the one loop.
Expected<RawResponse, std::string> DaemonApiClient::send(std::string method, std::string url,
                                                         std::optional<std::string> json_body) {
    if (impl_->authorization.empty()) return unexpected(std::string(invalid_control_token));
    http::ClientRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.add("Authorization", impl_->authorization);
    if (json_body) {
        request.headers.add("Content-Type", "application/json");
        request.body = std::move(*json_body);
    }
    request.redirect = http::RedirectPolicy::none();
    request.timeout = impl_->timeout;

    auto exchange = std::make_shared<Exchange>();
    auto outcome = exchange->done.get_future();
    asio::co_spawn(impl_->io, run_exchange(*impl_->client, std::move(request), whole_body, exchange),
                   [exchange](std::exception_ptr failure) {
                       // No exception means that run_exchange has already set the value. Otherwise
                       // it must be set here: the caller's own `exchange` keeps the promise alive,
                       // so get() would wait forever instead of seeing a broken promise.
                       if (!failure) return;
                       try {
                           std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                           exchange->done.set_value(unexpected(std::string(e.what())));
                       } catch (...) {
                           exchange->done.set_value(unexpected(std::string("unknown failure")));
                       }
                   });
    return outcome.get();
}

std::shared_ptr<DaemonApiClient> make_daemon_api_client(std::string control_token,
                                                        std::chrono::milliseconds timeout) {
    return std::make_shared<DaemonApiClient>(std::move(control_token), timeout);
}

Expected<std::string, std::string> read_control_token(const std::filesystem::path& daemon_dir) {
    const auto path = daemon_dir / std::string(control_token_file);
    auto refuse = [&](std::string_view reason) {
        return unexpected("control token " + path.string() + ": " + std::string(reason));
    };
    // O_NOFOLLOW turns a symbolic link at the last part of the path into ELOOP, and O_NONBLOCK
    // keeps open from hanging on a named pipe that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) return refuse("is a symbolic link");
        return refuse(std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Asking the open descriptor and not the path makes the checks apply to the very file that is
    // read below.
    if (::fstat(fd, &info) != 0) return refuse(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return refuse("is not a regular file");
    if (info.st_uid != ::geteuid()) return refuse("is owned by another user");
    // Any group or other bit is enough to refuse: modes 0600 and 0400 pass, 0640 and 0644 do not.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) return refuse("is readable or writable by other users");
    if (static_cast<std::uintmax_t>(info.st_size) > control_token_max_bytes) return refuse("is too large");
    // The one spare byte lets the read loop notice a file that is longer than the limit.
    std::string text(control_token_max_bytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(std::strerror(errno));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // The size may have changed since fstat.
    if (filled > control_token_max_bytes) return refuse("is too large");
    text.resize(filled);
    // Drops surrounding white space such as the line break at the end of a text file.
    auto token = std::string(support::text::trim(text));
    if (token.empty()) return refuse("is empty");
    return token;
}

// Blank text becomes null. Text that is not JSON is kept and not treated as a failure: the body
// oops becomes {"raw":"oops"}.
Json body_value(std::string_view text) {
    if (support::text::trim(text).empty()) return Json(nullptr);
    auto parsed = support::json::parse(text);
    if (parsed) return std::move(*parsed);
    return Json{{"raw", support::text::decode_utf8_lossy(text)}};
}

Expected<Json, std::string> daemon_request(const app_state::DaemonHandle& handle, std::string_view method,
                                           std::string_view path, const std::optional<Json>& body) {
    if (method.empty() || !http::is_token(method)) return unexpected(std::string("invalid HTTP method"));
    if (!handle.client) {
        return unexpected(std::string("daemon API request failed: the daemon handle has no HTTP client"));
    }
    std::string url = "http://127.0.0.1:" + std::to_string(handle.ready.api_port);
    url.append(path);
    std::optional<std::string> encoded;
    // No body and a JSON null differ: the first sends nothing and no Content-Type, the second
    // sends the text null.
    if (body) encoded = support::json::to_compact_string(*body);

    auto answer = handle.client->send(std::string(method), std::move(url), std::move(encoded));
    if (!answer) return unexpected("daemon API request failed: " + answer.error());

    const std::uint16_t status = answer->status;
    Json value = answer->body ? body_value(*answer->body) : Json(nullptr);
    if (status >= 200 && status <= 299) return value;

    std::string message(generic_error);
    if (value.is_object()) {
        // Only a string under "error" replaces the general text: a 404 with {"error":"no such
        // peer"} gives "no such peer (HTTP 404)", and a 500 with a plain-text body gives "daemon
        // API returned an error (HTTP 500)".
        if (auto it = value.find("error"); it != value.end() && it->is_string()) message = it->get<std::string>();
    }
    return unexpected(message + " (HTTP " + std::to_string(status) + ")");
}

Expected<void, std::string> put_daemon_identity(const app_state::DaemonHandle& handle,
                                                const std::optional<std::string>& token) {
    Json body = Json::object();
    // An absent token is sent as an explicit null, so the "token" key is in the body either way.
    body["token"] = token ? Json(*token) : Json(nullptr);
    auto answer = daemon_request(handle, "PUT", identity_path, body);
    if (!answer) return unexpected(std::move(answer).error());
    return {};
}

}  // namespace tolvane::daemon_client
