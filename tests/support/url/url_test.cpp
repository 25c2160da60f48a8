#include "support/url/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>

namespace {

using support::url::HostKind;
using support::url::ParseError;
using support::url::Url;

// Either the serialised URL or the parse error.
using Outcome = std::variant<std::string, ParseError>;

std::string describe(const support::Expected<Url, ParseError>& r) {
    return r ? r->as_str() : "error " + std::string(support::url::name(r.error()));
}
std::string describe(const Outcome& o) {
    if (const auto* s = std::get_if<std::string>(&o)) return *s;
    return "error " + std::string(support::url::name(std::get<ParseError>(o)));
}

struct ParseCase {
    std::string input;
    Outcome want;
};

void check_parse(const std::vector<ParseCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(describe(Url::parse(c.input)), describe(c.want)) << "input: " << c.input;
    }
}

TEST(UrlParse, SpecialSchemesAuthorityAndPath) {
    check_parse({
        {"http://example.com", "http://example.com/"},
        {"HTTP://EXAMPLE.COM:80/a/../b/./c", "http://example.com/b/c"},
        {"https://example.com:443/", "https://example.com/"},
        {"wss://r.example:443", "wss://r.example/"},
        {"ws://r.example:443", "ws://r.example:443/"},
        {"http://a:0080/", "http://a/"},
        {"http://a:/", "http://a/"},
        {"  http://a.com/ \n", "http://a.com/"},
        {"ht\ttp://a.\ncom/x\r", "http://a.com/x"},
        {"http:\\\\a\\b\\c", "http://a/b/c"},
        {"http:a.com/x", "http://a.com/x"},
        {"http://a.com/a b?c d#e f", "http://a.com/a%20b?c%20d#e%20f"},
        {"http://a.com/{x}`?'\"", "http://a.com/%7Bx%7D%60?%27%22"},
        {"foo://a/?'", "foo://a/?'"},
        {"http://a/x/%2e/b/%2E%2e/c/.%2E/d", "http://a/x/d"},
        {"http://a/b/c/.%2E", "http://a/b/"},
        {"http://a/\xc3\xa9\xff", "http://a/%C3%A9%EF%BF%BD"},
        {"http://user:pa:ss@host/", "http://user:pa%3Ass@host/"},
        {"http://a@b@c/", "http://a%40b@c/"},
        {"http://@host/", "http://host/"},
        {"http://:@host/", "http://host/"},
    });
}

TEST(UrlParse, RefusedInputs) {
    check_parse({
        {"", ParseError::RelativeUrlWithoutBase},
        {"/a/b", ParseError::RelativeUrlWithoutBase},
        {"1http://a/", ParseError::RelativeUrlWithoutBase},
        {"http://", ParseError::EmptyHost},
        {"http:///", ParseError::EmptyHost},
        {"http://user@/", ParseError::EmptyHost},
        {"http://:80/", ParseError::EmptyHost},
        {"foo://:80/", ParseError::EmptyHost},
        {"http://a:65536/", ParseError::InvalidPort},
        {"http://a:8x/", ParseError::InvalidPort},
        {"http://a:-1/", ParseError::InvalidPort},
        {"http://a b/", ParseError::InvalidDomainCharacter},
        {"http://a%25b/", ParseError::InvalidDomainCharacter},
        {"http://a%00b/", ParseError::InvalidDomainCharacter},
        {"http://a<b/", ParseError::InvalidDomainCharacter},
        {"http://a^b/", ParseError::InvalidDomainCharacter},
        {"foo://a b/", ParseError::InvalidDomainCharacter},
        {"http://xn--a.com/", ParseError::IdnaError},
        {"http://%C2%AD/", ParseError::IdnaError},
        {"http://a%FF.com/", ParseError::IdnaError},
    });
}

