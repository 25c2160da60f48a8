/*
 * Sends single blocking HTTPS requests to the account service and turns each outcome into JSON or
 * a fixed error text. The lowest layer runs one exchange on an event loop it creates and drains
 * itself; the next one interprets status and body. Device registration and the identity fetch
 * build on that second layer and take the device's id from the endpoint source. No connection or
 * session token is kept between calls, so the caller passes the token each time.
 */
#include "src/auth/account_client.hpp"

#include "support/http/client.hpp"
#include "support/json/json.hpp"
#include "support/text/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace tolvane::auth {

namespace asio = boost::asio;
namespace http = support::http;
using Json = nlohmann::json;
using support::Expected;
using support::unexpected;

namespace {

Expected<Json, std::string> fail(std::string_view text) { return unexpected(std::string(text)); }

// Tells three outcomes apart: neither field set means that no answer came, a status alone means
// that the body could not be read, and both mean a complete answer.
struct Exchange {
    std::optional<std::uint16_t> status;  // set once an answer head arrived
    std::optional<std::string> body;      // set once the whole body was read
};

// Plain parameters only: the coroutine frame must not depend on a lambda's captures.
asio::awaitable<void> run_exchange(http::Client& client, http::ClientRequest request, std::size_t limit,
                                   Exchange& out) {
    auto response = co_await client.fetch_text(std::move(request), limit);
    // Leaves `out` untouched, which the caller reads as unreachable. `client` and `out` are
    // references, so both must outlive the run of the loop.
    if (!response) co_return;
    out.status = response->status;
    out.body = std::move(response->body);
}

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size() && support::text::eq_ignore_ascii_case(url.substr(0, scheme.size()), scheme);
}

}  // namespace

