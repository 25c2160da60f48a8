/*
 * Normalises workspace paths in layers, each built on the one before: home expansion, then the
 * real path, then a hash of that. None of these steps reports an error; a path that cannot be
 * resolved goes on as its expanded text.
 */
#include "src/workspace_setup/workspace_paths.hpp"

#include "support/codec/codec.hpp"
#include "support/crypto/crypto.hpp"
#include "support/text/text.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace tolvane::workspace_setup {

std::string home_dir() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        if (const char* value = std::getenv(name)) return support::text::decode_utf8_lossy(value);
    }
    return ".";
}

std::string strip_verbatim_prefix(std::string_view text) {
    constexpr std::string_view verbatim = "\\\\?\\";
    if (!text.starts_with(verbatim)) return std::string(text);
    std::string_view rest = text.substr(verbatim.size());
    // With the verbatim prefix gone, "UNC\srv\share" loses its first 4 characters and gets two
    // backslashes in front: "\\srv\share".
    if (rest.size() >= 4 && support::text::eq_ignore_ascii_case(rest.substr(0, 3), "UNC") &&
        rest[3] == '\\') {
        return "\\\\" + std::string(rest.substr(4));
    }
    bool letter = !rest.empty() && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
    // A drive needs letter, colon and separator; anything else, such as "\\?\C:" alone, keeps its
    // prefix.
    if (letter && rest.size() >= 3 && rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/')) {
        return std::string(rest);
    }
    return std::string(text);
}

std::string expand_home(std::string_view text) {
    std::string_view trimmed = support::text::trim(text);
    std::string out;
    if (trimmed == "~") {
        out = home_dir();
    } else if (trimmed.starts_with("~/") || trimmed.starts_with("~\\")) {
        // Path joining: an absolute rest replaces the home folder, an empty one leaves a separator.
        out = (std::filesystem::path(home_dir()) / std::string(trimmed.substr(2))).string();
    } else {
        out = std::string(trimmed);
    }
    return strip_verbatim_prefix(out);
}

std::string canonical_path(std::string_view text) {
    std::string expanded = expand_home(text);
    // realpath would see only the part before the NUL and could resolve another folder.
    if (expanded.find('\0') != std::string::npos) return expanded;
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(expanded.c_str(), nullptr), &std::free);
    if (!resolved) return expanded;
    return strip_verbatim_prefix(support::text::decode_utf8_lossy(resolved.get()));
}

std::string workdir_hash(std::string_view text) {
    auto digest = support::crypto::sha256(canonical_path(text));
    // 8 bytes make 16 hex digits. Hashing the canonical form gives an existing folder the same
    // hash whether it is reached through "~", a link or its real path.
    return support::codec::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

}  // namespace tolvane::workspace_setup
