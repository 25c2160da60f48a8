/*
 * Builds addresses on the application's own origin and tests whether a URL belongs to it. Both
 * tests go through url_origin(), so a URL that does not parse or has no host passes neither.
 */
#include "desktop_kit/origin.hpp"

#include <boost/url/parse.hpp>

namespace desktop_kit {

std::string app_url(std::string_view page) {
    if (!page.empty() && page.front() == '/') page.remove_prefix(1);
    std::string url;
    // The 4 counts "://" and the "/" before the page.
    url.reserve(app_scheme.size() + app_host.size() + page.size() + 4);
    url.append(app_scheme).append("://").append(app_host).append("/").append(page);
    return url;
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    std::string_view host = parsed->encoded_host();
    if (host.empty()) return std::nullopt;
    UrlOrigin origin{std::string(parsed->scheme()), std::string(host)};
    for (char& c : origin.scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return origin;
}

bool is_app_url(std::string_view url) {
    auto origin = url_origin(url);
    return origin && origin->scheme == app_scheme && origin->host == app_host;
}

bool uses_app_scheme(std::string_view url) {
    auto origin = url_origin(url);
    return origin && origin->scheme == app_scheme;
}

}  // namespace desktop_kit
