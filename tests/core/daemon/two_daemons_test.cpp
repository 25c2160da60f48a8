// Two daemons in one process, each over a real engine whose endpoint is bound on 127.0.0.1 (no relay):
// A serves a local HTTP service through PUT "/routes"; B pins A by label, reads A's manifest and fetches
// the service through its own gateway, byte for byte; B's status and connections show the connection
// with its paths. A learns nothing but its routes; B learns only A's direct address, as if from its store.
#include "tests/core/daemon/loopback_engine.hpp"
#include "support/http/client.hpp"
#include "support/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>


namespace {

namespace asio = boost::asio;
namespace daemon = tolvane::daemon;
namespace http = support::http;
using namespace std::chrono_literals;
using support::json::Value;

struct LoopbackDaemon {
    std::shared_ptr<std::optional<tolvane::store::Store>> store = std::make_shared<std::optional<tolvane::store::Store>>();
    std::shared_ptr<std::shared_ptr<tolvane::engine::Engine>> engine =
        std::make_shared<std::shared_ptr<tolvane::engine::Engine>>();
    std::optional<support::async::WatchSender<bool>> stop;
    daemon::Ready ready;
    std::future<support::Expected<void, support::Error>> result;
};

// The daemons, the local service and the test's requests share one runtime thread.
class TwoDaemons {
public:
    TwoDaemons() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~TwoDaemons() {
        for (auto* d : {&a, &b}) {
            if (d->stop) d->stop->send(true);
            if (d->result.valid()) d->result.wait_for(10s);
        }
        work_.reset();
        io_.stop();
        thread_.join();
    }

    void start(LoopbackDaemon& d, std::optional<std::array<std::uint8_t, 32>> key = std::nullopt) {
        auto [stop_tx, stop_rx] = support::async::watch<bool>(false);
        d.stop.emplace(std::move(stop_tx));
        auto [ready_tx, ready_rx] = support::async::oneshot<daemon::Ready>();
        daemon::DaemonOptions options;
        options.stop_watch = stop_rx;
        options.no_discovery = true;
        options.secret_key = key;
        daemon::RunHooks hooks;
        hooks.start_engine = daemon_test::loopback_engine(d.store, d.engine);
        d.result = asio::co_spawn(io_,
                                  daemon::run_daemon(std::move(options), std::move(ready_tx), http::Router(),
                                                     std::move(hooks)),
                                  asio::use_future);
        auto got = run([](support::async::OneshotReceiver<daemon::Ready> rx) -> asio::awaitable<daemon::Ready> {
            auto r = co_await rx.recv();
            if (!r) throw std::runtime_error("no Ready");
            co_return std::move(*r);
        }(std::move(ready_rx)));
        d.ready = got;
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
        if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("timed out");
        return future.get();
    }

    // A request through the loopback HTTP client; status and body.
    std::pair<int, std::string> request(std::string method, std::string url, std::string token = {},
                                        std::string body = {}) {
        auto client = client_;
        return run([](std::shared_ptr<http::Client> c, std::string method, std::string url, std::string token,
                      std::string body) -> asio::awaitable<std::pair<int, std::string>> {
            http::ClientRequest req;
            req.method = method;
            req.url = url;
            if (!token.empty()) req.headers.add("Authorization", "Bearer " + token);
            if (!body.empty()) {
                req.headers.add("Content-Type", "application/json");
                req.body = body;
            }
            req.timeout = 20s;
            auto got = co_await c->fetch_text(std::move(req), 64 << 20);
            if (!got) co_return std::pair<int, std::string>(0, got.error().chain_string());
            co_return std::pair<int, std::string>(got->status, got->body.value_or(""));
        }(client, std::move(method), std::move(url), std::move(token), std::move(body)));
    }

