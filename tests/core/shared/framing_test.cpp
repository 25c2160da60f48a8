/*
 * Pins the HTTP/1.1 text handling: building requests and responses, parsing heads and status
 * lines, filtering headers before a request is passed on, and finding a route by workdir. Parsing
 * is lenient, with defaults for missing pieces and replacement characters for invalid UTF-8, and
 * only a response without a header end is an error. Writing is exact, so the expected strings fix
 * header order and line ends byte for byte. The parsed header lists are the same type that the
 * filters and the upgrade test take.
 */
#include "core/shared/framing.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tolvane::shared;

// No length given means no Content-Length line, while 0 writes one. A request puts Connection:
// close after the caller's headers, a response puts it before them.
TEST(Framing, WritesRequestsAndResponsesByteForByte) {
    EXPECT_EQ(build_http_request("GET", "/a?b=1", {{"X-One", "1"}}, std::nullopt),
              "GET /a?b=1 HTTP/1.1\r\nHost: tolvane.dev/taln/0\r\nX-One: 1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(build_http_request("POST", "/", {}, 0),
              "POST / HTTP/1.1\r\nHost: tolvane.dev/taln/0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(build_http_request("PUT", "/u", {{"A", ""}, {"B", "2"}}, 18446744073709551615ull),
              "PUT /u HTTP/1.1\r\nHost: tolvane.dev/taln/0\r\nA: \r\nB: 2\r\nContent-Length: 18446744073709551615\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(http_response(206, "text/plain", "", {}),
              "HTTP/1.1 206 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(http_response(503, "text/plain", "x", {{"Retry-After", "1"}}),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 1\r\nConnection: "
              "close\r\nRetry-After: 1\r\n\r\nx");
}

TEST(Framing, ParsesStatusLinesLikeTheTable) {
    // The two parsers report an unreadable status differently: parse_head falls back to 502,
    // parse_status gives 0.
    struct Case {
        const char* line;
        std::uint16_t head;
        std::uint16_t status;
    };
    // The number may have a plus sign or leading zeros but must fit 16 bits, so 70000 is
    // unreadable rather than cut down.
    for (auto c : {Case{"HTTP/1.1 200 OK", 200, 200}, {"HTTP/1.1 +204", 204, 204}, {"HTTP/1.1 00200 OK", 200, 200},
                   {"HTTP/1.1 70000 X", 502, 0}, {"HTTP/1.1 abc", 502, 0}, {"HTTP/1.1", 502, 0}, {"HTTP/1.1 +", 502, 0},
                   {"HTTP/1.1 -", 502, 0}, {"", 502, 0}, {"  HTTP/1.1 \t 404  Not", 404, 404}}) {
        EXPECT_EQ(parse_head(c.line).status, c.head) << c.line;
        EXPECT_EQ(parse_status(std::string(c.line) + "\r\nA: b"), c.status) << c.line;
    }
    // A line without a colon is skipped, but ":x" has one and is kept with an empty name, so two
    // pairs remain.
    auto head = parse_head("HTTP/1.1 200 OK\r\nContent-Type:  text/html \r\nno colon\r\n:x\r\n\r\n");
    ASSERT_EQ(head.headers.size(), 2u);
    EXPECT_EQ(head.headers[0], (HeaderPair{"Content-Type", "text/html"}));
    EXPECT_EQ(head.headers[1], (HeaderPair{"", "x"}));
    // Invalid UTF-8 becomes U+FFFD, never an error.
    EXPECT_EQ(parse_head("HTTP/1.1 200\r\nX: a\xff").headers[0].second, "a\xEF\xBF\xBD");
    // Any Unicode white space separates the first line's pieces, also in a head that is not ASCII; a
    // body after the first line does not change the status read.
    for (auto c : {Case{"HTTP/1.1\t204", 204, 204}, {"HTTP/1.1\xc2\xa0" "404\xe2\x80\x83Not", 404, 404},
                   {"\xe3\x80\x80HTTP/1.1\xe3\x80\x80" "301", 301, 301}, {"HTTP/1.1\xff" "200", 502, 0},
                   {"HTTP/1.1 2\xc2\xa0" "00", 2, 2}}) {
        EXPECT_EQ(parse_head(std::string(c.line) + "\r\nX: \xe2\x80\x83v\xc2\xa0").status, c.head) << c.line;
        EXPECT_EQ(parse_head(std::string(c.line) + "\r\nX: \xe2\x80\x83v\xc2\xa0").headers,
                  (HeaderList{{"X", "v"}})) << c.line;
        EXPECT_EQ(parse_status(std::string(c.line) + "\r\n\r\n\xff\xfe body"), c.status) << c.line;
    }
}

