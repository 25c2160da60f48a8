/*
 * Checks a bounded cache of parsed public keys by counting how often its parser runs. The caches
 * are built with a counting wrapper around PublicKey::from_bytes, so an unchanged count shows a
 * hit and a higher one shows a parse. The count lives in one namespace-level atomic, which the
 * fixture zeroes before its tests, so the expected totals start from 0.
 */
#include "taln_relay/key_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

using taln_base::KeyParsingError;
using taln_base::PublicKey;
using taln_base::SecretKey;
using taln_relay::KeyCache;

std::atomic<int> g_cache_checks{0};

support::Expected<PublicKey, support::Error> counting_parse(std::span<const std::uint8_t> bytes) {
    // Counts before parsing, so an attempt that fails is counted as well.
    ++g_cache_checks;
    return PublicKey::from_bytes(bytes);
}

std::array<std::uint8_t, 32> key_bytes(std::uint8_t seed_byte) {
    // The same seed byte gives the same key, and different bytes stand for different ids.
    std::array<std::uint8_t, 32> seed;
    seed.fill(seed_byte);
    return SecretKey::from_bytes(seed).public_key().as_bytes();
}

// y = 2 is not on the curve.
std::array<std::uint8_t, 32> not_a_point() {
    std::array<std::uint8_t, 32> b{};
    b[0] = 2;
    return b;
}

struct KeyCacheTest : ::testing::Test {
    void SetUp() override { g_cache_checks = 0; }
};

TEST_F(KeyCacheTest, RepeatedIdIsCheckedOnce) {
    KeyCache cache(8, &counting_parse);
    auto a = key_bytes(1);
    auto first = cache.key_from_slice(a);
    auto second = cache.key_from_slice(a);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(first->as_bytes(), a);
    EXPECT_EQ(g_cache_checks, 1);

    // Copies share the cache.
    KeyCache copy = cache;
    ASSERT_TRUE(copy.key_from_slice(a));
    EXPECT_EQ(g_cache_checks, 1);
}

TEST_F(KeyCacheTest, LeastRecentlyUsedIsEvicted) {
    KeyCache cache(2, &counting_parse);
    auto a = key_bytes(1), b = key_bytes(2), c = key_bytes(3);
    // With room for two, a and b are parsed, the second a is a hit that leaves b as the oldest,
    // and c then pushes b out. Eviction by insertion order would drop a instead.
    for (const auto& k : {a, b, a, c}) ASSERT_TRUE(cache.key_from_slice(k));
    EXPECT_EQ(cache.len(), 2u);
    EXPECT_TRUE(cache.contains(a));
    EXPECT_FALSE(cache.contains(b));
    EXPECT_TRUE(cache.contains(c));
    // Three parses for four lookups; the contains() calls above add none.
    EXPECT_EQ(g_cache_checks, 3);
}

TEST_F(KeyCacheTest, InvalidInputIsNeverCached) {
    KeyCache cache(8, &counting_parse);
    auto one = key_bytes(1);
    auto short_slice = std::span(one).first(31);
    auto r = cache.key_from_slice(short_slice);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(KeyParsingError::InvalidKeyData));
    // A slice of 31 bytes is refused on its length before the parser is called.
    EXPECT_EQ(g_cache_checks, 0);

    auto bad = not_a_point();
    for (int i = 1; i <= 2; ++i) {
        auto invalid = cache.key_from_slice(bad);
        ASSERT_FALSE(invalid);
        EXPECT_TRUE(invalid.error().is(KeyParsingError::InvalidKeyData));
        EXPECT_EQ(invalid.error().to_string(), "data is not a valid public key");
        // The count rises on both rounds because the failure was not remembered.
        EXPECT_EQ(g_cache_checks, i);
    }
    EXPECT_EQ(cache.len(), 0u);
}

TEST_F(KeyCacheTest, CapacityZeroParsesDirectly) {
    KeyCache cache(0, &counting_parse);
    auto good = key_bytes(5);
    std::vector<std::uint8_t> long_slice(33, 1);
    auto bad = not_a_point();
    // The spans borrow from good, bad and long_slice, which must outlive this vector.
    std::vector<std::span<const std::uint8_t>> inputs = {good, bad, std::span(good).first(31), long_slice};
    for (auto input : inputs) {
        auto cached = cache.key_from_slice(input);
        auto direct = PublicKey::from_bytes(input);
        ASSERT_EQ(static_cast<bool>(cached), static_cast<bool>(direct));
        if (direct) {
            EXPECT_EQ(*cached, *direct);
        } else {
            EXPECT_EQ(cached.error().to_string(), direct.error().to_string());
        }
    }
    // All four inputs reach the parser, wrong lengths included, unlike with a capacity of 8. The
    // direct calls bypass the counter, so this is 4 and not 8.
    EXPECT_EQ(g_cache_checks, 4);
    EXPECT_TRUE(cache.key_from_slice(good));
    EXPECT_EQ(g_cache_checks, 5);
    EXPECT_EQ(cache.len(), 0u);
}

}  // namespace
