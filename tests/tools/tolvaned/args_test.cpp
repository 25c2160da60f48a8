#include "tools/tolvaned/args.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

support::Expected<tolvane::daemon::DaemonOptions, std::string> parse(std::vector<std::string_view> args) {
    return tolvaned::parse_args(args);
}

TEST(TolvanedArgs, EachFlagSetsItsOption) {
    const std::string hex(64, 'a');
    auto all = parse({"--dir", "/var/lib/t", "--api-port=4100", "--gateway-port", "25001", "--no-discovery",
                      "--no-nat-traversal", "--watch-stdin", "--secret", hex});
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->daemon_dir, std::filesystem::path("/var/lib/t"));
    EXPECT_EQ(all->api_port, 4100);
    EXPECT_EQ(all->gateway_port, 25001);
    EXPECT_TRUE(all->no_discovery);
    EXPECT_TRUE(all->no_nat_traversal);
    EXPECT_TRUE(all->watch_stdin);
    ASSERT_TRUE(all->secret_key);
    EXPECT_EQ((*all->secret_key)[0], 0xaa);
    EXPECT_TRUE(all->handle_signals);
    EXPECT_FALSE(all->stop_watch);

    auto none = parse({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->daemon_dir);
    EXPECT_EQ(none->api_port, 0);
    EXPECT_EQ(none->gateway_port, 0);
    EXPECT_FALSE(none->no_discovery || none->no_nat_traversal || none->watch_stdin || none->secret_key);
    EXPECT_TRUE(none->handle_signals);
}

TEST(TolvanedArgs, RefusesWhatDoesNotRead) {
    struct Case {
        std::vector<std::string_view> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--dir"}, "missing value for --dir"},
        {{"--api-port", "65536"}, "invalid port for --api-port: 65536"},
        {{"--gateway-port=-1"}, "invalid port for --gateway-port: -1"},
        {{"--api-port", "12ab"}, "invalid port for --api-port: 12ab"},
        {{"--secret", "abc"}, "bad --secret: "},
        {{"--secret", "aa"}, "--secret must be 32 bytes"},
        {{"--watch-stdin=yes"}, "--watch-stdin takes no value"},
        {{"--verbose"}, "unknown option: --verbose"},
        {{"serve"}, "unknown option: serve"},
    };
    for (const Case& c : cases) {
        auto parsed = parse(c.args);
        ASSERT_FALSE(parsed) << c.error;
        // The key reader's own reason follows "bad --secret: ".
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
        } else {
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

TEST(TolvanedArgs, ReadyLine) {
    tolvane::daemon::Ready ready;
    ready.endpoint_id = std::string(64, 'c');
    ready.api_port = 4100;
    ready.gateway_port = 25424;
    ready.control_token = "never printed";
    EXPECT_EQ(tolvaned::ready_line(ready), "READY " + std::string(64, 'c') + " 4100 25424");
}

}  // namespace
