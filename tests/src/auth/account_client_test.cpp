// The account service client against the HTTPS account-service fixture on loopback: the exact requests,
// the status mapping, transport failures, device registration and the gateway identity.
#include "src/auth/account_client.hpp"
#include "tests/fixtures/account_service/account_service.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace tolvane::auth {
namespace {

using namespace std::chrono_literals;
using fixtures::AccountService;
using fixtures::ScriptedAnswer;
using Json = nlohmann::json;

constexpr const char* kEndpoint = "4f1c0b2a9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a291807f6e5d4c3b2a19080";

// One service instance serves the whole suite. Clearing the requests leaves its users, sessions
// and registrations in place, so tests use emails and endpoint ids of their own.
class AccountClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The suite takes over ownership as a raw pointer, which TearDownTestSuite deletes.
        service_ = AccountService::start().release();
        ASSERT_NE(service_, nullptr) << "the account service fixture did not start";
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        // Guards the dereference on the next line when the service did not start.
        ASSERT_NE(service_, nullptr);
        service_->clear_requests();
    }

    AccountService& service() { return *service_; }

    // Fills in only what the caller left open. An empty base URL becomes the service's, and an
    // absent CA file becomes the fixture's, while a CA file given as an empty string counts as set
    // and is kept. An endpoint of nullopt plays the part of a missing daemon.
    AccountClient client(std::optional<std::string> endpoint = kEndpoint, AccountClientOptions options = {}) {
        if (options.base_url.empty()) options.base_url = service().base_url();
        if (!options.extra_ca_file) options.extra_ca_file = service().ca_file().string();
        return AccountClient(std::move(options), [endpoint] { return endpoint; });
    }

    // A signed-in user of the service: (user id, session token).
    std::pair<std::string, std::string> signed_in(const std::string& email) {
        std::string id = service().add_user(email, "Someone");
        return {id, service().issue_session(id)};
    }

    static AccountService* service_;
};

AccountService* AccountClientTest::service_ = nullptr;

