/*
 * Computes BLAKE3 hashes with its own code, passes SHA-2, Ed25519 and random bytes on to
 * libsodium, and tests whether 32 bytes encode a curve point. Hash input gathers into 64-byte
 * blocks, blocks chain into 1024-byte chunks, and the values of finished chunks wait on a stack
 * until finalization folds them into one root node, from which output of any length is read. The
 * hashing, signing, verifying and random wrappers set up libsodium before they use it. The point
 * test runs on a small set of field functions and on curve constants that are computed at first
 * use and then shared.
 */
#include "support/crypto/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace support::crypto {

namespace {

// ---- BLAKE3 internals ------------------------------------------------------------------------------

constexpr std::uint32_t iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Each flag is a bit of its own, so several can be OR-ed into the last state word. They make the
// same block give different results as a chunk, a parent, a root or in another mode.
constexpr std::uint32_t chunk_start = 1u << 0;
constexpr std::uint32_t chunk_end = 1u << 1;
constexpr std::uint32_t parent = 1u << 2;
constexpr std::uint32_t root = 1u << 3;
constexpr std::uint32_t keyed_hash = 1u << 4;
constexpr std::uint32_t derive_key_context = 1u << 5;
constexpr std::uint32_t derive_key_material = 1u << 6;

constexpr std::size_t block_len = 64;
constexpr std::size_t chunk_len = 1024;
// Sixteen blocks make a chunk, so a chunk's block index runs from 0 to 15 and the block that comes
// after 15 compressed ones closes it.
constexpr std::size_t blocks_per_chunk = chunk_len / block_len;

// Message word order of each of the 7 rounds: round 0 takes the words in order, every later round
// applies the fixed permutation to the previous order.
using Schedule = std::array<std::array<std::uint8_t, 16>, 7>;
constexpr Schedule make_schedule() {
    constexpr std::uint8_t permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    Schedule s{};
    for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
    for (std::size_t r = 1; r < s.size(); ++r) {
        // Round 1 begins with word 2, as permutation[0] is 2. Round 2 then begins with s[1][2],
        // which is word 3.
        for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][permutation[i]];
    }
    return s;
}
constexpr Schedule schedule = make_schedule();

// n must lie between 1 and 31, since a shift by 32 would be undefined; the rounds use 16, 12, 8
// and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Building the word from single bytes gives little-endian order on any host and puts no alignment
// demand on p. store32 is the exact inverse.
inline std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
    p[0] = static_cast<std::uint8_t>(w);
    p[1] = static_cast<std::uint8_t>(w >> 8);
    p[2] = static_cast<std::uint8_t>(w >> 16);
    p[3] = static_cast<std::uint8_t>(w >> 24);
}

inline void load_block(const std::uint8_t* bytes, std::uint32_t words[16]) {
    for (int i = 0; i < 16; ++i) words[i] = load32(bytes + 4 * i);
}

// Mixes two message words into four state words with additions, xors and rotations. The arguments
// are assigned to and evaluated several times, so pass plain variables without side effects.
#define TOLVANE_BLAKE3_G(a, b, c, d, x, y) \
    do {                                   \
        a = a + b + (x);                   \
        d = rotr(d ^ a, 16);               \
        c = c + d;                         \
        b = rotr(b ^ c, 12);               \
        a = a + b + (y);                   \
        d = rotr(d ^ a, 8);                \
        c = c + d;                         \
        b = rotr(b ^ c, 7);                \
    } while (0)

