#include "src/runtime_file/runtime_file.hpp"

#include "src/host_log/host_log.hpp"
#include "src/services/runtime.hpp"
#include "src/util/util.hpp"
#include "support/text/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::runtime_file {
namespace {

constexpr mode_t owner_only = 0600;

// The start-up write and a daemon restart share the one temporary name, and each must leave the values
// it read.
std::mutex write_mutex;

// Writes the whole text; the error text on failure.
std::optional<std::string> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string(std::strerror(errno));
        if (n == 0) return std::string("failed to write whole buffer");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Creates or truncates the temporary file, owner-only before the token goes in; the error text on failure.
std::optional<std::string> write_temp(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, owner_only);
    if (fd < 0) return std::string(std::strerror(errno));
    // A leftover file keeps its old permission bits through open: tighten them first.
    if (::fchmod(fd, owner_only) != 0) {
        std::string error = std::strerror(errno);
        ::close(fd);
        return error;
    }
    auto error = write_all(fd, text);
    ::close(fd);
    return error;
}

}  // namespace

nlohmann::json daemon_summary(const app_state::DaemonReady& ready) {
    nlohmann::json summary = nlohmann::json::object();
    summary["apiUrl"] = services::loopback_url(ready.api_port);
    summary["endpointId"] = ready.endpoint_id;
    summary["gatewayUrl"] = services::loopback_url(ready.gateway_port);
    return summary;
}

nlohmann::json runtime_description(const std::optional<app_state::BuiltinInfo>& builtin,
                                   const std::optional<app_state::DaemonReady>& daemon,
                                   const db::DesktopSettings& settings, std::string_view data_dir,
                                   std::int64_t pid, std::uint64_t updated_at) {
    nlohmann::json object = nlohmann::json::object();
    object["builtinToken"] = builtin ? nlohmann::json(builtin->token) : nlohmann::json(nullptr);
    object["builtinUrl"] = builtin ? nlohmann::json(builtin->url) : nlohmann::json(nullptr);
    object["daemon"] = daemon ? daemon_summary(*daemon) : nlohmann::json(nullptr);
    object["dataDir"] = support::text::decode_utf8_lossy(data_dir);
    object["pid"] = pid;
    nlohmann::json values = nlohmann::json::object();
    values["autostart"] = settings.autostart;
    values["basePort"] = settings.base_port;
    values["defaultCommand"] = settings.default_command;
    object["settings"] = std::move(values);
    object["updatedAt"] = updated_at;
    return object;
}

std::string serialize(const nlohmann::json& description) {
    // nlohmann::json keeps object keys in a std::map: ascending byte order at every level.
    return description.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_runtime_file(desktop_kit::Kit& kit) {
    auto& state = app_state::app_state(kit);
    // Values are read under the writers' lock: of two writers that overlap, the one that writes last
    // also read last, so the file never ends with the older values.
    std::lock_guard lock(write_mutex);
    // Then one state lock at a time, each released before the next.
    auto builtin = app_state::builtin_info(state);
    auto daemon = app_state::daemon_ready(state);
    auto settings = state.db.with([](db::Database& database) { return db::read_settings(database); });

    std::filesystem::path dir = util::data_dir();
    nlohmann::json description =
        runtime_description(builtin, daemon, settings ? *settings : db::DesktopSettings{}, dir.string(),
                            static_cast<std::int64_t>(::getpid()), util::now_millis());
    std::string text = serialize(description);

    std::string path = (dir / file_name).string();
    std::string temp = (dir / temp_file_name).string();
    if (auto error = write_temp(temp, text)) {
        host_log::host_log(kit, log_category, fmt::format("failed to write {}: {}", temp, *error));
        return;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        host_log::host_log(kit, log_category, fmt::format("failed to update {}: {}", path, std::strerror(errno)));
    }
}

}  // namespace tolvane::runtime_file
