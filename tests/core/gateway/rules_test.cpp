// The gateway's pure rules: which Host values pass, how a local route's base URL is read, which local
// route a workspace-hash prefix names, and HTML escaping.
#include "core/control/control.hpp"
#include "core/gateway/gateway.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvane::gateway {
namespace {

// Case and surrounding blanks do not count, and a port may be there or not. An absent Host is
// refused just like an empty one.
TEST(GatewayRules, HostCheck) {
    struct Case {
        std::optional<std::string> host;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:25123", true}, {"LOCALHOST", true},   {"[::1]:8080", true},     {"  localhost  ", true},
        {"localhost.evil.example", false}, {"127.0.0.2", false}, {"::1", false}, {"", false},
        {std::nullopt, false},     {"localhost\x7f", false}, {"loc\xc3\xa4lhost", false}, {"[::1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host), c.allowed) << c.host.value_or("<none>");
}

TEST(GatewayRules, LocalAddrOfABaseUrl) {
    // The path loses its trailing slashes, so "/app/" gives "/app" and "///" gives an empty
    // string. Without a port in the URL, 80 is taken. A scheme other than http is no local
    // address.
    EXPECT_EQ(local_addr("http://127.0.0.1:3000/app/"), (LocalAddr{"127.0.0.1", 3000, "/app"}));
    EXPECT_EQ(local_addr("http://localhost"), (LocalAddr{"localhost", 80, ""}));
    EXPECT_EQ(local_addr("http://[::1]:5173///"), (LocalAddr{"[::1]", 5173, ""}));
    for (const char* refused : {"https://127.0.0.1:3000", "http://", "not a url", "file:///tmp/x"}) {
        EXPECT_EQ(local_addr(refused), std::nullopt) << refused;
    }
}

TEST(GatewayRules, LocalRouteByHashPrefix) {
    // The hashes share "0123" and part at the fifth character, so "01234" fits only the first.
    std::vector<control::LocalRoute> routes = {{"0123456789abcdef", "http://a"}, {"0123ffffffffffff", "http://b"}};
    EXPECT_EQ(find_local_route(routes, "0123"), nullptr) << "ambiguous";
    ASSERT_NE(find_local_route(routes, "01234"), nullptr);
    EXPECT_EQ(find_local_route(routes, "01234")->base, "http://a");
    EXPECT_EQ(find_local_route(routes, "0123456789ABCDEF"), nullptr) << "case-sensitive";
    routes.push_back({"0123456789abcdef", "http://c"});
    EXPECT_EQ(find_local_route(routes, "0123456789abcdef"), nullptr) << "the same hash twice names no route";
}

TEST(GatewayRules, HtmlEscape) {
    // Single quotes stay as they are. An ampersand is escaped even inside an entity, so escaping
    // text twice changes it again.
    EXPECT_EQ(html_escape("<script>\"a\" & 'b'</script>"), "&lt;script&gt;&quot;a&quot; &amp; 'b'&lt;/script&gt;");
    EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
    EXPECT_EQ(gateway_error("<b>").body_text(), "<h1>Gateway error</h1><pre>&lt;b&gt;</pre>");
}

}  // namespace
}  // namespace tolvane::gateway
