// The pending confirmations of shared-workspace links: a process-wide map from the confirmation
// window's label to what its page shows and the channel on which the user's decision travels back to
// the waiting link thread.
//
// Each entry is resolved once: the first decision removes it and is delivered; later ones find nothing.
// A waiter whose entry is dropped without a decision (replaced, or the process's map cleared) sees a
// closed channel, which counts as a cancel. The map's lock is held only to insert, remove or copy one
// entry; sending never blocks.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::tray {

namespace detail {
struct DecisionSlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> decision;
    bool closed = false;
};
}  // namespace detail

class DecisionReceiver;

// The sending end of a one-decision channel. Dropping it unsent closes the channel.
class DecisionSender {
public:
    DecisionSender(DecisionSender&& other) noexcept = default;
    DecisionSender& operator=(DecisionSender&& other) noexcept;
    DecisionSender(const DecisionSender&) = delete;
    DecisionSender& operator=(const DecisionSender&) = delete;
    ~DecisionSender();

    // Delivers the decision; ignored when one was sent already or the receiver has gone.
    void send(bool open);

private:
    friend std::pair<DecisionSender, DecisionReceiver> decision_channel();
    explicit DecisionSender(std::shared_ptr<detail::DecisionSlot> slot) : slot_(std::move(slot)) {}
    void close();
    std::shared_ptr<detail::DecisionSlot> slot_;
};

// The receiving end.
class DecisionReceiver {
public:
    // Waits, without a time limit, for the decision: true opens, false cancels; none when the channel
    // closed without one.
    std::optional<bool> wait();

private:
    friend std::pair<DecisionSender, DecisionReceiver> decision_channel();
    explicit DecisionReceiver(std::shared_ptr<detail::DecisionSlot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<detail::DecisionSlot> slot_;
};

std::pair<DecisionSender, DecisionReceiver> decision_channel();

struct PendingPrompt {
    DecisionSender decision;
    // {"endpoint", "workspace", "link", "warning", "description", "localNotice"}, all texts.
    nlohmann::json details;
};

// Inserts the entry; one already under the label is replaced and dropped (its waiter sees a cancel).
void register_prompt(const std::string& label, PendingPrompt prompt);
// Removes the label's entry and sends the decision on it; nothing when the label has none.
void resolve_prompt(std::string_view label, bool open);
// A copy of the entry's details; none when the label has no entry.
std::optional<nlohmann::json> prompt_details(std::string_view label);

}  // namespace tolvane::tray
