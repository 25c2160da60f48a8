// Which peer request paths reach which local service, and the refusals of every other path; the stream
// cap read from its environment text.
#include "core/stream_lifecycle/http_handler.hpp"
#include "core/stream_lifecycle/path_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvane::stream_lifecycle {
namespace {

// Feeds literal paths to resolve_remote_request and literal texts to max_streams_from, with no
// network involved, and compares complete results. The route tests share one host id and one route
// list. An accepted path must give the expected base, the remaining path and the hash segment as
// the peer wrote it; a refused one must give the exact status and message, so the wording is part
// of what is checked.
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHash = "c0ffee00d1a2b3c4";
const std::string kBase = "http://127.0.0.1:5173";
const std::string kPrefixMsg = "external taln requests must use /<endpointId>/<workdir>/**; /built-in is local-only";

std::vector<control::ExternalRoute> routes() {
    return {
        {kHash, kBase, std::nullopt, std::nullopt},
        // Two workspaces whose hashes share their first four digits.
        {"beef000000000001", "http://127.0.0.1:3001", std::nullopt, std::nullopt},
        {"beef000000000002", "http://127.0.0.1:3002", std::nullopt, std::nullopt},
    };
}

// If target is set the path must be served and refusal is ignored; if it is empty the path must be
// refused with exactly this status and message.
struct Case {
    std::string path;
    std::optional<RouteTarget> target;
    RouteRefusal refusal;
};

TEST(PathRules, ServedPathsAndRefusals) {
    const std::string id8 = "01234567";
    // Sixteen upper-case digits that match the start of kId, which is written in lower case.
    const std::string id10_upper = "0123456789ABCDEF";
    // Several rows pin the order of the checks. "/built-in/../x" gets 400 and not 403, so bad
    // sequences are looked for before anything else. A path with a valid id prefix and no second
    // segment gets the message about the hash prefix, as does "//x" after the id, where the empty
    // segment counts as too short. "/beef/x" fits two routes and is answered like a hash that fits
    // none, while the full beef000000000002 selects its own. Messages repeat the segment in the
    // peer's own case, as with "Dead".
    const std::vector<Case> cases = {
        {"/" + kId + "/" + kHash + "/index.html", RouteTarget{kBase, "/index.html", kHash}, {}},
        {"/" + id10_upper + "/" + kHash, RouteTarget{kBase, "/", kHash}, {}},
        {"/" + id8 + "/" + kHash + "/", RouteTarget{kBase, "/", kHash}, {}},
        {"/" + kId + "/" + kHash + "/a/b/", RouteTarget{kBase, "/a/b/", kHash}, {}},
        {"//" + kId + "/" + kHash + "/x", RouteTarget{kBase, "/x", kHash}, {}},
        {"/" + kId + "/C0FFEE/x", RouteTarget{kBase, "/x", "C0FFEE"}, {}},
        {"/" + kId + "/" + kHash + "/built-inx", RouteTarget{kBase, "/built-inx", kHash}, {}},
        {"/" + kId + "/beef000000000002/", RouteTarget{"http://127.0.0.1:3002", "/", "beef000000000002"}, {}},

        // Near misses of the refused sequences pass: single dots, a cut-off escape, other escapes.
        {"/" + kId + "/" + kHash + "/a.b/.c/", RouteTarget{kBase, "/a.b/.c/", kHash}, {}},
        {"/" + kId + "/" + kHash + "/a%2", RouteTarget{kBase, "/a%2", kHash}, {}},
        {"/" + kId + "/" + kHash + "/%20%2g%3e", RouteTarget{kBase, "/%20%2g%3e", kHash}, {}},

        {"/" + kId + "/" + kHash + "/%2E%2E/etc", std::nullopt, {400, "path contains an invalid segment"}},
        {"/" + kId + "/" + kHash + "/a%2E", std::nullopt, {400, "path contains an invalid segment"}},
        {"/" + kId + "/" + kHash + "/a%2Fb", std::nullopt, {400, "path contains an invalid segment"}},
        {"/" + kId + "/" + kHash + "/a%2e", std::nullopt, {400, "path contains an invalid segment"}},
        {"/" + kId + "/" + kHash + "/..", std::nullopt, {400, "path contains an invalid segment"}},
        {"/" + kId + "/" + kHash + "/a%2fb", std::nullopt, {400, "path contains an invalid segment"}},
        {"/" + kId + "/" + kHash + "/a\\b", std::nullopt, {400, "path contains an invalid segment"}},
        {"/" + kId + "/" + kHash + "/x..y", std::nullopt, {400, "path contains an invalid segment"}},
        {"/built-in/../x", std::nullopt, {400, "path contains an invalid segment"}},
        {"/built-in/v1/status", std::nullopt, {403, kPrefixMsg}},
        {"/built-in", std::nullopt, {403, kPrefixMsg}},
        {"/", std::nullopt, {403, kPrefixMsg}},
        {"", std::nullopt, {403, kPrefixMsg}},
        {"///", std::nullopt, {403, kPrefixMsg}},
        {"/built-inx/" + kHash, std::nullopt, {404, "endpointId prefix does not belong to this host"}},
        {"/0123456/" + kHash + "/x", std::nullopt, {404, "endpointId prefix must be at least 8 characters"}},
        {"/" + kId.substr(0, 8), std::nullopt, {404, "workdir hash prefix must be at least 4 characters"}},
        {"/fedcba98/" + kHash + "/x", std::nullopt, {404, "endpointId prefix does not belong to this host"}},
        {"/" + kId + "0/" + kHash, std::nullopt, {404, "endpointId prefix does not belong to this host"}},
        {"/" + kId + "/abc/x", std::nullopt, {404, "workdir hash prefix must be at least 4 characters"}},
        {"/" + kId + "//x", std::nullopt, {404, "workdir hash prefix must be at least 4 characters"}},
        {"/" + kId + "/" + kHash + "/built-in/v1", std::nullopt,
         {403, "/built-in cannot be accessed through external taln"}},
        {"/" + kId + "/" + kHash + "/built-in", std::nullopt,
         {403, "/built-in cannot be accessed through external taln"}},
        {"/" + kId + "/beef/x", std::nullopt, {404, "workdir not found: beef"}},
        {"/" + kId + "/Dead/x", std::nullopt, {404, "workdir not found: Dead"}},
    };
    auto list = routes();
    for (const auto& c : cases) {
        auto got = resolve_remote_request(list, kId, c.path);
        if (c.target) {
            // ASSERT leaves the test at the first wrong row, because the lines after it read a
            // value, or an error, that would not be there.
            ASSERT_TRUE(got) << c.path << " refused: " << got.error().status << " " << got.error().message;
            EXPECT_EQ(*got, *c.target) << c.path;
        } else {
            ASSERT_FALSE(got) << c.path << " served with " << got->base << got->remote_path;
            EXPECT_EQ(got.error(), c.refusal) << c.path << ": " << got.error().message;
        }
    }
}

// The host's own id is matched without case on either side, as a prefix only.
TEST(PathRules, OwnIdPrefixIgnoresCaseOnBothSides) {
    const std::string upper_id = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    auto list = routes();
    for (const std::string& own : {kId, upper_id}) {
        // Twelve digits in either case and the complete id are each tried against both spellings
        // of the host's id, six combinations in all.
        for (const std::string& segment : {kId.substr(0, 12), upper_id.substr(0, 12), kId}) {
            auto got = resolve_remote_request(list, own, "/" + segment + "/" + kHash + "/x");
            ASSERT_TRUE(got) << own << " " << segment << ": " << got.error().message;
            EXPECT_EQ(got->remote_path, "/x");
        }
        // One digit more than the full id, 65 in total. The host's id is then a prefix of the
        // segment, which is the wrong way round and must be refused.
        auto longer = resolve_remote_request(list, own, "/" + own + "f/" + kHash + "/x");
        ASSERT_FALSE(longer);
        EXPECT_EQ(longer.error(), (RouteRefusal{404, "endpointId prefix does not belong to this host"}));
    }
}

// The id and the hash are both well formed here, so the refusal can come only from the lookup in
// the empty list, and it names the complete hash.
TEST(PathRules, NoRoutesMeansEveryWellFormedPathIsNotFound) {
    auto got = resolve_remote_request({}, kId, "/" + kId + "/" + kHash + "/x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (RouteRefusal{404, "workdir not found: " + kHash}));
}

TEST(MaxStreams, ReadsWholeNumbersInRangeElseTheDefault) {
    // Values from 1 to 4096 are accepted; 0 and 4097 fall back to 256 and are not moved to the
    // nearest limit. Blanks around the number and a leading plus are allowed, but trailing
    // letters, a fraction or a number too large to hold give the default. "0008" is read as
    // decimal 8, not as octal.
    const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases = {
        {std::nullopt, 256}, {"", 256},     {"1", 1},        {" 12\t", 12},  {"+7", 7},  {"4096", 4096},
        {"4097", 256},       {"0", 256},    {"-1", 256},     {"12x", 256},   {"+", 256}, {"1.5", 256},
        {"99999999999999999999999", 256},   {"0008", 8},
    };
    for (const auto& [text, want] : cases) {
        // The view only points into the text held by cases, which outlives the call. Left unset,
        // it stands for a variable that is absent, as distinct from one that is empty.
        std::optional<std::string_view> view;
        if (text) view = *text;
        EXPECT_EQ(max_streams_from(view), want) << (text ? *text : "<unset>");
    }
}

}  // namespace
}  // namespace tolvane::stream_lifecycle
