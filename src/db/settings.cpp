/*
 * Keeps the desktop's preferences as short texts in the settings table and converts them to and
 * from typed values. Single names are read and written in a transaction of their own; the whole
 * set is read through those single reads but written in one transaction. The texts produced for
 * flags and the port are ones the two parsers read back to the same value. A database failure at
 * any step is returned at once, while an absent name is an ordinary result.
 */
#include "src/db/settings.hpp"

#include <fmt/format.h>

namespace tolvane::db {

using support::Error;
using support::Unexpected;

namespace {

std::string_view flag_text(bool on) { return on ? "true" : "false"; }

}  // namespace

// The match is exact, so "TRUE", "yes", " true" and the empty text all read as off.
bool read_flag(std::string_view text) { return text == "true" || text == "1"; }

std::optional<std::uint16_t> read_port(std::string_view text) {
    // Drops one plus sign only. "+80" gives 80, "+" alone becomes empty and gives none, and "++80"
    // fails at the second plus, which is not a digit.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit also keeps the sum from overflowing: the value is at most 65535
        // before a step, so at most 655359 after it. "65535" passes and "65536" fails on its last
        // digit. Leading zeros are harmless: "0080" gives 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

Result<bool> has_setting(Database& db, std::string_view name) {
    auto txn = db.begin_read();
    if (!txn) return step_failed(txn, "begin setting lookup");
    auto t = txn->open_table(table::settings);
    if (!t) return step_failed(t, "open settings table");
    auto value = t->get(name);
    if (!value) return step_failed(value, "read setting");
    // The outer result tells whether the read worked, the inner optional whether the name is
    // stored.
    return value->has_value();
}

Result<std::optional<std::string>> read_setting(Database& db, std::string_view name) {
    auto txn = db.begin_read();
    if (!txn) return step_failed(txn, "begin setting read");
    auto t = txn->open_table(table::settings);
    if (!t) return step_failed(t, "open settings table");
    auto value = t->get(name);
    if (!value) return step_failed(value, "read setting");
    return std::move(*value);
}

Result<void> write_setting(Database& db, std::string_view name, std::string_view value) {
    auto txn = db.begin_write();
    if (!txn) return step_failed(txn, "begin setting write");
    auto t = txn->open_table(table::settings);
    if (!t) return step_failed(t, "open settings table");
    if (auto r = t->put(name, value); !r) return step_failed(r, "write setting");
    if (auto r = txn->commit(); !r) return step_failed(r, "commit setting write");
    return {};
}

Result<DesktopSettings> read_settings(Database& db) {
    DesktopSettings settings;
    auto autostart = read_setting(db, setting::autostart);
    if (!autostart) return Unexpected(std::move(autostart).error());
    // An absent name leaves the value set by the struct's initializer. A stored text that is not a
    // flag text turns the flag off, even where the default is on.
    if (*autostart) settings.autostart = read_flag(**autostart);

    auto auto_restart = read_setting(db, setting::auto_restart);
    if (!auto_restart) return Unexpected(std::move(auto_restart).error());
    if (*auto_restart) settings.auto_restart = read_flag(**auto_restart);

    auto base_port = read_setting(db, setting::base_port);
    if (!base_port) return Unexpected(std::move(base_port).error());
    // A stored text that is no port falls back to 42000, but a stored "0" is a valid number and is
    // kept as 0.
    if (*base_port) settings.base_port = read_port(**base_port).value_or(default_base_port);

    auto open_browser = read_setting(db, setting::open_browser);
    if (!open_browser) return Unexpected(std::move(open_browser).error());
    if (*open_browser) settings.open_browser = read_flag(**open_browser);
    return settings;
}

Result<void> write_settings(Database& db, const DesktopSettings& settings) {
    // One transaction covers all four texts, so a failed put returns before anything is committed.
    auto txn = db.begin_write();
    if (!txn) return step_failed(txn, "begin settings write");
    auto t = txn->open_table(table::settings);
    if (!t) return step_failed(t, "open settings table");
    if (auto r = t->put(setting::autostart, flag_text(settings.autostart)); !r) {
        return step_failed(r, "write autostart");
    }
    if (auto r = t->put(setting::auto_restart, flag_text(settings.auto_restart)); !r) {
        return step_failed(r, "write auto restart");
    }
    if (auto r = t->put(setting::base_port, fmt::format("{}", settings.base_port)); !r) {
        return step_failed(r, "write base port");
    }
    if (auto r = t->put(setting::open_browser, flag_text(settings.open_browser)); !r) {
        return step_failed(r, "write open browser");
    }
    if (auto r = txn->commit(); !r) return step_failed(r, "commit settings write");
    return {};
}

}  // namespace tolvane::db
