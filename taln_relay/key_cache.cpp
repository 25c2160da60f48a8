/*
 * Turns 32-byte slices into public keys and remembers the valid ones, so that a repeated lookup
 * skips the parser. A hash index points into a recency list: a hit moves its entry to the front, a
 * miss runs the parser, drops the last entry when full and inserts in front. List and index hold
 * the same keys and change together under one mutex.
 */
#include "taln_relay/key_cache.hpp"

#include <array>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace taln_relay {

namespace {

using KeyBytes = std::array<std::uint8_t, 32>;

struct KeyBytesHash {
    std::size_t operator()(const KeyBytes& k) const noexcept {
        // Ids are uniformly distributed curve points; a few of their bytes make a good hash.
        std::size_t h;
        std::memcpy(&h, k.data(), sizeof(h));
        return h;
    }
};

}  // namespace

struct KeyCache::Lru {
    std::mutex m;
    // Most recently used first.
    std::list<std::pair<KeyBytes, taln_base::PublicKey>> order;
    // List iterators stay valid while other nodes come, go or move, so a hit needs no index
    // update.
    std::unordered_map<KeyBytes, std::list<std::pair<KeyBytes, taln_base::PublicKey>>::iterator, KeyBytesHash>
        index;
};

KeyCache::KeyCache(std::size_t capacity) : KeyCache(capacity, &taln_base::PublicKey::from_bytes) {}

KeyCache::KeyCache(std::size_t capacity, KeyParser parser)
    : capacity_(capacity), parser_(parser), lru_(capacity == 0 ? nullptr : std::make_shared<Lru>()) {
    if (lru_) lru_->index.reserve(capacity);
}

support::Expected<taln_base::PublicKey, support::Error> KeyCache::key_from_slice(
    std::span<const std::uint8_t> bytes) const {
    if (!lru_) return parser_(bytes);
    if (bytes.size() != 32) {
        return support::unexpected(support::Error(taln_base::KeyParsingError::InvalidKeyData));
    }

    KeyBytes key;
    std::memcpy(key.data(), bytes.data(), key.size());
    // Held across the parser call too, so two threads missing the same key cannot both insert it.
    std::lock_guard lock(lru_->m);
    if (auto it = lru_->index.find(key); it != lru_->index.end()) {
        lru_->order.splice(lru_->order.begin(), lru_->order, it->second);
        return it->second->second;
    }
    auto parsed = parser_(bytes);
    if (!parsed) return support::unexpected(support::Error(taln_base::KeyParsingError::InvalidKeyData));
    // With capacity 2, looking up A, B, A and then a new C evicts B.
    if (lru_->order.size() >= capacity_) {
        // The index entry goes first: its key is read from the list node that pop_back destroys.
        lru_->index.erase(lru_->order.back().first);
        lru_->order.pop_back();
    }
    lru_->order.emplace_front(key, *parsed);
    lru_->index.emplace(key, lru_->order.begin());
    return parsed;
}

std::size_t KeyCache::len() const {
    if (!lru_) return 0;
    std::lock_guard lock(lru_->m);
    return lru_->order.size();
}

bool KeyCache::contains(std::span<const std::uint8_t, 32> bytes) const {
    if (!lru_) return false;
    KeyBytes key;
    std::memcpy(key.data(), bytes.data(), key.size());
    std::lock_guard lock(lru_->m);
    return lru_->index.contains(key);
}

}  // namespace taln_relay
