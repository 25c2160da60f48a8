// The peer database: opening steps, the commands' effects and their failures, driven directly on a
// database (the worker only dispatches to these operations).
#include "core/store/worker.hpp"

#include "store_test_util.hpp"
#include "support/kv/kv.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace store_test;
using tolvane::store::PeerDatabase;
using tolvane::store::PeerRow;
using tolvane::store::StoreError;
using support::kv::KvError;
using support::kv::Op;
using taln_base::EndpointAddr;
namespace kv = support::kv;
namespace json = support::json;

// remember_addr takes no time argument, so a row it creates gets first_seen and last_seen from the
// clock given to PeerDatabase. Fixing that clock here lets a test compare such a row exactly.
constexpr std::uint64_t kWallNow = 1'700'000'000'000;

// The checks are EXPECT because an ASSERT can only be used in a function returning void. Each call
// gives a separate database, so cases that call it in a loop never see each other's rows.
PeerDatabase memory_db() {
    auto db = tolvane::store::open_db(std::nullopt);
    EXPECT_TRUE(db) << db.error().chain_string();
    return PeerDatabase(std::move(*db), [] { return kWallNow; });
}

// A lookup has two layers: the outer result fails when the read fails, and the inner optional is
// empty when there is no such row. Both are reported here, and the default row returned then lets
// the caller's later comparisons run on without dereferencing nothing.
PeerRow must_get(PeerDatabase& db, const std::string& id) {
    auto row = db.get(id);
    EXPECT_TRUE(row) << row.error().chain_string();
    EXPECT_TRUE(row && row->has_value()) << "no row for " << id;
    return row && *row ? **row : PeerRow{};
}

std::vector<PeerRow> must_list(PeerDatabase& db) {
    auto rows = db.list();
    EXPECT_TRUE(rows) << rows.error().chain_string();
    return rows ? *rows : std::vector<PeerRow>{};
}

// Stores text under a key without going through the row writer, which is how the damage tests get
// rows that PeerDatabase would not write itself. The table name must match the one PeerDatabase
// reads. A failing ASSERT leaves only this helper, not the calling test.
void put_raw(kv::Database& db, const std::string& key, const std::string& value) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    auto table = txn->open_table("peers");
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->put(key, value));
    ASSERT_TRUE(txn->commit());
}

// The result is empty both for a row without an address and for a stored value that cannot be read
// as one, so comparing it with an EndpointAddr fails in either case.
std::optional<EndpointAddr> addr_of(const PeerRow& row) {
    return row.addr ? tolvane::store::addr_from_value(*row.addr) : std::nullopt;
}

TEST(PeerDatabaseOpen, FirstStartCreatesFolderFileAndEmptyTable) {
    TempDir tmp;
    // Neither of the two levels exists yet, so opening has to create the parent as well as the
    // folder itself.
    const auto folder = tmp.path() / "desktop" / "taln";
    auto db = tolvane::store::open_db(folder);
    ASSERT_TRUE(db) << db.error().chain_string();
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / tolvane::store::kPeerDatabaseFile));
    PeerDatabase peers(std::move(*db));
    auto count = peers.count();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
}

TEST(PeerDatabaseOpen, FolderThatCannotBeCreatedNamesTheFolder) {
    TempDir tmp;
    // A regular file stands where the parent directory would have to be, which makes creating the
    // folder below it fail.
    write_file(tmp.path() / "file", "x");
    const auto folder = tmp.path() / "file" / "taln";
    auto db = tolvane::store::open_db(folder);
    ASSERT_FALSE(db);
    // to_string gives only the label of the outermost step; the underlying cause hangs off
    // source(), which is checked separately.
    EXPECT_EQ(db.error().to_string(), "create data directory " + folder.string());
    ASSERT_NE(db.error().source(), nullptr);
}

