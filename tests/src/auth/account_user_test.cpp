// Reading the user record out of account-service answers, and the e-mail normalisation it uses.
#include "src/auth/account_user.hpp"

#include <gtest/gtest.h>

namespace tolvane::auth {
namespace {

using Json = nlohmann::json;

// The name only labels a failed check; expected holds either form of outcome, since a JSON object
// cannot be mistaken for the error text.
struct UserCase {
    std::string name;
    Json user;
    // The expected object as compact JSON, or the expected error text.
    std::string expected;
};

// For the id, user_id is tried before userId and userId before sub. The first one that is a string
// decides, even when blank: a blank user_id is an error although sub is there, while the number 7
// is passed over. Without any of them the e-mail becomes the id.
TEST(ParseAccountUser, Table) {
    const std::string no_user(no_user_error);
    const std::vector<UserCase> cases = {
        {"sub_and_padded_mixed_case_email",
         {{"sub", "x"}, {"email", "  Ann.Lee@Example.COM  "}},
         R"({"email":"ann.lee@example.com","id":"x","name":"ann.lee"})"},
        {"email_only_is_id_and_prefix_is_name",
         {{"email", "Bob@x.io"}},
         R"({"email":"bob@x.io","id":"bob@x.io","name":"bob"})"},
        {"empty_user_id_beats_sub", {{"user_id", ""}, {"sub", "x"}}, no_user},
        {"blank_user_id_beats_sub", {{"user_id", "  "}, {"sub", "x"}}, no_user},
        {"numeric_user_id_is_passed_over",
         {{"user_id", 7}, {"sub", "x"}, {"email", "a@b.c"}},
         R"({"email":"a@b.c","id":"x","name":"a"})"},
        {"user_id_before_userId_before_sub",
         {{"sub", "s"}, {"userId", "camel"}, {"user_id", "snake"}},
         R"({"email":null,"id":"snake","name":"snake"})"},
        {"trimmed_userId_without_email_names_itself",
         {{"userId", "  u2  "}},
         R"({"email":null,"id":"u2","name":"u2"})"},
        {"blank_name_does_not_fall_back_to_display_name",
         {{"name", "  "}, {"display_name", "Ann"}, {"email", "z@b.c"}, {"sub", "s"}},
         R"({"email":"z@b.c","id":"s","name":"z"})"},
        {"numeric_name_falls_back_to_display_name",
         {{"name", 5}, {"display_name", "  Dee  "}, {"sub", "s"}},
         R"({"email":null,"id":"s","name":"Dee"})"},
        {"name_is_trimmed", {{"name", "  Ann Lee  "}, {"sub", "s"}}, R"({"email":null,"id":"s","name":"Ann Lee"})"},
        {"email_starting_with_at_names_after_id",
         {{"email", "@host.io"}},
         R"({"email":"@host.io","id":"@host.io","name":"@host.io"})"},
        {"email_of_another_type_is_absent", {{"email", 5}, {"sub", "s"}}, R"({"email":null,"id":"s","name":"s"})"},
        {"unicode_email_lower_cased",
         {{"email", "\u3000\u00C4NN@\u00C9X.de\u00A0"}, {"sub", "s"}},
         "{\"email\":\"\u00E4nn@\u00E9x.de\",\"id\":\"s\",\"name\":\"\u00E4nn\"}"},
        {"no_members", Json::object(), no_user},
        {"null", nullptr, no_user},
        {"array", Json::array({"x"}), no_user},
        {"string", "user", no_user},
    };
    for (const auto& c : cases) {
        auto user = parse_account_user(c.user);
        // The text comparison relies on nlohmann::json ordering members by key, so email, id and
        // name come out in that order.
        std::string got = user ? user->to_json().dump() : user.error();
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(UnicodeLower, FullMappingsFinalSigmaAndBadBytes) {
    // In the last row the literals are split after \xFF because a hex escape takes in every hex
    // digit that follows, and B is one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MiXeD@Example.ORG", "mixed@example.org"},
        {"\u00C0\u00C9\u00CE", "\u00E0\u00E9\u00EE"},
        {"\u0130", "i\u0307"},                                   // dotted capital I keeps its dot
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // word-final sigma
        {"\u03A3\u0391", "\u03C3\u03B1"},                         // initial sigma
        {"\u03A3", "\u03C3"},                                     // a lone sigma is not final
        {"\u212A", "k"},                                          // Kelvin sign
        {"A\xFF" "B", "a\xFF" "b"},                               // ill-formed bytes kept
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(unicode_lower(in), out) << in;
}

TEST(NormalizeEmail, TrimsUnicodeWhiteSpaceThenLowers) {
    // U+3000 and U+00A0 are outside ASCII, so trimming only ASCII white space would leave both in
    // the address.
    EXPECT_EQ(normalize_email("\u3000 Ann@X.io\u00A0\t"), "ann@x.io");
    EXPECT_EQ(normalize_email("a b@C.d"), "a b@c.d");  // only the ends are trimmed
    // Input of nothing but white space gives an empty string and no error.
    EXPECT_EQ(normalize_email(" \n "), "");
}

}  // namespace
}  // namespace tolvane::auth
