// The built-in API served for real on 127.0.0.1 (port 0) to a raw HTTP/1.1 client: the fake desktop
// kit with `AppState` registered, a desktop database in a temporary data folder, and recorded tray
// refreshes and system-opener calls.
#pragma once

#include "desktop_kit/fake_kit.hpp"
#include "src/api/server.hpp"
#include "src/app_state/app_state.hpp"
#include "src/app_state/shell_fixture.hpp"
#include "src/db/db.hpp"
#include "src/daemon_client/daemon_client.hpp"
#include "src/daemon_client/fake_daemon.hpp"
#include "src/services/lifecycle.hpp"
#include "src/services/route_sync.hpp"
#include "src/util/util.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Requests are written with designated initializers that name only what differs from the default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tolvane::api::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// It doubles as the default in `Call` and `EventReader` and is what the fixture stores as the
// server's token, so plain requests carry the right one. Set `token` to `std::nullopt` or another
// string to test the guard.
inline const std::string test_token(64, 'a');

// A status of 0 means that no complete answer head arrived, which is how a dropped connection
// shows up in a test.
struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    std::string header(std::string_view name) const {
        // Names are stored in lower case, so ask with a lower-case name. With repeated headers the
        // first one wins.
        for (const auto& [n, v] : headers) {
            if (n == name) return v;
        }
        // A missing header and one with an empty value look the same to the caller.
        return {};
    }
    // Throws when the body is not JSON, so check the status first where an empty body is possible.
    Json json() const { return Json::parse(body); }
};

// Splits a whole HTTP/1.1 answer (Content-Length framed or closed by the server).
inline Reply parse_reply(const std::string& raw) {
    Reply reply;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return reply;
    std::string head = raw.substr(0, head_end);
    // The body is whatever follows the blank line up to the end of the connection. Content-Length
    // is not compared with it.
    reply.body = raw.substr(head_end + 4);
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // The status digits sit at a fixed place: in "HTTP/1.1 200 OK" the version and the space take
    // positions 0 to 8, so positions 9 to 11 give 200.
    reply.status = std::stoi(status_line.substr(9, 3));
    // With "HTTP/1.1 200 OK" the line ends at 15 and the headers start at 17. A head with no
    // header lines starts the loop at its end, so it is skipped.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        // The cast to unsigned char matters because `tolower` is undefined for negative values,
        // which a plain char can hold.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(name, value);
        // For the last line `next` is the head's size, so this steps beyond the end and stops the
        // loop.
        pos = next + 2;
    }
    return reply;
}

// Sends one request on a new connection ("Connection: close") and reads the answer to the end.
inline Reply send_raw(std::uint16_t port, const std::string& request) {
    // The context is never run, since only blocking calls are used. Nothing is shared between
    // calls, so several threads can send at once.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer(request));
    std::string raw;
    boost::system::error_code ec;
    // The server closing the connection ends the read with an end-of-file error, which is the
    // normal case. Taking `ec` keeps that from throwing; after any other error, whatever arrived
    // is still parsed.
    asio::read(socket, asio::dynamic_buffer(raw), ec);
    return parse_reply(raw);
}

struct Call {
    std::string method = "GET";
    std::string target = "/";
    std::optional<std::string> body;  // sent as application/json unless `content_type` says otherwise
    std::optional<std::string> content_type = "application/json";
    std::optional<std::string> host;                // default "127.0.0.1:{port}"
    // Takes precedence over `host`: when set, no Host line is written even if `host` has a value.
    bool omit_host = false;
    std::optional<std::string> token = test_token;  // none: no token header
    // Written after the standard headers and not merged with them, so an entry here can also
    // repeat a header on purpose.
    std::vector<std::pair<std::string, std::string>> extra;
};

