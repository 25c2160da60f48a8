#include "src/windows.hpp"

#include <gtest/gtest.h>

namespace tolvane::desktop {
namespace {

TEST(AppOrigin, OnlyTheKitSchemeWithHostLocalhost) {
    const std::vector<std::pair<std::string_view, bool>> cases{
        {"tolvane-app://localhost/index.html", true},
        {"tolvane-app://localhost:1234/deeplink.html?x=1#top", true},  // port, query, fragment play no part
        {"tolvane-app://localhost", true},
        {"TOLVANE-APP://localhost/", true},                      // schemes are case-insensitive
        {"tolvane-app://user@localhost/", true},                 // only scheme and host count
        {"tolvane-app://example.com/index.html", false},
        {"tolvane-app://localhost.example.com/", false},
        {"tolvane-app://localhost@example.com/", false},
        {"tolvane-app://LOCALHOST/", false},                     // the host must be exactly "localhost"
        {"tolvane-app://local%68ost/", false},
        {"https://localhost/index.html", false},
        {"http://localhost/index.html", false},
        {"http://tolvane-app.localhost/index.html", false},      // no reserved name under localhost here
        {"tolvane://open/abc", false},                           // the deep-link scheme serves no pages
        {"tolvane-app:///index.html", false},                    // no host
        {"tolvane-app:localhost/index.html", false},
        {"about:blank", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(is_app_origin(url), expected) << url;
}

}  // namespace
}  // namespace tolvane::desktop