    std::pair<int, std::string> control(LoopbackDaemon& d, std::string method, std::string path,
                                        std::string body = {}) {
        return request(std::move(method),
                       "http://127.0.0.1:" + std::to_string(d.ready.api_port) + "/built-in/v1/daemon" + path,
                       d.ready.control_token, std::move(body));
    }

    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    // Declared first: the runtime outlives everything the daemons leave on it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::shared_ptr<http::Client> client_ = std::make_shared<http::Client>(io_.get_executor());

public:
    LoopbackDaemon a;
    LoopbackDaemon b;
};

// The bytes of A's local service.
std::string service_body() {
    std::string body(3 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
    return body;
}

TEST(TwoDaemons, BReachesAsServiceThroughItsGateway) {
    TwoDaemons t;
    const std::string blob = service_body();
    http::Router site;
    site.get("/blob.bin", [&blob](http::Request&) -> asio::awaitable<http::Response> {
        http::Response r(200, http::Headers{{"Content-Type", "application/octet-stream"}}, blob);
        co_return r;
    });
    auto served = http::Server::bind(t.executor(), "127.0.0.1", 0, std::move(site));
    ASSERT_TRUE(served);
    auto site_server = *served;
    asio::co_spawn(t.executor(), [](std::shared_ptr<http::Server> s) -> asio::awaitable<void> {
        (void)co_await s->serve();
    }(site_server), asio::detached);

    // A runs with a key its host gives; B with one of its own.
    std::array<std::uint8_t, 32> a_key{};
    a_key.fill(0x41);
    t.start(t.a, a_key);
    t.start(t.b);
    const std::string a_id = t.a.ready.endpoint_id;
    EXPECT_EQ(a_id, taln_base::SecretKey::from_bytes(a_key).public_key().to_string());
    const std::string workhash = "c0ffee00d1a2b3c4";

    auto routes = t.control(t.a, "PUT", "/routes",
                            R"({"routes":[{"workdir":")" + workhash + R"(","base":"http://127.0.0.1:)" +
                                std::to_string(site_server->port()) + R"(","serviceId":"site"}]})");
    ASSERT_EQ(routes.first, 200) << routes.second;

    // B knows where A listens, as its store would after a sighting.
    auto a_addr = taln_base::EndpointAddr((*t.a.engine)->endpoint().id());
    a_addr.insert(taln_base::TransportAddr((*t.a.engine)->endpoint().bound_addr()));
    t.run([](tolvane::store::Store store, taln_base::EndpointAddr addr) -> asio::awaitable<void> {
        (void)co_await store.remember_addr(addr.id().to_string(), addr);
    }(**t.b.store, a_addr));

    auto pin = t.control(t.b, "PUT", "/peers/" + a_id);
    ASSERT_EQ(pin.first, 200) << pin.second;
    EXPECT_EQ(pin.second, R"({"endpointId":")" + a_id + R"(","ok":true})");

    // Known now, A answers to a short label.
    auto manifest = t.control(t.b, "GET", "/peers/" + a_id.substr(0, 12) + "/manifest");
    ASSERT_EQ(manifest.first, 200) << manifest.second;
    EXPECT_EQ(manifest.second, R"({"endpointId":")" + a_id + R"(","ok":true,"online":true,"workspaces":[{"workhash":")" +
                                   workhash.substr(0, 10) + R"("}]})");

    auto fetched = t.request("GET", "http://127.0.0.1:" + std::to_string(t.b.ready.gateway_port) + "/" + a_id + "/" +
                                        workhash + "/blob.bin");
    ASSERT_EQ(fetched.first, 200) << fetched.second.substr(0, 300);
    EXPECT_TRUE(fetched.second == blob) << "got " << fetched.second.size() << " bytes";

    const Value status = Value::parse(t.control(t.b, "GET", "/status").second);
    EXPECT_EQ(status["resources"]["pooledConnections"], 1) << status.dump();
    EXPECT_EQ(status["gatewayPort"], t.b.ready.gateway_port);
    // The counters are the live socket's and runtime's: a connection was opened and is still up, the
    // request went out over IPv4, and the endpoint runs its receive loop and a task for the connection.
    const Value& resources = status["resources"];
    EXPECT_GE(resources["transportConnectionsOpened"].get<std::uint64_t>(), 1U) << status.dump();
    EXPECT_GE(resources["transportConnectionsActive"].get<std::uint64_t>(), 1U) << status.dump();
    EXPECT_GT(resources["sendIpv4Bytes"].get<std::uint64_t>(), 3000U) << status.dump();
    EXPECT_GE(resources["runtimeTasks"].get<std::uint64_t>(), 2U) << status.dump();
    const Value connections = Value::parse(t.control(t.b, "GET", "/connections").second);
    ASSERT_EQ(connections["connections"].size(), 1U) << connections.dump();
    const Value& conn = connections["connections"][0];
    EXPECT_EQ(conn["endpointId"], a_id);
    ASSERT_GE(conn["paths"].size(), 1U) << conn.dump();
    EXPECT_TRUE(conn["paths"][0]["remote"].get<std::string>().starts_with("ip:127.0.0.1:")) << conn.dump();
    const Value peers = Value::parse(t.control(t.b, "GET", "/peers").second);
    ASSERT_EQ(peers["peers"].size(), 1U) << peers.dump();
    EXPECT_EQ(peers["peers"][0]["source"], "manual");
    EXPECT_EQ(peers["peers"][0]["online"], true);

    // Both stop in order.
    for (auto* d : {&t.a, &t.b}) {
        d->stop->send(true);
        ASSERT_EQ(d->result.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(d->result.get());
    }
    site_server->shutdown();
}

}  // namespace
