#include "src/api/runtime_routes.hpp"

#include "src/api/guard.hpp"
#include "src/api/server.hpp"
#include "src/runtime_file/runtime_file.hpp"
#include "src/util/util.hpp"
#include "support/http/extract.hpp"

#include <fstream>
#include <iterator>
#include <limits>

namespace tolvane::api {

Json read_runtime_description() {
    std::string text;
    {
        std::ifstream in(util::data_dir() / runtime_file::file_name, std::ios::binary);
        if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) text.clear();
    }
    // Invalid UTF-8 makes the parse fail, as an unreadable file does.
    Json description = Json::parse(text, nullptr, false);
    if (description.is_discarded()) return Json::object();
    if (description.is_object()) description.erase("builtinToken");
    return description;
}

std::optional<std::uint64_t> parse_log_limit(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::string> newest_log_lines(app_state::AppState& state, std::size_t limit) {
    return state.host_log_lines.with([limit](const std::deque<std::string>& lines) {
        auto first = lines.size() > limit ? lines.end() - static_cast<std::ptrdiff_t>(limit) : lines.begin();
        return std::vector<std::string>(first, lines.end());
    });
}

boost::asio::awaitable<Response> get_capabilities(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    Json features = Json::array();
    for (const auto& feature : capability_features) {
        if (is_served(feature.method, feature.pattern)) features.push_back(std::string(feature.name));
    }
    Json answer = Json::object();
    answer["features"] = std::move(features);
    answer["policy"] = std::string(capability_policy);
    answer["protocol"] = protocol_version;
    answer["service"] = std::string(service_name);
    co_return json_ok(std::move(answer));
}

boost::asio::awaitable<Response> get_runtime(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // A file read: kept off the server's threads.
    BlockingWork work = [] {
        Json answer = Json::object();
        answer["runtime"] = read_runtime_description();
        return json_ok(std::move(answer));
    };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> get_logs(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    std::uint64_t limit = default_log_limit;
    auto query = support::http::query_map(request);
    if (auto found = query.find("limit"); found != query.end()) {
        if (auto parsed = parse_log_limit(found->second)) limit = *parsed;
    }
    if (limit > max_log_limit) limit = max_log_limit;
    Json logs = Json::array();
    for (auto& line : newest_log_lines(ctx->state(), static_cast<std::size_t>(limit))) logs.push_back(std::move(line));
    Json answer = Json::object();
    answer["logs"] = std::move(logs);
    co_return json_ok(std::move(answer));
}

}  // namespace tolvane::api