// One round; the message word order is a compile-time constant so the words stay in registers.
template <std::size_t r>
inline void round(std::uint32_t& s0, std::uint32_t& s1, std::uint32_t& s2, std::uint32_t& s3, std::uint32_t& s4,
                  std::uint32_t& s5, std::uint32_t& s6, std::uint32_t& s7, std::uint32_t& s8, std::uint32_t& s9,
                  std::uint32_t& s10, std::uint32_t& s11, std::uint32_t& s12, std::uint32_t& s13,
                  std::uint32_t& s14, std::uint32_t& s15, const std::uint32_t m[16]) {
    constexpr auto& o = schedule[r];
    // The first four mixes work on the columns of the 4x4 state and take the first eight scheduled
    // words.
    TOLVANE_BLAKE3_G(s0, s4, s8, s12, m[o[0]], m[o[1]]);
    TOLVANE_BLAKE3_G(s1, s5, s9, s13, m[o[2]], m[o[3]]);
    TOLVANE_BLAKE3_G(s2, s6, s10, s14, m[o[4]], m[o[5]]);
    TOLVANE_BLAKE3_G(s3, s7, s11, s15, m[o[6]], m[o[7]]);
    // The other four work on the diagonals, which carries changes from one column into the others.
    // They need the column results, so the two groups cannot be swapped.
    TOLVANE_BLAKE3_G(s0, s5, s10, s15, m[o[8]], m[o[9]]);
    TOLVANE_BLAKE3_G(s1, s6, s11, s12, m[o[10]], m[o[11]]);
    TOLVANE_BLAKE3_G(s2, s7, s8, s13, m[o[12]], m[o[13]]);
    TOLVANE_BLAKE3_G(s3, s4, s9, s14, m[o[14]], m[o[15]]);
}

// The compression function; writes all 16 output words (the first 8 are the chaining value).
void compress(const std::uint32_t cv[8], const std::uint32_t m[16], std::uint64_t counter, std::uint32_t len,
              std::uint32_t flags, std::uint32_t out[16]) {
    std::uint32_t s0 = cv[0], s1 = cv[1], s2 = cv[2], s3 = cv[3], s4 = cv[4], s5 = cv[5], s6 = cv[6], s7 = cv[7];
    std::uint32_t s8 = iv[0], s9 = iv[1], s10 = iv[2], s11 = iv[3];
    std::uint32_t s12 = static_cast<std::uint32_t>(counter), s13 = static_cast<std::uint32_t>(counter >> 32);
    std::uint32_t s14 = len, s15 = flags;
    // The comma fold expands to one call per round and runs them left to right, so the rounds keep
    // their order without a runtime loop.
    [&]<std::size_t... r>(std::index_sequence<r...>) {
        (round<r>(s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15, m), ...);
    }(std::make_index_sequence<schedule.size()>());
    out[0] = s0 ^ s8;
    out[1] = s1 ^ s9;
    out[2] = s2 ^ s10;
    out[3] = s3 ^ s11;
    out[4] = s4 ^ s12;
    out[5] = s5 ^ s13;
    out[6] = s6 ^ s14;
    out[7] = s7 ^ s15;
    // The input chaining value is read again here, after out[0] to out[7] have been written, so
    // out must not overlap cv. compress_cv therefore goes through a separate array.
    out[8] = s8 ^ cv[0];
    out[9] = s9 ^ cv[1];
    out[10] = s10 ^ cv[2];
    out[11] = s11 ^ cv[3];
    out[12] = s12 ^ cv[4];
    out[13] = s13 ^ cv[5];
    out[14] = s14 ^ cv[6];
    out[15] = s15 ^ cv[7];
}

#undef TOLVANE_BLAKE3_G

// Compresses one block into the chaining value `cv` in place.
void compress_cv(std::uint32_t cv[8], const std::uint8_t block[block_len], std::uint64_t counter,
                 std::uint32_t len, std::uint32_t flags) {
    std::uint32_t m[16], out[16];
    load_block(block, m);
    compress(cv, m, counter, len, flags, out);
    std::copy(out, out + 8, cv);
}

// A parent's message is the two child values, left one first, compressed from the key words with
// counter 0 and a full block length. Both children are copied before the result is written, so
// out_cv may be the same array as left or right; push_chunk_cv relies on that.
void parent_cv(const std::uint32_t left[8], const std::uint32_t right[8], const std::uint32_t key[8],
               std::uint32_t flags, std::uint32_t out_cv[8]) {
    std::uint32_t m[16], out[16];
    std::copy(left, left + 8, m);
    std::copy(right, right + 8, m + 8);
    compress(key, m, 0, block_len, flags | parent, out);
    std::copy(out, out + 8, out_cv);
}