TEST(PeerDatabaseOpen, ReopeningClearsOnlineFlagsAndPrunesStoredAddresses) {
    TempDir tmp;
    const std::string a = id_for(1), b = id_for(2), c = id_for(3);
    {
        // The inner block ends the first database's lifetime before the folder is opened again, so
        // the second opening works from what was stored rather than from a live object.
        auto opened = tolvane::store::open_db(tmp.path());
        ASSERT_TRUE(opened);
        PeerDatabase db(std::move(*opened));
        // A new row keeps a public address as given; only the next opening (or merge) prunes it.
        ASSERT_TRUE(
            db.upsert(a, "mdns", EndpointAddr(key_for(1), {ip("203.0.113.5:1"), ip("10.0.0.7:2")}), 100));
        ASSERT_TRUE(db.upsert(b, "manual", std::nullopt, 200));
        ASSERT_TRUE(db.mark_active(c, 300));
        // Upsert and mark_active both leave a row online. Taking only b offline gives the
        // reopening a mix of flags, and the loop below confirms that mix before the reset.
        ASSERT_TRUE(db.set_online(b, false));
        EXPECT_EQ(addr_of(must_get(db, a))->addrs().size(), 2u);
        for (const PeerRow& row : must_list(db)) {
            EXPECT_EQ(row.online, row.endpoint_id != b) << row.endpoint_id;
        }
    }
    auto reopened = tolvane::store::open_db(tmp.path());
    ASSERT_TRUE(reopened) << reopened.error().chain_string();
    PeerDatabase db(std::move(*reopened));
    const auto rows = must_list(db);
    ASSERT_EQ(rows.size(), 3u);
    for (const PeerRow& row : rows) EXPECT_FALSE(row.online) << row.endpoint_id;
    const PeerRow row_a = must_get(db, a);
    EXPECT_EQ(addr_of(row_a), EndpointAddr(key_for(1), {ip("10.0.0.7:2")}));
    EXPECT_EQ(row_a.source, "mdns");
    // The opening rewrites this row twice, for the flag and for the address, yet its times must
    // still be the 100 given to upsert: being reset does not count as being seen.
    EXPECT_EQ(row_a.first_seen, 100u);
    EXPECT_EQ(row_a.last_seen, 100u);
    EXPECT_EQ(must_get(db, c).last_active, 300u);
}

TEST(PeerDatabaseCommands, UpsertCreatesThenRefreshesKeepingSourceAndAddress) {
    PeerDatabase db = memory_db();
    const std::string id = id_for(1);
    const EndpointAddr first(key_for(1), {ip("192.168.1.4:7000"), ip("198.51.100.2:7000")});

    // For a new row the given time fills first_seen and last_seen, while last_active stays 0
    // because discovering a peer is not the same as using it.
    auto created = db.upsert(id, "mdns", first, 1000);
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->created);
    EXPECT_EQ(created->row.endpoint_id, id);
    EXPECT_EQ(created->row.source, "mdns");
    EXPECT_EQ(created->row.first_seen, 1000u);
    EXPECT_EQ(created->row.last_seen, 1000u);
    EXPECT_EQ(created->row.last_active, 0u);
    EXPECT_TRUE(created->row.online);
    EXPECT_EQ(addr_of(created->row), first);  // as given, public address included
    EXPECT_EQ(must_get(db, id), created->row);

    // These two calls move last_active and online away from what the first upsert wrote, so the
    // next upsert can show that it keeps the former (1500) and sets the latter back to true.
    ASSERT_TRUE(db.mark_active(id, 1500));
    ASSERT_TRUE(db.set_online(id, false));
    // The source passed here differs from the stored one on purpose: an upsert on an existing row
    // ignores it, and only set_source changes it.
    auto again = db.upsert(id, "manual", std::nullopt, 2000);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->row.source, "mdns");
    EXPECT_EQ(again->row.first_seen, 1000u);
    EXPECT_EQ(again->row.last_seen, 2000u);
    EXPECT_EQ(again->row.last_active, 1500u);
    EXPECT_TRUE(again->row.online);
    EXPECT_EQ(addr_of(again->row), first);  // no address given: the stored one stays
    EXPECT_EQ(must_get(db, id), again->row);

    auto merged = db.upsert(id, "mdns", EndpointAddr(key_for(1), {relay("https://r1.example/")}), 3000);
    ASSERT_TRUE(merged);
    EXPECT_EQ(addr_of(merged->row),
              EndpointAddr(key_for(1), {ip("192.168.1.4:7000"), relay("https://r1.example/")}));
}

