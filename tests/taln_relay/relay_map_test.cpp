/*
 * Checks a map from relay URLs to shared, read-only configurations: its listing order, its lookup
 * by parsed URL, and how long the configurations live. The small helpers build URLs and
 * configurations from text, so the tests compare what parsing produced and not the raw input.
 */
#include "taln_relay/relay_map.hpp"

#include <gtest/gtest.h>

namespace {

using taln_base::RelayUrl;
using taln_relay::RelayConfig;
using taln_relay::RelayMap;
using taln_relay::RelayQuicConfig;

RelayUrl url(std::string_view text) {
    // The text must be a valid URL, since the result is dereferenced without a check.
    return *RelayUrl::from_str(text);
}

RelayConfig config(std::string_view text, std::optional<std::string> token = std::nullopt) {
    return RelayConfig{url(text), RelayQuicConfig{7842}, std::move(token)};
}

// Keeps the order of the input, so comparing the result also checks the map's ordering.
std::vector<std::string> texts(const std::vector<std::shared_ptr<const RelayConfig>>& configs) {
    std::vector<std::string> out;
    for (const auto& c : configs) out.push_back(c->url.as_str());
    return out;
}

TEST(RelayMap, EmptyMapFindsNothing) {
    RelayMap map;
    EXPECT_EQ(map.len(), 0u);
    EXPECT_TRUE(map.is_empty());
    EXPECT_EQ(map.get(url("https://relay.test/")), nullptr);
    EXPECT_FALSE(map.contains(url("https://relay.test/")));
    EXPECT_TRUE(map.configs_snapshot().empty());
    EXPECT_TRUE(map.urls().empty());
}

TEST(RelayMap, ListsInByteOrderOfTheUrlText) {
    RelayMap map({config("https://b.test/"), config("https://a.test/x/"), config("http://z.test/"),
                  config("https://a.test/")});
    std::vector<std::string> want = {"http://z.test/", "https://a.test/", "https://a.test/x/",
                                     "https://b.test/"};
    EXPECT_EQ(texts(map.configs_snapshot()), want);
    std::vector<std::string> urls;
    for (const auto& u : map.urls()) urls.push_back(u.as_str());
    EXPECT_EQ(urls, want);
    EXPECT_EQ(map.len(), 4u);
    EXPECT_FALSE(map.is_empty());
}

TEST(RelayMap, LookupMatchesTheParsedText) {
    RelayMap map({config("https://relay.test/Path/", "token-1")});
    // Parsing lower-cases the host, not the path.
    auto found = map.get(url("https://RELAY.test/Path/"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->auth_token, "token-1");
    EXPECT_TRUE(map.contains(url("https://relay.test/Path")));  // the trailing slash is added
    EXPECT_EQ(map.get(url("https://relay.test/path/")), nullptr);
    EXPECT_FALSE(map.contains(url("https://relay.test/path/")));
}

TEST(RelayMap, CopiesShareAndConfigsOutliveTheMap) {
    std::shared_ptr<const RelayConfig> kept;
    std::vector<std::shared_ptr<const RelayConfig>> snapshot;
    {
        // Both maps are destroyed at the end of this block, so afterwards only kept and snapshot
        // hold the configuration.
        RelayMap map({config("https://relay.test/", "old"), config("https://relay.test/", "new")});
        RelayMap copy = map;
        EXPECT_EQ(copy.len(), 1u);  // a URL given twice keeps the last configuration
        kept = copy.get(url("https://relay.test/"));
        snapshot = map.configs_snapshot();
    }
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->auth_token, "new");
    EXPECT_EQ(kept->quic->port, 7842);
    // Compares pointers, not contents: the copy and the original handed out the same object.
    EXPECT_EQ(snapshot.at(0), kept);
}

TEST(RelayConfig, DebugFormRedactsTheToken) {
    auto text = config("https://relay.test/", "s3cr3t").debug_string();
    // Checked apart from the full text below, so a leaked token shows up as its own failure.
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(
        text,
        "RelayConfig { url: RelayUrl(\"https://relay.test/\"), quic: Some(RelayQuicConfig { port: 7842 }), "
        "auth_token: Some(<redacted>) }");
}

}  // namespace