// A node not yet compressed: the root is compressed with the root flag and an output counter.
struct Output {
    std::uint32_t cv[8];
    std::uint32_t block[16];
    std::uint64_t counter;
    std::uint32_t len;
    std::uint32_t flags;

    void chaining_value(std::uint32_t out_cv[8]) const {
        std::uint32_t out[16];
        compress(cv, block, counter, len, flags, out);
        std::copy(out, out + 8, out_cv);
    }

    // Reads the output stream from any byte offset, because each 64-byte stretch is a compression
    // of its own. Offset 100 gives output block 1 and skip 36, so the first pass copies at most 28
    // bytes and later passes start at byte 0.
    void root_bytes(std::uint64_t offset, std::span<std::uint8_t> dest) const {
        std::uint64_t output_block = offset / block_len;
        std::size_t skip = offset % block_len;
        std::uint32_t words[16];
        std::uint8_t bytes[block_len];
        while (!dest.empty()) {
            // The output block number takes the place of the node's own counter, and the root flag
            // is set here and nowhere else.
            compress(cv, block, output_block++, len, flags | root, words);
            for (int i = 0; i < 16; ++i) store32(bytes + 4 * i, words[i]);
            std::size_t n = std::min(dest.size(), block_len - skip);
            std::memcpy(dest.data(), bytes + skip, n);
            dest = dest.subspan(n);
            skip = 0;
        }
    }
};

// The result is a view of the text, not a copy, so the text must outlive its use.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void key_words(std::span<const std::uint8_t, 32> key, std::uint32_t out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = load32(key.data() + 4 * i);
}

// ---- libsodium -------------------------------------------------------------------------------------

