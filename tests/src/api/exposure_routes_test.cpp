// The exposure routes over the real server, with the route sync sending to a fake daemon on loopback.
#include "api_fixture.hpp"

#include "src/api/exposure_routes.hpp"

namespace tolvane::api::testing {
namespace {

using daemon_client::testing::FakeDaemon;

const std::string endpoint = std::string(32, 'A') + std::string(32, 'b');

TEST(ExposureBase, AcceptsLoopbackBasesOnly) {
    struct Case {
        std::string input;
        std::string result;  // the stored base, or the refusal
    };
    const std::string loopback = "exposure base must be a loopback URL (127.0.0.1 or localhost)";
    const std::string query = "exposure base must not contain a query or fragment";
    const Case cases[] = {
        {"http://127.0.0.1:3000/", "http://127.0.0.1:3000"},
        {" http://localhost:5173/app// ", "http://localhost:5173/app"},
        // A blank before a trailing slash goes too, so that the stored base passes the check unchanged.
        {"http://[::1]:3000/app/ / ", "http://[::1]:3000/app"},
        {"http://localhost/\u3000/", "http://localhost"},
        {"https://127.20.0.5", "https://127.20.0.5"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"HTTP://LocalHost:1", "HTTP://LocalHost:1"},
        {"http://0.0.0.0:3000", loopback},
        {"http://192.168.1.10:3000", loopback},
        {"http://localhost.:3000", loopback},
        {"http://127.0.0.1.nip.io", loopback},
        {"http://[::2]:80", loopback},
        // One reading sees loopback, the other does not.
        {"http://evil.example:80@127.0.0.1:3000", loopback},
        {"http://127.1:3000", loopback},
        {"http://%6c%6fcalhost:3000", loopback},
        {"ftp://127.0.0.1", "exposure base must use http or https"},
        {"http://127.0.0.1:3000/?", query},
        {"http://127.0.0.1:3000/#top", query},
        {"", "invalid exposure base URL"},
        {"127.0.0.1:3000", "invalid exposure base URL"},
        {"http://127.0.0.1:99999", "invalid exposure base URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto base = validate_exposure_base(c.input);
        EXPECT_EQ(base ? *base : base.error(), c.result);
    }
}

TEST(ExposureValues, PolicyAndTitle) {
    EXPECT_TRUE(valid_exposure_policy(Json::object()));
    EXPECT_FALSE(valid_exposure_policy(Json::array()));
    EXPECT_FALSE(valid_exposure_policy("x"));
    // {"k":"..."}: 8 bytes around the text.
    EXPECT_TRUE(valid_exposure_policy(Json{{"k", std::string(65'536 - 8, 'x')}}));
    EXPECT_FALSE(valid_exposure_policy(Json{{"k", std::string(65'536 - 7, 'x')}}));

    const Json blank = "   ", number = 5, padded = "  Docs ";
    EXPECT_EQ(exposure_title(nullptr, "Exposure"), "Exposure");
    EXPECT_EQ(exposure_title(&blank, "Stored"), "Stored");
    EXPECT_EQ(exposure_title(&number, "Stored"), "Stored");
    EXPECT_EQ(exposure_title(&padded, "Stored"), "Docs");
    std::string long_title;
    for (int i = 0; i < 300; ++i) long_title += static_cast<char>('a' + i % 26);
    const Json long_value = long_title;
    EXPECT_EQ(exposure_title(&long_value, ""), "…" + long_title.substr(101));
}

class ExposureRoutesTest : public ApiTest {
protected:
    ExposureRoutesTest() { register_service_host(); }

    Json exposure_of(const Reply& r) {
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["exposure"];
    }
    // The bodies of the route lists the daemon received.
    std::vector<Json> route_puts() {
        std::vector<Json> out;
        for (const auto& s : daemon.seen()) {
            if (s.method == "PUT" && s.target == "/built-in/v1/daemon/routes") {
                EXPECT_EQ(s.authorization, "Bearer " + daemon_token);
                out.push_back(Json::parse(s.body)["routes"]);
            }
        }
        return out;
    }

    FakeDaemon daemon;
};

// Create, see it routed to the daemon, refresh it, disable it and delete it; each change is synced.
TEST_F(ExposureRoutesTest, CreateSyncChangeAndRemove) {
    install_daemon(daemon, endpoint, 25123);
    // The route sync reads the wall clock: only an exposure seen in the last two minutes is routed.
    const db::Millis t0 = util::now_millis();
    now = t0;
    Json created = exposure_of(post("/built-in/v1/exposures",
                                    R"({"id":" docs ","base":"http://127.0.0.1:4000/","enabled":true,"title":" Docs ",)"
                                    R"("policy":{"mode":"read"}})"));
    const std::string hash = util::workdir_hash("tolvane-exposure:docs");
    EXPECT_EQ(created, Json({{"base", "http://127.0.0.1:4000"},
                             {"createdAt", t0},
                             {"enabled", true},
                             {"endpoint", endpoint},
                             {"externalUrl", "http://127.0.0.1:25123/" + std::string(32, 'a') + std::string(32, 'b') +
                                                 "/" + hash},
                             {"gatewayUrl", "http://127.0.0.1:25123"},
                             {"id", "docs"},
                             {"lastSeenAt", t0},
                             {"policy", {{"mode", "read"}}},
                             {"title", "Docs"},
                             {"updatedAt", t0},
                             {"workdirHash", hash}}));
    auto puts = route_puts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0], Json::array({{{"base", "http://127.0.0.1:4000"},
                                     {"kind", "exposure"},
                                     {"policy", {{"mode", "read"}}},
                                     {"serviceId", "docs"},
                                     {"title", "Docs"},
                                     {"workdir", hash},
                                     {"worktree", ""}}}));

    // A repeated POST without the optional keys keeps them and refreshes the times.
    now = t0 + 500;
    Json refreshed = exposure_of(post("/built-in/v1/exposures", R"({"id":"docs"})"));
    EXPECT_EQ(refreshed["createdAt"], t0);
    EXPECT_EQ(refreshed["lastSeenAt"], t0 + 500);
    EXPECT_EQ(refreshed["title"], "Docs");
    EXPECT_EQ(refreshed["enabled"], true);
    EXPECT_EQ(refreshed["policy"], Json({{"mode", "read"}}));

    Json disabled = exposure_of(patch("/built-in/v1/exposures/docs", R"({"enabled":false,"title":7})"));
    EXPECT_EQ(disabled["enabled"], false);
    EXPECT_EQ(disabled["title"], "Docs");
    EXPECT_EQ(route_puts().back(), Json::array());
    EXPECT_EQ(get("/built-in/v1/exposures/docs").json()["exposure"], disabled);
    EXPECT_EQ(get("/built-in/v1/exposures").json()["exposures"], Json::array({disabled}));

    Reply removed = del("/built-in/v1/exposures/docs");
    EXPECT_EQ(removed.body, R"({"id":"docs","ok":true})");
    expect_error(get("/built-in/v1/exposures/docs"), 404, "exposure not found");
    EXPECT_EQ(route_puts().size(), 4u);
    // Unknown ids: deleting is no error; reading and patching are 404, even with a bad body.
    EXPECT_EQ(del("/built-in/v1/exposures/ghost").body, R"({"id":"ghost","ok":true})");
    expect_error(patch("/built-in/v1/exposures/ghost", R"({"base":5})"), 404, "exposure not found");
}

// Without a daemon the views carry empty addresses and nothing is sent.
TEST_F(ExposureRoutesTest, ViewsWithoutDaemonAndNewIdsStartDisabled) {
    Json created = exposure_of(post("/built-in/v1/exposures", R"({"id":"x1","base":"http://localhost:3000"})"));
    EXPECT_EQ(created["endpoint"], "");
    EXPECT_EQ(created["gatewayUrl"], "");
    EXPECT_EQ(created["externalUrl"], "");
    EXPECT_EQ(created["enabled"], false);
    EXPECT_EQ(created["title"], "Exposure");
    EXPECT_EQ(created["policy"], Json::object());
    EXPECT_TRUE(daemon.seen().empty());
    EXPECT_EQ(route_syncs.load(), 1);

    const std::string id128(128, 'i');
    EXPECT_EQ(exposure_of(post("/built-in/v1/exposures", Json{{"id", id128}, {"base", "http://127.0.0.1:1"}}.dump()))["id"],
              id128);
}

}  // namespace
}  // namespace tolvane::api::testing