// ASCII runs and other bytes side by side: what is valid UTF-8 stays, each maximal invalid sequence
// becomes one U+FFFD, and trimming takes Unicode white space off both ends (ASCII or not).
TEST(Framing, LossyDecodingAndTrimmingOfMixedText) {
    // The two results are independent: trimming works on the original bytes and leaves invalid
    // ones alone, so \xff survives in trimmed but not in lossy.
    struct Case {
        const char* in;
        const char* lossy;
        const char* trimmed;
    };
    // "\xe2\x82" is the start of a valid sequence cut short and becomes one U+FFFD. "\xed\xa0\x80"
    // would be a surrogate, which UTF-8 forbids from its second byte on, so its three bytes become
    // three. The literal "ab\xff" "cd" is split because a hex escape would otherwise take the c
    // and d as digits.
    for (auto c : {Case{"", "", ""}, {"plain", "plain", "plain"}, {" \t a b \r\n", " \t a b \r\n", "a b"},
                   {"\x0b\x0cx\x0b\x0c", "\x0b\x0cx\x0b\x0c", "x"}, {"   ", "   ", ""},
                   {"caf\xc3\xa9 ok", "caf\xc3\xa9 ok", "caf\xc3\xa9 ok"},
                   {"\xc2\xa0x\xe2\x80\x83", "\xc2\xa0x\xe2\x80\x83", "x"},
                   {"\xe3\x80\x80 \xe6\x97\xa5 \xc2\x85", "\xe3\x80\x80 \xe6\x97\xa5 \xc2\x85", "\xe6\x97\xa5"},
                   {"ab\xff" "cd", "ab\xEF\xBF\xBD" "cd", "ab\xff" "cd"},
                   {"a\xe2\x82 b", "a\xEF\xBF\xBD b", "a\xe2\x82 b"},
                   {"\xf0\x9f\x98\x80 end", "\xf0\x9f\x98\x80 end", "\xf0\x9f\x98\x80 end"},
                   {"x \xc3", "x \xEF\xBF\xBD", "x \xc3"}, {"\xed\xa0\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!", "\xed\xa0\x80!"}}) {
        EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
        EXPECT_EQ(trim_unicode(c.in), c.trimmed) << c.in;
    }
}

TEST(Framing, ParsesRequestHeadsAndSplitsResponses) {
    // Missing pieces take defaults: GET for the method and "/" for the target.
    auto empty = parse_http_head("");
    EXPECT_EQ(empty.method, "GET");
    EXPECT_EQ(empty.path, "/");
    EXPECT_TRUE(empty.headers.empty());
    auto del = parse_http_head("DELETE");
    EXPECT_EQ(del.method, "DELETE");
    EXPECT_EQ(del.path, "/");
    auto full = parse_http_head("POST /.tolvane/addr?x HTTP/1.1\r\nContent-Length: 5");
    EXPECT_EQ(full.path, "/.tolvane/addr?x");
    EXPECT_EQ(full.headers.size(), 1u);
    // A head that is not all ASCII is read from its lossy decoding: method, target and every pair.
    auto mixed = parse_http_head("G\xc3\xa9T\xc2\xa0/caf\xc3\xa9\xff?q HTTP/1.1\r\nA:\xe2\x80\x83one \r\n"
                                 "no colon\r\nB\xff: two\r\n\r\nC: 3");
    EXPECT_EQ(mixed.method, "G\xc3\xa9T");
    EXPECT_EQ(mixed.path, "/caf\xc3\xa9\xEF\xBF\xBD?q");
    // The blank line does not stop the parser: "C: 3" after it is still read as a header.
    EXPECT_EQ(mixed.headers, (HeaderList{{"A", "one"}, {"B\xEF\xBF\xBD", "two"}, {"C", "3"}}));
    // Only CRLF ends a line. The bare newline after "/a" is just white space between pieces of the
    // first line, and the one after "2" stays inside the value of Y.
    auto bare = parse_http_head("GET /a\nX: 1 HTTP/1.1\r\nY: 2\nZ: 3\r\n");
    EXPECT_EQ(bare.path, "/a");
    EXPECT_EQ(bare.headers, (HeaderList{{"Y", "2\nZ: 3"}}));

    // Whatever follows the header end is returned unchanged as the body, here the first WebSocket
    // frame, which must not be lost or decoded as text.
    auto ws = parse_http_response(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x05hello"));
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->status, 101);
    EXPECT_EQ(ws->body, "\x81\x05hello");
    // The last of these ends its header line but lacks the blank line after it, so it is refused
    // as well.
    for (const char* bad : {"HTTP/1.1 200 OK\r\n", "abc", "HTTP/1.1 200 OK\r\nA: b\r\n"}) {
        auto r = parse_http_response(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "no header end");
    }
}

