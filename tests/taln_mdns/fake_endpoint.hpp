// The endpoint a local-network lookup is built for: an executor, a clock and a key, nothing else.
#pragma once

#include "support/async/clock.hpp"
#include "taln/address_lookup/address_lookup.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace taln_mdns::test {

struct FakeEndpoint final : taln::address_lookup::BoundEndpoint {
    FakeEndpoint(boost::asio::any_io_executor ex, support::async::Clock clock, taln_base::SecretKey key)
        : ex_(std::move(ex)), clock_(std::move(clock)), key_(std::move(key)) {}

    bool is_closed() const override { return false; }
    // The lookup announces and finds endpoints without DNS, HTTP or a proxy: asking for them is a fault.
    taln_dns::DnsResolver dns_resolver() const override { unused("dns_resolver"); }
    std::optional<std::string> proxy_url() const override { unused("proxy_url"); }
    taln_dns::HttpTlsConfig tls_client_config() const override { unused("tls_client_config"); }
    taln_base::SecretKey secret_key() const override { return key_; }
    boost::asio::any_io_executor executor() const override { return ex_; }
    support::async::Clock clock() const override { return clock_; }

private:
    [[noreturn]] static void unused(const char* what) {
        ADD_FAILURE() << "the local-network lookup asked its endpoint for " << what;
        throw std::logic_error(what);
    }

    boost::asio::any_io_executor ex_;
    support::async::Clock clock_;
    taln_base::SecretKey key_;
};

}  // namespace taln_mdns::test
