/*
 * Checks the JSON description of the running app, first as exact text from the serializer, then as
 * the file a write leaves on disk. The disk tests share a fixture: they fill the builtin and
 * daemon slots of the shell state, run the writer with stderr captured, and then parse the file or
 * compare the logged line. A write goes through a temporary file next to the target and then a
 * rename, so some tests plant obstacles at either path and look at what remains there.
 */
#include "src/app_state/shell_fixture.hpp"
#include "src/db/settings.hpp"
#include "src/runtime_file/runtime_file.hpp"
#include "src/util/util.hpp"

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace tolvane::shell_testing {
namespace {

using runtime_file::write_runtime_file;

TEST(RuntimeDescription, LayoutIsSortedTwoSpaceJsonWithoutFinalLineFeed) {
    app_state::BuiltinInfo builtin{"http://127.0.0.1:5000", std::string(64, 'a'), 5000};
    app_state::DaemonReady daemon{std::string(64, 'e'), 5001, 25123};
    db::DesktopSettings settings;
    settings.autostart = false;
    settings.base_port = 43000;
    // The data folder ends in the byte 0xFF, which no UTF-8 text can contain; the expected text
    // below has the three bytes of U+FFFD in its place.
    std::string text = runtime_file::serialize(
        runtime_file::runtime_description(builtin, daemon, settings, "/d/\xff", 77, 1700000000123));
    EXPECT_EQ(text,
              "{\n"
              "  \"builtinToken\": \"" + std::string(64, 'a') + "\",\n"
              "  \"builtinUrl\": \"http://127.0.0.1:5000\",\n"
              "  \"daemon\": {\n"
              "    \"apiUrl\": \"http://127.0.0.1:5001\",\n"
              "    \"endpointId\": \"" + std::string(64, 'e') + "\",\n"
              "    \"gatewayUrl\": \"http://127.0.0.1:25123\"\n"
              "  },\n"
              "  \"dataDir\": \"/d/\xEF\xBF\xBD\",\n"
              "  \"pid\": 77,\n"
              "  \"settings\": {\n"
              "    \"autostart\": false,\n"
              "    \"basePort\": 43000,\n"
              "    \"defaultCommand\": \"npm run daemon\"\n"
              "  },\n"
              "  \"updatedAt\": 1700000000123\n"
              "}");
}

class RuntimeFileTest : public ShellTest {
protected:
    // The flag goes straight to the base fixture; a derived fixture passes false to get a database
    // whose settings cannot be read.
    explicit RuntimeFileTest(bool with_tables = true) : ShellTest(with_tables) {}

    fs::path file() const { return home.data_dir() / "runtime.json"; }
    fs::path temp() const { return home.data_dir() / "runtime.json.tmp"; }
    nlohmann::json written() const { return nlohmann::json::parse(read_file(file())); }
    // Runs the write and returns what it logged.
    std::string write() {
        ::testing::internal::CaptureStderr();
        write_runtime_file(kit);
        return ::testing::internal::GetCapturedStderr();
    }
    void set_builtin() {
        state->builtin.with([](auto& slot) { slot = app_state::BuiltinInfo{"http://127.0.0.1:5000", token, 5000}; });
    }
    void set_daemon(std::uint16_t api, std::uint16_t gateway) {
        state->daemon.with([&](auto& slot) { slot = app_state::DaemonHandle{{endpoint, api, gateway}}; });
    }

    inline static const std::string token = std::string(32, 'a') + std::string(32, 'b');
    inline static const std::string endpoint = std::string(64, 'e');
};

TEST_F(RuntimeFileTest, WithoutDaemonTheDaemonIsNullAndTheRestIsThere) {
    set_builtin();
    // The setting is stored as the text 43100 and has to come back as a JSON number, while the two
    // settings not written here are expected with their defaults.
    ASSERT_TRUE(state->db.with([](db::Database& d) { return db::write_setting(d, "basePort", "43100"); }));
    // Taken ahead of the write so that updatedAt is held between two clock readings; equal values
    // pass, as everything may happen within one millisecond.
    auto before = util::now_millis();
    EXPECT_EQ(write(), "");
    auto json = written();
    EXPECT_EQ(json["builtinToken"], token);
    EXPECT_EQ(json["builtinUrl"], "http://127.0.0.1:5000");
    EXPECT_TRUE(json["daemon"].is_null());
    EXPECT_EQ(json["dataDir"], home.data_dir().string());
    EXPECT_EQ(json["pid"], ::getpid());
    EXPECT_EQ(json["settings"], (nlohmann::json{{"autostart", true}, {"basePort", 43100},
                                                 {"defaultCommand", "npm run daemon"}}));
    EXPECT_GE(json["updatedAt"].get<std::uint64_t>(), before);
    EXPECT_LE(json["updatedAt"].get<std::uint64_t>(), util::now_millis());
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(RuntimeFileTest, EmptyBuiltinSlotGivesNulls) {
    write();
    auto json = written();
    EXPECT_TRUE(json["builtinToken"].is_null());
    EXPECT_TRUE(json["builtinUrl"].is_null());
}

TEST_F(RuntimeFileTest, DaemonRestartShowsTheNewDaemonAndKeepsTheBuiltinApi) {
    set_builtin();
    set_daemon(5001, 25001);
    write();
    auto first = written();
    EXPECT_EQ(first["daemon"], (nlohmann::json{{"apiUrl", "http://127.0.0.1:5001"}, {"endpointId", endpoint},
                                                {"gatewayUrl", "http://127.0.0.1:25001"}}));
    set_daemon(6001, 26001);
    write();
    auto second = written();
    EXPECT_EQ(second["daemon"]["apiUrl"], "http://127.0.0.1:6001");
    EXPECT_EQ(second["daemon"]["gatewayUrl"], "http://127.0.0.1:26001");
    EXPECT_GE(second["updatedAt"].get<std::uint64_t>(), first["updatedAt"].get<std::uint64_t>());
    EXPECT_EQ(second["builtinToken"], first["builtinToken"]);
    EXPECT_EQ(second["builtinUrl"], first["builtinUrl"]);
}

// Two writers that overlap (the start-up write and a restart's) while the daemon slot changes: the file
// ends with the newer daemon, whichever writer renames last.
TEST_F(RuntimeFileTest, OverlappingWritersLeaveTheNewerDaemon) {
    set_builtin();
    set_daemon(5001, 25001);
    std::promise<void> holding, release;
    auto released = release.get_future();
    // The database lock is busy, so both writers stop at the settings read.
    std::thread holder([&] {
        // The promise is set from inside the callback, so once the main thread passes its wait the
        // lock is held and no writer can get through the settings read.
        state->db.with([&](db::Database&) {
            holding.set_value();
            released.wait();
        });
    });
    holding.get_future().wait();
    std::thread first([this] { write_runtime_file(kit); });
    std::thread second([this] { write_runtime_file(kit); });
    // Gives both writers time to reach the busy lock. One that comes later simply finds port 6001
    // in the slot.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The slot changes while the writers wait. A writer that had picked up the daemon before the
    // settings would still carry 5001 and could rename last.
    set_daemon(6001, 26001);
    release.set_value();
    holder.join();
    first.join();
    second.join();
    EXPECT_EQ(written()["daemon"]["apiUrl"], "http://127.0.0.1:6001");
    EXPECT_EQ(written()["daemon"]["gatewayUrl"], "http://127.0.0.1:26001");
}

// Old files with looser bits must never carry the token while readable by others.
TEST_F(RuntimeFileTest, PreviousAndLeftoverFilesEndOwnerOnly) {
    set_builtin();
    write_file(file(), "old");
    fs::permissions(file(), fs::perms(0644));
    // Longer than the JSON, so without truncation the tail of z characters would follow the
    // closing brace and the parse below would fail.
    write_file(temp(), std::string(10000, 'z'));
    fs::permissions(temp(), fs::perms(0666));
    EXPECT_EQ(write(), "");
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(written()["builtinToken"], token);
    EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(RuntimeFileTest, LinkedTemporaryFileIsRefusedAndNothingChanges) {
    set_builtin();
    write_file(file(), "previous");
    fs::path target = home.dir.path() / "elsewhere";
    write_file(target, "untouched");
    // Opening the temporary path through this link would put the token into the file it points to,
    // so the write must stop there.
    fs::create_symlink(target, temp());
    std::string logged = write();
    // rfind from position 0 is a prefix test; the reason after the colon is not compared.
    EXPECT_EQ(logged.rfind("[runtime] failed to write " + temp().string() + ": ", 0), 0u) << logged;
    EXPECT_EQ(read_file(file()), "previous");
    EXPECT_EQ(read_file(target), "untouched");
    EXPECT_EQ(app_state::host_log_snapshot(*state).size(), 1u);
}

TEST_F(RuntimeFileTest, FailedRenameKeepsThePreviousState) {
    fs::create_directories(file() / "occupied");  // a folder in the way of the rename
    std::string logged = write();
    EXPECT_EQ(logged.rfind("[runtime] failed to update " + file().string() + ": ", 0), 0u) << logged;
    EXPECT_TRUE(fs::is_directory(file()));
    // The temporary file stays and is reused next time.
    EXPECT_TRUE(fs::exists(temp()));
    // With the folder gone the rename can work, and the leftover temporary file must not stand in
    // the way of this write.
    fs::remove_all(file());
    EXPECT_EQ(write(), "");
    EXPECT_TRUE(written().is_object());
}

class RuntimeFileUnreadableSettings : public RuntimeFileTest {
protected:
    RuntimeFileUnreadableSettings() : RuntimeFileTest(false) {}
};

TEST_F(RuntimeFileUnreadableSettings, SettingsFallBackToTheDefaults) {
    // Confirms that the read really fails, since a readable table with default values would give
    // the same JSON.
    EXPECT_FALSE(state->db.with([](db::Database& d) { return db::read_settings(d); }));
    EXPECT_EQ(write(), "");
    EXPECT_EQ(written()["settings"], (nlohmann::json{{"autostart", true}, {"basePort", 42000},
                                                     {"defaultCommand", "npm run daemon"}}));
}

}  // namespace
}  // namespace tolvane::shell_testing
