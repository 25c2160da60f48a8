// One instance per data folder: the handover over the private socket, the refusal of other users, the
// private folder, and the data-folder lock.
#include "src/app_state/shell_fixture.hpp"
#include "src/main/single_instance.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolvane::single_instance {
namespace {

using namespace std::chrono_literals;

// The listener's callback fills this while the test thread reads it, so handovers is guarded by
// mutex. The test never stops the listener, which is why the callback holds its own shared_ptr to
// it.
struct Received {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Handover> handovers;
    // Waits up to 5 seconds for at least n handovers and returns false on timeout. The predicate
    // is checked before sleeping, so a handover that came before the call is not missed.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 5s, [&] { return handovers.size() >= n; });
    }
};

TEST(SingleInstance, HandsArgumentsToTheListenerAndRefusesOtherUsers) {
    shell_testing::IsolatedHome home;
    shell_testing::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", (home.dir.path() / "run").string());
    std::filesystem::create_directories(home.dir.path() / "run");
    auto folder = socket_folder();
    ASSERT_TRUE(folder) << folder.error();
    struct stat st {};
    ASSERT_EQ(stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto socket = socket_path(*folder, home.data_dir());
    // A later start finds the first one only by computing the same path, so equal input must give
    // an equal path, and another data folder must give another socket.
    EXPECT_EQ(socket, socket_path(*folder, home.data_dir()));
    EXPECT_NE(socket, socket_path(*folder, home.dir.path() / "other"));

    // Nobody listens yet: the start becomes the first instance.
    EXPECT_FALSE(hand_over(socket, {{"x"}, "/"}));

    auto received = std::make_shared<Received>();
    ASSERT_TRUE(listen(socket, [received](Handover h) {
        std::lock_guard lock(received->mutex);
        received->handovers.push_back(std::move(h));
        received->arrived.notify_all();
    }));
    EXPECT_TRUE(hand_over(socket, {{"tolvane://open/ab/12", "--background"}, "/work dir"}));
    ASSERT_TRUE(received->wait_for(1));
    // Read without the mutex: wait_for has seen the entry under it, and no other handover is under
    // way here.
    EXPECT_EQ(received->handovers[0].arguments, (std::vector<std::string>{"tolvane://open/ab/12", "--background"}));
    EXPECT_EQ(received->handovers[0].working_directory, "/work dir");

    // Another user's process is not heard (the test runs as root and drops to nobody in a child).
    if (getuid() == 0) {
        // Loosens the modes of the folder and the socket, so that these two no longer keep the
        // other user out before the listener can judge the caller.
        chmod(folder->c_str(), 0755);
        chmod(socket.c_str(), 0666);
        pid_t child = fork();
        if (child == 0) {
            // The group goes first, because after setuid the process may no longer change it. Exit
            // code 2 marks a failed drop; the parent accepts only 0, so it cannot pass for a
            // refusal.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            _exit(hand_over(socket, {{"tolvane://open/evil/00"}, "/"}) ? 1 : 0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's handover was taken";
        chmod(folder->c_str(), 0700);
        // The accepted handover is still stored, so a wrongly taken one would make two. Passing
        // means waiting out the full 5 seconds.
        EXPECT_FALSE(received->wait_for(2));
    }
}

TEST(SingleInstance, TheDataFolderHasOneOwner) {
    shell_testing::TempDir dir;
    auto first = lock_data_folder(dir.path());
    ASSERT_TRUE(first) << first.error();
    // A second open file description, as a second process would have.
    auto second = lock_data_folder(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "desktop data folder " + dir.path().string() + " is in use by another instance");
    // The lock lives as long as the returned descriptor, which the caller owns: closing it lets
    // the third attempt succeed.
    close(*first);
    auto third = lock_data_folder(dir.path());
    ASSERT_TRUE(third);
    close(*third);
}

TEST(SingleInstance, HandoverWireForm) {
    // The quote must survive escaping. The byte 0xff is not valid UTF-8, and the line must still
    // encode and decode with it.
    Handover h{{"a\"b", "\xff"}, "/x"};
    auto line = encode(h);
    EXPECT_TRUE(line.ends_with("\n"));
    // The newline only ends the line on the wire; decode takes the text without it.
    auto back = decode(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->arguments[0], "a\"b");
    EXPECT_EQ(back->working_directory, "/x");
    // In order: empty text, no object, args that is no array, an argument that is no string, and a
    // missing cwd.
    for (const char* bad : {"", "[]", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})", R"({"args":[]})"}) {
        EXPECT_FALSE(decode(bad)) << bad;
    }
}

}  // namespace
}  // namespace tolvane::single_instance
