/*
 * Answers the login page's account command, from argument and caller checks to the final reply.
 * auth_action settles "profile" and "close" at once and hands every other action to the blocking
 * runner, where sign_in_task or sign_out_task does the work and its outcome resolves or rejects
 * the page's reply. A sign-in takes two calls: one asks for a code by e-mail, the next trades that
 * code for a token and a user. The steps share the account slot, and sign_in_task holds
 * account_lock throughout, so its check and update steps cannot interleave with other holders.
 */
#include "src/auth/sign_in.hpp"

#include "desktop_kit/origin.hpp"
#include "support/text/text.hpp"
#include "support/url/url.hpp"

#include <exception>
#include <utility>

namespace tolvane::auth {

using Json = nlohmann::json;
using support::Expected;
using support::unexpected;

namespace {

Expected<Json, std::string> fail(std::string_view text) { return unexpected(std::string(text)); }

bool has_white_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto d = support::text::decode_at(text, pos);
        if (d.valid && support::text::is_white_space(d.code_point)) return true;
        pos += d.length;
    }
    return false;
}

// Counts bytes, so digits of other scripts, which take several bytes each in UTF-8, are refused
// along with signs and letters.
bool is_six_ascii_digits(std::string_view code) {
    if (code.size() != 6) return false;
    for (char c : code) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

Expected<Json, std::string> request_code(AccountServices& services, const std::string& email, const SteadyNow& now) {
    // The wait applies to the slot, not to one address: asking for a different e-mail within the
    // interval is refused too. Without a pending e-mail the stored time means nothing, so it is
    // not read. Elapsed time is cut to whole seconds, and a request passes once it equals the
    // interval.
    const bool too_soon = services.state().account.with_state([&](AccountState& s) {
        if (!s.pending_email) return false;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - s.code_requested_at);
        return elapsed < code_request_interval;
    });
    if (too_soon) return fail(sign_in_error::wait_for_code);

    auto sent = services.client().account_request("POST", "/auth/request-code", std::nullopt, Json{{"email", email}});
    if (!sent) return unexpected(std::move(sent).error());
    // Read after the service answers, so the wait runs from acceptance and not from sending. A
    // failed request returns before this point and leaves the earlier e-mail and time as they
    // were.
    const auto accepted_at = now();
    services.state().account.with_state([&](AccountState& s) {
        s.pending_email = email;
        s.code_requested_at = accepted_at;
    });
    return Json(nullptr);
}

Expected<Json, std::string> verify_code(AccountServices& services, const std::string& email, std::string_view raw_code) {
    // A present user means a finished sign-in. A token without a user, as left by a failed device
    // registration, does not stop a new attempt.
    if (!services.state().account.snapshot().is_null()) return fail(sign_in_error::signed_in);
    const std::string code = normalize_code(raw_code);
    if (!is_six_ascii_digits(code)) return fail(sign_in_error::invalid_code);

    auto answer = services.client().account_request("POST", "/auth/verify-code", std::nullopt,
                                                    Json{{"code", code}, {"email", email}});
    if (!answer) return unexpected(std::move(answer).error());
    std::string token;
    Json user_value = nullptr;
    if (answer->is_object()) {
        if (auto it = answer->find("token"); it != answer->end() && it->is_string()) token = it->get<std::string>();
        if (auto it = answer->find("user"); it != answer->end()) user_value = *it;
    }
    if (token.empty()) return fail(sign_in_error::no_session);
    // The user is parsed before the keychain is opened, so an answer without a usable user leaves
    // nothing stored.
    auto user = parse_account_user(user_value);
    if (!user) return unexpected(std::move(user).error());

    auto entry = services.keychain().entry();
    if (!entry) return unexpected(std::move(entry).error());
    auto saved = save_session_token(**entry, token);
    if (!saved) return unexpected(std::move(saved).error());
    // The token is published only once the keychain has it, and without a user: until registration
    // succeeds, snapshot() still gives null.
    services.state().account.with_state([&](AccountState& s) { s.token = token; });

    // On failure the saved token stays, so "retry" can finish the sign-in later.
    auto registered = services.client().register_device(token, *user);
    if (!registered) return unexpected(std::move(registered).error());

    services.push_gateway_identity(token);
    // User and token are set in one hold, so no reader of the state can find the user without its
    // token.
    services.state().account.with_state([&](AccountState& s) {
        s.user = *user;
        s.token = token;
    });
    // Must stay outside the hold above, since notify_changed locks the same mutex.
    services.state().account.notify_changed();
    return user->to_json();
}

// The framework's argument check: a string, or (when optional) null or absent.
Expected<std::optional<std::string>, std::string> text_argument(const Json& args, const char* name, bool required) {
    auto it = args.is_object() ? args.find(name) : args.end();
    if (args.is_object() && it != args.end() && it->is_string()) return std::optional<std::string>(it->get<std::string>());
    if (!required && (!args.is_object() || it == args.end() || it->is_null())) return std::optional<std::string>();
    // A null "action" is present but no string, so it reports an invalid type; an absent one, or
    // arguments that are no object, report a missing key.
    std::string what = (args.is_object() && it != args.end()) ? "invalid type, expected a string" : "missing required key";
    return unexpected("invalid args `" + std::string(name) + "` for command `auth_action`: " + what);
}

}  // namespace

