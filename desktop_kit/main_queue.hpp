// The queue of work for the main thread. Any thread posts; the main thread runs what is queued.
// Once closed, posting fails and queued work is dropped, so no task runs after its kit is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace desktop_kit {

class MainQueue {
public:
    using Task = std::function<void()>;

    // `wake` runs (on the posting thread, outside the lock) when the queue turns non-empty, so that a
    // native loop can schedule a drain. It may be empty.
    explicit MainQueue(std::function<void()> wake = {});
    void set_wake(std::function<void()> wake);

    // False when the queue is closed; the task is then destroyed unrun.
    bool post(Task task);

    // Runs the tasks queued so far, not those they post. Returns how many ran. Exceptions are logged.
    std::size_t run_pending();

    // Blocks until there is work, `stop_waiting` was called or the deadline passed, without running
    // anything.
    void wait_for_work(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    void stop_waiting();

    void close();
    bool closed() const;

private:
    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    bool closed_ = false;
    bool stop_waiting_ = false;
};

}  // namespace desktop_kit
