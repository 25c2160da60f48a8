/*
 * Makes the random control token and stores it through the private-file writer, by way of a
 * temporary name.
 */
#include "core/daemon/control_token.hpp"

#include "core/daemon/private_file.hpp"
#include "support/codec/codec.hpp"
#include "support/crypto/crypto.hpp"

#include <array>
#include <cstdint>

namespace tolvane::daemon {

std::string make_control_token() {
    std::array<std::uint8_t, kControlTokenBytes> bytes{};
    support::crypto::random_bytes(bytes);
    return support::codec::hex_encode(bytes);
}

support::Expected<void, support::Error> write_control_token(const std::filesystem::path& folder,
                                                            std::string_view token) {
    std::string text(token);
    // The line feed exists only in the file; the token the daemon holds has none, so readers must
    // strip it.
    text += '\n';
    return write_private_file(folder, kControlTokenTempFileName, kControlTokenFileName, text, "control token file");
}

}  // namespace tolvane::daemon