// A small fake of the history's application handle over the registered `AppState`.
class HistoryHostFake final : public history::HistoryHost {
public:
    explicit HistoryHostFake(std::shared_ptr<app_state::AppState> state) : state_(std::move(state)) {}
    void with_database(const std::function<void(db::Database&)>& use) override {
        state_->db.with([&](db::Database& database) { use(database); });
    }
    void host_log(std::string_view category, std::string_view message) override {
        std::lock_guard lock(mutex_);
        logs_.push_back(std::string("[") + std::string(category) + "] " + std::string(message));
    }
    void request_tray_refresh() override {}
    // A fixed time, separate from the `now` of `ApiTest`. Changing that one does not move the
    // history's clock.
    db::Millis now_ms() override { return 5000; }
    // Every path gets the same hash, so tests cannot tell work directories apart by it.
    std::string workdir_hash(std::string_view) override { return "0123456789abcdef"; }
    std::string display_label(std::string_view path) override { return std::string(path); }
    support::Expected<std::string, std::string> gateway_base_url() override {
        return std::string("http://127.0.0.1:25001");
    }
    // Records the workspace and then refuses, so a test can check through `launched()` that a
    // launch was attempted without any service starting.
    support::Expected<Json, std::string> launch_service(std::string_view workspace_id, std::string_view) override {
        std::lock_guard lock(mutex_);
        launched_.emplace_back(workspace_id);
        return support::unexpected(std::string("workspace not found"));
    }
    support::Expected<void, std::string> wait_workspace_ready(const Json&) override { return {}; }
    // Always succeeds and starts no program. These targets are kept apart from the ones `ApiTest`
    // records in its own `opened`.
    support::Expected<void, std::string> open_with_system(std::string_view target) override {
        std::lock_guard lock(mutex_);
        opened_.emplace_back(target);
        return {};
    }
    // Returns a copy taken under the lock, so the caller can look through it while requests are
    // still adding entries.
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<std::string> logs() const {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    std::vector<std::string> launched() const {
        std::lock_guard lock(mutex_);
        return launched_;
    }

private:
    std::shared_ptr<app_state::AppState> state_;
    // Guards the three lists, which are filled while requests are served and read by the test
    // thread. It is mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> opened_, logs_, launched_;
};

inline db::Database open_test_database(const std::filesystem::path& data_dir) {
    auto database = db::open_database(data_dir);
    // Throws instead of using a gtest assertion because it runs in the fixture's initializer list
    // and has to return a database.
    if (!database) throw std::runtime_error(database.error().chain_string());
    return std::move(database).value();
}

// A bound, listening IPv4 loopback socket on a free port, as the setup step hands it over.
inline int loopback_listener() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    // `release` gives up ownership, so the descriptor stays open when the acceptor and its context
    // go out of scope. Whoever receives it must close it.
    return acceptor.release();
}

// Every row of every desktop table, read raw: what a refused request must leave exactly as it was.
using DbSnapshot = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

inline DbSnapshot snapshot_of(db::Database& database) {
    DbSnapshot snapshot;
    auto read = database.begin_read();
    if (!read) throw std::runtime_error(read.error().chain_string());
    // Only the tables named here are compared. A new table has to be added to this list or changes
    // to it go unnoticed.
    for (std::string_view name : {db::table::settings, db::table::workspaces, db::table::services,
                                  db::table::exposures, db::table::menu, db::table::history}) {
        auto table = read->open_table(name);
        if (!table) throw std::runtime_error(table.error().chain_string());
        auto rows = table->iter();
        if (!rows) throw std::runtime_error(rows.error().chain_string());
        // Creates the entry before any row is read, so an empty table appears in the snapshot with
        // an empty list.
        auto& out = snapshot[std::string(name)];
        for (;;) {
            auto row = rows->next();
            if (!row) throw std::runtime_error(row.error().chain_string());
            // Two levels are checked: the outer value reports a read error, the inner one is empty
            // when the rows run out.
            if (!*row) break;
            out.emplace_back(std::string((*row)->key), std::string((*row)->value));
        }
    }
    return snapshot;
}

// The control token the fake daemons of these tests expect.
inline const std::string daemon_token = "d" + std::string(63, '7');

// Each test gets its own home folder, state, kit and running server. Requests travel over a real
// socket and are served on `io_threads`, so whatever a hook touches must be atomic or guarded by
// `mutex`.
class ApiTest : public ::testing::Test {
protected:
    ApiTest()
        : state(std::make_shared<app_state::AppState>(open_test_database(home.data_dir()), [] {})),
          history_host(std::make_shared<HistoryHostFake>(state)) {
        app_state::register_app_state(kit, state);
        ApiHooks hooks;
        hooks.request_tray_refresh = [this] { ++tray_refreshes; };
        hooks.open_with_system = [this](std::string_view target) -> support::Expected<void, std::string> {
            // The target is noted before the opener's checks, so refused targets are listed too.
            // The lock is held until the opening ends, so `opened_targets()` waits for one in
            // progress.
            std::lock_guard lock(mutex);
            opened.emplace_back(target);
            // The desktop's own checks, with a harmless program in place of the system opener.
            return util::open_with_system(target, opener);
        };
        hooks.history = history_host;
        // Read anew at each call, so a test moves the API's time by storing to `now`.
        hooks.wall_clock = [this] { return now.load(); };
        ctx = std::make_shared<ApiContext>(kit, pool.get_executor(), std::move(hooks));
        server = run_builtin_server(io.get_executor(), loopback_listener(), builtin_router(ctx));
        if (!server) throw std::runtime_error("the server did not start");
        port = server->port();
        // The threads start only after the server and `port` are set. `work` keeps `run()` from
        // returning whenever the context is briefly idle.
        for (int i = 0; i < 2; ++i) io_threads.emplace_back([this] { io.run(); });
        // As the setup step does: the record is stored after the server task started.
        state->builtin.with([&](std::optional<app_state::BuiltinInfo>& info) {
            info = app_state::BuiltinInfo{"http://127.0.0.1:" + std::to_string(port), test_token, port};
        });
    }
    ~ApiTest() override {
        // The order matters: stop the server, drop the work guard so that `run()` can return, then
        // join. Destroying a thread that is still joinable would terminate the program. Members of
        // a derived fixture are already gone by now while the io threads still run, so nothing on
        // `io` may refer to them.
        server->shutdown();
        work.reset();
        for (auto& t : io_threads) t.join();
        pool.join();
    }