TEST(PeerDatabaseCommands, UnknownPeersAreNoOpsExceptWhereARowIsCreated) {
    const std::string id = id_for(5);
    const EndpointAddr addr(key_for(5),
                            {ip("10.1.1.1:9"), ip("203.0.113.9:9"), relay("https://r2.example/")});
    struct Case {
        std::string name;
        // Returns whether the command behaved as expected for an unknown peer; what it left in the
        // table is checked separately through row.
        std::function<bool(PeerDatabase&)> run;
        std::optional<PeerRow> row;  // the row afterwards, if one is created
    };
    // The three times are first_seen, last_seen and last_active, all taken from the 42 passed to
    // mark_active. The row has no address and starts online.
    PeerRow proxy{id, "proxy", 42, 42, 42, std::nullopt, true};
    PeerRow connected{id,
                      "connected",
                      kWallNow,
                      kWallNow,
                      0,
                      tolvane::store::addr_to_value(
                          EndpointAddr(key_for(5), {ip("10.1.1.1:9"), relay("https://r2.example/")})),
                      true};
    const std::vector<Case> cases = {
        {"sweep update", [&](PeerDatabase& db) { return db.sweep_update(id, 42).has_value(); }, std::nullopt},
        {"set online", [&](PeerDatabase& db) { return db.set_online(id, true).has_value(); }, std::nullopt},
        {"set source", [&](PeerDatabase& db) { return db.set_source(id, "manual").has_value(); },
         std::nullopt},
        {"remove", [&](PeerDatabase& db) { return db.remove(id).has_value(); }, std::nullopt},
        {"get",
         [&](PeerDatabase& db) {
             // Not finding a peer is a success holding an empty optional, not an error, so both
             // layers have to be looked at.
             auto r = db.get(id);
             return r && !*r;
         },
         std::nullopt},
        {"stored addr",
         [&](PeerDatabase& db) {
             auto r = db.stored_addr(id);
             return r && !*r;
         },
         std::nullopt},
        {"mark active creates a proxy row",
         [&](PeerDatabase& db) { return db.mark_active(id, 42).has_value(); }, proxy},
        {"remember addr creates a connected row with local addresses only",
         [&](PeerDatabase& db) { return db.remember_addr(id, addr).has_value(); }, connected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh database for each case makes the list afterwards the work of that one command:
        // it holds exactly the created row or nothing.
        PeerDatabase db = memory_db();
        EXPECT_TRUE(c.run(db));
        auto rows = must_list(db);
        if (c.row) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0], *c.row);
        } else {
            EXPECT_TRUE(rows.empty());
        }
    }
}