TEST(UrlParse, Ipv4NumberForms) {
    check_parse({
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://1.2.3/", "http://1.2.0.3/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://4294967295/", "http://255.255.255.255/"},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://0X1.0x00000000000000002/", "http://1.0.0.2/"},
        {"http://1.2.3.4x/", "http://1.2.3.4x/"},
        {"http://1.2.3.4.5/", ParseError::InvalidIpv4Address},
        {"http://256.0.0.1/", ParseError::InvalidIpv4Address},
        {"http://1.2.65536/", ParseError::InvalidIpv4Address},
        {"http://4294967296/", ParseError::InvalidIpv4Address},
        {"http://99999999999999999999999/", ParseError::InvalidIpv4Address},
        {"http://1.2.3.09/", ParseError::InvalidIpv4Address},
        {"http://foo.09/", ParseError::InvalidIpv4Address},
        {"http://foo.0x/", ParseError::InvalidIpv4Address},
        {"http://1..2/", ParseError::InvalidIpv4Address},
        // Non-special hosts are opaque: no number forms.
        {"foo://0x7f.1/", "foo://0x7f.1/"},
    });
}

TEST(UrlParse, Ipv6ParsingAndCompression) {
    check_parse({
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[::]/", "http://[::]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
        {"http://[1:2:3:4:5:6:7:0]/", "http://[1:2:3:4:5:6:7:0]/"},
        {"http://[ABCD:0EF::]/", "http://[abcd:ef::]/"},
        {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
        {"http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/"},
        {"foo://[::1]/", "foo://[::1]/"},
        {"http://[::1/", ParseError::InvalidIpv6Address},
        {"http://[1:2]/", ParseError::InvalidIpv6Address},
        {"http://[1::2::3]/", ParseError::InvalidIpv6Address},
        {"http://[12345::]/", ParseError::InvalidIpv6Address},
        {"http://[:1]/", ParseError::InvalidIpv6Address},
        {"http://[1:]/", ParseError::InvalidIpv6Address},
        {"http://[1:2:3:4:5:6:7:8:9]/", ParseError::InvalidIpv6Address},
        {"http://[::1.2.3]/", ParseError::InvalidIpv6Address},
        {"http://[::01.2.3.4]/", ParseError::InvalidIpv6Address},
        {"http://[::1.2.3.256]/", ParseError::InvalidIpv6Address},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]/", ParseError::InvalidIpv6Address},
        {"http://[::%31]/", ParseError::InvalidIpv6Address},
        {"http://[fe80::1%25eth0]/", ParseError::InvalidIpv6Address},
    });
}

TEST(UrlParse, DomainsFoldThroughIdna) {
    check_parse({
        {"http://EXAMPLE.com./", "http://example.com./"},
        {"http://ex%41mple.com/", "http://example.com/"},
        {"http://B\xc3\xbc"
         "cher.example/",
         "http://xn--bcher-kva.example/"},
        // Non-transitional processing keeps the sharp s.
        {"http://fa\xc3\x9f.de/", "http://xn--fa-hia.de/"},
        {"http://XN--ZCA.de/", "http://xn--zca.de/"},
        // Full-width letters and the ideographic full stop.
        {"http://\xef\xbc\xa7\xef\xbc\xaf.com/", "http://go.com/"},
        {"http://a\xe3\x80\x82"
         "b/",
         "http://a.b/"},
        // No hyphen or length rules on plain labels.
        {"http://ab--c.-x-.com/", "http://ab--c.-x-.com/"},
        {"http://" + std::string(70, 'a') + ".b\xc3\xbc.com/",
         "http://" + std::string(70, 'a') + ".xn--b-eha.com/"},
        // Underscore is not a forbidden code point: no STD3 rules.
        {"http://a_b.com/", "http://a_b.com/"},
    });
}

TEST(UrlParse, NonSpecialAndOpaqueUrls) {
    check_parse({
        {"foo://Host/Path", "foo://Host/Path"},
        {"foo://h%20st/", "foo://h%20st/"},
        {"foo://", "foo://"},
        {"foo:///x", "foo:///x"},
        {"foo:/a/../b", "foo:/b"},
        {"foo:/.//x", "foo:/.//x"},
        {"foo://a//b", "foo://a//b"},
        {"mailto:A@b.c?x#y", "mailto:A@b.c?x#y"},
        {"tolvane://open/E/W?x=1#top", "tolvane://open/E/W?x=1#top"},
        {"TOLVANE:open/E/W", "tolvane:open/E/W"},
        {"foo:a\x01" "b c", "foo:a%01b c"},
        {"file:///C|/x", "file:///C:/x"},
        {"file://localhost/a", "file:///a"},
        {"file:a", "file:///a"},
        {"file://host/", "file://host/"},
    });
}

