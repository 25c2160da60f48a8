/*
 * Lists, adds, removes and proposes git worktrees for a stored workspace by running git in its
 * root folder. A route checks local control, then passes one of the answer functions to
 * run_blocking, since they wait on the database, the disk and git. An answer function loads the
 * workspace first and returns early with an error response when a step fails. After a successful
 * add or remove the tray is refreshed and the answer carries a fresh list, so the page needs no
 * second request.
 */
#include "src/api/worktree_routes.hpp"

#include "src/api/guard.hpp"
#include "src/services/lifecycle.hpp"
#include "src/util/util.hpp"
#include "src/workspace_setup/worktrees.hpp"
#include "support/http/extract.hpp"
#include "support/text/text.hpp"

#include <filesystem>
#include <system_error>
#include <variant>

namespace tolvane::api {

namespace {

namespace fs = std::filesystem;
using workspace_setup::worktree_json;

// The workspace of the path's id, or the error answer.
std::variant<db::Workspace, Response> load_workspace(ApiContext& ctx, const std::string& id) {
    // The result has two layers: the outer one fails when the read itself fails (500), the inner
    // one is empty when no workspace has this id (404). The database lock covers this read alone,
    // not the git run that follows.
    auto read = ctx.state().db.with([&](db::Database& db) { return db::read_workspace(db, id); });
    if (!read) return json_error(500, read.error().to_string());
    if (!*read) return json_error_static(404, "workspace not found");
    return std::move(**read);
}

// The list after a change; a root that cannot be listed gives an empty list.
Json worktrees_after(const std::string& root) {
    // The change has already succeeded at this point, so a failed listing must not turn the answer
    // into an error.
    auto list = workspace_setup::list_worktrees(root);
    return list ? worktree_json(*list) : Json::array();
}

// Git may print bytes that are not UTF-8, such as file names, and a JSON answer needs valid text,
// hence the lossy decoding before the trim.
std::string git_error(const std::string& stderr_bytes) {
    return std::string(support::text::trim(support::text::decode_utf8_lossy(stderr_bytes)));
}

// Here a failed listing is an error, unlike in worktrees_after, because the list is the whole
// answer.
Response worktree_list_answer(ApiContext& ctx, const std::string& id) {
    auto loaded = load_workspace(ctx, id);
    if (auto* refusal = std::get_if<Response>(&loaded)) return std::move(*refusal);
    const auto& workspace = std::get<db::Workspace>(loaded);
    auto list = workspace_setup::list_worktrees(workspace.root);
    if (!list) return json_error(400, std::move(list).error());
    Json answer = Json::object();
    answer["worktrees"] = worktree_json(*list);
    return json_ok(std::move(answer));
}

Response worktree_add_answer(ApiContext& ctx, const std::string& id, const Json& body) {
    auto loaded = load_workspace(ctx, id);
    if (auto* refusal = std::get_if<Response>(&loaded)) return std::move(*refusal);
    const auto& workspace = std::get<db::Workspace>(loaded);

    auto add = read_worktree_add(body);
    if (!add) return json_error(400, std::move(add).error());
    // Without a path in the body, the folder name is derived from the root and the branch. The
    // home folder is expanded before resolving, as a path starting with "~" would otherwise count
    // as relative.
    std::string dir = util::expand_home(add->path ? *add->path
                                                  : workspace_setup::worktree_dir_name(workspace.root,
                                                                                       add->branch_as_sent));
    // This test has to come before the resolving, which places a relative folder inside the root.
    if (dir.empty()) return json_error_static(400, "worktree directory is required");
    dir = workspace_setup::resolve_worktree_dir(workspace.root, dir);

    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as absent instead of
    // throwing; the steps below then report what is wrong.
    if (fs::exists(dir, ec)) return json_error(400, "directory already exists: " + dir);
    // Only the parents are made here, and parents that exist are no error. For /w/a/b this creates
    // /w/a and leaves b to git.
    if (const fs::path parent = fs::path(dir).parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return json_error(400, "failed to create parent directory: " + ec.message());
    }

    std::vector<std::string> args = {"worktree", "add"};
    // A new branch "topic" gives "worktree add -b topic -- /w/topic" and starts at the current
    // HEAD; an existing one gives "worktree add -- /w/topic topic". The "--" ends the options, so
    // a later argument starting with "-" is not read as one.
    if (add->create_branch) {
        args.insert(args.end(), {"-b", add->branch, "--", dir});
    } else {
        args.insert(args.end(), {"--", dir, add->branch});
    }
    auto run = workspace_setup::run_git(workspace.root, args);
    // Two different failures: git could not be run at all, or it ran and refused, in which case
    // its own error text is the answer.
    if (!run) return json_error(400, "failed to run git: " + run.error());
    if (!run->success) return json_error(400, git_error(run->err));

    Json answer = Json::object();
    // Git writes progress messages to stderr even when it succeeds, so both streams are returned,
    // stdout first.
    answer["output"] = support::text::decode_utf8_lossy(run->out) + support::text::decode_utf8_lossy(run->err);
    answer["worktrees"] = worktrees_after(workspace.root);
    refresh_tray(ctx);
    return json_ok(std::move(answer));
}

Response remove_answer(ApiContext& ctx, const std::string& id, const Json& body) {
    auto loaded = load_workspace(ctx, id);
    if (auto* refusal = std::get_if<Response>(&loaded)) return std::move(*refusal);
    const auto& workspace = std::get<db::Workspace>(loaded);

    auto remove = read_worktree_remove(body);
    if (!remove) return json_error(400, std::move(remove).error());
    // Expands and resolves the path as the add route does, so the same text names the same folder
    // in both.
    const std::string path = workspace_setup::resolve_worktree_dir(workspace.root, util::expand_home(remove->path));
    // Refused before the service lookup, so that a request naming the root does not stop the
    // service running there.
    if (path == workspace.root) return json_error_static(400, "cannot remove the main workspace");

    // The lookup alone runs under the database lock, which is not re-entrant; the stop comes after
    // its release. A failed lookup is treated like finding no service, and the removal goes on.
    auto service = ctx.state().db.with([&](db::Database& db) { return db::find_service(db, id, path); });
    if (service && *service) {
        // The removal goes on whatever the stop gives; the service's record stays.
        try {
            (void)services::stop_service(ctx.kit.state<services::ServiceHost>(), (*service)->id);
        } catch (const std::exception&) {
        }
    }

    std::vector<std::string> args = {"worktree", "remove"};
    // Without this option git refuses to remove a worktree with modified or untracked files. It
    // has to stand before the "--" to be read as an option.
    if (remove->force) args.emplace_back("--force");
    args.insert(args.end(), {"--", path});
    auto run = workspace_setup::run_git(workspace.root, args);
    if (!run) return json_error(400, "failed to run git: " + run.error());
    if (!run->success) return json_error(400, git_error(run->err));

    refresh_tray(ctx);
    Json answer = Json::object();
    answer["worktrees"] = worktrees_after(workspace.root);
    return json_ok(std::move(answer));
}

// Takes the name from the same function the add route uses when no path is sent. A missing branch
// is passed on as empty text rather than refused.
Response suggest_answer(ApiContext& ctx, const std::string& id, const Json& body) {
    auto loaded = load_workspace(ctx, id);
    if (auto* refusal = std::get_if<Response>(&loaded)) return std::move(*refusal);
    const auto& workspace = std::get<db::Workspace>(loaded);
    const std::string* branch = text_member(body, "branch");
    Json answer = Json::object();
    answer["path"] = workspace_setup::worktree_dir_name(workspace.root, branch ? *branch : std::string());
    return json_ok(std::move(answer));
}

using BodyWork = Response (*)(ApiContext&, const std::string&, const Json&);

// Shared path of the POST routes. The body is read first, so an unreadable one gets its own error
// before the control check; the handler runs only when both have passed.
boost::asio::awaitable<Response> with_body(Request& request, BodyWork handler) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // The work owns its copies of the id and the body, so it does not read the request while it
    // runs.
    BlockingWork work = [ctx, handler, id = std::string(request.param("id")), input = std::move(*body)] {
        return handler(*ctx, id, input);
    };
    co_return co_await run_blocking(*ctx, work);
}

}  // namespace

// Takes the same steps as with_body, without a body to read.
boost::asio::awaitable<Response> get_worktrees(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx, id = std::string(request.param("id"))] { return worktree_list_answer(*ctx, id); };
    co_return co_await run_blocking(*ctx, work);
}

// Not a coroutine itself: it hands on the awaitable of with_body, which keeps the request by
// reference, so the request must outlive it.
boost::asio::awaitable<Response> post_worktree(Request& request) { return with_body(request, worktree_add_answer); }

boost::asio::awaitable<Response> post_worktree_remove(Request& request) { return with_body(request, remove_answer); }

boost::asio::awaitable<Response> post_worktree_suggest(Request& request) {
    return with_body(request, suggest_answer);
}

}  // namespace tolvane::api