TEST(PeerDatabaseCommands, RowUpdatesChangeOnlyTheirOwnFields) {
    PeerDatabase db = memory_db();
    const std::string id = id_for(6);
    ASSERT_TRUE(db.upsert(id, "mdns", EndpointAddr(key_for(6), {ip("10.0.0.1:1")}), 100));
    // Offline is the state in which an unwanted change would show, since the row would otherwise
    // already be online when remember_addr and the calls after it run.
    ASSERT_TRUE(db.set_online(id, false));
    // This copy is carried through the test. Each step changes only the fields the command owns
    // and then compares the entire row, so a command touching anything else fails here.
    PeerRow expected = must_get(db, id);

    // The two addresses have different IPs, so the merge keeps both. last_seen stays 100 even
    // though the database clock reads kWallNow.
    ASSERT_TRUE(db.remember_addr(id, EndpointAddr(key_for(6), {ip("10.0.0.2:2")})));
    expected.addr =
        tolvane::store::addr_to_value(EndpointAddr(key_for(6), {ip("10.0.0.1:1"), ip("10.0.0.2:2")}));
    EXPECT_EQ(must_get(db, id), expected);  // lastSeen, online and source untouched

    // The value is stored as given: 77 is accepted although it lies before the row's last_seen of
    // 100, and last_seen and online do not follow it.
    ASSERT_TRUE(db.sweep_update(id, 77));
    expected.last_active = 77;
    EXPECT_EQ(must_get(db, id), expected);

    ASSERT_TRUE(db.set_source(id, "manual"));
    expected.source = "manual";
    EXPECT_EQ(must_get(db, id), expected);

    // On an existing row mark_active sets both last_seen and last_active to 500 and turns the row
    // online, but the source remains "manual"; "proxy" is used only when it creates the row.
    ASSERT_TRUE(db.mark_active(id, 500));
    expected.last_seen = expected.last_active = 500;
    expected.online = true;
    EXPECT_EQ(must_get(db, id), expected);

    auto stored = db.stored_addr(id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, *expected.addr);

    ASSERT_TRUE(db.remove(id));
    EXPECT_TRUE(must_list(db).empty());
}

TEST(PeerDatabaseCommands, ListAndCountFollowKeyOrder) {
    PeerDatabase db = memory_db();
    // The keys go in out of order so that sorted output cannot come from insertion order. They
    // also show that mark_active takes a key that is not a full endpoint id.
    for (const char* key : {"cc", "aa", "bb"}) ASSERT_TRUE(db.mark_active(key, 1));
    std::vector<std::string> keys;
    for (const PeerRow& row : must_list(db)) keys.push_back(row.endpoint_id);
    EXPECT_EQ(keys, (std::vector<std::string>{"aa", "bb", "cc"}));
    auto count = db.count();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 3u);
}

TEST(PeerDatabaseCommands, ResolvePrefixAnswersOnlyAUniqueMatch) {
    // The ids share prefixes in steps: "ab" fits a and b, "ab1" fits only a, and "c" fits only c.
    const std::string a = "ab12" + std::string(60, '0');
    const std::string b = "ab34" + std::string(60, '0');
    const std::string c = "cd56" + std::string(60, '0');
    struct Case {
        std::string name;
        std::vector<std::string> stored;
        std::string prefix;
        std::optional<std::string> expected;
    };
    // An ambiguous prefix and one without a match give the same empty answer, so a caller cannot
    // tell them apart. The empty prefix fits every key and therefore resolves only when exactly
    // one peer is stored. A prefix longer than the key, such as a plus "0", does not match it.
    const std::vector<Case> cases = {
        {"full id", {a, b, c}, a, a},
        {"unique prefix", {a, b, c}, "ab1", a},
        {"single character", {a, b, c}, "c", c},
        {"ambiguous prefix", {a, b, c}, "ab", std::nullopt},
        {"no match", {a, b, c}, "ef", std::nullopt},
        {"longer than every key", {a}, a + "0", std::nullopt},
        {"case matters", {a, b, c}, "AB1", std::nullopt},
        {"empty prefix with one peer", {c}, "", c},
        {"empty prefix with several peers", {a, c}, "", std::nullopt},
        {"empty store", {}, "ab", std::nullopt},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        PeerDatabase db = memory_db();
        for (const auto& key : cs.stored) ASSERT_TRUE(db.mark_active(key, 1));
        auto found = db.resolve_prefix(cs.prefix);
        // Ambiguity and absence are successful lookups with an empty value; only a failure of the
        // store itself would make this an error.
        ASSERT_TRUE(found) << found.error().chain_string();
        EXPECT_EQ(*found, cs.expected);
    }
}

