// tolvaned: the daemon without a desktop. Prints "READY {endpoint id} {api port} {gateway port}" once it
// serves, exits 0 after an orderly shutdown (SIGTERM, SIGINT, or the end of standard input with
// --watch-stdin), and 1 with the failed step's error when it cannot start.
#include "core/daemon/daemon.hpp"
#include "support/async/loops.hpp"
#include "support/async/threads.hpp"
#include "tools/tolvaned/args.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace daemon = tolvane::daemon;

boost::asio::awaitable<void> print_ready(support::async::OneshotReceiver<daemon::Ready> ready) {
    auto got = co_await ready.recv();
    if (!got) co_return;
    std::printf("%s\n", tolvaned::ready_line(*got).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (tolvaned::wants_help(args)) {
        std::fputs(tolvaned::help_text().c_str(), stdout);
        return 0;
    }
    auto options = tolvaned::parse_args(args);
    if (!options) {
        std::fprintf(stderr, "tolvaned: %s\n%s\n", options.error().c_str(), std::string(tolvaned::kUsage).c_str());
        return 2;
    }
    int status = 1;
    try {
        // The embedded daemon's runtime: one event loop per CPU this process may use, the main one on
        // this thread.
        support::async::Loops runtime(support::async::runtime_thread_count());
        auto [ready_tx, ready_rx] = support::async::oneshot<daemon::Ready>();
        asio::co_spawn(runtime.main(), print_ready(std::move(ready_rx)), asio::detached);
        asio::co_spawn(
            runtime.main(),
            [&, options = std::move(*options), tx = std::move(ready_tx)]() mutable -> asio::awaitable<void> {
                auto run = daemon::run_with_gateway_routes(std::move(options), std::move(tx), support::http::Router());
                auto done = co_await std::move(run);
                if (done) {
                    status = 0;
                } else {
                    std::fprintf(stderr, "tolvaned: %s\n", done.error().chain_string().c_str());
                }
                // The store is closed and the endpoint too; the gateway and the engine's tasks end with the
                // process, which does not take apart what they still hold.
                std::fflush(nullptr);
                std::_Exit(status);
            },
            asio::detached);
        runtime.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvaned: %s\n", e.what());
        status = 1;
    }
    return status;
}