TEST(Framing, UpgradeTestAndHeaderFilters) {
    // Both fields are needed. Connection is searched as a list of tokens, whereas Upgrade must be
    // exactly "websocket" apart from case: a trailing blank or a second protocol fails.
    EXPECT_TRUE(is_websocket_upgrade({{"CONNECTION", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}}));
    EXPECT_FALSE(is_websocket_upgrade({{"Connection", "upgrade"}}));
    EXPECT_FALSE(is_websocket_upgrade({{"Connection", "upgrade"}, {"Upgrade", "websocket "}}));
    EXPECT_FALSE(is_websocket_upgrade({{"Connection", "upgrade"}, {"Upgrade", "websocket, h2c"}}));

    // The fifth name begins with the Kelvin sign U+212A, whose lower case is "k", so both filters
    // drop it as keep-alive.
    HeaderList in = {{"Authorization", "a"}, {"Cookie", "c"}, {"Content-Length", "3"}, {"Keep-Alive", "5"},
                     {"\xE2\x84\xAA" "eep-alive", "kelvin"}, {"Host", "h"}, {"X-Other", "o"}, {"TE", "t"}};
    HeaderList local = local_route_headers(in);
    ASSERT_EQ(local.size(), 4u);
    EXPECT_EQ(local[0].first, "Authorization");
    EXPECT_EQ(local[2].first, "Content-Length");
    EXPECT_EQ(local[3].first, "X-Other");
    // The peer filter also removes Authorization, Cookie and Content-Length, which a local route
    // still receives.
    HeaderList peer = peer_request_headers(in);
    ASSERT_EQ(peer.size(), 1u);
    EXPECT_EQ(peer[0].first, "X-Other");
    ASSERT_NE(find_content_length(in), nullptr);
    EXPECT_EQ(find_content_length(in)->second, "3");

    // Fields a Connection field names are for the next hop only, in either filter; Connection's own
    // list may spread over several fields, with blanks and empty elements.
    HeaderList named = {{"Connection", "HTTP2-Settings"}, {"HTTP2-Settings", "AAMA"}, {"X-A", "1"},
                        {"connection", " x-b ,, X-C "}, {"x-B", "2"}, {"X-C", "3"}, {"X-D", "4"}};
    // HTTP2-Settings, x-B and X-C are named by one of the two Connection fields, whatever their
    // case, so only X-A and X-D remain.
    for (const HeaderList& kept : {local_route_headers(named), peer_request_headers(named)}) {
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0].first, "X-A");
        EXPECT_EQ(kept[1].first, "X-D");
    }

    EXPECT_TRUE(is_writable_header("X-Id", "value\twith tab \xC3\xA9"));
    // A line break in a value would begin a new header line in the written head.
    EXPECT_FALSE(is_writable_header("X-Id", "a\r\nInjected: 1"));
    EXPECT_FALSE(is_writable_header("X Id", "a"));
    // The explicit length keeps the NUL in the string; built from the bare literal it would end at
    // "a".
    EXPECT_FALSE(is_writable_header("X-Id", std::string("a\0b", 3)));
}

// find_route is a template, and a type with just a workdir is enough for it here.
struct Route {
    std::string workdir;
};

TEST(Framing, FindRouteExactThenUniquePrefix) {
    std::vector<Route> routes = {{"abcd1111"}, {"abcd2222"}, {"abcd"}};
    // The result points into routes, so subtracting data() gives the index; -1 stands for no
    // route.
    auto find = [&](std::string_view w) -> int {
        const Route* r = find_route<Route>(routes, w);
        return r ? static_cast<int>(r - routes.data()) : -1;
    };
    EXPECT_EQ(find("ABCD1111"), 0);   // exact, ignoring case
    EXPECT_EQ(find("abcd11"), 0);     // unique prefix
    EXPECT_EQ(find("abcd"), 2);       // exact wins over several prefixes
    EXPECT_EQ(find("abc"), -1);       // ambiguous
    EXPECT_EQ(find("zzzz"), -1);
    // An empty list gives a null pointer, the same as no match.
    EXPECT_EQ(find_route<Route>(std::span<const Route>(), "abcd"), nullptr);
}

}  // namespace
