// The `Store` client with its worker thread: start-up, requests, ordering and shutdown.
#include "core/store/store.hpp"

#include "store_test_util.hpp"
#include "support/async/task.hpp"
#include "support/kv/kv.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace store_test;
using tolvane::store::PeerRow;
using tolvane::store::Result;
using tolvane::store::Store;
using tolvane::store::StoreError;
using tolvane::store::WorkerOptions;
using taln_base::EndpointAddr;
namespace asio = boost::asio;
namespace kv = support::kv;

// How long a test waits for the worker thread to close the database on its own.
constexpr auto kWorkerExitWait = std::chrono::seconds(10);

// Lets the tests call the asynchronous client as if it were synchronous: each request runs as a
// task on the test's own io_context, while the store answers from its worker thread. Failures of
// the machinery itself are thrown, which gtest reports as a failed test.
class StoreTest : public ::testing::Test {
protected:
    asio::io_context ctx;

    // Runs `aw` as a task on the test's io_context until it ends and returns its value.
    template <class T>
    T run(asio::awaitable<T> aw) {
        auto handle = support::async::spawn(ctx.get_executor(), std::move(aw));
        // An io_context that ran out of work stays stopped, and run() would return at once.
        // Restarting it lets one test call this helper many times.
        ctx.restart();
        ctx.run();
        // Does not wait: run() has returned, so a task that still has no result will not get one
        // here.
        auto result = handle.try_join();
        if (!result) throw std::runtime_error("task did not finish");
        // A task can also end without a value, and taking value() is valid only after a completed
        // one.
        if (!result->is_completed()) {
            throw std::runtime_error("task did not complete: " + result->to_string());
        }
        return std::move(*result).value();
    }

    // Throws instead of using ASSERT_TRUE, because gtest's fatal assertions work only in functions
    // that return void.
    Store open(std::optional<std::filesystem::path> folder, WorkerOptions options = {}) {
        auto store = run(Store::open(std::move(folder), std::move(options)));
        if (!store) throw std::runtime_error("open failed: " + store.error().chain_string());
        return std::move(*store);
    }
};

using UpsertThenGet = std::pair<Result<tolvane::store::Upserted>, Result<std::optional<PeerRow>>>;

// The parameters are taken by value so that they live in the coroutine frame across both waits;
// references could dangle once the caller's temporaries are gone. The id is copied into the first
// request because the second needs it too. Both results are returned unopened, so the test can
// check each for failure.
asio::awaitable<UpsertThenGet> upsert_then_get(Store store, std::string id, EndpointAddr addr) {
    auto upserted = co_await store.upsert(id, "mdns", std::move(addr), 77);
    auto got = co_await store.get(id);
    co_return UpsertThenGet(std::move(upserted), std::move(got));
}

// Checks the code and the outermost text, so a stop error wrapped in further context would fail.
void expect_stopped(const support::Error& error) {
    EXPECT_TRUE(error.is(StoreError::WorkerStopped)) << error.chain_string();
    EXPECT_EQ(error.to_string(), "database worker stopped");
}

