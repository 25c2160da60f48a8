// The application's own origin: the kit serves the embedded pages under its custom scheme with the
// host "localhost" (for example "tolvane-app://localhost/about.html").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace desktop_kit {

inline constexpr std::string_view app_scheme = "tolvane-app";
inline constexpr std::string_view app_host = "localhost";

// The address of an embedded page ("about.html", "log.html?id=s1"); one leading "/" is optional.
std::string app_url(std::string_view page);

struct UrlOrigin {
    std::string scheme;  // lower case
    std::string host;    // as written (percent-encoding kept)
};

// Scheme and host of an absolute URL that has a non-empty host; none otherwise.
std::optional<UrlOrigin> url_origin(std::string_view url);

// The URL is on the application origin: the kit's custom scheme and exactly the host "localhost";
// port, path, query and fragment play no part.
bool is_app_url(std::string_view url);

// The URL uses the kit's custom scheme, whatever its host.
bool uses_app_scheme(std::string_view url);

}  // namespace desktop_kit
