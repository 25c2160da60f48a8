/*
 * Checks the BLAKE3 hasher in its plain, keyed and key-derivation modes against fixed digests and
 * a table read from disk. Inputs come from one repeating byte pattern, and hex_of turns a hasher's
 * output into text for comparison. With the outputs pinned, the remaining tests compare the hasher
 * with itself: the result must not depend on how the input is split, output must be readable from
 * an offset, and a hasher must stay usable after finalizing or resetting.
 */
#include "support/codec/codec.hpp"
#include "support/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace support::crypto;
using support::codec::hex_encode;

// Must be exactly as long as Blake3Key, 32 characters, because vector_key_bytes copies it without
// a bounds check.
constexpr std::string_view vector_key = "whats the Elvish word for friend";
constexpr std::string_view vector_context = "BLAKE3 2019-12-27 16:29:52 test vectors context";
// Two output blocks of 64 bytes and 3 bytes more, so extended output is tested past a block
// boundary and with a partial last block.
constexpr std::size_t vector_output_len = 131;

std::vector<std::uint8_t> vector_input(std::size_t length) {
    std::vector<std::uint8_t> input(length);
    // The period 251 does not divide the chunk size, so neighbouring chunks differ: byte 0 is 0
    // and byte 1024 is 20. A shorter input is a prefix of a longer one, which the test of
    // continued hashing relies on.
    for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    return input;
}

Blake3Key vector_key_bytes() {
    Blake3Key key;
    std::copy(vector_key.begin(), vector_key.end(), key.begin());
    return key;
}

std::string hex_of(const Blake3Hasher& h, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    // The size of the span decides how many output bytes are produced.
    h.finalize(out);
    return hex_encode(out);
}

struct FileCase {
    std::size_t input_len;
    std::string hash, keyed_hash, derive_key;
};

// Outputs of an independent implementation (gen-blake3-vectors.mjs) for the official vector inputs.
std::vector<FileCase> load_vectors() {
    // The table is looked up beside this source file through __FILE__, so the source tree must
    // still be in place when the test runs. If the file cannot be opened, the loop ends at once
    // and the list stays empty, which the caller's count check reports.
    auto path = std::filesystem::path(__FILE__).parent_path() / "blake3_vectors.txt";
    std::ifstream file(path);
    std::vector<FileCase> cases;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        FileCase c;
        // Four fields separated by blanks: the length in decimal and three hex texts, each of 262
        // digits to match what hex_of writes for 131 bytes.
        fields >> c.input_len >> c.hash >> c.keyed_hash >> c.derive_key;
        cases.push_back(c);
    }
    return cases;
}

TEST(Blake3, OfficialVectorsKnownByHeart) {
    // Values of the published BLAKE3 test vectors, written down here independently of the file.
    EXPECT_EQ(hex_of(Blake3Hasher(), vector_output_len),
              "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd3330"
              "50338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ff"
              "dbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d");
    EXPECT_EQ(hex_encode(blake3(vector_input(1))),
              "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213");
    auto key = vector_key_bytes();
    EXPECT_EQ(hex_encode(blake3_keyed(key, {})),
              "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26");
    EXPECT_EQ(hex_encode(blake3_derive_key(vector_context, {})),
              "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d");
    EXPECT_EQ(hex_encode(blake3("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, VectorFileAcrossChunkBoundaries) {
    auto cases = load_vectors();
    // Without this check a missing file would leave no cases, and the loop would pass without
    // testing anything. Rows added to the file need the number changed here.
    ASSERT_EQ(cases.size(), 22u) << "blake3_vectors.txt missing or incomplete";
    auto key = vector_key_bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input_len);
        auto input = vector_input(c.input_len);
        EXPECT_EQ(hex_of(Blake3Hasher().update(input), vector_output_len), c.hash);
        EXPECT_EQ(hex_of(Blake3Hasher::keyed(key).update(input), vector_output_len), c.keyed_hash);
        EXPECT_EQ(hex_of(Blake3Hasher::derive_key(vector_context).update(input), vector_output_len), c.derive_key);
        // The one-shot forms give the first 32 bytes of the extendable output.
        EXPECT_EQ(hex_encode(blake3(input)), c.hash.substr(0, 64));
        EXPECT_EQ(hex_encode(blake3_keyed(key, input)), c.keyed_hash.substr(0, 64));
        EXPECT_EQ(hex_encode(blake3_derive_key(vector_context, input)), c.derive_key.substr(0, 64));
    }
}

TEST(Blake3, IncrementalInputInAnySplitMatchesOneShot) {
    // Update sizes that straddle block (64) and chunk (1024) boundaries in different phases.
    const std::size_t lengths[] = {63, 64, 65, 1023, 1024, 1025, 2049, 4096 + 64, 9 * 1024 + 1, 31744};
    // Length 1025 in pieces of 1000 gives 1000 and 25 bytes, the second crossing the chunk
    // boundary at 1024. A split larger than the input gives a single piece.
    const std::size_t splits[] = {1, 7, 63, 64, 65, 1000, 1024, 1025, 4096};
    auto key = vector_key_bytes();
    for (std::size_t length : lengths) {
        auto input = vector_input(length);
        auto expected = hex_of(Blake3Hasher::keyed(key).update(input), 100);
        for (std::size_t split : splits) {
            SCOPED_TRACE(testing::Message() << "length " << length << " split " << split);
            Blake3Hasher h = Blake3Hasher::keyed(key);
            for (std::size_t at = 0; at < length; at += split) {
                // Clamps the last piece to what is left, since subspan must not reach past the
                // end.
                h.update(std::span(input).subspan(at, std::min(split, length - at)));
            }
            EXPECT_EQ(hex_of(h, 100), expected);
        }
    }
}

TEST(Blake3, ExtendableOutputSeekAndRepeatedFinalize) {
    auto input = vector_input(3073);
    Blake3Hasher h;
    h.update(input);
    std::vector<std::uint8_t> whole(300);
    h.finalize(whole);
    for (std::uint64_t offset : {0u, 1u, 63u, 64u, 65u, 127u, 200u}) {
        SCOPED_TRACE(offset);
        // 70 bytes are more than one 64-byte output block, so each read crosses a block boundary.
        // The furthest one, from 200 to 270, still lies within the 300 bytes of reference output.
        std::vector<std::uint8_t> part(70);
        h.finalize_seek(offset, part);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset)));
    }
    // Finalizing leaves the state untouched: more input continues the same stream.
    auto more = vector_input(5000);
    // The first 3073 bytes of more equal input, so adding only the rest must give the hash of all
    // 5000 bytes.
    h.update(std::span(more).subspan(3073));
    EXPECT_EQ(h.finalize(), blake3(more));

    h.reset();
    EXPECT_EQ(h.finalize(), blake3(std::span<const std::uint8_t>()));
    Blake3Hasher keyed = Blake3Hasher::keyed(vector_key_bytes());
    // Reset drops the "x" but keeps the key: the result is the keyed hash of empty input, not the
    // plain one.
    keyed.update("x").reset();
    EXPECT_EQ(keyed.finalize(), blake3_keyed(vector_key_bytes(), {}));
}

}  // namespace
