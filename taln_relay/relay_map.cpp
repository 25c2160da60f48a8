/*
 * Holds relay configurations in one sorted map that all copies of a handle share. Only the
 * constructor writes, before another handle can exist, and so takes no lock; lookups take the
 * shared lock and return copied pointers or URLs that need no lock afterwards.
 */
#include "taln_relay/relay_map.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace taln_relay {

// Prints the port as stored, so 0 shows as 0 and not as 7842. Of the token only its presence is
// shown.
std::string RelayConfig::debug_string() const {
    std::string quic_text =
        quic ? fmt::format("Some(RelayQuicConfig {{ port: {} }})", quic->port) : std::string("None");
    return fmt::format("RelayConfig {{ url: {}, quic: {}, auth_token: {} }}", url.debug_string(), quic_text,
                       auth_token ? "Some(<redacted>)" : "None");
}

RelayMap::RelayMap() : inner_(std::make_shared<Inner>()) {}

RelayMap::RelayMap(std::vector<RelayConfig> relays) : RelayMap() {
    for (auto& r : relays) {
        // The key is copied in its own statement because `r` is moved from in the next one, where
        // argument evaluation order is not fixed.
        taln_base::RelayUrl key = r.url;
        inner_->relays.insert_or_assign(std::move(key), std::make_shared<const RelayConfig>(std::move(r)));
    }
}

std::shared_ptr<const RelayConfig> RelayMap::get(const taln_base::RelayUrl& url) const {
    std::shared_lock lock(inner_->m);
    auto it = inner_->relays.find(url);
    // An unknown URL gives null, which callers must check. The pointer is copied before the lock
    // is released.
    return it == inner_->relays.end() ? nullptr : it->second;
}

bool RelayMap::contains(const taln_base::RelayUrl& url) const {
    std::shared_lock lock(inner_->m);
    return inner_->relays.contains(url);
}

std::size_t RelayMap::len() const {
    std::shared_lock lock(inner_->m);
    return inner_->relays.size();
}

bool RelayMap::is_empty() const {
    // Takes no lock itself: len() does, and locking a shared_mutex twice on one thread is
    // undefined.
    return len() == 0;
}

std::vector<std::shared_ptr<const RelayConfig>> RelayMap::configs_snapshot() const {
    std::shared_lock lock(inner_->m);
    std::vector<std::shared_ptr<const RelayConfig>> out;
    out.reserve(inner_->relays.size());
    for (const auto& [url, cfg] : inner_->relays) out.push_back(cfg);
    return out;
}

std::vector<taln_base::RelayUrl> RelayMap::urls() const {
    std::shared_lock lock(inner_->m);
    std::vector<taln_base::RelayUrl> out;
    out.reserve(inner_->relays.size());
    for (const auto& [url, cfg] : inner_->relays) out.push_back(url);
    return out;
}

}  // namespace taln_relay
