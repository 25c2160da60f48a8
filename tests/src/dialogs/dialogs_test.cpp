/*
 * Checks the delete confirmation, the sign-out error box and the folder chooser against a scripted
 * desktop and a headless one. Each dialog blocks its caller until the kit's loop delivers an
 * answer, so Asker makes the call on a worker while the test thread pumps or runs the loop. A test
 * serves the loop until the worker is done, or answers the box or destroys the kit, and then
 * collects the result with get(). Calling get() earlier would block the very thread the dialog
 * needs.
 */
#include "desktop_kit/fake_kit.hpp"
#include "desktop_kit/headless_kit.hpp"
#include "src/dialogs/dialogs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace tolvane::dialogs {
namespace {

using namespace std::chrono_literals;
using desktop_kit::FakeKit;

// Runs `ask` on a worker while the test thread, the kit's main thread, serves the loop.
template <class T>
class Asker {
public:
    // The callable is copied into the worker, but what it captured by reference is not, so those
    // objects must live until the thread is joined.
    template <class F>
    explicit Asker(F ask) : thread_([this, ask] {
          result_ = ask();
          // Set after result_, so whoever sees done() return true knows that the answer is stored.
          done_ = true;
      }) {}
    // Joins when get() was not reached, as after a failed ASSERT; destroying a joinable
    // std::thread would end the program.
    ~Asker() {
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_; }
    // Call it once: a second join on the same thread throws std::system_error. It blocks until the
    // callable returns.
    T get() {
        thread_.join();
        return *result_;
    }

private:
    std::optional<T> result_;
    std::atomic<bool> done_{false};
    // Declared last so that result_ and done_ are constructed before the worker starts and can
    // write to them.
    std::thread thread_;
};

TEST(DeleteWorkspaceQuestion, OnlyAnExplicitYesConfirms) {
    struct Case {
        std::optional<int> answer;  // none: the desktop goes away with the box still open
        bool confirmed;
    } cases[] = {{1, true}, {0, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        auto kit = std::make_unique<FakeKit>();
        Asker<bool> asker([&kit] { return confirm_delete_workspace(*kit, "My \"best\" app"); });
        ASSERT_TRUE(kit->pump_until([&] { return kit->message_boxes().size() == 1; }, 5s));
        // Gives a worker that did not wait for the answer time to finish, so that the check below
        // would notice it.
        std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(asker.done());  // the worker waits for the user

        auto box = kit->message_boxes().front();
        EXPECT_EQ(box.title, "Delete Workspace");
        // The quotes inside the workspace name appear as they are, without escaping.
        EXPECT_EQ(box.message, "Remove workspace \"My \"best\" app\" from Tolvane?\nFiles on disk are not deleted.");
        EXPECT_EQ(box.buttons, desktop_kit::MessageButtons::YesNo);
        EXPECT_EQ(box.icon, desktop_kit::MessageIcon::Question);
        EXPECT_EQ(box.default_button, desktop_kit::message_box_no);

        if (c.answer) {
            EXPECT_TRUE(kit->answer_message_box(*c.answer));
        } else {
            // Destroying the kit with the box open must release the worker with a "no"; otherwise
            // the join in get() would never return.
            kit.reset();
        }
        EXPECT_EQ(asker.get(), c.confirmed);
    }
}

TEST(SignOutNotice, ShowsTheErrorTextAsAnErrorBox) {
    FakeKit kit;
    // Queued before the question is asked, so the box closes without a user step, yet it is still
    // recorded for the checks below.
    kit.queue_message_box_answer(1);
    Asker<bool> asker([&] {
        // The notice has no answer to hand back, so the callable returns true to give Asker a
        // value to store.
        show_sign_out_error(kit, "sign-out failed: \"keychain\" locked");
        return true;
    });
    ASSERT_TRUE(kit.pump_until([&] { return asker.done(); }, 5s));
    ASSERT_EQ(kit.message_boxes().size(), 1u);
    auto box = kit.message_boxes().front();
    EXPECT_EQ(box.title, "Could not sign out");
    EXPECT_EQ(box.message, "sign-out failed: \"keychain\" locked");
    EXPECT_EQ(box.buttons, desktop_kit::MessageButtons::Ok);
    EXPECT_EQ(box.icon, desktop_kit::MessageIcon::Error);
}

TEST(FolderChooser, ChosenFolderOrNoneOnCancel) {
    FakeKit kit;
    // Answers are used in the order they were queued: the first pass gets the path, the second the
    // cancel. Each pass finishes its Asker before the next one starts, which keeps the pairs
    // aligned.
    kit.queue_folder_answer(std::string("/home/u/code"));
    kit.queue_folder_answer(std::nullopt);
    for (std::optional<std::string> expected : {std::optional<std::string>("/home/u/code"),
                                                std::optional<std::string>()}) {
        Asker<std::optional<std::string>> asker([&] { return choose_folder(kit); });
        ASSERT_TRUE(kit.pump_until([&] { return asker.done(); }, 5s));
        EXPECT_EQ(asker.get(), expected);
    }
    EXPECT_EQ(kit.folder_choosers_shown(), 2u);
}

// The main thread runs the loop the dialog needs: asking there must fail at once, not hang.
TEST(Dialogs, MainThreadIsRefusedWithoutShowingAnything) {
    FakeKit kit;
    // The kit itself reports an error here; the two wrappers below turn the same refusal into
    // their negative answers, false and no folder.
    auto answer = kit.message_box({"t", "m", desktop_kit::MessageButtons::YesNo, desktop_kit::MessageIcon::Question, 0});
    ASSERT_FALSE(answer);
    EXPECT_FALSE(confirm_delete_workspace(kit, "w"));
    EXPECT_EQ(choose_folder(kit), std::nullopt);
    EXPECT_TRUE(kit.message_boxes().empty());
    EXPECT_EQ(kit.folder_choosers_shown(), 0u);
}

TEST(Dialogs, HeadlessDesktopAnswersNoAndCancel) {
    desktop_kit::KitOptions options;
    options.backend = desktop_kit::KitOptions::Backend::Headless;
    auto kit = desktop_kit::create_kit(std::move(options));
    Asker<bool> confirm([&] { return confirm_delete_workspace(*kit, "w"); });
    Asker<std::optional<std::string>> folder([&] { return choose_folder(*kit); });
    // Confirms that the backend option took effect, so the answers below really come from the
    // headless kit.
    auto* headless = dynamic_cast<desktop_kit::HeadlessKit*>(kit.get());
    ASSERT_NE(headless, nullptr);
    // Serve the loop until both answered, then end it.
    std::thread ender([&] {
        while (!(confirm.done() && folder.done())) std::this_thread::sleep_for(1ms);
        // run() occupies the test thread, so another thread has to end it. Waiting for both
        // answers first shows that they came from the running desktop and not from its shutdown.
        kit->exit(0);
    });
    EXPECT_EQ(kit->run([](desktop_kit::Kit&, desktop_kit::RunEvent&) {}), 0);
    ender.join();
    EXPECT_FALSE(confirm.get());
    EXPECT_EQ(folder.get(), std::nullopt);
}

}  // namespace
}  // namespace tolvane::dialogs