    // Blocks the calling thread until the server closes the connection. A request that needs the
    // kit's main thread must therefore be sent from another thread while the test thread pumps.
    Reply call(const Call& c) {
        std::string request = c.method + " " + c.target + " HTTP/1.1\r\n";
        if (!c.omit_host) request += "Host: " + c.host.value_or("127.0.0.1:" + std::to_string(port)) + "\r\n";
        if (c.token) request += "x-tolvane-builtin-token: " + *c.token + "\r\n";
        for (const auto& [n, v] : c.extra) request += n + ": " + v + "\r\n";
        // An empty string is still a body and sends "Content-Length: 0", whereas no value sends
        // neither header. `content_type` has no effect without a body.
        if (c.body) {
            if (c.content_type) request += "Content-Type: " + *c.content_type + "\r\n";
            request += "Content-Length: " + std::to_string(c.body->size()) + "\r\n";
        }
        // `send_raw` reads until the connection closes, so without this header it could wait on a
        // connection kept open.
        request += "Connection: close\r\n\r\n";
        if (c.body) request += *c.body;
        return send_raw(port, request);
    }
    Reply get(const std::string& target) { return call({.target = target}); }
    Reply del(const std::string& target) { return call({.method = "DELETE", .target = target}); }
    Reply post(const std::string& target, const std::string& body) {
        return call({.method = "POST", .target = target, .body = body});
    }
    Reply patch(const std::string& target, const std::string& body) {
        return call({.method = "PATCH", .target = target, .body = body});
    }

    template <class F>
    decltype(auto) with_db(F&& f) {
        return state->db.with(std::forward<F>(f));
    }

    // Fails every store operation for which `fails` holds, until cleared with an empty function.
    void fail_store(std::function<bool(const support::kv::OpInfo&)> fails) {
        // There is one hook per database, so a second call replaces the first condition instead of
        // adding to it.
        with_db([&](db::Database& database) {
            if (!fails) {
                database.set_fault_hook({});
                return;
            }
            // `fails` is captured by value because the hook outlives this call. Returning no value
            // lets the operation go ahead.
            database.set_fault_hook([fails](const support::kv::OpInfo& op) -> std::optional<support::Error> {
                if (fails(op)) return support::Error::with_message(support::kv::KvError::Injected, "injected fault");
                return std::nullopt;
            });
        });
    }

    std::vector<std::string> opened_targets() {
        std::lock_guard lock(mutex);
        return opened;
    }

    DbSnapshot snapshot() {
        return with_db([](db::Database& database) { return snapshot_of(database); });
    }

    // A running daemon in the slot, answering on `daemon`'s port.
    void install_daemon(const daemon_client::testing::FakeDaemon& daemon, const std::string& endpoint_id,
                        std::uint16_t gateway_port = 25999) {
        // Replaces whatever handle was in the slot. Only the port of `daemon` is copied, so the
        // test must keep the fake alive for as long as requests are sent to it.
        state->daemon.with([&](std::optional<app_state::DaemonHandle>& slot) {
            app_state::DaemonHandle handle;
            handle.ready = {endpoint_id, daemon.port(), gateway_port};
            handle.client = daemon_client::make_daemon_api_client(daemon_token, 5s);
            slot = std::move(handle);
        });
    }

    // The service lifecycle's host as the desktop registers it; its route sync sends through the
    // daemon slot as the desktop's does.
    std::shared_ptr<services::ServiceHost> register_service_host() {
        auto host = std::make_shared<services::ServiceHost>(services::ServiceHost{
            .processes = state->processes,
            .database = state->db,
            .shutting_down = state->quitting,
            .logs_dir = util::logs_dir(),
        });
        // Set after construction because it needs the host's own address. The raw pointer avoids a
        // cycle in which the host would own itself through this function. It also captures the
        // fixture, so it must not run after the test ends.
        host->sync_routes = [this, raw = host.get()] {
            // Counts attempts, including those made while no daemon is installed.
            ++route_syncs;
            services::sync_workdir_routes(
                *raw, [this](const Json& body) -> std::optional<support::Expected<void, std::string>> {
                    // The guard lives until the lambda returns, so it spans the whole request to
                    // the daemon.
                    auto slot = state->daemon.lock();
                    // No value means that there is no daemon to tell, which is kept distinct from
                    // a request that was sent and failed.
                    if (!*slot) return std::nullopt;
                    auto answer = daemon_client::daemon_request(**slot, "PUT", "/built-in/v1/daemon/routes", body);
                    if (!answer) return support::Expected<void, std::string>(support::unexpected(answer.error()));
                    return support::Expected<void, std::string>{};
                });
        };
        kit.manage(host);
        return host;
    }