// Label answers are remembered, so every change that adds or removes a row, made through any copy of
// the handle, must show in the next answer; after shutdown nothing remembered is served.
TEST_F(StoreTest, RememberedLabelAnswersFollowEveryRowThatComesOrGoes) {
    Store store = open(std::nullopt);
    // A second handle to the same store. Changes made through it must also invalidate what the
    // first handle has been told.
    Store other = store;
    // Two ids that share their first digit: that digit alone names one of them, or neither.
    std::uint8_t second = 2;
    while (id_for(second)[0] != id_for(1)[0]) ++second;
    const std::string a = id_for(1), b = id_for(second);
    const std::string label = a.substr(0, 1);
    using Step = std::function<bool()>;
    // change makes one request and reports whether it succeeded; answer is what the one-digit
    // label must resolve to afterwards.
    struct Case {
        const char* what;
        Step change;
        std::optional<std::string> answer;
    };
    // The steps build on each other, so their order matters. The rows go from a, to a and b, to a,
    // to none, to a, to a and b. The label resolves only while exactly one row matches, so no
    // match and two matches both give nullopt. The last two steps show that remember_addr and
    // mark_active create a missing row as well.
    const std::vector<Case> cases = {
        {"upsert of the first", [&] { return bool(run(store.upsert(a, "mdns", std::nullopt, 1))); }, a},
        {"upsert of the second", [&] { return bool(run(other.upsert(b, "mdns", std::nullopt, 1))); }, std::nullopt},
        {"removal of the second", [&] { return bool(run(other.remove(b))); }, a},
        {"removal of the first", [&] { return bool(run(store.remove(a))); }, std::nullopt},
        {"address remembered for the first",
         [&] { return bool(run(other.remember_addr(a, EndpointAddr(key_for(1), {ip("10.0.0.1:5")})))); }, a},
        {"use of the second", [&] { return bool(run(other.mark_active(b, 5))); }, std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.change()) << c.what;
        // The first query must not return the answer from before the change; the second may be
        // served from memory and must agree with it.
        for (int twice = 0; twice < 2; ++twice) {
            auto found = run(store.resolve_prefix(label));
            ASSERT_TRUE(found) << c.what;
            EXPECT_EQ(*found, c.answer) << c.what;
        }
    }
    // Both rows exist after the last case. Removing b makes the label resolve to a again, which
    // leaves a successful answer in memory just before the shutdown.
    ASSERT_TRUE(run(store.remove(b)));
    ASSERT_EQ(run(store.resolve_prefix(label)).value(), a);
    ASSERT_TRUE(run(other.shutdown()));
    // The same question was answered a moment ago, so a success here would come from memory and
    // not from the worker.
    auto after = run(store.resolve_prefix(label));
    ASSERT_FALSE(after);
    expect_stopped(after.error());
}

TEST_F(StoreTest, ServesRequestsInOrderAndClosesTheDatabaseBeforeAcknowledgingShutdown) {
    TempDir tmp;
    // Two levels that do not exist yet, so opening has to create the whole path.
    const auto folder = tmp.path() / "a" / "taln";
    WorkerOptions options;
    // remember_addr takes no time argument, so its new row is stamped by this clock. The fixed
    // value makes first_seen predictable.
    options.wall_clock = [] { return std::uint64_t{1234}; };
    Store store = open(folder, options);
    const std::string id = id_for(1);

    // One task's requests are served in the order it made them.
    auto [up, got] = run(upsert_then_get(store, id, EndpointAddr(key_for(1), {ip("10.0.0.1:5")})));
    ASSERT_TRUE(up);
    EXPECT_TRUE(up->created);
    ASSERT_TRUE(got && *got);
    // The first star opens the Result, the second the optional row. The row that upsert reports
    // must equal the one read back, including any fields the store filled in.
    EXPECT_EQ(**got, up->row);

    ASSERT_TRUE(run(store.remember_addr(id_for(2), EndpointAddr(key_for(2), {relay("https://r.example/")}))));
    auto remembered = run(store.get(id_for(2)));
    ASSERT_TRUE(remembered && *remembered);
    EXPECT_EQ((*remembered)->first_seen, 1234u);  // the worker's wall clock
    auto stored = run(store.stored_addr(id_for(2)));
    ASSERT_TRUE(stored && *stored);
    // The stored form is decoded before comparing, so the test does not depend on how an address
    // is laid out in the row.
    EXPECT_EQ(tolvane::store::addr_from_value(**stored),
              EndpointAddr(key_for(2), {relay("https://r.example/")}));
    // Ten leading digits are enough to tell this id from the other row.
    auto resolved = run(store.resolve_prefix(id.substr(0, 10)));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, id);
    auto count = run(store.count());
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2u);

    ASSERT_TRUE(run(store.shutdown()));
    // The acknowledgement came after the close: the file can be opened again at once.
    auto reopened = kv::Database::open(folder / tolvane::store::kPeerDatabaseFile);
    ASSERT_TRUE(reopened) << reopened.error().chain_string();
    auto txn = reopened->begin_read();
    ASSERT_TRUE(txn);
    auto table = txn->open_table(tolvane::store::kPeerTable);
    ASSERT_TRUE(table);
    auto n = table->count();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);

    auto after = run(store.count());
    ASSERT_FALSE(after);
    expect_stopped(after.error());
}