// A plain-http server on loopback that answers every request 200 "{}" and counts what it received.
class PlainHttpServer {
public:
    PlainHttpServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 8);
        // The port was bound as 0, so the kernel chose a free one. It is read back here, before
        // the constructor returns, which makes url() usable at once.
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The wait ends after 50 ms even when nobody connects, so the loop sees stop_ soon
                // and the destructor's join does not hang.
                if (poll(&p, 1, 50) <= 0) continue;
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                char buf[4096];
                // A single received byte is enough to count, whether or not it is HTTP. A
                // connection that closes without sending anything is not counted.
                if (read(c, buf, sizeof buf) > 0) ++requests_;
                // Content-Length matches the two bytes of "{}", and the write leaves out the
                // terminating zero of the array.
                const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
                (void)!write(c, answer, sizeof answer - 1);
                close(c);
            }
        });
    }
    ~PlainHttpServer() {
        // The order matters: the thread must have ended before the listening socket is closed, or
        // it could poll a descriptor number that has since been reused.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Both atomics are shared between the server thread and the test thread.
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Flattens a result into one comparable string. The JSON is dumped compactly with its keys sorted,
// so {"b":[1,2],"a":null} reads {"a":null,"b":[1,2]}, and the prefix keeps an error apart from a
// JSON value.
std::string outcome(const support::Expected<Json, std::string>& r) { return r ? r->dump() : "error: " + r.error(); }

TEST_F(AccountClientTest, SendsExactlyTheRequestAsked) {
    struct Case {
        std::string method, path;
        std::optional<std::string> token;
        std::optional<Json> body;
        // A nullopt here means that the header must be absent, not merely empty.
        std::optional<std::string> authorization, content_type;
        std::string sent_body;
    };
    // The expected bodies list their keys in sorted order: the verify-code object is written with
    // email first but sent with code first. Rows without a body expect no Content-Type either.
    const std::vector<Case> cases = {
        {"POST", "/auth/request-code", std::nullopt, Json{{"email", "ann@example.com"}}, std::nullopt,
         "application/json", R"({"email":"ann@example.com"})"},
        {"POST", "/auth/verify-code", std::nullopt, Json{{"email", "ann@example.com"}, {"code", "123456"}},
         std::nullopt, "application/json", R"({"code":"123456","email":"ann@example.com"})"},
        {"GET", "/auth/me", "sess-1", std::nullopt, "Bearer sess-1", std::nullopt, ""},
        {"POST", "/auth/identity", "sess-1", Json{{"endpoint", kEndpoint}}, "Bearer sess-1", "application/json",
         std::string(R"({"endpoint":")") + kEndpoint + "\"}"},
        {"DELETE", std::string("/endpoints/") + kEndpoint, "sess-1", std::nullopt, "Bearer sess-1", std::nullopt,
         ""},
        // Tab is the one control byte a header value may carry.
        {"GET", "/endpoints", "a\tb", std::nullopt, "Bearer a\tb", std::nullopt, ""},
    };
    // Any header outside this set fails the test, including ones an HTTP library might add by
    // itself, such as User-Agent or Accept.
    const std::set<std::string> allowed = {"host", "authorization", "content-type", "content-length"};
    for (const auto& c : cases) {
        service().clear_requests();
        service().script(c.method, c.path, ScriptedAnswer::respond(200, "{}"));
        // This call returns the raw status and body. The mapping to JSON or an error text belongs
        // to account_request, tested next.
        auto r = client().send_account_request(c.method, c.path, c.token, c.body);
        ASSERT_TRUE(r) << c.path << ": " << r.error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "{}");
        auto requests = service().requests();
        ASSERT_EQ(requests.size(), 1u) << c.path;
        const auto& req = requests[0];
        EXPECT_EQ(req.method, c.method);
        EXPECT_EQ(req.target, c.path);
        EXPECT_EQ(req.header("Authorization"), c.authorization) << c.path;
        EXPECT_EQ(req.header("Content-Type"), c.content_type) << c.path;
        EXPECT_EQ(req.body, c.sent_body) << c.path;
        EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(service().port()));
        for (const auto& [name, value] : req.headers) {
            std::string lower;
            // The cast to unsigned char is needed because std::tolower is undefined for negative
            // values other than EOF.
            for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_TRUE(allowed.count(lower)) << c.path << " sent the header " << name << ": " << value;
        }
    }
}

TEST_F(AccountClientTest, MapsStatusesAndBodies) {
    struct Case {
        std::string method;
        unsigned status;
        std::string body;
        std::string expected;  // compact JSON, or "error: " and the text
    };
    // Leading blanks are legal in JSON, so this text would parse as the number 1 if its length
    // were not checked. It is 11 bytes over the limit.
    const std::string big_number = std::string(account_response_limit + 10, ' ') + "1";
    // Success runs from 200 to 299, and 300 is already a failure. The error text depends on the
    // status, never on the service's own wording. An empty successful body is null, but one of
    // blanks is invalid. A 404 means null only for DELETE, whose HTML body is then not parsed,
    // while the same status for GET is an error.
    const std::vector<Case> cases = {
        {"POST", 400, R"({"error":"x"})", "error: The email or code is invalid or has expired."},
        {"GET", 401, "", "error: Your session has expired. Sign in again."},
        {"POST", 409, "{}", "error: This device is already registered to another account."},
        {"POST", 429, "{}", "error: Too many attempts. Wait a minute and try again."},
        {"GET", 500, "<html>oops</html>", "error: The sign-in service is unavailable. Try again."},
        {"GET", 418, "{}", "error: The sign-in service is unavailable. Try again."},
        {"GET", 300, "{}", "error: The sign-in service is unavailable. Try again."},
        {"GET", 404, "{}", "error: The sign-in service is unavailable. Try again."},
        {"DELETE", 404, "<html>not found</html>", "null"},
        {"DELETE", 500, "", "error: The sign-in service is unavailable. Try again."},
        {"DELETE", 204, "", "null"},
        {"GET", 200, "", "null"},
        {"GET", 200, "   ", "error: Invalid sign-in response"},
        {"GET", 200, "not json", "error: Invalid sign-in response"},
        {"GET", 200, R"({"a":1} x)", "error: Invalid sign-in response"},
        {"GET", 200, R"({"b":[1,2],"a":null})", R"({"a":null,"b":[1,2]})"},
        {"GET", 201, "[1,\"x\"]", R"([1,"x"])"},
        {"GET", 299, "\"text\"", R"("text")"},
        {"GET", 200, big_number, "error: Invalid sign-in response"},  // longer than the limit
    };
    for (const auto& c : cases) {
        service().script(c.method, "/auth/me", ScriptedAnswer::respond(c.status, c.body));
        auto r = client().account_request(c.method, "/auth/me", std::string("tok"), std::nullopt);
        // Only the first 40 characters go into the message, which keeps the oversized body out of
        // the test output.
        EXPECT_EQ(outcome(r), c.expected) << c.method << " " << c.status << " " << c.body.substr(0, 40);
    }
}

