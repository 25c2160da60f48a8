/*
 * Turns links of the application's scheme into confirmed actions. Links arrive through
 * start_deep_link_intake, either from the kit's opening URLs or later as batches from its
 * listener, and both ways meet in handle_deep_link. There parse_open_link accepts or refuses the
 * link, and an accepted one goes to a detached thread running run_deep_link, which calls
 * confirm_shared_workspace under one process-wide lock. The counter in_flight limits how many such
 * threads exist, so each successful increment must be matched by exactly one decrement.
 */
#include "src/deeplink/intake.hpp"

#include "support/text/text.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvane::deeplink {

using support::unexpected;

namespace {

// Linux keeps 15 bytes of a thread name.
constexpr const char* thread_name = "tolvane-deeplin";
constexpr std::size_t max_workhash_length = 16;

// Raised before a thread is started and lowered by run_deep_link when it ends. The refusal and
// failed-start paths of handle_deep_link lower it themselves, because no thread will.
std::atomic<std::size_t> in_flight{0};

std::mutex& deep_link_lock() {
    static std::mutex lock;
    return lock;
}

void log(const LinkApp& app, const std::string& message) { app.host->host_log(log_category, message); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A path that, once decoded, could step outside the confirmed workspace. The whole path is decoded
// before it is split, so that an encoded "/" cannot hide a "..".
bool unsafe_path(std::string_view path) {
    // For example "a%2F..%2Fb" decodes to "a/../b" and is refused at its second segment. Segments
    // are compared whole, so "a..b" passes, and so does an empty path.
    const std::string decoded = support::url::percent_decode(path);
    if (decoded.find('\\') != std::string::npos) return true;
    std::string_view rest = decoded;
    while (true) {
        auto end = rest.find('/');
        const std::string_view segment = rest.substr(0, end);
        if (segment == "." || segment == "..") return true;
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end + 1);
    }
}

// Takes its arguments by value, since the thread is detached and may outlive the objects of
// handle_deep_link.
void run_deep_link(LinkApp app, OpenLink link, std::string text) {
    pthread_setname_np(pthread_self(), thread_name);
    try {
        // Held through the whole confirmation, so the next link waits until this one has its
        // outcome.
        std::lock_guard lock(deep_link_lock());
        auto outcome = confirm_shared_workspace(app, link);
        if (outcome) log(app, text + " -> " + *outcome);
        else log(app, text + " failed: " + outcome.error());
    } catch (const std::exception& e) {
        log(app, text + " failed: " + e.what());
    } catch (...) {
        log(app, text + " failed: unknown error");
    }
    // Reached after success and failure alike, because the handlers above stop exceptions, which
    // would otherwise end the process when they left the thread.
    --in_flight;
}

}  // namespace

support::Expected<OpenLink, std::string> parse_open_link(const support::url::Url& url) {
    const std::string scheme = support::text::to_ascii_lower(url.scheme());
    if (scheme != "tolvane") return unexpected("unsupported scheme: " + std::string(url.scheme()));

    std::string_view path = url.path();
    while (path.starts_with('/')) path.remove_prefix(1);
    std::string_view action;
    std::string_view rest;
    auto host = url.host_str();
    // A link may carry its action as the host ("open", then path "/E/ab12/docs") or as the first
    // path segment ("open/E/ab12/docs"). Both leave "E/ab12/docs" in rest; an empty host counts as
    // none.
    if (host && !host->empty()) {
        action = *host;
        rest = path;
    } else {
        auto slash = path.find('/');
        action = path.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    const std::string lowered = support::text::to_ascii_lower(action);
    if (lowered != "open") return unexpected("unknown tolvane link: " + lowered);

    auto slash = rest.find('/');
    // A rest with no slash, such as "E" or an empty one, is reported as a missing workhash before
    // the endpoint is looked at.
    if (slash == std::string_view::npos) return unexpected(std::string("missing workhash"));
    OpenLink link;
    link.endpoint_id = rest.substr(0, slash);
    if (link.endpoint_id.empty()) return unexpected(std::string("missing endpointId"));
    std::string_view after = rest.substr(slash + 1);
    auto next = after.find('/');
    link.workhash = after.substr(0, next);
    if (next != std::string_view::npos) link.path = after.substr(next + 1);
    if (link.workhash.empty()) return unexpected(std::string("missing workhash"));
    // Only what a workspace hash can be, and no path that climbs out of the workspace.
    if (link.workhash.size() > max_workhash_length ||
        !std::all_of(link.workhash.begin(), link.workhash.end(), is_hex_digit)) {
        return unexpected("invalid workhash: " + link.workhash);
    }
    // Only the check decodes the path; the link keeps it as it stood in the URL.
    if (unsafe_path(link.path)) return unexpected("invalid path: " + link.path);
    if (auto q = url.query()) link.query = std::string(*q);
    if (auto f = url.fragment()) link.fragment = std::string(*f);
    return link;
}

void handle_deep_link(const LinkApp& app, support::url::Url url) {
    const std::string text = url.as_str();
    auto link = parse_open_link(url);
    if (!link) return log(app, text + ": " + link.error());
    // fetch_add returns the count before this link. Counts 0 to 16 pass, which allows one link
    // being handled and 16 waiting; a count of 17 is refused.
    if (in_flight.fetch_add(1) > max_waiting_links) {
        --in_flight;
        return log(app, text + ": too many links are waiting");
    }
    try {
        std::thread(run_deep_link, app, std::move(*link), text).detach();
    } catch (const std::system_error& e) {
        // The thread never ran, so its decrement has to happen here.
        --in_flight;
        log(app, "cannot handle " + text + ": " + e.what());
    }
}

void handle_deep_link_batch(const LinkApp& app, const std::vector<std::string>& urls) {
    std::vector<support::url::Url> parsed;
    parsed.reserve(urls.size());
    for (const auto& text : urls) {
        auto url = support::url::Url::parse(text);
        // Parsing is finished before the first link is handled, so one invalid text drops the
        // batch with nothing started.
        if (!url) return;
        parsed.push_back(std::move(*url));
    }
    for (auto& url : parsed) handle_deep_link(app, std::move(url));
}

void start_deep_link_intake(const LinkApp& app) {
    for (const auto& text : app.kit->opening_urls()) {
        // Unlike in a batch, an invalid opening URL is skipped alone and the others are still
        // handled.
        if (auto url = support::url::Url::parse(text)) handle_deep_link(app, std::move(*url));
    }
    // The listener captures its own copy of app, because it is called after this function has
    // returned.
    app.kit->set_deep_link_listener([app](const std::vector<std::string>& urls) { handle_deep_link_batch(app, urls); });
}

std::size_t links_in_flight() { return in_flight.load(); }

}  // namespace tolvane::deeplink