TEST_F(StoreTest, OpenFailuresReachTheCaller) {
    TempDir tmp;
    // A regular file stands where a folder is needed, so creating file/taln below it must fail.
    write_file(tmp.path() / "file", "x");
    const auto busy_folder = tmp.path() / "busy";
    std::filesystem::create_directories(busy_folder);
    // This handle has to stay alive until the loop is done, since it is what makes the second open
    // fail.
    auto busy = kv::Database::open(busy_folder / tolvane::store::kPeerDatabaseFile);
    ASSERT_TRUE(busy);

    const auto damaged_folder = tmp.path() / "damaged";
    {
        // The enclosing block closes the database before the cases run; otherwise this folder
        // would fail as already open and not for its damaged row.
        auto db = tolvane::store::open_db(damaged_folder);
        ASSERT_TRUE(db);
        auto txn = db->begin_write();
        ASSERT_TRUE(txn);
        auto t = txn->open_table(tolvane::store::kPeerTable);
        ASSERT_TRUE(t);
        // Written straight into the table, past the store's own encoding. The JSON text breaks off
        // after the first field name, so it cannot be parsed.
        ASSERT_TRUE(t->put(id_for(1), "{\"endpointId\":"));
        ASSERT_TRUE(txn->commit());
    }

    WorkerOptions failing_init;
    // Returning an error makes that operation fail, and nullopt lets it go ahead. Only the start
    // of a write transaction is refused, so the failure lands in the step that sets up the tables.
    failing_init.fault_hook = [](const kv::OpInfo& info) -> std::optional<support::Error> {
        if (info.op == kv::Op::BeginWrite) return support::Error(kv::KvError::Injected);
        return std::nullopt;
    };
    WorkerOptions crashing;
    // The exception is raised on the worker thread. The caller must still get an error instead of
    // waiting for a start-up report that will not come.
    crashing.fault_hook = [](const kv::OpInfo&) -> std::optional<support::Error> {
        throw std::runtime_error("worker crashed");
    };

    struct Case {
        std::string name;
        std::optional<std::filesystem::path> folder;
        WorkerOptions options;
        // Each case has its own check, because some errors are known by their code, some by their
        // outer text and some by the cause underneath.
        std::function<void(const support::Error&)> check;
    };
    const std::vector<Case> cases = {
        {"folder cannot be created",
         tmp.path() / "file" / "taln",
         {},
         [&](const support::Error& e) {
             EXPECT_EQ(e.to_string(), "create data directory " + (tmp.path() / "file" / "taln").string());
         }},
        {"file already open in this process",
         busy_folder,
         {},
         [](const support::Error& e) {
             EXPECT_EQ(e.to_string(), "open peer database");
             // The outer error only says which step failed; the reason is its source, which must
             // exist before it is dereferenced.
             ASSERT_NE(e.source(), nullptr);
             EXPECT_TRUE(e.source()->is(kv::KvError::AlreadyOpen));
         }},
        {"a stored row is damaged",
         damaged_folder,
         {},
         [](const support::Error& e) { EXPECT_TRUE(e.is(StoreError::BadRow)) << e.chain_string(); }},
        {"an opening step fails", std::nullopt, failing_init,
         [](const support::Error& e) { EXPECT_EQ(e.to_string(), "begin peer database init"); }},
        {"the worker ends without reporting", std::nullopt, crashing,
         [](const support::Error& e) {
             EXPECT_TRUE(e.is(StoreError::WorkerExitedDuringStartup));
             EXPECT_EQ(e.to_string(), "database worker exited during startup");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = run(Store::open(c.folder, c.options));
        ASSERT_FALSE(store);
        c.check(store.error());
    }
}

// Holds the worker inside its next read transaction until released.
struct Gate {
    // Guards the three flags below, which the test and the worker thread both use.
    std::mutex m;
    std::condition_variable cv;
    // Off at first, so read transactions made while the store opens pass through and only the one
    // the test chooses is held.
    bool armed = false;
    bool entered = false;
    bool released = false;

    // The returned hook points at this gate, so the gate must outlive the worker that calls it.
    // The test declares it before the store for that reason.
    kv::FaultHook hook() {
        return [this](const kv::OpInfo& info) -> std::optional<support::Error> {
            std::unique_lock lock(m);
            if (!armed || info.op != kv::Op::BeginRead) return std::nullopt;
            // Disarmed at once, so later read transactions are not held. released is not reset,
            // which makes a gate good for one use.
            armed = false;
            entered = true;
            cv.notify_all();
            // Waiting gives up the mutex, without which release() could not set the flag.
            cv.wait(lock, [&] { return released; });
            return std::nullopt;
        };
    }
    // The flag is tested before sleeping, so the call returns at once if the worker got there
    // first and its notification has already passed.
    void wait_entered() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

TEST_F(StoreTest, CommandsQueuedBehindShutdownAreNotServed) {
    TempDir tmp;
    Gate gate;
    WorkerOptions options;
    options.fault_hook = gate.hook();
    Store store = open(tmp.path(), options);
    const std::string a = id_for(1), b = id_for(2);

    {
        // The worker is already running and may read armed, so the flag is set under the gate's
        // mutex.
        std::lock_guard lock(gate.m);
        gate.armed = true;
    }
    auto first = store.get(a);  // the worker stops inside this one
    // The get has not been awaited yet, so this wait can end only because a request is sent when
    // it is called, not when it is awaited.
    gate.wait_entered();
    // With the worker held, these four calls queue up in the order written: one command before the
    // shutdown, the shutdown, and two behind it.
    auto before = store.upsert(b, "manual", std::nullopt, 5);
    auto down = store.shutdown();
    auto behind_count = store.count();
    auto behind_mark = store.mark_active(a, 9);
    gate.release();

    auto got = run(std::move(first));
    ASSERT_TRUE(got);
    // The get succeeded but found no row, as the store was empty when it was sent.
    EXPECT_FALSE(*got);
    ASSERT_TRUE(run(std::move(before)));
    ASSERT_TRUE(run(std::move(down)));
    auto count = run(std::move(behind_count));
    ASSERT_FALSE(count);
    expect_stopped(count.error());
    auto mark = run(std::move(behind_mark));
    ASSERT_FALSE(mark);
    expect_stopped(mark.error());

    // What was sent before the shutdown is stored; what was queued behind it is not.
    Store again = open(tmp.path());
    // mark_active would have created a row for a, so a list with b alone shows that the command
    // behind the shutdown was dropped and not merely answered with an error.
    auto rows = run(again.list());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].endpoint_id, b);
    ASSERT_TRUE(run(again.shutdown()));
}

TEST_F(StoreTest, EveryRequestFailsOnceTheWorkerHasStopped) {
    Store store = open(std::nullopt);
    ASSERT_TRUE(run(store.shutdown()));
    const std::string id = id_for(1);
    // The requests return results of different types; this reduces each to its error, or to
    // nullopt on success, so they fit one table.
    auto err = [](auto r) -> std::optional<support::Error> {
        if (r) return std::nullopt;
        return r.error();
    };
    // Each request sits in a function, so it is made inside the loop under its own trace. shutdown
    // is in the list too: repeating it reports the stopped worker and does not count as a success.
    const std::vector<std::pair<std::string, std::function<std::optional<support::Error>()>>> requests = {
        {"upsert", [&] { return err(run(store.upsert(id, "mdns", std::nullopt, 1))); }},
        {"get", [&] { return err(run(store.get(id))); }},
        {"list", [&] { return err(run(store.list())); }},
        {"remove", [&] { return err(run(store.remove(id))); }},
        {"mark_active", [&] { return err(run(store.mark_active(id, 1))); }},
        {"sweep_store_request", [&] { return err(run(store.sweep_store_request(id, 1))); }},
        {"set_online", [&] { return err(run(store.set_online(id, true))); }},
        {"set_source", [&] { return err(run(store.set_source(id, "manual"))); }},
        {"remember_addr", [&] { return err(run(store.remember_addr(id, EndpointAddr(key_for(1))))); }},
        {"stored_addr", [&] { return err(run(store.stored_addr(id))); }},
        {"resolve_prefix", [&] { return err(run(store.resolve_prefix("ab"))); }},
        {"count", [&] { return err(run(store.count())); }},
        {"shutdown", [&] { return err(run(store.shutdown())); }},
    };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        auto e = request();
        ASSERT_TRUE(e.has_value());
        expect_stopped(*e);
    }
}