bool is_sendable_header_value(std::string_view value) {
    // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, are not taken
    // for negative values below 0x20. CR and LF are refused, so a value cannot start a new header
    // line.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

AccountClient::AccountClient(AccountClientOptions options, EndpointIdSource endpoint_id)
    : options_(std::move(options)), endpoint_id_(std::move(endpoint_id)) {}

Expected<AccountResponse, std::string> AccountClient::send_account_request(std::string_view method,
                                                                           std::string_view path,
                                                                           const std::optional<std::string>& token,
                                                                           const std::optional<Json>& body) const {
    const auto unreachable = [] { return unexpected(std::string(account_error::unreachable)); };

    http::ClientRequest request;
    request.method = std::string(method);
    request.url = options_.base_url + std::string(path);
    // The bearer token must never travel in the clear, nor be cut into a header of its own.
    if (!is_https(request.url)) return unreachable();
    if (token) {
        if (!is_sendable_header_value(*token)) return unreachable();
        request.headers.add("Authorization", "Bearer " + *token);
    }
    if (body) {
        request.headers.add("Content-Type", "application/json");
        request.body = support::json::to_compact_string(*body);
    }
    request.redirect = http::RedirectPolicy::none();
    request.timeout = options_.timeout;

    // A client of its own on a private event loop: nothing is shared between requests.
    std::optional<asio::io_context> io;
    // Declared after the loop so that it is destroyed first on every way out: it was built on that
    // loop's executor.
    std::unique_ptr<http::Client> client;
    try {
        io.emplace();
        http::ClientOptions client_options;
        client_options.redirect = http::RedirectPolicy::none();
        if (options_.extra_ca_file) client_options.extra_ca_file = options_.extra_ca_file;
        client = std::make_unique<http::Client>(io->get_executor(), std::move(client_options));
    } catch (const std::exception&) {
        // Only set-up failures get this text; anything thrown once the exchange has begun is
        // reported as unreachable.
        return unexpected(std::string(account_error::cannot_initialize));
    }

    Exchange exchange;
    // An exception inside the coroutine goes to the completion handler and is not thrown out of
    // run(), so it is kept here and checked after the loop has finished.
    std::exception_ptr failure;
    try {
        asio::co_spawn(*io, run_exchange(*client, std::move(request), account_response_limit, exchange),
                       [&failure](std::exception_ptr e) { failure = e; });
        io->run();
        // Let the dropped client close its connections before the loop goes away.
        client.reset();
        // A loop that ran out of work is stopped, and without the restart the second run() would
        // return at once and leave the closing handlers unexecuted.
        io->restart();
        io->run();
    } catch (const std::exception&) {
        return unreachable();
    }
    if (failure) return unreachable();
    // Only a missing status is a failure here. A status without a body is still returned, so a
    // caller can act on a 401 whose body was cut off.
    if (!exchange.status) return unreachable();
    return AccountResponse{*exchange.status, std::move(exchange.body)};
}

Expected<Json, std::string> AccountClient::account_request(std::string_view method, std::string_view path,
                                                           const std::optional<std::string>& token,
                                                           const std::optional<Json>& body) const {
    auto response = send_account_request(method, path, token, body);
    if (!response) return unexpected(std::move(response).error());
    const std::uint16_t status = response->status;
    // The endpoint is already gone.
    if (method == "DELETE" && status == 404) return Json(nullptr);
    // The status is judged before the body, so an unreadable error body does not hide an expired
    // session. Redirects are not followed, so a 302 ends in the default case as "unavailable".
    if (status < 200 || status > 299) {
        switch (status) {
            case 400: return fail(account_error::invalid_code);
            case 401: return fail(account_error::session_expired);
            case 409: return fail(account_error::already_registered);
            case 429: return fail(account_error::too_many_attempts);
            default: return fail(account_error::unavailable);
        }
    }
    // Tested before the body's presence, so a 204 succeeds even when no body was recorded.
    if (status == 204) return Json(nullptr);
    if (!response->body) return fail(account_error::invalid_response);
    if (response->body->empty()) return Json(nullptr);
    auto parsed = support::json::parse(*response->body);
    if (!parsed) return fail(account_error::invalid_response);
    return std::move(*parsed);
}

Expected<std::string, std::string> AccountClient::local_endpoint_id() const {
    // Calling an empty std::function would throw; a client built without a source reports the
    // gateway as unavailable instead.
    std::optional<std::string> id = endpoint_id_ ? endpoint_id_() : std::nullopt;
    if (!id) return unexpected(std::string(account_error::gateway_unavailable));
    return std::move(*id);
}

Expected<void, std::string> AccountClient::register_device(const std::string& token, const AccountUser& user) const {
    auto endpoint = local_endpoint_id();
    if (!endpoint) return unexpected(std::string(account_error::gateway_unavailable));

    const Json body = {{"endpoint", *endpoint}};
    auto created = account_request("POST", "/endpoints", token, body);
    if (created) {
        if (created->is_object()) {
            auto it = created->find("endpoint");
            if (it != created->end()) {
                // Only a uid that is present and different is an error here; a successful answer
                // without one is accepted. The lookup further down is stricter.
                if (auto uid = string_member(*it, "uid"); uid && *uid != user.id) {
                    return unexpected(std::string(account_error::other_account));
                }
            }
        }
        return {};
    }

    // Registration refused (a 409 for a device this same account registered earlier lands here too):
    // the device's current owner decides.
    auto existing = account_request("GET", "/endpoints/" + *endpoint, token, std::nullopt);
    // The lookup's error is returned, not that of the refused registration. With an expired
    // session both requests answer 401, so the caller still gets the session-expired text it
    // compares with.
    if (!existing) return unexpected(std::move(existing).error());
    Json uid = nullptr;
    if (existing->is_object()) {
        if (auto it = existing->find("uid"); it != existing->end()) uid = *it;
    }
    // A missing uid stays null and so differs from the user's id: without proof of ownership the
    // registration fails. A uid that is not a string fails in the same way.
    if (uid != Json(user.id)) return unexpected(std::string(account_error::other_account));
    return {};
}

std::optional<std::string> AccountClient::fetch_gateway_identity(const std::string& token) const {
    auto endpoint = local_endpoint_id();
    if (!endpoint) return std::nullopt;
    const Json body = {{"endpoint", *endpoint}};
    auto answer = account_request("POST", "/auth/identity", token, body);
    if (!answer) return std::nullopt;
    auto identity = string_member(*answer, "token");
    // Trimming serves only the blank test; the token is returned with its surrounding whitespace
    // intact.
    if (!identity || support::text::trim(*identity).empty()) return std::nullopt;
    return identity;
}

}  // namespace tolvane::auth
