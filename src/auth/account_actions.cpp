/*
 * Answers JSON account requests with a status and a body. One hold of the account lock covers the
 * whole task: the session key is checked and the token copied out of the account state, then the
 * task either signs out or passes an allow-listed call to the account client. Refusals come back
 * as ordinary answers with a 4xx status, while a missing token, a failed sign-out or a failed
 * exchange comes back as an error text.
 */
#include "src/auth/account_actions.hpp"
#include "src/auth/account_user.hpp"

#include "src/util/util.hpp"
#include "support/json/json.hpp"
#include "support/text/text.hpp"

#include <utility>

namespace tolvane::auth {

using Json = nlohmann::json;
using support::Expected;
using support::unexpected;

namespace {

Json answer(int status, Json body) { return Json{{"body", std::move(body)}, {"status", status}}; }

Json refusal(int status, const char* error, const char* message) {
    return answer(status, Json{{"error", error}, {"message", message}});
}

Json session_changed() { return refusal(401, "session_changed", "Sign in again."); }

// Plain byte ranges, because std::isalnum depends on the locale and is undefined for a negative
// char.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Keeps the id to one plain path segment: "a/b" and "x?y=1" fail on their separators, and ".."
// fails because the first character must be a letter or digit.
bool is_endpoint_id(std::string_view id) {
    if (id.empty() || id.size() > max_endpoint_id_length || !is_ascii_alnum(id.front())) return false;
    for (char c : id) {
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

constexpr std::string_view endpoints_prefix = "/endpoints/";

}  // namespace

const std::string& instance_id() {
    static const std::string id = [] {
        // Drops the first character and cuts the rest at 8, 12, 16 and 20, which gives groups of
        // 8-4-4-4-12. The static makes this run once, even when several threads ask first at the
        // same time.
        const std::string hex = util::new_uuid('i').substr(1);
        return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
               hex.substr(20, 12);
    }();
    return id;
}

std::string session_key(AccountSlot& account) {
    const auto revision = account.with_state([](AccountState& s) { return s.revision; });
    return instance_id() + ":" + std::to_string(revision);
}

bool is_allowed_account_call(std::string_view method, std::string_view path) {
    if (method == "GET" && path == "/endpoints") return true;
    if (method == "POST" && path == "/invitations") return true;
    // On a path shorter than the prefix, substr yields the shorter text instead of throwing. A
    // bare "/endpoints/" fails the length test and is refused.
    if ((method == "GET" || method == "DELETE") && path.substr(0, endpoints_prefix.size()) == endpoints_prefix &&
        path.size() > endpoints_prefix.size()) {
        return is_endpoint_id(path.substr(endpoints_prefix.size()));
    }
    return false;
}

Expected<Json, std::string> account_action_task(AccountServices& services, const Json& request) {
    // Held to the end, so the sign-out below must be the variant that expects the lock to be taken
    // already.
    std::lock_guard account(services.state().account.account_lock());
    const auto action = string_member(request, "action");
    const auto key = string_member(request, "sessionKey");

    const std::string& instance = instance_id();
    enum class Gate { Refused, NoToken, Open };
    std::string token;
    // Checking the key and copying the token in one hold ties the token to the revision the caller
    // saw. The slow request then works on the copy, without the state's mutex.
    const Gate gate = services.state().account.with_state([&](AccountState& s) {
        // The key is compared with the revision of this same hold.
        if (s.restoring || !s.user || !key || *key != instance + ":" + std::to_string(s.revision)) {
            return Gate::Refused;
        }
        if (!s.token) return Gate::NoToken;
        token = *s.token;
        return Gate::Open;
    });
    if (gate == Gate::Refused) return session_changed();
    if (gate == Gate::NoToken) return unexpected(std::string(sign_in_first));

    if (action == "logout") {
        auto done = services.sign_out_locked();
        if (!done) return unexpected(std::move(done).error());
        return answer(200, nullptr);
    }

    const std::string method = string_member(request, "method").value_or("GET");
    const std::string path = string_member(request, "path").value_or("");
    if (!is_allowed_account_call(method, path)) {
        return refusal(403, "unsupported_action", "Account action is not supported.");
    }
    std::optional<Json> body;
    if (request.is_object()) {
        // An explicit null counts as no body, so neither a body nor a Content-Type header is sent.
        if (auto it = request.find("body"); it != request.end() && !it->is_null()) body = *it;
    }

    if (method == "DELETE") {
        auto own = services.client().local_endpoint_id();
        if (!own) return unexpected(std::move(own).error());
        // Any spelling of this device's own id is caught, not only the exact one.
        if (support::text::eq_ignore_ascii_case(std::string_view(path).substr(endpoints_prefix.size()), *own)) {
            return refusal(409, "desktop_account", "Sign out of Desktop to remove this device.");
        }
    }

    auto response = services.client().send_account_request(method, path, token, body);
    if (!response) return unexpected(std::move(response).error());
    if (!response->body) return unexpected(std::string(invalid_account_response));
    // An empty body becomes null, so a 204 is answered as {"body": null, "status": 204}. The
    // service's own error statuses are passed on unchanged too.
    Json value = nullptr;
    if (!response->body->empty()) {
        auto parsed = support::json::parse(*response->body);
        if (!parsed) return unexpected(std::string(invalid_account_response));
        value = std::move(*parsed);
    }
    return answer(response->status, std::move(value));
}

}  // namespace tolvane::auth