TEST(PeerDatabaseDamage, DamagedRowFailsItsReadersButNotTheOthers) {
    PeerDatabase db = memory_db();
    const std::string good = id_for(1), bad = id_for(2);
    ASSERT_TRUE(db.upsert(good, "mdns", std::nullopt, 10));
    // The text lacks its closing brace and the remaining members, so it fails as JSON before any
    // field could be judged.
    put_raw(db.kv(), bad, "{\"endpointId\":\"" + bad + "\",\"source\":\"mdns\"");

    struct Case {
        std::string name;
        std::function<support::Expected<void, support::Error>(PeerDatabase&)> run;
        bool fails;
    };
    // Commands return different value types. Dropping the value while passing the error on lets
    // one Case type hold them all.
    auto drop = [](auto r) -> support::Expected<void, support::Error> {
        if (!r) return support::unexpected(r.error());
        return {};
    };
    // The dividing line is whether a command decodes the damaged row. The list decodes every row,
    // so one bad row fails it entirely, whereas count and resolve_prefix succeed because they do
    // not need the row's contents, and mark_active on the good peer reads only that peer's row.
    const std::vector<Case> cases = {
        {"get", [&](PeerDatabase& d) { return drop(d.get(bad)); }, true},
        {"stored addr", [&](PeerDatabase& d) { return drop(d.stored_addr(bad)); }, true},
        {"upsert", [&](PeerDatabase& d) { return drop(d.upsert(bad, "mdns", std::nullopt, 1)); }, true},
        {"mark active", [&](PeerDatabase& d) { return d.mark_active(bad, 1); }, true},
        {"sweep update", [&](PeerDatabase& d) { return d.sweep_update(bad, 1); }, true},
        {"set online", [&](PeerDatabase& d) { return d.set_online(bad, true); }, true},
        {"set source", [&](PeerDatabase& d) { return d.set_source(bad, "manual"); }, true},
        {"remember addr",
         [&](PeerDatabase& d) { return d.remember_addr(bad, EndpointAddr(key_for(2), {ip("10.0.0.1:1")})); },
         true},
        {"list", [&](PeerDatabase& d) { return drop(d.list()); }, true},
        {"count", [&](PeerDatabase& d) { return drop(d.count()); }, false},
        {"resolve prefix", [&](PeerDatabase& d) { return drop(d.resolve_prefix(bad.substr(0, 8))); }, false},
        {"commands on other peers", [&](PeerDatabase& d) { return d.mark_active(good, 20); }, false},
    };
    // The cases share one database and run in order, so a failing command that replaced or deleted
    // the bad row would make the later cases go wrong.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.run(db);
        EXPECT_EQ(!r, c.fails);
        if (!r) {
            EXPECT_TRUE(r.error().is(StoreError::BadRow)) << r.error().chain_string();
            EXPECT_EQ(r.error().source(), nullptr);  // the reader's error, without a step label
        }
    }
    // The damaged row was left as it was, and the next opening refuses the database.
    auto count = db.count();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2u);
    // prepare_db runs the opening steps on a database that is already open, which allows testing a
    // reopening without files. It fails because those steps have to read every row.
    auto reopen = tolvane::store::prepare_db(db.kv());
    ASSERT_FALSE(reopen);
    EXPECT_TRUE(reopen.error().is(StoreError::BadRow));
    // Removing it is possible and heals the database.
    ASSERT_TRUE(db.remove(bad));
    // remove deletes by key without decoding the value, which is why it still works on the damaged
    // row; with only the good row left, the opening steps pass.
    EXPECT_TRUE(tolvane::store::prepare_db(db.kv()));
}

TEST(PeerDatabaseDamage, AddressOfTheWrongShapeOpensAndIsReplacedByTheNextMerge) {
    PeerDatabase db = memory_db();
    const std::string id = id_for(3);
    // The row itself is complete and valid; only the inside of addr is wrong, since its id is a
    // number and there is no addrs member.
    put_raw(db.kv(), id,
            "{\"endpointId\":\"" + id +
                "\",\"source\":\"mdns\",\"firstSeen\":1,\"lastSeen\":2,\"lastActive\":0,\"addr\":{\"id\":5},"
                "\"online\":true}");
    ASSERT_TRUE(tolvane::store::prepare_db(db.kv()));
    PeerRow row = must_get(db, id);
    // The row was stored with online true, so false proves that the opening processed it rather
    // than skipping it, while the odd address value passed through unchanged.
    EXPECT_FALSE(row.online);
    EXPECT_EQ(row.addr, json::Value::parse(R"({"id":5})"));

    // A stored value that cannot be read as an address contributes nothing to the merge, so the
    // given address ends up alone in the row.
    ASSERT_TRUE(db.remember_addr(id, EndpointAddr(key_for(3), {ip("10.0.0.3:3")})));
    EXPECT_EQ(addr_of(must_get(db, id)), EndpointAddr(key_for(3), {ip("10.0.0.3:3")}));
}