TEST_F(AccountClientTest, DoesNotFollowRedirects) {
    ScriptedAnswer found = ScriptedAnswer::respond(302, R"({"user":{}})");
    // The target is a real path on the same service, so a client that followed the redirect would
    // show up as a second recorded request.
    found.headers.emplace_back("Location", service().base_url() + "/auth/me");
    service().script("GET", "/endpoints", found);
    auto r = client().account_request("GET", "/endpoints", std::string("tok"), std::nullopt);
    EXPECT_EQ(outcome(r), "error: The sign-in service is unavailable. Try again.");
    EXPECT_EQ(service().requests().size(), 1u);
}

TEST_F(AccountClientTest, TransportFailuresAreOneText) {
    const std::string unreachable = "error: " + std::string(account_error::unreachable);
    struct Case {
        std::string name;
        AccountClientOptions options;
        std::string token;
        std::optional<ScriptedAnswer> script;
        bool reaches_service;
    };
    // An empty base stands for the service's own URL and an absent CA file for the fixture's,
    // since client() fills in both.
    const auto opts = [](std::string base, std::chrono::milliseconds timeout = account_request_timeout,
                         std::optional<std::string> ca = std::nullopt) {
        return AccountClientOptions{std::move(base), timeout, std::move(ca)};
    };
    const std::string https = service().base_url();
    // This is the TLS port under a plain scheme, so the refusal must rest on the URL and not on a
    // missing listener.
    const std::string http = "http://127.0.0.1:" + std::to_string(service().port());
    // The rows with control bytes must fail before anything is sent. A line feed passed on as it
    // is would end the Authorization header and start another one, here X-Injected. The
    // certificate row passes an empty CA file, which client() leaves alone, so the fixture's
    // certificate has nothing to vouch for it. The NUL row gives its length of 3 because a plain
    // literal would end after the "t".
    const std::vector<Case> cases = {
        {"plain_http_url", opts(http), "tok", std::nullopt, false},
        {"untrusted_certificate", opts(https, account_request_timeout, std::string()), "tok", std::nullopt, false},
        {"line_feed_in_token", opts(""), "tok\nX-Injected: 1", std::nullopt, false},
        {"carriage_return_in_token", opts(""), "tok\r", std::nullopt, false},
        {"control_byte_in_token", opts(""), std::string("t\x01k"), std::nullopt, false},
        {"delete_byte_in_token", opts(""), "tok\x7f", std::nullopt, false},
        {"nul_in_token", opts(""), std::string("t\0k", 3), std::nullopt, false},
        {"nothing_listening", opts("https://127.0.0.1:1"), "tok", std::nullopt, false},
        {"no_host", opts("https://"), "tok", std::nullopt, false},
        {"connection_closed_without_answer", opts(""), "tok", ScriptedAnswer::close(), true},
        // The limit covers the TLS handshake too, which takes more than half a second in a sanitizer
        // build under load: the request must get through before the limit runs out.
        {"no_answer_in_time", opts(https, 2s), "tok", ScriptedAnswer::hang(), true},
    };
    for (const auto& c : cases) {
        service().clear_requests();
        if (c.script) service().script("GET", "/auth/me", *c.script);
        auto start = std::chrono::steady_clock::now();
        auto r = client(kEndpoint, c.options).account_request("GET", "/auth/me", c.token, std::nullopt);
        EXPECT_EQ(outcome(r), unreachable) << c.name;
        // The bound lies above the 2 s limit of the row that hangs, so a call that ignored its
        // time limit would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
        // Tells failures before the request from those after it, which the shared error text
        // cannot do.
        EXPECT_EQ(!service().requests().empty(), c.reaches_service) << c.name;
        if (!r) {
            // The error text must not repeat the session token, since it may be shown or logged.
            EXPECT_EQ(r.error().find("tok"), std::string::npos) << c.name;
        }
    }
}

