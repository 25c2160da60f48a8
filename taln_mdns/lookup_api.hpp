// The shape of an address-lookup service as the local-network lookup implements it: the interface with
// `publish` and `resolve`, the result `Item`, the result stream, and the error types. It is kept minimal
// here until the endpoint library's own address-lookup module takes these over.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_dns/endpoint_info.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace taln_mdns {

using taln_dns::AddrFilter;
using taln_dns::EndpointData;
using taln_dns::EndpointId;
using taln_dns::EndpointInfo;
using taln_dns::UserData;

// One answer of one service.
struct Item {
    EndpointInfo endpoint_info;
    std::string_view provenance;  // a static text naming the service
    std::optional<std::uint64_t> last_updated;

    // Item { endpoint_info: EndpointInfo { … }, provenance: "mdns", last_updated: None }
    std::string debug_string() const;
    friend bool operator==(const Item&, const Item&) = default;
};

// The error of one failed lookup in a result stream: "Service '{}' failed" with the provenance.
enum class AddressLookupError { Failed };
// Building a service failed; `User` is "Service '{}' error" with the provenance, the service's error as
// source.
enum class AddressLookupBuilderError { EndpointClosed, User };

support::Error builder_user_error(std::string_view provenance, support::Error source);

using LookupResult = support::Expected<Item, support::Error>;

// A stream of lookup results; std::nullopt once it has ended.
class ItemStream {
public:
    virtual ~ItemStream() = default;
    virtual boost::asio::awaitable<std::optional<LookupResult>> next() = 0;
};

class AddressLookup {
public:
    virtual ~AddressLookup() = default;
    virtual std::string debug_string() const = 0;
    // The endpoint's current data. Must not block.
    virtual void publish(const EndpointData& data) { (void)data; }
    // A stream of results for `id`, or nullptr when the service does not resolve. Must not block.
    virtual std::unique_ptr<ItemStream> resolve(const EndpointId& id) {
        (void)id;
        return nullptr;
    }
};

}  // namespace taln_mdns

template <>
struct support::ErrorCatalog<taln_mdns::AddressLookupError> {
    static constexpr std::string_view type_name = "Error";
    static constexpr ErrorVariant variants[] = {{"", "Service '{}' failed"}};
};

template <>
struct support::ErrorCatalog<taln_mdns::AddressLookupBuilderError> {
    static constexpr std::string_view type_name = "AddressLookupBuilderError";
    static constexpr ErrorVariant variants[] = {
        {"EndpointClosed", "AddressLookupBuilderError::EndpointClosed"},
        {"User", "Service '{}' error"},
    };
};
