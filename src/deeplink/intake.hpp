// The front door for links of the application's scheme: each link is checked and parsed, refusals are
// logged under "deeplink", and each accepted link is handled on a thread of its own, strictly one link
// at a time, with its outcome logged.
#pragma once

#include "src/deeplink/confirm.hpp"
#include "support/expected.hpp"
#include "support/url/url.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace tolvane::deeplink {

// Links waiting for their turn beyond the one being handled; further links are refused, so that a
// flood of links cannot pile up threads behind an unanswered confirmation.
inline constexpr std::size_t max_waiting_links = 16;

// The open link a URL names, or the refusal text ("unsupported scheme: {}", "unknown tolvane link: {}",
// "missing endpointId", "missing workhash", "invalid workhash: {}", "invalid path: {}").
support::Expected<OpenLink, std::string> parse_open_link(const support::url::Url& url);

// Checks and parses the link, logs a refusal, and hands an accepted link to a new thread. Returns at
// once.
void handle_deep_link(const LinkApp& app, support::url::Url url);

// A new-URL batch: handled in order when every text is a valid URL, else ignored as a whole.
void handle_deep_link_batch(const LinkApp& app, const std::vector<std::string>& urls);

// Hands the links the program was opened with to `handle_deep_link`, then listens for later ones.
// Main thread, once, during set-up.
void start_deep_link_intake(const LinkApp& app);

// Link threads started and not yet ended.
std::size_t links_in_flight();

}  // namespace tolvane::deeplink
