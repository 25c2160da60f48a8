/*
 * Tests the relay URL type from parsing to its canonical text. from_str parses the text, adds a
 * slash to the path where one is missing and logs that change, or returns an error that keeps the
 * URL parser's kind. Equality, order, hash and signature_canonical are then checked on URLs that
 * have been through this conversion, so the expected texts already include the slash.
 */
#include "taln_base/relay_url.hpp"

#include "support/log/log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using taln_base::RelayUrl;

// Meant for text known to parse, since *r is read either way. from_str is tested directly where
// failure matters.
RelayUrl parsed_relay(std::string_view text) {
    auto r = RelayUrl::from_str(text);
    EXPECT_TRUE(r) << text;
    return *r;
}

TEST(RelayUrl, ConversionAddsTheTrailingSlashOnceAndSaysSo) {
    struct Case {
        std::string input, want;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"https://r.example", "https://r.example/", false},
        {"https://r.example/", "https://r.example/", false},
        {"https://r.example/a", "https://r.example/a/", true},
        {"https://r.example/a/b?x=1#top", "https://r.example/a/b/?x=1#top", true},
        {"https://r.example/a/", "https://r.example/a/", false},
        {"foo://h", "foo://h/", true},
        {"foo:/x", "foo:/x/", true},
        // Cannot be a base: kept as it is.
        {"mailto:relay@r.example", "mailto:relay@r.example", false},
    };
    for (const auto& c : cases) {
        // Created before from_str so that its event is caught, and anew for each case so that the
        // count starts at zero.
        support::log::Capture capture;
        auto url = RelayUrl::from_str(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->as_str(), c.want) << c.input;
        auto events = capture.events_for("taln_base::relay_url");
        ASSERT_EQ(events.size(), c.logged ? 1u : 0u) << c.input;
        if (c.logged) {
            EXPECT_EQ(events[0].level, support::log::Level::Info);
            EXPECT_EQ(events[0].message, "Added a trailing slash to the relay URL's path");
            // The logged URL is the one after the change, not the input.
            EXPECT_EQ(events[0].field("url"), c.want);
        }
    }
    EXPECT_EQ(parsed_relay("https://r.example"), parsed_relay("https://r.example/"));
}

TEST(RelayUrl, ParseErrorsKeepTheParserKind) {
    support::Error::set_location_capture(false);
    struct Case {
        std::string input;
        support::url::ParseError kind;
        std::string debug_alt;
    };
    const std::vector<Case> cases = {
        {"r.example", support::url::ParseError::RelativeUrlWithoutBase,
         "RelayUrlParseError(RelativeUrlWithoutBase, Meta { location: None })"},
        {"https://", support::url::ParseError::EmptyHost,
         "RelayUrlParseError(EmptyHost, Meta { location: None })"},
        {"https://r.example:70000/", support::url::ParseError::InvalidPort,
         "RelayUrlParseError(InvalidPort, Meta { location: None })"},
        {"https://[::1/", support::url::ParseError::InvalidIpv6Address,
         "RelayUrlParseError(InvalidIpv6Address, Meta { location: None })"},
    };
    for (const auto& c : cases) {
        auto r = RelayUrl::from_str(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().kind(), c.kind) << c.input;
        EXPECT_EQ(r.error().to_string(), "Failed to parse relay URL");
        EXPECT_EQ(fmt::format("{}", r.error()), "Failed to parse relay URL");
        EXPECT_EQ(r.error().debug_alt_string(), c.debug_alt);
        // Converting to the general error keeps the message but adds no source, so the parser's
        // kind is read from the original through kind().
        EXPECT_EQ(r.error().to_error().to_string(), "Failed to parse relay URL");
        EXPECT_EQ(r.error().to_error().source(), nullptr);
    }
}

TEST(RelayUrl, SignatureCanonicalText) {
    struct Case {
        std::string input;
        std::optional<std::string> want;
    };
    // ws becomes http and wss https, and a port is dropped only if it is the default of the
    // resulting scheme: 443 stays on http and 80 stays on https. User name, password, query and
    // fragment go too. One trailing dot of the host is removed; if an empty label or no host
    // remains, or the scheme is not one of these four, there is no canonical text.
    const std::vector<Case> cases = {
        {"wss://relay.example./", "https://relay.example/"},
        {"https://relay.example:443/", "https://relay.example/"},
        {"https://user:pw@relay.example/p?q=1#f", "https://relay.example/p/"},
        {"ws://relay.example/", "http://relay.example/"},
        {"ws://relay.example:443/", "http://relay.example:443/"},
        {"wss://relay.example:80/", "https://relay.example:80/"},
        {"http://relay.example:8080", "http://relay.example:8080/"},
        {"http://[0:0::1]:8080/", "http://[::1]:8080/"},
        {"https://[::ffff:1.2.3.4]/", "https://[::ffff:1.2.3.4]/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"ftp://relay.example/", std::nullopt},
        {"foo://relay.example/", std::nullopt},
        {"https://relay.example../", std::nullopt},
        {"https://./", std::nullopt},
        {"https://../", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsed_relay(c.input).signature_canonical(), c.want) << c.input;
    }
    // The dot stays in the URL itself: only the canonical text drops it.
    EXPECT_NE(parsed_relay("https://relay.example./"), parsed_relay("https://relay.example/"));
    EXPECT_EQ(parsed_relay("wss://relay.example./").signature_canonical(),
              parsed_relay("https://relay.example:443").signature_canonical());
}

TEST(RelayUrl, OrderHashAndDebugForms) {
    RelayUrl a = parsed_relay("https://a.example/");
    RelayUrl a_longer = parsed_relay("https://a.example/x/");
    RelayUrl b = parsed_relay("https://b.example/");
    // The first text is a prefix of the second and therefore smaller; b.example follows both,
    // whatever their paths.
    EXPECT_LT(a, a_longer);
    EXPECT_LT(a_longer, b);
    RelayUrl copy = a;
    EXPECT_EQ(&copy.url(), &a.url());  // copies share the parsed URL

    // The second entry gains its slash in parsing and equals a, so three entries leave two.
    std::unordered_set<RelayUrl> set{a, parsed_relay("https://a.example"), b};
    EXPECT_EQ(set.size(), 2u);

    EXPECT_EQ(a.debug_string(), "RelayUrl(\"https://a.example/\")");
    EXPECT_EQ(a.debug_alt_string(), "RelayUrl(\n    \"https://a.example/\",\n)");
    EXPECT_EQ(fmt::format("{}", a), "https://a.example/");
}

}  // namespace