// The bearer token never travels in the clear, even to a server that would answer.
TEST_F(AccountClientTest, RefusesPlainHttp) {
    PlainHttpServer plain;
    for (auto base : {plain.url(), "HTTP://127.0.0.1:" + plain.url().substr(17)}) {
        auto r = client(kEndpoint, AccountClientOptions{base, account_request_timeout, std::nullopt})
                     .account_request("GET", "/auth/me", std::string("tok"), std::nullopt);
        EXPECT_EQ(outcome(r), "error: " + std::string(account_error::unreachable)) << base;
    }
    // The error text alone would not prove the point, as a client that connected, sent the token
    // and then failed could report the same.
    EXPECT_EQ(plain.requests(), 0);
}

TEST_F(AccountClientTest, LocalEndpointIdNeedsTheDaemon) {
    EXPECT_EQ(*client().local_endpoint_id(), kEndpoint);
    // The id comes from the callback given to the client, and a callback without one gives an
    // error instead of an empty id.
    auto none = client(std::nullopt).local_endpoint_id();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "The desktop gateway is unavailable");
}

TEST_F(AccountClientTest, RegistersTheDevice) {
    using Answers = std::vector<std::pair<std::string, ScriptedAnswer>>;  // (method, answer) for the endpoint
    struct Case {
        std::string name;
        // Who owns the endpoint before: "" nobody, "me", "other".
        std::string owner;
        // With no script, the service answers from its own records. A scripted answer replaces
        // that, so a scripted success registers nothing and owner_after stays empty.
        Answers scripts;
        std::string expected;  // "" for success, else the error text
        std::vector<std::string> requests;
        std::string owner_after;
    };
    const std::string post = "POST /endpoints";
    const std::string get = std::string("GET /endpoints/") + kEndpoint;
    // A successful POST settles the matter without a lookup, and is rejected only if it names a
    // different uid as text. When the POST fails or gets no answer, the GET decides, and there the
    // uid must be this user's. A missing uid is therefore accepted after a POST, but a null one is
    // refused in the lookup.
    const std::vector<Case> cases = {
        {"fresh_endpoint", "", {}, "", {post}, "me"},
        {"registered_earlier_by_this_account", "me", {}, "", {post, get}, "me"},
        {"registered_to_another_account", "other", {}, "This device is registered to another account", {post, get},
         "other"},
        {"created_with_non_text_uid", "", {{"POST", ScriptedAnswer::respond(200, R"({"endpoint":{"uid":5}})")}}, "",
         {post}, ""},
        {"created_without_endpoint", "", {{"POST", ScriptedAnswer::respond(201, "{}")}}, "", {post}, ""},
        {"created_for_another_uid", "", {{"POST", ScriptedAnswer::respond(201, R"({"endpoint":{"uid":"zed"}})")}},
         "This device is registered to another account", {post}, ""},
        {"refused_then_lookup_unavailable", "",
         {{"POST", ScriptedAnswer::respond(500)}, {"GET", ScriptedAnswer::respond(404, "{}")}},
         "The sign-in service is unavailable. Try again.", {post, get}, ""},
        {"unreachable_then_lookup_without_uid", "",
         {{"POST", ScriptedAnswer::close()}, {"GET", ScriptedAnswer::respond(200, R"({"uid":null})")}},
         "This device is registered to another account", {post, get}, ""},
        {"session_expired", "",
         {{"POST", ScriptedAnswer::respond(401)}, {"GET", ScriptedAnswer::respond(401)}},
         "Your session has expired. Sign in again.", {post, get}, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The index and the name give each row an endpoint of its own, because registrations from
        // earlier rows are still held by the service.
        std::string endpoint = "device-" + std::to_string(i) + "-" + c.name;
        auto [me, token] = signed_in(c.name + "@example.com");
        std::string other = service().add_user("other-" + c.name + "@example.com", "Other");
        if (c.owner == "me") service().register_endpoint(endpoint, me);
        if (c.owner == "other") service().register_endpoint(endpoint, other);
        for (const auto& [method, answer] : c.scripts) {
            service().script(method, method == "POST" ? "/endpoints" : "/endpoints/" + endpoint, answer);
        }
        // Drops whatever the preparation may have recorded, so the list below holds only what
        // register_device sent.
        service().clear_requests();

        auto r = client(endpoint).register_device(token, AccountUser{std::nullopt, me, "Someone"});
        EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.name;
        std::vector<std::string> seen;
        for (const auto& req : service().requests()) {
            std::string target = req.target;
            // Puts the shared id in place of the row's own, so "GET /endpoints/device-1-..." can
            // be compared with the one expected text. "POST /endpoints" contains no id and stays
            // as it is.
            if (auto at = target.find(endpoint); at != std::string::npos) target.replace(at, endpoint.size(), kEndpoint);
            seen.push_back(req.method + " " + target);
            EXPECT_EQ(req.header("Authorization"), "Bearer " + token) << c.name;
        }
        // Comparing the whole list checks the order too: the POST comes first and the lookup
        // follows only where it is expected.
        EXPECT_EQ(seen, c.requests) << c.name;
        std::string owner_after = c.owner_after == "me" ? me : c.owner_after == "other" ? other : "";
        EXPECT_EQ(service().endpoint_owner(endpoint).value_or(""), owner_after) << c.name;
    }

    auto [me, token] = signed_in("nodaemon@example.com");
    service().clear_requests();
    // Without an endpoint id there is nothing to register, and the call must fail before it
    // contacts the service.
    auto r = client(std::nullopt).register_device(token, AccountUser{std::nullopt, me, "x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The desktop gateway is unavailable");
    EXPECT_TRUE(service().requests().empty());
}

TEST_F(AccountClientTest, FetchesTheGatewayIdentity) {
    auto [me, token] = signed_in("identity@example.com");
    const std::string endpoint = "identity-endpoint";
    service().register_endpoint(endpoint, me);

    auto identity = client(endpoint).fetch_gateway_identity(token);
    // Presence is checked first, so a missing identity stops the test here instead of reaching the
    // comparison.
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity, service().identity_for(token, endpoint));
    auto requests = service().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"endpoint":"identity-endpoint"})");

    struct Case {
        std::string name;
        ScriptedAnswer answer;
        std::optional<std::string> expected;
    };
    // Failures come back as nullopt with no error text, whatever their cause. In the raw strings
    // \t is a JSON escape, so the blank token is valid JSON that decodes to white space. Blanks
    // are considered only when deciding whether a token is empty: "  gid x  " keeps its padding.
    const std::vector<Case> cases = {
        {"blank_token", ScriptedAnswer::respond(200, R"({"token":" \t "})"), std::nullopt},
        {"padded_token_kept_as_received", ScriptedAnswer::respond(200, R"({"token":"  gid x  "})"), "  gid x  "},
        {"token_not_text", ScriptedAnswer::respond(200, R"({"token":5})"), std::nullopt},
        {"answer_not_object", ScriptedAnswer::respond(200, R"(["gid"])"), std::nullopt},
        {"service_error", ScriptedAnswer::respond(500), std::nullopt},
        {"unreachable", ScriptedAnswer::close(), std::nullopt},
    };
    for (const auto& c : cases) {
        service().script("POST", "/auth/identity", c.answer);
        EXPECT_EQ(client(endpoint).fetch_gateway_identity(token), c.expected) << c.name;
    }

    service().clear_requests();
    // The missing endpoint id ends the call early, and the empty request list confirms it.
    EXPECT_EQ(client(std::nullopt).fetch_gateway_identity(token), std::nullopt);
    EXPECT_TRUE(service().requests().empty());
}

