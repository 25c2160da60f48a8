#include "src/auth/account_user.hpp"

#include "support/text/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <vector>

namespace tolvane::auth {

namespace {

namespace text = support::text;
using Json = nlohmann::json;

// The C library's Unicode case tables (glibc's C.UTF-8 carries the full Unicode character data).
// Without that locale only ASCII letters and the Kelvin sign are mapped.
locale_t utf8_ctype() {
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return locale;
}

char32_t simple_lower(char32_t c) {
    if (c < 0x80) return static_cast<char32_t>(text::ascii_lower(static_cast<char>(c)));
    if (locale_t l = utf8_ctype()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
    return c == 0x212A ? U'k' : c;
}

bool is_cased(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    locale_t l = utf8_ctype();
    if (!l) return false;
    auto w = static_cast<wint_t>(c);
    return iswupper_l(w, l) || iswlower_l(w, l) || towlower_l(w, l) != w || towupper_l(w, l) != w;
}

// The characters that the final-sigma rule looks through: apostrophes, dots and the like, modifier
// letters, zero-width joiners and the combining marks.
bool is_case_ignorable(char32_t c) {
    switch (c) {
        case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
        case 0xB4: case 0xB7: case 0xB8: case 0x2018: case 0x2019: case 0x2024: case 0x2027:
            return true;
        default:
            break;
    }
    return (c >= 0x2B0 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200B && c <= 0x200D) || (c >= 0x20D0 && c <= 0x20FF) ||
           (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F);
}

struct CodePoint {
    char32_t c;
    std::string_view bytes;
    bool valid;
};

std::vector<CodePoint> decode(std::string_view s) {
    std::vector<CodePoint> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = text::decode_at(s, i);
        out.push_back({d.code_point, s.substr(i, d.length), d.valid});
        i += d.length;
    }
    return out;
}

// Capital sigma at `i` becomes final sigma when a cased letter comes before it and none after it,
// looking through case-ignorable characters on both sides.
bool is_final_sigma(const std::vector<CodePoint>& cps, std::size_t i) {
    bool before = false;
    for (std::size_t j = i; j-- > 0;) {
        if (cps[j].valid && is_case_ignorable(cps[j].c)) continue;
        before = cps[j].valid && is_cased(cps[j].c);
        break;
    }
    if (!before) return false;
    for (std::size_t j = i + 1; j < cps.size(); ++j) {
        if (cps[j].valid && is_case_ignorable(cps[j].c)) continue;
        return !(cps[j].valid && is_cased(cps[j].c));
    }
    return true;
}

}  // namespace

std::optional<std::string> string_member(const Json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string unicode_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool ascii = true;
    for (char ch : s) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (ascii) return text::to_ascii_lower(s);
    auto cps = decode(s);
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const CodePoint& cp = cps[i];
        if (!cp.valid) {
            out.append(cp.bytes);
        } else if (cp.c == 0x130) {
            // LATIN CAPITAL LETTER I WITH DOT ABOVE keeps its dot as a combining character.
            text::append_utf8(out, U'i');
            text::append_utf8(out, 0x307);
        } else if (cp.c == 0x3A3) {
            text::append_utf8(out, is_final_sigma(cps, i) ? 0x3C2 : 0x3C3);
        } else {
            text::append_utf8(out, simple_lower(cp.c));
        }
    }
    return out;
}

std::string normalize_email(std::string_view s) { return unicode_lower(text::trim(s)); }

Json AccountUser::to_json() const {
    Json out = Json::object();
    out["email"] = email ? Json(*email) : Json(nullptr);
    out["id"] = id;
    out["name"] = name;
    return out;
}

support::Expected<AccountUser, std::string> parse_account_user(const Json& user) {
    std::string email = normalize_email(string_member(user, "email").value_or(""));

    std::optional<std::string> id_member;
    for (const char* name : {"user_id", "userId", "sub"}) {
        if ((id_member = string_member(user, name))) break;
    }
    std::string id(text::trim(id_member ? *id_member : email));
    if (id.empty()) return support::unexpected(std::string(no_user_error));

    // A "name" that is a string is the choice even when blank; "display_name" only stands in for a
    // "name" that is missing or not a string.
    std::optional<std::string> chosen = string_member(user, "name");
    if (!chosen) chosen = string_member(user, "display_name");
    std::string name(chosen ? text::trim(*chosen) : std::string_view());
    if (name.empty()) {
        std::string_view prefix = std::string_view(email).substr(0, email.find('@'));
        name = std::string(text::trim(prefix.empty() ? std::string_view(id) : prefix));
    }

    AccountUser out;
    if (!email.empty()) out.email = std::move(email);
    out.id = std::move(id);
    out.name = std::move(name);
    return out;
}

}  // namespace tolvane::auth
