/*
 * Hands work from any thread to the main one through a mutex-guarded deque. post() adds a task and
 * signals the condition variable and, for a native loop, the wake callback; run_pending() drains a
 * batch, while wait_for_work() only blocks. Once close() sets its flag, nothing resets it.
 */
#include "desktop_kit/main_queue.hpp"

#include <exception>
#include <string>

#include "desktop_kit/log.hpp"

namespace desktop_kit {

MainQueue::MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void MainQueue::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

bool MainQueue::post(Task task) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        // Copied under the lock but called after it, so wake may itself use the queue. Three posts
        // to an empty queue wake once, as the later two find it non-empty.
        if (tasks_.empty()) wake = wake_;
        tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    if (wake) wake();
    return true;
}

std::size_t MainQueue::run_pending() {
    std::deque<Task> batch;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return 0;
        // Taking the whole deque leaves later posts for the next call, so a task that reposts
        // itself cannot keep the loop below going forever.
        batch.swap(tasks_);
    }
    std::size_t ran = 0;
    for (auto& task : batch) {
        if (closed()) break;  // a task closed the queue: drop the rest, as close() does
        try {
            task();
        } catch (const std::exception& e) {
            log(LogLevel::Error, std::string("main-thread task failed: ") + e.what());
        } catch (...) {
            log(LogLevel::Error, "main-thread task failed");
        }
        ++ran;
    }
    return ran;
}

void MainQueue::wait_for_work(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !tasks_.empty() || stop_waiting_ || closed_; };
    if (deadline) {
        cv_.wait_until(lock, *deadline, ready);
    } else {
        cv_.wait(lock, ready);
    }
    // The request is used up here; one made before the wait began still ends that wait at once.
    stop_waiting_ = false;
}

void MainQueue::stop_waiting() {
    {
        std::lock_guard lock(mutex_);
        stop_waiting_ = true;
    }
    cv_.notify_all();
}

void MainQueue::close() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
    }
    cv_.notify_all();
    // Destroying the tasks outside the lock: their captures may post (and fail) or wake waiters.
    dropped.clear();
}

bool MainQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace desktop_kit