// White space is dropped anywhere, not just at the ends, so "123 456" becomes "123456". Other
// characters are kept for the digit check to refuse.
std::string normalize_code(std::string_view code) {
    std::string out;
    out.reserve(code.size());
    for (std::size_t pos = 0; pos < code.size();) {
        auto d = support::text::decode_at(code, pos);
        if (!(d.valid && support::text::is_white_space(d.code_point))) out.append(code.substr(pos, d.length));
        pos += d.length;
    }
    return out;
}

bool is_valid_email(std::string_view email) {
    if (has_white_space(email)) return false;
    const auto at = email.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view domain = email.substr(at + 1);
    if (domain.find('@') != std::string_view::npos) return false;
    const auto dot = domain.find('.');
    return dot != std::string_view::npos && dot != 0 && dot != domain.size() - 1;
}

// All three must hold: the window's label, an application URL and the login page's path. A URL
// that does not parse counts as a refusal.
bool is_sign_in_caller(std::string_view webview_label, std::string_view page_url) {
    if (webview_label != login_window_label) return false;
    if (!desktop_kit::is_app_url(page_url)) return false;
    auto url = support::url::Url::parse(page_url);
    return url && url->path() == login_page_path;
}

Expected<Json, std::string> sign_in_task(AccountServices& services, std::string_view action, std::string_view email,
                                         std::string_view code, const SteadyNow& now) {
    std::lock_guard account(services.state().account.account_lock());
    // "retry" comes before the e-mail check because it works from the stored session and needs no
    // address.
    if (action == "retry") return services.restore_session();

    const std::string normalized = normalize_email(email);
    // An absent e-mail arrives as "" and fails here. The check also precedes the action test, so
    // an unknown action with a bad address reports the address.
    if (!is_valid_email(normalized)) return fail(sign_in_error::invalid_email);
    if (action == "requestCode") return request_code(services, normalized, now);
    if (action == "verifyCode") return verify_code(services, normalized, code);
    return fail(sign_in_error::unknown_action);
}

Expected<Json, std::string> sign_out_task(AccountServices& services) {
    auto done = services.sign_out();
    if (!done) return unexpected(std::move(done).error());
    return Json(nullptr);
}

void auth_action(std::shared_ptr<AccountServices> services, desktop_kit::Kit& kit,
                 desktop_kit::PageInvocation& invocation, const BlockingRunner& run_blocking) {
    auto& reply = invocation.reply;
    const auto& call = invocation.call;
    auto action = text_argument(call.args, "action", true);
    if (!action) return reply.reject(std::move(action).error());
    auto email = text_argument(call.args, "email", false);
    if (!email) return reply.reject(std::move(email).error());
    auto code = text_argument(call.args, "code", false);
    if (!code) return reply.reject(std::move(code).error());

    if (!call.page_url) return reply.reject("failed to read the page address of the calling window");
    // Checked before any action is looked at, so even "profile" is refused to other windows.
    if (!is_sign_in_caller(call.webview_label, *call.page_url)) {
        return reply.reject(std::string(sign_in_error::wrong_window));
    }

    const std::string& name = **action;
    if (name == "profile") return reply.resolve(services->state().account.snapshot());
    if (name == "close") {
        auto closed = kit.close_window(call.webview_label);
        if (!closed) return reply.reject(closed.error());
        return reply.resolve(nullptr);
    }

    // The task owns everything it uses; the reply is answered on the pool's thread.
    auto pending = std::make_shared<desktop_kit::PageReply>(std::move(reply));
    // `reply` has been moved from, so from here on answers go through `pending`. The task holds a
    // shared copy, which keeps it usable below if the runner throws.
    auto task = [services, pending, name, email = email->value_or(""), code = code->value_or("")] {
        Expected<Json, std::string> outcome = Json(nullptr);
        try {
            outcome = name == "logout" ? sign_out_task(*services) : sign_in_task(*services, name, email, code);
        } catch (const std::exception& e) {
            // Exceptions become a rejection here, so the page still gets an answer and nothing
            // escapes into the runner's thread.
            outcome = unexpected("background task failed: " + std::string(e.what()));
        } catch (...) {
            outcome = unexpected(std::string("background task failed"));
        }
        if (outcome) {
            pending->resolve(std::move(*outcome));
        } else {
            pending->reject(std::move(outcome).error());
        }
    };
    try {
        run_blocking(std::move(task));
    } catch (const std::exception& e) {
        // Covers a runner that throws instead of taking the task, which would otherwise leave the
        // page waiting.
        pending->reject("background task failed: " + std::string(e.what()));
    }
}

}  // namespace tolvane::auth
