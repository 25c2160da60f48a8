/*
 * Carries one yes-or-no answer between threads through a slot that both channel ends share. The
 * sender waits in the registry under its label while the receiver blocks; resolving stores the
 * answer, and erasing the entry then destroys the sender, which closes the slot. Registering and
 * resolving hold the registry's lock while taking the slot's, never the reverse, so the two cannot
 * deadlock.
 */
#include "src/tray/prompts.hpp"

#include <functional>
#include <map>

namespace tolvane::tray {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, PendingPrompt, std::less<>> prompts;
};

Registry& registry() {
    // Lives until the process ends: waiters on other threads may still resolve late.
    static Registry* instance = new Registry();
    return *instance;
}

}  // namespace

DecisionSender& DecisionSender::operator=(DecisionSender&& other) noexcept {
    // Without this test, a self-assignment would close the channel and lose the slot.
    if (this != &other) {
        close();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

DecisionSender::~DecisionSender() { close(); }

void DecisionSender::close() {
    if (!slot_) return;
    {
        // Setting the flag under the mutex keeps a waiter from testing it, missing the
        // notification and then sleeping on.
        std::lock_guard lock(slot_->mutex);
        slot_->closed = true;
    }
    slot_->changed.notify_all();
    slot_.reset();
}

void DecisionSender::send(bool open) {
    if (!slot_) return;
    {
        std::lock_guard lock(slot_->mutex);
        if (!slot_->decision && !slot_->closed) slot_->decision = open;
    }
    slot_->changed.notify_all();
}

std::optional<bool> DecisionReceiver::wait() {
    std::unique_lock lock(slot_->mutex);
    slot_->changed.wait(lock, [&] { return slot_->decision.has_value() || slot_->closed; });
    // A slot that was answered and then closed still returns its answer, because closing leaves
    // the decision in place.
    return slot_->decision;
}

std::pair<DecisionSender, DecisionReceiver> decision_channel() {
    auto slot = std::make_shared<detail::DecisionSlot>();
    return {DecisionSender(slot), DecisionReceiver(slot)};
}

void register_prompt(const std::string& label, PendingPrompt prompt) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Assigning drops the replaced entry's sender, which closes its channel.
    r.prompts.insert_or_assign(label, std::move(prompt));
}

void resolve_prompt(std::string_view label, bool open) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.prompts.find(label);
    if (it == r.prompts.end()) return;
    it->second.decision.send(open);
    r.prompts.erase(it);
}

std::optional<nlohmann::json> prompt_details(std::string_view label) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.prompts.find(label);
    if (it == r.prompts.end()) return std::nullopt;
    return it->second.details;
}

}  // namespace tolvane::tray