// Fails the nth call (from 1) of one store operation.
struct FailNth {
    Op op;
    int nth;
    // The count sits behind a shared pointer so that copies of the hook go on counting together,
    // and so that the const call operator can still raise it.
    std::shared_ptr<int> seen = std::make_shared<int>(0);
    std::optional<support::Error> operator()(const kv::OpInfo& info) const {
        // The order of the two tests matters: the count rises only for the chosen operation. Calls
        // before and after the nth one pass through, so exactly one call fails.
        if (info.op != op || ++*seen != nth) return std::nullopt;
        return support::Error(KvError::Injected);
    }
};

// Keying the rows by id gives a value that can be compared with == to show that nothing in the
// database changed.
std::map<std::string, PeerRow> snapshot(PeerDatabase& db) {
    std::map<std::string, PeerRow> out;
    for (PeerRow& row : must_list(db)) out.emplace(row.endpoint_id, row);
    return out;
}

TEST(PeerDatabaseFaults, EveryStepReportsItsLabelAndLeavesTheDatabaseAsItWas) {
    const std::string known = id_for(1), other = id_for(2);
    const EndpointAddr addr(key_for(1), {ip("10.9.9.9:9")});
    using Run = std::function<support::Expected<void, support::Error>(PeerDatabase&)>;
    auto drop = [](auto r) -> support::Expected<void, support::Error> {
        if (!r) return support::unexpected(r.error());
        return {};
    };
    // Targets a stored peer and passes an address, so the command has a row to read and something
    // to merge and write.
    Run upsert = [&](PeerDatabase& d) { return drop(d.upsert(known, "mdns", addr, 99)); };
    Run list = [&](PeerDatabase& d) { return drop(d.list()); };
    Run remove = [&](PeerDatabase& d) { return d.remove(known); };
    Run resolve = [&](PeerDatabase& d) { return drop(d.resolve_prefix("")); };
    Run count = [&](PeerDatabase& d) { return drop(d.count()); };
    // Targets a peer that is not stored, so a failed commit must leave no new row behind.
    Run mark = [&](PeerDatabase& d) { return d.mark_active(other, 99); };
    struct Case {
        std::string name;
        Run run;
        Op op;
        int nth;
        std::string label;
    };
    // The counts follow the path through each command. An upsert reads in one transaction and
    // writes in another, so its first OpenTable belongs to the read and its second to the write.
    // The list case fails on the second Next, after one row was already read, and must still
    // return an error rather than a partial list.
    const std::vector<Case> cases = {
        {"upsert: read begins", upsert, Op::BeginRead, 1, "begin peer read"},
        {"upsert: read opens table", upsert, Op::OpenTable, 1, "open peer table"},
        {"upsert: reads row", upsert, Op::Get, 1, "read peer"},
        {"upsert: write begins", upsert, Op::BeginWrite, 1, "begin peer write"},
        {"upsert: write opens table", upsert, Op::OpenTable, 2, "open peer table"},
        {"upsert: writes row", upsert, Op::Put, 1, "write peer"},
        {"upsert: commits", upsert, Op::Commit, 1, "commit peer write"},
        {"mark active on a new peer: commits", mark, Op::Commit, 1, "commit peer write"},
        {"list: begins", list, Op::BeginRead, 1, "begin peer list"},
        {"list: opens table", list, Op::OpenTable, 1, "open peer table"},
        {"list: iterates", list, Op::Iterate, 1, "iterate peers"},
        {"list: reads a row", list, Op::Next, 2, "read peer row"},
        {"remove: begins", remove, Op::BeginWrite, 1, "begin peer removal"},
        {"remove: opens table", remove, Op::OpenTable, 1, "open peer table"},
        {"remove: removes", remove, Op::Remove, 1, "remove peer"},
        {"remove: commits", remove, Op::Commit, 1, "commit peer removal"},
        {"resolve prefix: begins", resolve, Op::BeginRead, 1, "begin peer label lookup"},
        {"resolve prefix: opens table", resolve, Op::OpenTable, 1, "open peer table"},
        {"resolve prefix: iterates", resolve, Op::Iterate, 1, "iterate peers"},
        {"resolve prefix: reads a key", resolve, Op::Next, 1, "read peer key"},
        {"count: begins", count, Op::BeginRead, 1, "begin peer count"},
        {"count: opens table", count, Op::OpenTable, 1, "open peer table"},
        {"count: counts", count, Op::Count, 1, "count peers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerDatabase db = memory_db();
        ASSERT_TRUE(db.upsert(known, "manual", std::nullopt, 5));
        ASSERT_TRUE(db.mark_active(id_for(3), 6));
        // Taken before the hook is set, because the snapshot lists the rows itself and its reads
        // would otherwise be counted.
        const auto before = snapshot(db);
        db.kv().set_fault_hook(FailNth{c.op, c.nth});
        auto r = c.run(db);
        // The hook has to go before the second snapshot, so that this comparison reads the
        // database undisturbed.
        db.kv().set_fault_hook({});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.label);
        ASSERT_NE(r.error().source(), nullptr);
        EXPECT_TRUE(r.error().source()->is(KvError::Injected));
        // Even when the fault comes at the put or the commit, the row must keep its old content:
        // the write becomes visible only with a successful commit.
        EXPECT_EQ(snapshot(db), before);
    }
}