    // Declaration order counts here: `home` must exist before `state`, whose database is opened in
    // its data folder, and it is destroyed after it.
    shell_testing::IsolatedHome home;
    desktop_kit::FakeKit kit;
    std::shared_ptr<app_state::AppState> state;
    std::shared_ptr<HistoryHostFake> history_host;
    std::atomic<int> tray_refreshes{0};
    std::atomic<db::Millis> now{1000};
    std::mutex mutex;
    std::vector<std::string> opened;
    // "true" opens everything; "false" makes every opening fail with exit code 1.
    std::string opener = "true";
    asio::thread_pool pool{2};
    asio::io_context io;
    // Declared after `io`, from which it is built. The destructor resets it by hand, since the
    // threads would otherwise never finish.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<ApiContext> ctx;
    std::shared_ptr<support::http::Server> server;
    std::uint16_t port = 0;
    std::vector<std::thread> io_threads;
    std::atomic<int> route_syncs{0};
};

// A client of the event stream: reads the records as they arrive, waiting at most `limit` for each.
class EventReader {
public:
    EventReader(std::uint16_t port, std::string token = test_token) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval tv{0, 200'000};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Sends no "Connection: close", because the stream is meant to stay open after the head.
        const std::string request = "GET /built-in/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nx-tolvane-builtin-token: " + token + "\r\n\r\n";
        asio::write(socket_, asio::buffer(request));
        // The subscription exists once the answer's head is out.
        while (raw_.find("\r\n\r\n") == std::string::npos) {
            // The ten seconds start again with each piece of the head. A throw is the only way for
            // a constructor to report that the stream never began.
            if (!read_some(std::chrono::steady_clock::now() + 10s)) throw std::runtime_error("no event stream");
        }
        // Bytes after the head may already hold the first record, so only the head is removed.
        raw_.erase(0, raw_.find("\r\n\r\n") + 4);
    }

    // The next record's JSON ("data:" line), or none when nothing came within `limit`.
    std::optional<Json> next(std::chrono::milliseconds limit = 10s) {
        // One deadline covers the whole call, so other traffic on the stream does not extend the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Buffered bytes are searched before reading, so records that arrived together are handed
        // out one per call, even with a limit of zero.
        for (;;) {
            auto at = raw_.find("data: ");
            if (at != std::string::npos) {
                auto end = raw_.find('\n', at);
                if (end != std::string::npos) {
                    // With "data: {"a":1}" and a newline, `at` is 0 and `end` is 13, so 7
                    // characters from position 6 are taken: {"a":1}. A line whose newline has not
                    // arrived stays buffered until more is read.
                    std::string line = raw_.substr(at + 6, end - at - 6);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    // Drops everything up to the newline, including other lines before the data
                    // line. The blank line that ends the record is skipped by the next search.
                    raw_.erase(0, end + 1);
                    return Json::parse(line);
                }
            }
            if (!read_some(deadline)) return std::nullopt;
        }
    }

private:
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            // The receive timeout set in the constructor makes this return -1 after 200 ms of
            // silence, so the loop can check the deadline. A wait can thus overrun its limit by
            // about that much.
            const auto n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
            if (n > 0) {
                raw_.append(buf, static_cast<std::size_t>(n));
                return true;
            }
            // The server closed the stream, so there is no point in waiting longer. `next` then
            // gives no value before its limit, just as it does when nothing came.
            if (n == 0) return false;
        }
        return false;
    }

    asio::io_context io_;
    tcp::socket socket_;
    std::string raw_;
};

// The error form: exactly `error` and `ok` false.
inline void expect_error(const Reply& reply, int status, const std::string& message) {
    EXPECT_EQ(reply.status, status) << reply.body;
    // Compared in full, so a content type with a charset added would fail.
    EXPECT_EQ(reply.header("content-type"), "application/json") << reply.body;
    // The JSON library sorts keys and writes no spaces, so the message "x" must give exactly
    // {"error":"x","ok":false}. Any additional field fails the check.
    EXPECT_EQ(reply.body, Json({{"error", message}, {"ok", false}}).dump()) << reply.body;
}

}  // namespace tolvane::api::testing
