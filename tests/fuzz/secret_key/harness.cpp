// The endpoint's secret key file. Its text is parsed by `parse_hex32`; a key that parses must print back
// to hex that parses to the same key, and loading a file of any content must give a key (the file's own
// when it parses) without ever failing.
#include "core/daemon/secret_key.hpp"
#include "fuzz/check.hpp"
#include "support/codec/codec.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("secret-fuzz-" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto key = tolvane::daemon::parse_hex32(text);
    if (key) {
        std::string hex;
        for (std::uint8_t b : *key) {
            static constexpr char digits[] = "0123456789abcdef";
            hex.push_back(digits[b >> 4]);
            hex.push_back(digits[b & 15]);
        }
        auto again = tolvane::daemon::parse_hex32(hex + "\n");
        FUZZ_CHECK(again.has_value() && *again == *key);
    }

    // The file as the daemon reads it at start.
    const fs::path file = folder() / tolvane::daemon::kSecretFileName;
    std::error_code ec;
    fs::remove(file, ec);
    std::ofstream(file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(size));
    auto loaded = tolvane::daemon::load_or_create_secret(folder());
    FUZZ_CHECK(loaded.has_value());
    if (key) FUZZ_CHECK(loaded->to_bytes() == *key);
    return 0;
}
