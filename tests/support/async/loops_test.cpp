#include "support/async/loops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
using support::async::Loops;
using support::async::LoopPlace;
using support::async::place_on_loop;
using namespace std::chrono_literals;

const asio::execution_context* context_of(const asio::any_io_executor& ex) {
    return &asio::query(ex, asio::execution::context);
}

// Runs a runtime on a thread of its own for a test; stops and joins it at the end.
struct Running {
    Loops loops;
    std::thread driver;
    std::thread::id driver_id;

    explicit Running(unsigned threads) : loops(threads) {
        std::promise<std::thread::id> id;
        auto got = id.get_future();
        driver = std::thread([&] {
            id.set_value(std::this_thread::get_id());
            loops.run();
        });
        driver_id = got.get();
    }
    ~Running() {
        loops.stop();
        driver.join();
    }

    // The thread that runs `ex`, asked by a handler posted to it.
    static std::thread::id thread_of(const asio::any_io_executor& ex) {
        std::promise<std::thread::id> id;
        auto got = id.get_future();
        asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
        return got.get();
    }
};

TEST(Loops, PlacesGoToTheLeastLoadedLoopWithTiesStayingHome) {
    Loops loops(3);
    const auto home = asio::any_io_executor(loops.main().get_executor());

    auto first = place_on_loop(home);
    EXPECT_EQ(context_of(first.executor()), &loops.main()) << "a lone connection stays where it was accepted";
    auto second = place_on_loop(home);
    auto third = place_on_loop(home);
    std::set<const asio::execution_context*> used{context_of(first.executor()), context_of(second.executor()),
                                                   context_of(third.executor())};
    EXPECT_EQ(used.size(), 3u) << "three connections take the three loops";
    auto fourth = place_on_loop(home);
    EXPECT_EQ(context_of(fourth.executor()), &loops.main()) << "equal loads: home again";

    // A place given back is taken again first; a moved place still counts once.
    const auto* freed = context_of(second.executor());
    second = LoopPlace();
    auto moved = std::move(third);
    auto fifth = place_on_loop(home);
    EXPECT_EQ(context_of(fifth.executor()), freed);

    // Home is the loop of the executor asked from, a strand over it included.
    auto from_strand = place_on_loop(asio::make_strand(fifth.executor()));
    EXPECT_NE(context_of(from_strand.executor()), &loops.main());
}

TEST(Loops, AHomeLoopKeepsItsFirstPlacesWhenAskedTo) {
    Loops loops(2);
    const auto home = asio::any_io_executor(loops.main().get_executor());
    std::vector<LoopPlace> places;
    for (int i = 0; i < 3; ++i) {
        places.push_back(place_on_loop(home, 3));
        EXPECT_EQ(context_of(places.back().executor()), &loops.main()) << "place " << i;
    }
    places.push_back(place_on_loop(home, 3));
    EXPECT_NE(context_of(places.back().executor()), &loops.main()) << "the home loop holds its share";
}

TEST(Loops, AnExecutorOfNoRuntimeIsKeptAsItIs) {
    asio::io_context io;
    const auto ex = asio::any_io_executor(io.get_executor());
    auto a = place_on_loop(ex);
    auto b = place_on_loop(ex);
    EXPECT_EQ(a.executor(), ex);
    EXPECT_EQ(b.executor(), ex);
}

TEST(Loops, EachLoopRunsOnAThreadOfItsOwnUntilStopped) {
    std::set<std::thread::id> threads;
    {
        Running rt(3);
        const auto home = asio::any_io_executor(rt.loops.main().get_executor());
        EXPECT_EQ(Running::thread_of(home), rt.driver_id) << "the main loop runs on the caller of run()";
        std::vector<LoopPlace> places;
        for (int i = 0; i < 3; ++i) places.push_back(place_on_loop(home));
        for (const auto& p : places) threads.insert(Running::thread_of(p.executor()));
        EXPECT_EQ(threads.size(), 3u);
        // Work from another loop's thread is run by the loop it was posted to.
        std::promise<std::thread::id> there;
        asio::post(places[1].executor(), [&, target = places[2].executor()] {
            asio::post(target, [&] { there.set_value(std::this_thread::get_id()); });
        });
        EXPECT_EQ(there.get_future().get(), Running::thread_of(places[2].executor()));
    }
    // A stop from inside a handler ends run() and every thread.
    Loops loops(2);
    asio::post(loops.main(), [&] { loops.stop(); });
    auto done = std::async(std::launch::async, [&] { loops.run(); });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(Loops, AThrowingHandlerIsLoggedAndItsLoopGoesOn) {
    Running rt(2);
    const auto home = asio::any_io_executor(rt.loops.main().get_executor());
    auto other = place_on_loop(home);
    other = place_on_loop(home);  // the second loop, taken while the first place still counted
    for (const auto& ex : {home, other.executor()}) {
        std::promise<void> after;
        asio::post(ex, [] { throw std::runtime_error("handler failed"); });
        asio::post(ex, [&] { after.set_value(); });
        EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    }
}

// Work still queued when the runtime ends may hold timers and sockets of another loop; taking it apart
// must find that loop's machinery still there, in whichever order the loops are taken apart.
TEST(Loops, EndingWithWorkThatHoldsAnotherLoopsObjects) {
    for (int order = 0; order < 2; ++order) {
        auto rt = std::make_unique<Running>(2);
        const auto home = asio::any_io_executor(rt->loops.main().get_executor());
        auto first = place_on_loop(home);
        auto second = place_on_loop(home);
        const auto waiter = order == 0 ? first.executor() : second.executor();
        const auto owner = order == 0 ? second.executor() : first.executor();
        std::promise<void> waiting;
        asio::co_spawn(
            waiter,
            [owner, &waiting]() -> asio::awaitable<void> {
                asio::steady_timer timer(owner, 1h);
                waiting.set_value();
                co_await timer.async_wait(asio::use_awaitable);
            },
            asio::detached);
        waiting.get_future().wait();
        rt.reset();
    }
}

}  // namespace