TEST_F(StoreTest, AnAbandonedRequestStillTakesEffect) {
    Store store = open(std::nullopt);
    { auto abandoned = store.mark_active(id_for(1), 3); }
    // The awaitable above was destroyed without being awaited, but its command was already queued.
    // This get comes after it in the queue, so no waiting is needed to see the row.
    auto row = run(store.get(id_for(1)));
    ASSERT_TRUE(row && *row);
    // mark_active gives the rows it creates this source, so the row can be traced to the abandoned
    // request.
    EXPECT_EQ((*row)->source, "proxy");
    ASSERT_TRUE(run(store.shutdown()));
}

TEST_F(StoreTest, ConcurrentRequestsFromManyThreadsCreateEachRowOnce) {
    Store store = open(std::nullopt);
    constexpr int kTasks = 32;
    constexpr int kPeers = 4;
    std::vector<support::async::TaskHandle<Result<void>>> tasks;
    // The index modulo 4 spreads the 32 tasks over ids 1 to 4, eight for each: tasks 1, 5, 9 and
    // so on all use id 2. The tasks for one id compete to create the same row.
    for (int i = 0; i < kTasks; ++i) {
        Store copy = store;
        // The lambda captures nothing and takes its values as parameters, which are kept in the
        // coroutine frame. Captures would live in the lambda object, which is gone before the task
        // finishes.
        tasks.push_back(support::async::spawn(
            ctx.get_executor(),
            [](Store s, std::string id, std::uint64_t now) -> asio::awaitable<Result<void>> {
                co_return co_await s.mark_active(std::move(id), now);
            }(std::move(copy), id_for(static_cast<std::uint8_t>(1 + i % kPeers)), 100 + i)));
    }
    ctx.restart();
    std::vector<std::thread> threads;
    // Four threads run the same io_context, so requests can come from several threads at once.
    // They are joined before the task handles are read.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run(); });
    for (auto& t : threads) t.join();
    for (auto& task : tasks) {
        auto r = task.try_join();
        ASSERT_TRUE(r && r->is_completed());
        EXPECT_TRUE(r->value());
    }
    auto rows = run(store.list());
    ASSERT_TRUE(rows);
    // A row for each id and no more: the later seven calls for an id must find the first one's
    // row.
    ASSERT_EQ(rows->size(), static_cast<std::size_t>(kPeers));
    for (const PeerRow& row : *rows) EXPECT_EQ(row.source, "proxy");
    ASSERT_TRUE(run(store.shutdown()));
}

TEST_F(StoreTest, ReleasingTheLastHandleStopsTheWorker) {
    TempDir tmp;
    {
        Store store = open(tmp.path());
        Store copy = store;
        // The request is awaited, so the worker is known to be running and to have used the
        // database before both handles go away at the end of the block.
        ASSERT_TRUE(run(copy.mark_active(id_for(1), 1)));
    }
    const auto file = tmp.path() / tolvane::store::kPeerDatabaseFile;
    // Nobody waits for the worker here as shutdown() would, so the file may stay open for a moment
    // after the handles are gone. The test retries until this deadline, taken from a clock that
    // does not jump.
    const auto deadline = std::chrono::steady_clock::now() + kWorkerExitWait;
    auto db = kv::Database::open(file);
    while (!db && std::chrono::steady_clock::now() < deadline) {
        // The one error that may pass with time is that the worker still holds the file; any other
        // ends the test at once instead of using up the wait.
        ASSERT_TRUE(db.error().is(kv::KvError::AlreadyOpen)) << db.error().chain_string();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        db = kv::Database::open(file);
    }
    ASSERT_TRUE(db) << "the worker kept the database open";
}

}  // namespace