// The requests of a sign-in, a restore and a sign-out in a row, answered by the service itself.
TEST_F(AccountClientTest, SignInRestoreAndSignOutAgainstTheService) {
    const std::string email = "flow@example.com";
    const std::string endpoint = "flow-endpoint";
    auto c = client(endpoint);

    ASSERT_EQ(outcome(c.account_request("POST", "/auth/request-code", std::nullopt, Json{{"email", email}})),
              R"({"ok":true})");
    // The code is read straight from the fixture, in place of the message a user would receive.
    auto code = service().code_for(email);
    ASSERT_TRUE(code);
    // A wrong code is tried first, and the correct one must still work after it.
    EXPECT_EQ(outcome(c.account_request("POST", "/auth/verify-code", std::nullopt,
                                        Json{{"email", email}, {"code", "000000"}})),
              "error: The email or code is invalid or has expired.");
    auto verified =
        c.account_request("POST", "/auth/verify-code", std::nullopt, Json{{"email", email}, {"code", *code}});
    ASSERT_TRUE(verified) << verified.error();
    std::string token = (*verified)["token"].get<std::string>();
    auto user = parse_account_user((*verified)["user"]);
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(user->email, email);
    EXPECT_EQ(user->name, "flow");

    ASSERT_TRUE(c.register_device(token, *user));
    EXPECT_EQ(service().endpoint_owner(endpoint), user->id);
    auto me = c.account_request("GET", "/auth/me", token, std::nullopt);
    ASSERT_TRUE(me);
    // Compares the whole user, so the restore must yield the same email, id and name as the
    // sign-in did.
    EXPECT_EQ(parse_account_user((*me)["user"]).value(), *user);
    // A restart registers again: the service refuses the known endpoint and the lookup confirms it.
    ASSERT_TRUE(c.register_device(token, *user));
    EXPECT_TRUE(c.fetch_gateway_identity(token));

    EXPECT_EQ(outcome(c.account_request("DELETE", "/endpoints/" + endpoint, token, std::nullopt)), "null");
    // The repeated DELETE finds the registration already gone and still gives null, so a sign-out
    // can be run again without an error.
    EXPECT_EQ(outcome(c.account_request("DELETE", "/endpoints/" + endpoint, token, std::nullopt)), "null");
    EXPECT_FALSE(service().endpoint_owner(endpoint));

    // The same token worked in the calls above, so the error below comes from the expiry alone.
    service().expire_session(token);
    EXPECT_EQ(outcome(c.account_request("GET", "/auth/me", token, std::nullopt)),
              "error: Your session has expired. Sign in again.");
}

}  // namespace
}  // namespace tolvane::auth