void ensure_sodium() {
    // The initialiser of a static local runs once even when several threads arrive together.
    // sodium_init returns 1 when the library was already set up, so only a negative result counts
    // as failure.
    static const bool ready = [] {
        if (sodium_init() < 0) {
            // Without its random source nothing here can be done safely.
            std::fputs("libsodium failed to initialise\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

// ---- field arithmetic mod 2^255 - 19 for point decoding ---------------------------------------------
//
// Five limbs of 51 bits. Only decoding needs it, so it is written for clarity, not speed.

using u128 = unsigned __int128;
constexpr std::uint64_t mask51 = (std::uint64_t(1) << 51) - 1;

// The value is l[0] + l[1]*2^51 + l[2]*2^102 + l[3]*2^153 + l[4]*2^204. Limbs may run slightly
// over 51 bits and the value may exceed p, so one field element has several forms; compare with
// fe_equal, never limb by limb.
struct Fe {
    std::uint64_t l[5];
};

Fe fe_small(std::uint64_t n) {
    return Fe{{n, 0, 0, 0, 0}};
}

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = w << 8 | p[i];
    return w;
}

// The low 255 bits of 32 little-endian bytes.
Fe fe_from_bytes(const std::uint8_t* s) {
    std::uint64_t w0 = load64(s), w1 = load64(s + 8), w2 = load64(s + 16), w3 = load64(s + 24);
    // Limb i starts at bit 51*i. Limb 1, for example, takes the top 13 bits of w0 and the low 38
    // bits of w1. The last mask drops bit 255, which holds the sign of x in an encoded point.
    return Fe{{w0 & mask51, (w0 >> 51 | w1 << 13) & mask51, (w1 >> 38 | w2 << 26) & mask51,
               (w2 >> 25 | w3 << 39) & mask51, (w3 >> 12) & mask51}};
}

// Moves the excess of each limb into the next. What leaves the top limb stands for multiples of
// 2^255, which equals 19 mod p, so it returns to limb 0 times 19. Limb 0 can therefore end
// slightly above 51 bits.
void fe_carry(Fe& a) {
    for (int i = 0; i < 4; ++i) {
        a.l[i + 1] += a.l[i] >> 51;
        a.l[i] &= mask51;
    }
    a.l[0] += 19 * (a.l[4] >> 51);
    a.l[4] &= mask51;
}

Fe fe_add(const Fe& a, const Fe& b) {
    Fe r;
    for (int i = 0; i < 5; ++i) r.l[i] = a.l[i] + b.l[i];
    fe_carry(r);
    return r;
}

// a - b, adding 4p first so that no limb goes below zero (limbs of b stay below 2^52 after a carry).
Fe fe_sub(const Fe& a, const Fe& b) {
    // These are the limbs of 4p: the lowest limb of p is 2^51 - 19, which is mask51 - 18, and the
    // other four are mask51.
    constexpr std::uint64_t four_p0 = (mask51 - 18) * 4, four_pi = mask51 * 4;
    Fe r;
    r.l[0] = a.l[0] + four_p0 - b.l[0];
    for (int i = 1; i < 5; ++i) r.l[i] = a.l[i] + four_pi - b.l[i];
    fe_carry(r);
    return r;
}

// Schoolbook multiplication with reduction built in. A product whose limb indexes add up to 5 or
// more has passed 2^255, so it drops five places and is multiplied by 19: x[1]*y[4] lands in t0 as
// 19*x[1]*y[4]. With limbs below 2^52, each column stays far below 128 bits.
Fe fe_mul(const Fe& a, const Fe& b) {
    const std::uint64_t* x = a.l;
    const std::uint64_t* y = b.l;
    std::uint64_t y1_19 = 19 * y[1], y2_19 = 19 * y[2], y3_19 = 19 * y[3], y4_19 = 19 * y[4];
    u128 t0 = u128(x[0]) * y[0] + u128(x[1]) * y4_19 + u128(x[2]) * y3_19 + u128(x[3]) * y2_19 +
              u128(x[4]) * y1_19;
    u128 t1 = u128(x[0]) * y[1] + u128(x[1]) * y[0] + u128(x[2]) * y4_19 + u128(x[3]) * y3_19 +
              u128(x[4]) * y2_19;
    u128 t2 = u128(x[0]) * y[2] + u128(x[1]) * y[1] + u128(x[2]) * y[0] + u128(x[3]) * y4_19 +
              u128(x[4]) * y3_19;
    u128 t3 = u128(x[0]) * y[3] + u128(x[1]) * y[2] + u128(x[2]) * y[1] + u128(x[3]) * y[0] +
              u128(x[4]) * y4_19;
    u128 t4 = u128(x[0]) * y[4] + u128(x[1]) * y[3] + u128(x[2]) * y[2] + u128(x[3]) * y[1] +
              u128(x[4]) * y[0];
    t1 += t0 >> 51;
    t2 += t1 >> 51;
    t3 += t2 >> 51;
    t4 += t3 >> 51;
    // The carry out of t4 wraps to the bottom times 19. The excess of that sum goes into limb 1
    // without a further carry, so limb 1 may come out a little over 51 bits.
    u128 low = (t0 & mask51) + (t4 >> 51) * 19;
    Fe r{{static_cast<std::uint64_t>(low & mask51),
          static_cast<std::uint64_t>(t1 & mask51) + static_cast<std::uint64_t>(low >> 51),
          static_cast<std::uint64_t>(t2 & mask51), static_cast<std::uint64_t>(t3 & mask51),
          static_cast<std::uint64_t>(t4 & mask51)}};
    return r;
}

Fe fe_sq(const Fe& a) {
    return fe_mul(a, a);
}

// a^e for an exponent given as 32 little-endian bytes.
Fe fe_pow(const Fe& a, const std::uint8_t e[32]) {
    // Square-and-multiply from the top bit down: each step doubles the exponent so far, and a set
    // bit adds one. For exponent 5, binary 101, r becomes a, a^2, a^4 and then a^5; the leading
    // zero bits just square 1.
    Fe r = fe_small(1);
    for (int bit = 255; bit >= 0; --bit) {
        r = fe_sq(r);
        if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
    }
    return r;
}

// The canonical 32-byte encoding (value reduced below p).
std::array<std::uint8_t, 32> fe_to_bytes(Fe a) {
    // One pass is not enough, because the wrapped carry can push limb 0 over 51 bits again. The
    // steps below need all limbs in range.
    fe_carry(a);
    fe_carry(a);
    fe_carry(a);
    // Limbs are now below 2^51 and the value below 2^255; subtract p once when the value reaches it.
    std::uint64_t q = (a.l[0] + 19) >> 51;
    // The carry of a + 19 runs through all limbs, so q ends as 1 exactly when a + 19 reaches
    // 2^255, that is, when a is at least p.
    for (int i = 1; i < 5; ++i) q = (a.l[i] + q) >> 51;
    a.l[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        a.l[i + 1] += a.l[i] >> 51;
        a.l[i] &= mask51;
    }
    // Dropping the carry out of the top limb takes away 2^255, which together with the 19 added
    // above subtracts p. For a equal to p the result is 0.
    a.l[4] &= mask51;
    // Packs the 51-bit limbs into 64-bit words; w[0] holds limb 0 and the low 13 bits of limb 1. A
    // limb above 51 bits would overlap its neighbour in these ORs.
    std::uint64_t w[4] = {a.l[0] | a.l[1] << 51, a.l[1] >> 13 | a.l[2] << 38, a.l[2] >> 26 | a.l[3] << 25,
                          a.l[3] >> 39 | a.l[4] << 12};
    std::array<std::uint8_t, 32> out;
    for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
    return out;
}

// Compares the canonical encodings, since equal elements may have different limbs.
bool fe_equal(const Fe& a, const Fe& b) {
    return fe_to_bytes(a) == fe_to_bytes(b);
}

bool fe_is_zero(const Fe& a) {
    auto bytes = fe_to_bytes(a);
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Exponents as little-endian bytes: 0x0f ff .. ff xx with the given low byte and top byte.
std::array<std::uint8_t, 32> exponent(std::uint8_t low, std::uint8_t top) {
    // The exponents used here are a power of two minus a small number, so the bytes between the
    // lowest and the highest are all 0xff. For 2^255 - 21 the lowest byte is 256 - 21 = 0xeb and
    // the highest 0x7f.
    std::array<std::uint8_t, 32> e;
    e.fill(0xff);
    e[0] = low;
    e[31] = top;
    return e;
}

struct CurveConstants {
    Fe d;         // -121665 / 121666
    Fe sqrt_m1;   // 2^((p-1)/4), a square root of -1
    std::array<std::uint8_t, 32> p58;  // (p-5)/8 = 2^252 - 3
};

const CurveConstants& curve() {
    static const CurveConstants c = [] {
        CurveConstants k;
        auto p_minus_2 = exponent(0xeb, 0x7f);      // 2^255 - 21
        auto p_minus_1_div_4 = exponent(0xfb, 0x1f);  // 2^253 - 5
        k.p58 = exponent(0xfd, 0x0f);
        // By Fermat's little theorem n^(p-2) is the inverse of n mod p, which does the division in
        // d.
        Fe inv = fe_pow(fe_small(121666), p_minus_2.data());
        k.d = fe_sub(fe_small(0), fe_mul(fe_small(121665), inv));
        // 2 is not a square mod p, so 2^((p-1)/2) is -1 and half that exponent gives a square root
        // of -1.
        k.sqrt_m1 = fe_pow(fe_small(2), p_minus_1_div_4.data());
        return k;
    }();
    return c;
}

}  // namespace

// ---- BLAKE3 ----------------------------------------------------------------------------------------

Blake3Hasher::Blake3Hasher() : Blake3Hasher(iv, 0) {}

// key_ holds the BLAKE3 constants, the caller's key or a derived key, depending on the mode. It is
// kept unchanged, as each chunk and each parent node starts from it.
Blake3Hasher::Blake3Hasher(const std::uint32_t key[8], std::uint32_t flags) : flags_(flags) {
    std::copy(key, key + 8, key_);
    reset();
}

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, blake3_key_len> key) {
    std::uint32_t words[8];
    key_words(key, words);
    return Blake3Hasher(words, keyed_hash);
}

// Works in two passes: the context is hashed under its own flag, and that digest becomes the key
// words under which the key material is hashed.
Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
    Blake3Hasher context_hasher(iv, derive_key_context);
    context_hasher.update(context);
    Blake3Digest context_key = context_hasher.finalize();
    std::uint32_t words[8];
    key_words(context_key, words);
    return Blake3Hasher(words, derive_key_material);
}

// block_ and stack_ need no clearing, because block_fill_ and stack_len_ decide how much of them
// is read.
void Blake3Hasher::reset() {
    std::copy(key_, key_ + 8, chunk_cv_);
    chunk_counter_ = 0;
    block_fill_ = 0;
    blocks_compressed_ = 0;
    stack_len_ = 0;
}

// Adds a finished chunk and merges the subtrees it completes. For the fourth chunk total is 4,
// binary 100, so two merges follow: with chunk 2, then with the pair of chunks 0 and 1. This must
// run before chunk_counter_ goes up. It also needs more input to follow, since these merges never
// set the root flag.
void Blake3Hasher::push_chunk_cv(const std::uint32_t cv[8]) {
    std::uint32_t merged[8];
    std::copy(cv, cv + 8, merged);
    // Each trailing zero bit of the chunk count closes one complete subtree.
    for (std::uint64_t total = chunk_counter_ + 1; (total & 1) == 0; total >>= 1) {
        --stack_len_;
        parent_cv(stack_[stack_len_], merged, key_, flags_, merged);
    }
    std::copy(merged, merged + 8, stack_[stack_len_]);
    ++stack_len_;
}

// Closes the current chunk with the buffered block as its last, and starts the next chunk.
void Blake3Hasher::end_chunk() {
    std::uint32_t flags = flags_ | chunk_end | (blocks_compressed_ == 0 ? chunk_start : 0);
    std::memset(block_ + block_fill_, 0, block_len - block_fill_);
    compress_cv(chunk_cv_, block_, chunk_counter_, block_fill_, flags);
    push_chunk_cv(chunk_cv_);
    ++chunk_counter_;
    // The next chunk starts from the key again, not from the chunk just closed; chunks are joined
    // only through the tree.
    std::copy(key_, key_ + 8, chunk_cv_);
    block_fill_ = 0;
    blocks_compressed_ = 0;
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> input) {
    // A block is compressed only once more input follows it, since the last block of the last chunk
    // is compressed differently (it may be the root).
    while (!input.empty()) {
        if (block_fill_ == block_len) {
            if (blocks_compressed_ == blocks_per_chunk - 1) {
                end_chunk();
            } else {
                std::uint32_t flags = flags_ | (blocks_compressed_ == 0 ? chunk_start : 0);
                compress_cv(chunk_cv_, block_, chunk_counter_, block_len, flags);
                ++blocks_compressed_;
                block_fill_ = 0;
            }
        }
        if (block_fill_ == 0) {
            // Whole blocks straight from the input, always keeping the last byte back.
            while (input.size() > block_len) {
                // The sixteenth block must pass through block_, as end_chunk reads its data from
                // there. end_chunk sets block_fill_ back to 0, so the loop can go on with direct
                // blocks.
                if (blocks_compressed_ == blocks_per_chunk - 1) {
                    std::memcpy(block_, input.data(), block_len);
                    block_fill_ = block_len;
                    end_chunk();
                } else {
                    std::uint32_t flags = flags_ | (blocks_compressed_ == 0 ? chunk_start : 0);
                    compress_cv(chunk_cv_, input.data(), chunk_counter_, block_len, flags);
                    ++blocks_compressed_;
                }
                input = input.subspan(block_len);
            }
        }
        // With 10 bytes buffered and 200 arriving, 54 fill the block. The next pass compresses it,
        // takes two blocks straight from the input and buffers the last 18 bytes.
        std::size_t take = std::min(block_len - block_fill_, input.size());
        std::memcpy(block_ + block_fill_, input.data(), take);
        block_fill_ = static_cast<std::uint8_t>(block_fill_ + take);
        input = input.subspan(take);
    }
    return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view input) {
    return update(as_bytes(input));
}

// Works on a copy of the current chunk's state, so the hasher can take more input afterwards.
// Empty input needs no special case: it is one zero block of length 0 that both starts and ends
// its chunk.
void Blake3Hasher::finalize_seek(std::uint64_t offset, std::span<std::uint8_t> out) const {
    Output node;
    std::copy(chunk_cv_, chunk_cv_ + 8, node.cv);
    std::uint8_t last[block_len] = {};
    std::memcpy(last, block_, block_fill_);
    load_block(last, node.block);
    node.counter = chunk_counter_;
    // The true byte count goes into the compression, so zero padding and real zero bytes give
    // different hashes.
    node.len = block_fill_;
    node.flags = flags_ | chunk_end | (blocks_compressed_ == 0 ? chunk_start : 0);
    // Fold the pending subtrees from the right.
    for (std::size_t i = stack_len_; i > 0; --i) {
        std::uint32_t right[8];
        // A node gets a plain chaining value only once it is known to have a parent; the node left
        // at the end becomes the root. With three chunks the stack holds the pair of chunks 0 and
        // 1, and the current chunk becomes the right child of the root.
        node.chaining_value(right);
        std::copy(key_, key_ + 8, node.cv);
        std::copy(stack_[i - 1], stack_[i - 1] + 8, node.block);
        std::copy(right, right + 8, node.block + 8);
        node.counter = 0;
        node.len = block_len;
        node.flags = flags_ | parent;
    }
    node.root_bytes(offset, out);
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
    finalize_seek(0, out);
}

Blake3Digest Blake3Hasher::finalize() const {
    Blake3Digest out;
    finalize_seek(0, out);
    return out;
}

Blake3Digest blake3(std::span<const std::uint8_t> input) {
    return Blake3Hasher().update(input).finalize();
}

Blake3Digest blake3(std::string_view input) {
    return Blake3Hasher().update(input).finalize();
}

Blake3Digest blake3_keyed(std::span<const std::uint8_t, blake3_key_len> key,
                          std::span<const std::uint8_t> input) {
    return Blake3Hasher::keyed(key).update(input).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
    return Blake3Hasher::derive_key(context).update(key_material).finalize();
}

// ---- SHA-2 -----------------------------------------------------------------------------------------

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> input) {
    ensure_sodium();
    std::array<std::uint8_t, 32> out;
    crypto_hash_sha256(out.data(), input.data(), input.size());
    return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view input) {
    return sha256(as_bytes(input));
}

