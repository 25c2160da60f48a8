// A stand-in engine for tests that need a `ControlEngine` but none of its state: every read answers
// empty, switches are plain flags, and the peer database is an in-memory store of its own.
#pragma once

#include "core/control/control.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <optional>
#include <stdexcept>

namespace control_test {

class NullEngine : public tolvane::control::ControlEngine {
public:
    // Opening the store is a coroutine, so a local context runs it to its end inside the
    // constructor. It has finished when `io.run()` returns, so the captured `this` does not
    // outlive the call.
    NullEngine() {
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            [this]() -> boost::asio::awaitable<void> {
                auto opened = co_await tolvane::store::Store::open(std::nullopt);
                // A failed open leaves `store_` empty, which is the sign checked after the run.
                if (opened) store_ = std::move(*opened);
            },
            boost::asio::detached);
        io.run();
        // The detached coroutine reports its outcome to nobody, so the failure is raised here.
        // `store()` dereferences the optional without a check and relies on this.
        if (!store_) throw std::runtime_error("the in-memory peer store did not open");
    }

    bool discovery() const override { return discovery_.load(); }
    // The flag is set when the coroutine runs, not when it is merely created. The task ends at
    // once and leaves the flag on until `stop_discovery`.
    boost::asio::awaitable<void> discovery_task() override {
        discovery_.exchange(true);
        co_return;
    }
    void stop_discovery() override { discovery_.exchange(false); }
    bool nat_traversal() const override { return false; }
    std::uint16_t gateway_port() const override { return gateway_port_.load(); }
    void set_gateway_port(std::uint16_t port) override { gateway_port_.store(port); }
    // Both keys are present with empty arrays, so a reader of either finds a list.
    support::json::Value advertised_addrs() const override {
        return support::json::Value{{"direct", support::json::Value::array()},
                                    {"relay", support::json::Value::array()}};
    }
    tolvane::shared::ExchangeInfo local_exchange_info() const override { return {}; }
    const taln::socket::metrics::Metrics& socket_metrics() const override { return metrics_; }
    tolvane::store::Store store() const override { return *store_; }
    boost::asio::awaitable<std::vector<tolvane::control::PooledConnection>> pooled_connections() override {
        co_return std::vector<tolvane::control::PooledConnection>{};
    }
    boost::asio::awaitable<std::map<std::string, tolvane::shared::PeerPolicy>> policies() override {
        co_return std::map<std::string, tolvane::shared::PeerPolicy>{};
    }
    boost::asio::awaitable<std::map<std::string, std::uint64_t>> punch_gates() override {
        co_return std::map<std::string, std::uint64_t>{};
    }
    boost::asio::awaitable<std::vector<tolvane::control::PeerView>> list_peers() override {
        co_return std::vector<tolvane::control::PeerView>{};
    }
    boost::asio::awaitable<std::optional<taln_base::PublicKey>> resolve_label(const std::string&) override {
        co_return std::nullopt;
    }
    // Adding answers true and removing answers false, but neither stores anything: `list_peers`
    // stays empty after an add.
    boost::asio::awaitable<bool> add_manual_peer(const taln_base::PublicKey&) override { co_return true; }
    boost::asio::awaitable<bool> remove_manual_peer(const taln_base::PublicKey&) override { co_return false; }
    // Fails at once instead of staying pending, so a caller does not have to wait for its
    // deadline.
    boost::asio::awaitable<support::Expected<std::vector<tolvane::manifest::ManifestWorkspace>, support::Error>>
    peer_http_request(const taln_base::PublicKey&) override {
        co_return support::unexpected(support::Error("no peers in this test"));
    }

private:
    // Atomic, so that the switches and the const reads can come from different threads without a
    // lock.
    std::atomic<bool> discovery_{false};
    std::atomic<std::uint16_t> gateway_port_{0};
    taln::socket::metrics::Metrics metrics_;
    std::optional<tolvane::store::Store> store_;
};

}  // namespace control_test