TEST(UrlAccessors, ComponentsOfParsedUrls) {
    auto u = Url::parse("https://user:pw@[::1]:8443/p?q#f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_EQ(u->username(), "user");
    EXPECT_EQ(u->password(), "pw");
    EXPECT_EQ(u->host_kind(), HostKind::Ipv6);
    EXPECT_EQ(u->host_str(), "[::1]");
    EXPECT_EQ(u->ipv6(), (support::url::Ipv6Pieces{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(u->domain(), std::nullopt);
    EXPECT_EQ(u->port(), 8443);
    EXPECT_EQ(u->path(), "/p");
    EXPECT_EQ(u->query(), "q");
    EXPECT_EQ(u->fragment(), "f");

    auto empty_query = Url::parse("http://127.0.0.1:3000/?");
    ASSERT_TRUE(empty_query);
    EXPECT_EQ(empty_query->query(), "");
    EXPECT_EQ(empty_query->fragment(), std::nullopt);
    EXPECT_EQ(empty_query->ipv4(), 0x7f000001u);
    EXPECT_EQ(empty_query->as_str(), "http://127.0.0.1:3000/?");

    auto ws = Url::parse("ws://Relay.Example./x");
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->domain(), "relay.example.");
    EXPECT_EQ(ws->port(), std::nullopt);
    EXPECT_EQ(ws->port_or_known_default(), 80);

    auto opaque = Url::parse("foo://h");
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->host_kind(), HostKind::Opaque);
    EXPECT_EQ(opaque->path(), "");
    EXPECT_EQ(opaque->port_or_known_default(), std::nullopt);
    EXPECT_FALSE(opaque->cannot_be_a_base());

    auto mail = Url::parse("mailto:x@y");
    ASSERT_TRUE(mail);
    EXPECT_TRUE(mail->cannot_be_a_base());
    EXPECT_FALSE(mail->has_host());
    EXPECT_EQ(mail->path(), "x@y");

    auto empty_host = Url::parse("foo:///x");
    ASSERT_TRUE(empty_host);
    EXPECT_EQ(empty_host->host_kind(), HostKind::Empty);
    EXPECT_EQ(empty_host->host_str(), "");
}

TEST(UrlJoin, RelativeReferencesAgainstABase) {
    struct Case {
        std::string base, input;
        Outcome want;
    };
    const std::vector<Case> cases = {
        {"https://r.example/a/", "relay", "https://r.example/a/relay"},
        {"https://r.example/?q#f", "ping", "https://r.example/ping"},
        {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
        {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
        {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
        {"http://a/b/c/d;p?q", "/g", "http://a/g"},
        {"http://a/b/c/d;p?q", "//g", "http://g/"},
        {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
        {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
        {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
        {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
        {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
        {"http://a/b/c/d;p?q", "http:g", "http://a/b/c/g"},
        {"http://a/b/c/d;p?q", "https:g", "https://g/"},
        {"http://a/b/c/d;p?q", "\\g", "http://a/g"},
        {"http://u:p@a:81/b", "c", "http://u:p@a:81/c"},
        {"foo://h/a/b", "c", "foo://h/a/c"},
        {"file:///C:/a/b", "/d", "file:///C:/d"},
        {"file:///C:/a/b", "..", "file:///C:/"},
        {"mailto:x", "#f", "mailto:x#f"},
        {"mailto:x", "y", ParseError::RelativeUrlWithCannotBeABaseBase},
        {"http://a/", "http://b:99999/", ParseError::InvalidPort},
    };
    for (const auto& c : cases) {
        auto base = Url::parse(c.base);
        ASSERT_TRUE(base) << c.base;
        EXPECT_EQ(describe(base->join(c.input)), describe(c.want)) << c.base << " + " << c.input;
    }
}

TEST(UrlSetters, SchemeChangesFollowTheStandard) {
    struct Case {
        std::string url, scheme;
        bool ok;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"http://a/x", "ws", true, "ws://a/x"},
        {"https://a:80/", "ws", true, "ws://a/"},
        {"ws://a:443/", "wss", true, "wss://a/"},
        {"wss://a:80/", "WSS", true, "wss://a:80/"},
        {"foo://a/", "ws", false, "foo://a/"},
        {"http://a/", "foo", false, "http://a/"},
        {"http://u@a/", "file", false, "http://u@a/"},
        {"http://a:99/", "file", false, "http://a:99/"},
        {"file:///x", "http", false, "file:///x"},
        {"http://a/", "1x", false, "http://a/"},
        {"http://a/", "w s", false, "http://a/"},
    };
    for (const auto& c : cases) {
        auto u = Url::parse(c.url);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(u->set_scheme(c.scheme), c.ok) << c.url << " -> " << c.scheme;
        EXPECT_EQ(u->as_str(), c.want) << c.url << " -> " << c.scheme;
    }
}

TEST(UrlSetters, PathAndCredentials) {
    struct Case {
        std::string url, path, want;
    };
    const std::vector<Case> cases = {
        {"http://a/b?x=1#f", "/b/", "http://a/b/?x=1#f"},
        {"http://a/b", "c d", "http://a/c%20d"},
        {"http://a/b", "a?b#c", "http://a/a%3Fb%23c"},
        {"http://a/b", "\\x\\..\\y", "http://a/y"},
        {"http://a/b", "", "http://a/"},
        {"foo://h", "/", "foo://h/"},
        {"foo://h/a", "", "foo://h"},
        {"foo:/a", "//x/", "foo:/.//x/"},
        {"mailto:x", "/y", "mailto:x"},
    };
    for (const auto& c : cases) {
        auto u = Url::parse(c.url);
        ASSERT_TRUE(u) << c.url;
        u->set_path(c.path);
        EXPECT_EQ(u->as_str(), c.want) << c.url << " path " << c.path;
    }

    auto proxy = Url::parse("http://us%20er:secret@proxy:3128/");
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->username(), "us%20er");
    EXPECT_TRUE(proxy->set_password("***"));
    EXPECT_EQ(proxy->as_str(), "http://us%20er:***@proxy:3128/");
    EXPECT_TRUE(proxy->set_username("a@b"));
    EXPECT_EQ(proxy->as_str(), "http://a%40b:***@proxy:3128/");
    EXPECT_TRUE(proxy->set_password(""));
    EXPECT_EQ(proxy->as_str(), "http://a%40b@proxy:3128/");

    auto mail = Url::parse("mailto:x");
    ASSERT_TRUE(mail);
    EXPECT_FALSE(mail->set_password("p"));
    auto file = Url::parse("file:///x");
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->set_username("u"));
    EXPECT_EQ(file->as_str(), "file:///x");
}

TEST(UrlEncoding, FormSerialiserAndDecoding) {
    const std::pair<std::string_view, std::string_view> pairs[] = {{"id", "a b&c=d~\xc3\xa9*-._!"},
                                                                   {"n", ""}};
    EXPECT_EQ(support::url::form_urlencoded(pairs), "id=a+b%26c%3Dd%7E%C3%A9*-._%21&n=");
    const std::pair<std::string_view, std::string_view> plain[] = {{"id", "svc42"}};
    EXPECT_EQ(support::url::form_urlencoded(plain), "id=svc42");

    EXPECT_EQ(support::url::percent_decode("%41%zz%4%2e%2E%"), "A%zz%4..%");
    EXPECT_EQ(support::url::percent_encode("a/b c", support::url::EncodeSet::Component), "a%2Fb%20c");
}

TEST(UrlErrors, KindsCarryTheirTexts) {
    EXPECT_EQ(support::url::message(ParseError::EmptyHost), "empty host");
    EXPECT_EQ(support::url::message(ParseError::RelativeUrlWithoutBase), "relative URL without a base");
    support::Error as_error(ParseError::InvalidPort);
    EXPECT_EQ(as_error.to_string(), "invalid port number");
    EXPECT_EQ(as_error.variant_name(), "InvalidPort");
}

}  // namespace
