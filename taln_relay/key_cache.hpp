// Key cache: remembers which 32-byte endpoint ids have already been checked to be Ed25519 points, so
// that the steady stream of datagrams from the same few peers does not pay for the check every time.
//
//     KeyCache cache(128);                                  // one per relay connection
//     auto key = cache.key_from_slice(frame.first(32));     // PublicKey or KeyParsingError::InvalidKeyData
//
// Copies share one cache; lookups may come from any thread (a mutex guards the least-recently-used
// table; it is held for the lookup, the point check on a miss and the insertion). Only valid keys are
// stored. A capacity of 0 gives a cache without storage: every lookup checks the bytes.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_base/key.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace taln_relay {

class KeyCache {
public:
    // Turns 32 bytes into a key or fails with `InvalidKeyData`; `PublicKey::from_bytes` unless a test
    // watches the checks.
    using KeyParser =
        support::Expected<taln_base::PublicKey, support::Error> (*)(std::span<const std::uint8_t>);

    // A cache of at most `capacity` keys.
    explicit KeyCache(std::size_t capacity);
    KeyCache(std::size_t capacity, KeyParser parser);

    // The key for `bytes`. Errors: `KeyParsingError::InvalidKeyData`, for a slice that is not 32 bytes
    // long (the cache is not touched) or bytes that are not a curve point (nothing is cached).
    support::Expected<taln_base::PublicKey, support::Error> key_from_slice(
        std::span<const std::uint8_t> bytes) const;

    // Introspection: the number of cached keys and whether these bytes are cached (does not count as a use).
    std::size_t len() const;
    bool contains(std::span<const std::uint8_t, 32> bytes) const;
    std::size_t capacity() const { return capacity_; }

private:
    struct Lru;

    std::size_t capacity_;
    KeyParser parser_;
    std::shared_ptr<Lru> lru_;  // null when the capacity is 0
};

}  // namespace taln_relay
