/*
 * Answers what the API offers, how the running desktop describes itself and what the host logged
 * last. Each handler checks local control before it gathers anything. The runtime description
 * comes from disk and so goes through `run_blocking`; features and log lines come from memory and
 * are answered within the coroutine.
 */
#include "src/api/runtime_routes.hpp"

#include "src/api/guard.hpp"
#include "src/api/server.hpp"
#include "src/runtime_file/runtime_file.hpp"
#include "src/util/util.hpp"
#include "support/http/extract.hpp"

#include <fstream>
#include <iterator>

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
    // Parsing without exceptions marks a failure as a discarded value. The empty text left by a
    // file that did not open ends here too.
    if (description.is_discarded()) return Json::object();
    // The control token must not leave through this answer. The type check comes first because
    // erasing by key throws on a value that is not an object.
    if (description.is_object()) description.erase("builtinToken");
    return description;
}

std::vector<std::string> newest_log_lines(app_state::AppState& state, std::size_t limit) {
    return state.host_log_lines.with([limit](const std::deque<std::string>& lines) {
        // The sizes are compared before subtracting: 500 lines with a limit of 200 start at index
        // 300, while 150 lines would otherwise give an iterator before the beginning.
        auto first = lines.size() > limit ? lines.end() - static_cast<std::ptrdiff_t>(limit) : lines.begin();
        return std::vector<std::string>(first, lines.end());
    });
}

boost::asio::awaitable<Response> get_capabilities(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    Json features = Json::array();
    // `is_served` compares texts, so a feature's pattern must be spelled just as in the route
    // table, `:id` included.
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
    const std::size_t limit = line_count(support::http::query_map(request), "limit", default_log_limit, max_log_limit);
    Json logs = Json::array();
    // These lines are already copies, so moving them leaves the host log intact.
    for (auto& line : newest_log_lines(ctx->state(), limit)) logs.push_back(std::move(line));
    Json answer = Json::object();
    answer["logs"] = std::move(logs);
    co_return json_ok(std::move(answer));
}

}  // namespace tolvane::api
