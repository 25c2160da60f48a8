// Shared helpers of the peer store tests: temporary folders, keys and addresses.
#pragma once

#include "core/store/peer_row.hpp"
#include "support/json/json.hpp"
#include "taln_base/endpoint_addr.hpp"
#include "taln_base/key.hpp"
#include "taln_base/relay_url.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace store_test {

// A fresh folder, removed with everything in it afterwards.
class TempDir {
public:
    // mkdtemp writes the generated name over the six X characters, so the template lives in a
    // writable string, and path_ keeps the finished name. An unset TMPDIR means /tmp.
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base != nullptr ? base : "/tmp") + "/store-test-XXXXXX";
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        // Owner rights come back first, because a test may have made the folder read-only and its
        // entries could then not be removed. Both calls take an error code, so the destructor does
        // not throw.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A deterministic key pair for each seed byte.
inline taln_base::SecretKey secret_for(std::uint8_t seed) {
    std::array<std::uint8_t, 32> bytes{};
    // All 32 bytes equal the seed, so seed 1 gives the same key, and through id_for the same id
    // text, in every run.
    bytes.fill(seed);
    return taln_base::SecretKey::from_bytes(bytes);
}
inline taln_base::PublicKey key_for(std::uint8_t seed) { return secret_for(seed).public_key(); }
inline std::string id_for(std::uint8_t seed) { return key_for(seed).to_string(); }

inline taln_base::TransportAddr ip(std::string_view text) {
    auto a = taln_base::SocketAddr::parse(text);
    // A typo in a test's address stops that test here instead of passing an empty result on.
    if (!a) throw std::invalid_argument(std::string("bad socket address in test: ") + std::string(text));
    return *a;
}
inline taln_base::TransportAddr relay(std::string_view text) {
    auto u = taln_base::RelayUrl::from_str(text);
    if (!u) throw std::invalid_argument(std::string("bad relay url in test: ") + std::string(text));
    return *u;
}
inline taln_base::TransportAddr custom(std::uint64_t id, std::initializer_list<std::uint8_t> data) {
    std::vector<std::uint8_t> bytes(data);
    return taln_base::CustomAddr(id, bytes);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace store_test

// Readable failure output.
namespace tolvane::store {
// GoogleTest finds PrintTo by argument-dependent lookup, so each overload has to stand in the
// namespace of the type it prints.
inline void PrintTo(const PeerRow& row, std::ostream* os) { *os << write_row(row); }
}  // namespace tolvane::store
namespace taln_base {
inline void PrintTo(const EndpointAddr& addr, std::ostream* os) {
    *os << support::json::to_compact_string(tolvane::store::addr_to_value(addr));
}
}  // namespace taln_base
