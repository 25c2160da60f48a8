// Relay URLs, socket addresses, custom transport addresses and endpoint addresses in their JSON form, as
// peers, tickets and local programs hand them over. Each text form that parses prints back to a text
// that parses to the same value; JSON that reads writes back to JSON that reads the same.
#include "fuzz/check.hpp"
#include "support/json/json.hpp"
#include "taln_base/endpoint_addr.hpp"
#include "taln_base/relay_url.hpp"

#include <cstdint>
#include <string>

using namespace taln_base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto relay = RelayUrl::from_str(text)) {
        auto again = RelayUrl::from_str(relay->as_str());
        FUZZ_CHECK(again.has_value() && *again == *relay);
        (void)relay->signature_canonical();
    }
    if (auto addr = SocketAddr::parse(text)) {
        auto again = SocketAddr::parse(addr->to_string());
        FUZZ_CHECK(again.has_value() && *again == *addr);
    }
    if (auto ip = parse_ipv4(text)) FUZZ_CHECK(parse_ipv4(ipv4_to_string(*ip)) == ip);
    if (auto ip = parse_ipv6(text)) FUZZ_CHECK(parse_ipv6(ipv6_to_string(*ip)) == ip);
    if (auto custom = CustomAddr::from_str(text)) {
        auto again = CustomAddr::from_str(custom->to_string());
        FUZZ_CHECK(again.has_value() && *again == *custom);
    }
    if (auto endpoint = endpoint_addr_from_json(text)) {
        nlohmann::json j;
        to_json(j, *endpoint);
        auto again = endpoint_addr_from_json(j.dump());
        FUZZ_CHECK(again.has_value() && *again == *endpoint);
    }
    if (auto transport = transport_addr_from_json(text)) {
        nlohmann::json j;
        to_json(j, *transport);
        auto again = transport_addr_from_json(j.dump());
        FUZZ_CHECK(again.has_value() && *again == *transport);
        FUZZ_CHECK(!transport->to_string().empty());
    }
    return 0;
}
