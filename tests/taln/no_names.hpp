// A DNS backend that knows no name, for tests whose relay URLs carry IP literals (or whose names must
// fail to resolve at once).
#pragma once

#include "taln_dns/resolver.hpp"

#include <memory>
#include <string>

namespace taln::test {

class NoNames final : public taln_dns::Resolver {
public:
    std::string debug_string() const override { return "NoNames"; }
    boost::asio::awaitable<support::Expected<taln_dns::Ipv4Addrs, support::Error>> lookup_ipv4(std::string) override {
        co_return support::unexpected(support::Error(taln_dns::DnsError::NxDomain));
    }
    boost::asio::awaitable<support::Expected<taln_dns::Ipv6Addrs, support::Error>> lookup_ipv6(std::string) override {
        co_return support::unexpected(support::Error(taln_dns::DnsError::NxDomain));
    }
    boost::asio::awaitable<support::Expected<taln_dns::TxtRecords, support::Error>> lookup_txt(std::string) override {
        co_return support::unexpected(support::Error(taln_dns::DnsError::NxDomain));
    }
    void clear_cache() override {}
    std::shared_ptr<taln_dns::Resolver> reset() override { return std::make_shared<NoNames>(); }
};

}  // namespace taln::test
