// The URL parser, which reads relay URLs, gateway and service addresses and every link handed to the
// application. A parsed URL's text must parse again to the same URL, and joining against it must never
// crash.
#include "fuzz/check.hpp"
#include "support/url/url.hpp"

#include <cstdint>
#include <string>

using support::url::Url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = Url::parse(text);
    if (!url) return 0;
    auto again = Url::parse(url->as_str());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->as_str() == url->as_str());
    FUZZ_CHECK(again->scheme() == url->scheme());
    FUZZ_CHECK(again->host_str() == url->host_str());
    FUZZ_CHECK(again->port() == url->port());
    FUZZ_CHECK(again->path() == url->path());
    FUZZ_CHECK(again->query() == url->query());
    FUZZ_CHECK(again->fragment() == url->fragment());
    if (url->port()) FUZZ_CHECK(url->port() != support::url::default_port(url->scheme()));

    // The same text against itself as base, as relative references are resolved.
    if (auto joined = url->join(text)) {
        auto reparsed = Url::parse(joined->as_str());
        FUZZ_CHECK(reparsed.has_value() && reparsed->as_str() == joined->as_str());
    }
    return 0;
}