std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> input) {
    ensure_sodium();
    std::array<std::uint8_t, 64> out;
    crypto_hash_sha512(out.data(), input.data(), input.size());
    return out;
}

std::array<std::uint8_t, 64> sha512(std::string_view input) {
    return sha512(as_bytes(input));
}

// ---- Ed25519 ---------------------------------------------------------------------------------------

static_assert(crypto_sign_ed25519_SEEDBYTES == ed25519_seed_len);
// The header states these lengths as plain numbers, and libsodium receives bare pointers. A
// mismatch would make it read or write past an array, so it has to stop the build.
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == ed25519_public_key_len);
static_assert(crypto_sign_ed25519_SECRETKEYBYTES == ed25519_keypair_len);
static_assert(crypto_sign_ed25519_BYTES == ed25519_signature_len);

std::array<std::uint8_t, ed25519_public_key_len> ed25519_public_key(
    std::span<const std::uint8_t, ed25519_seed_len> seed) {
    ensure_sodium();
    std::array<std::uint8_t, ed25519_public_key_len> public_key;
    std::uint8_t keypair[ed25519_keypair_len];
    // libsodium writes the secret form, seed followed by public key, along with the public key.
    // That copy of the seed is not needed and is wiped before returning; a plain memset on a dying
    // array could be optimised away.
    crypto_sign_ed25519_seed_keypair(public_key.data(), keypair, seed.data());
    sodium_memzero(keypair, sizeof keypair);
    return public_key;
}