TEST(PeerDatabaseFaults, OpeningStepsReportTheirLabels) {
    struct Case {
        Op op;
        int nth;
        std::string label;
    };
    // Opening on a database holding one online row with a public address: every write step has work.
    const std::vector<Case> cases = {
        {Op::BeginWrite, 1, "begin peer database init"},
        {Op::OpenTable, 1, "create peer table"},
        {Op::Commit, 1, "commit peer database init"},
        {Op::BeginWrite, 2, "begin peer online reset"},
        {Op::OpenTable, 2, "open peer table"},
        {Op::Iterate, 1, "iterate peers"},
        {Op::Next, 1, "read peer row"},
        {Op::Put, 1, "reset peer online flag"},
        {Op::Commit, 2, "commit peer online reset"},
        {Op::BeginWrite, 3, "begin peer address prune"},
        {Op::OpenTable, 3, "open peer table"},
        {Op::Iterate, 2, "iterate peers"},
        {Op::Next, 3, "read peer row"},
        {Op::Put, 2, "prune peer addresses"},
        {Op::Commit, 3, "commit peer address prune"},
    };
    for (const Case& c : cases) {
        // Labels such as "open peer table" occur in more than one transaction, so the count is
        // needed to tell the cases apart in a failure message.
        SCOPED_TRACE(c.label + " #" + std::to_string(c.nth));
        PeerDatabase db = memory_db();
        // The first upsert stores the public address unpruned and the row online, which gives both
        // the reset and the prune something to put. Without that the two Put cases would never
        // fail.
        ASSERT_TRUE(db.upsert(id_for(1), "mdns", EndpointAddr(key_for(1), {ip("203.0.113.1:1")}), 5));
        // Set only after memory_db and upsert have run, so that counting starts with the first
        // step of prepare_db.
        db.kv().set_fault_hook(FailNth{c.op, c.nth});
        auto r = tolvane::store::prepare_db(db.kv());
        db.kv().set_fault_hook({});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.label);
        ASSERT_NE(r.error().source(), nullptr);
        EXPECT_TRUE(r.error().source()->is(KvError::Injected));
    }
}

}  // namespace
