// Helpers for relay tests that talk over loopback: a real-time runner, the test relay server with a test
// CA, and client builders aimed at it.
#pragma once

#include "support/async/task.hpp"
#include "taln_relay/client.hpp"
#include "taln_relay/resolver.hpp"
#include "test_pki.hpp"
#include "tests/fixtures/relay_server/relay_server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace taln_relay::test {

namespace asio = boost::asio;

// A key's PEM text.
inline std::string key_pem(const TestCert& cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// Runs coroutines on a single-threaded io_context in real time.
struct LoopbackTest : ::testing::Test {
    asio::io_context ctx;

    asio::any_io_executor ex() { return ctx.get_executor(); }

    // Runs until `pred` holds; false when `limit` passed first.
    template <class Pred>
    bool run_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (ctx.stopped()) ctx.restart();
            ctx.run_one_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Runs `aw` as a task to its end and returns its value.
    template <class T>
    T run(asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto h = support::async::spawn(ex(), std::move(aw));
        if (!run_until([&] { return h.is_finished(); }, limit)) throw std::runtime_error("task did not finish in time");
        auto r = std::move(*h.try_join());
        if (!r.is_completed()) throw std::runtime_error("task did not complete: " + r.to_string());
        if constexpr (!std::is_void_v<T>) return std::move(r).value();
    }
};

// A test CA and a relay certificate for "localhost" and 127.0.0.1.
struct RelayPki {
    TestCert ca = make_ca("Relay Test Root");
    TestCert leaf = make_leaf(&ca, LeafOptions{{"localhost"}, {"127.0.0.1"}});

    fixtures::RelayServerConfig server_config() const {
        fixtures::RelayServerConfig c;
        c.tls_cert_chain_pem = leaf.pem;
        c.tls_key_pem = key_pem(leaf);
        return c;
    }

    TlsClientConfig client_config() const {
        auto config = CaTlsConfig::only({ca.der}).client_config(TlsProvider::defaults());
        if (!config) throw std::runtime_error("client config: " + config.error().chain_string());
        return *config;
    }
};

}  // namespace taln_relay::test