std::array<std::uint8_t, ed25519_signature_len> ed25519_sign(
    std::span<const std::uint8_t, ed25519_keypair_len> keypair, std::span<const std::uint8_t> message) {
    ensure_sodium();
    std::array<std::uint8_t, ed25519_signature_len> signature;
    // The length output may be null because an Ed25519 signature is always 64 bytes.
    crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(), keypair.data());
    return signature;
}

bool ed25519_verify(std::span<const std::uint8_t, ed25519_public_key_len> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, ed25519_signature_len> signature) {
    ensure_sodium();
    // libsodium's verification is the strict one: it refuses S >= L, a small-order R and a small-order
    // public key (tests pin this down).
    return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                               public_key.data()) == 0;
}

bool ed25519_point_decodes(std::span<const std::uint8_t, 32> encoded) {
    const std::uint8_t* s = encoded.data();
    // y must be below p = 2^255 - 19: refuse 2^255 - 19 .. 2^255 - 1.
    bool y_at_least_p = (s[31] & 0x7f) == 0x7f && s[0] >= 0xed &&
                        std::all_of(s + 1, s + 31, [](std::uint8_t b) { return b == 0xff; });
    if (y_at_least_p) return false;
    // The top bit of the last byte is the sign of x and not part of y, so the range check masks it
    // out.
    const bool x_negative = (s[31] & 0x80) != 0;

    const CurveConstants& k = curve();
    const Fe one = fe_small(1);
    Fe y = fe_from_bytes(s);
    Fe y2 = fe_sq(y);
    // The curve equation -x^2 + y^2 = 1 + d x^2 y^2, solved for x^2, gives u/v. v cannot be zero,
    // since -1 is a square mod p and d is not.
    Fe u = fe_sub(y2, one);               // y^2 - 1
    Fe v = fe_add(fe_mul(k.d, y2), one);  // d y^2 + 1
    Fe v3 = fe_mul(fe_sq(v), v);
    Fe v7 = fe_mul(fe_sq(v3), v);
    // Candidate root of u/v: x = u v^3 (u v^7)^((p-5)/8).
    Fe x = fe_mul(fe_mul(u, v3), fe_pow(fe_mul(u, v7), k.p58.data()));
    // For the candidate, v x^2 is u, -u or neither. Testing it this way avoids a costly inversion
    // of v.
    Fe vx2 = fe_mul(v, fe_sq(x));
    if (!fe_equal(vx2, u)) {
        if (!fe_equal(vx2, fe_sub(fe_small(0), u))) return false;  // u/v is not a square
        // Here v x^2 was -u, and multiplying x by a square root of -1 flips that sign.
        x = fe_mul(x, k.sqrt_m1);
    }
    // x = 0 has no negative form.
    return !(x_negative && fe_is_zero(x));
}

// ---- randomness ------------------------------------------------------------------------------------

void random_bytes(std::span<std::uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

std::uint64_t random_u64() {
    std::uint64_t v;
    random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    return v;
}

std::uint64_t random_below(std::uint64_t bound) {
    // Without this the remainder below would divide by zero.
    if (bound == 0) return 0;
    // 2^64 mod bound values at the bottom would be drawn once more than the others: skip them.
    std::uint64_t skip = (0 - bound) % bound;
    // For bound 10, 2^64 mod 10 is 6, so draws 0 to 5 are thrown away and the remaining count is a
    // multiple of 10. Fewer than half of all values are ever skipped, so the loop ends quickly,
    // and a power of two skips none.
    for (;;) {
        std::uint64_t r = random_u64();
        if (r >= skip) return r % bound;
    }
}

void secure_zero(std::span<std::uint8_t> bytes) {
    sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace support::crypto
