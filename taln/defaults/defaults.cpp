/*
 * Chooses the DNS origin and record relay for the default preset, reading the process environment
 * on each call and falling back to the compiled-in constants. A replacement given for one service
 * wins over the staging switch, which then affects only the services without one.
 */
#include "taln/defaults/defaults.hpp"

#include "support/log/log.hpp"
#include "support/text/text.hpp"

#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace taln::defaults {

namespace {

// The variable's text when it is set, non-empty and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // The view points into the environment block itself, so it must be used or copied before that
    // variable changes; the callers here copy or parse it at once.
    std::string_view text(value);
    if (text.empty() || !support::text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

support::url::Url parse_builtin(std::string_view text) {
    auto url = support::url::Url::parse(text);
    // The built-in texts are constants; failing here is a build mistake, reported to the caller's task.
    if (!url) throw std::logic_error("built-in record relay URL does not parse: " + std::string(text));
    return std::move(url).value();
}

}  // namespace

bool force_staging_infra() { return env_text(ENV_FORCE_STAGING_RELAYS).has_value(); }

std::string dns_origin_domain() {
    if (auto origin = env_text(ENV_DNS_ORIGIN)) return std::string(*origin);
    return std::string(force_staging_infra() ? STAGING_DNS_ORIGIN_DOMAIN : PROD_DNS_ORIGIN_DOMAIN);
}

support::url::Url pkarr_relay_url() {
    if (auto text = env_text(ENV_PKARR_RELAY_URL)) {
        auto url = support::url::Url::parse(*text);
        if (url && (url->scheme() == "http" || url->scheme() == "https") && !url->cannot_be_a_base()) {
            return std::move(url).value();
        }
        TLOG_WARN("taln::address_lookup::pkarr", {{"value", *text}},
                  "ignoring {}: not an absolute http or https URL", ENV_PKARR_RELAY_URL);
    }
    return parse_builtin(force_staging_infra() ? STAGING_PKARR_RELAY_URL : PROD_PKARR_RELAY_URL);
}

}  // namespace taln::defaults
