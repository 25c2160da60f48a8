/*
 * Turns calls on a Store into commands for one worker thread and hands back awaitables for the
 * replies. A request function is an ordinary function that queues its command before returning;
 * just the wait for the one-shot reply is a coroutine, so sending follows the order of the calls.
 * Requests that may add or remove a row also empty the label cache and raise its generation under
 * the same lock as the send, which lets resolve_prefix reuse earlier answers without returning one
 * that such a request has outdated.
 */
#include "core/store/store.hpp"

#include <exception>
#include <mutex>
#include <unordered_map>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvane::store {

namespace async = support::async;
using support::Error;
using support::unexpected;

struct Store::LabelCache {
    std::mutex mutex;
    // Bumped, under the mutex and together with the sending, by every request that may add or remove a
    // row; a lookup remembers its answer only when no such request was sent since its own.
    std::uint64_t generation = 0;
    std::unordered_map<std::string, std::optional<std::string>> answers;
};

namespace {

// Distinct labels remembered at most; all are forgotten when one more comes.
constexpr std::size_t kLabelCacheLimit = 256;
// Longest label remembered: an endpoint id's text. A longer one names no row, and keeping it would let
// a stream of long labels hold memory.
constexpr std::size_t kLabelLengthLimit = 64;

// Maps both ways of losing the worker to one error: the send was refused, or the reply channel
// closed with no answer. The receiver is taken by value so that it lives in the coroutine frame.
template <class T>
boost::asio::awaitable<Result<T>> await_reply(async::OneshotReceiver<Result<T>> reply, bool sent) {
    if (!sent) co_return unexpected(Error(StoreError::WorkerStopped));
    auto answer = co_await reply.recv();
    if (!answer) co_return unexpected(Error(StoreError::WorkerStopped));
    co_return std::move(*answer);
}

// Builds the command around a fresh reply channel, sends it now and returns the wait for the reply.
template <class T, class Make>
boost::asio::awaitable<Result<T>> request(const CommandSender& commands, Make&& make) {
    // Runs at the call, not at the first co_await: asio coroutines start suspended, so a send
    // placed inside one would be delayed until awaited, or never happen.
    auto [tx, rx] = async::oneshot<Result<T>>();
    const bool sent = commands.send(make(std::move(tx))).has_value();
    return await_reply<T>(std::move(rx), sent);
}

// As `request`, for a request that may add or remove rows: remembered label answers are forgotten.
template <class T, class Make>
boost::asio::awaitable<Result<T>> key_changing_request(const CommandSender& commands, Store::LabelCache& labels,
                                                       Make&& make) {
    // Held until request has sent the command, so a lookup is queued either before this change,
    // with the old generation, or after it, with the new one.
    std::lock_guard lock(labels.mutex);
    ++labels.generation;
    labels.answers.clear();
    return request<T>(commands, std::forward<Make>(make));
}

boost::asio::awaitable<Result<std::optional<std::string>>> known_label(std::optional<std::string> answer) {
    co_return Result<std::optional<std::string>>(std::move(answer));
}

// Holds the cache by shared pointer because the handle that started the lookup may be gone when
// the reply arrives.
boost::asio::awaitable<Result<std::optional<std::string>>> remember_label(
    std::shared_ptr<Store::LabelCache> labels, std::string prefix, std::uint64_t generation,
    boost::asio::awaitable<Result<std::optional<std::string>>> reply) {
    auto answer = co_await std::move(reply);
    if (answer) {
        std::lock_guard lock(labels->mutex);
        // If the lookup was sent at generation 4 and a remove raised it to 5 meanwhile, the answer
        // is still returned but not remembered. An empty answer, meaning no single match, is
        // remembered like a found id.
        if (labels->generation == generation && prefix.size() <= kLabelLengthLimit) {
            if (labels->answers.size() >= kLabelCacheLimit) labels->answers.clear();
            // Two lookups of one label may be in flight together, so the entry can already exist;
            // the answer is copied because it is still to be returned.
            labels->answers.insert_or_assign(std::move(prefix), *answer);
        }
    }
    co_return answer;
}

}  // namespace

Store::Store(CommandSender commands, std::shared_ptr<LabelCache> labels)
    : commands_(std::move(commands)), labels_(std::move(labels)) {}

boost::asio::awaitable<Result<Store>> Store::open(std::optional<std::filesystem::path> folder,
                                                  WorkerOptions options) {
    auto [tx, rx] = async::unbounded_channel<Command>();
    auto [startup_tx, startup_rx] = async::oneshot<Result<void>>();
    try {
        std::thread worker(worker_main, std::move(folder), std::move(rx), std::move(startup_tx),
                           std::move(options));
        // Nothing joins the thread; its end is observed through the channels instead: startup_rx
        // here, the acknowledgement in shutdown.
        worker.detach();
    } catch (const std::system_error& e) {
        co_return unexpected(Error::from_error_code(e.code()).context("spawn peer database thread"));
    }
    auto started = co_await startup_rx.recv();
    // An empty reply means the sender went away unused; a reply holding an error is the worker's
    // own report and is passed on.
    if (!started) co_return unexpected(Error(StoreError::WorkerExitedDuringStartup));
    if (!*started) co_return unexpected(std::move(*started).error());
    co_return Store(std::move(tx), std::make_shared<LabelCache>());
}

boost::asio::awaitable<Result<void>> Store::shutdown() const {
    auto [tx, rx] = async::oneshot<std::monostate>();
    bool sent;
    {
        // Clearing the labels makes a later resolve_prefix reach the stopped worker and fail,
        // where a remembered answer would still succeed.
        std::lock_guard lock(labels_->mutex);
        ++labels_->generation;
        labels_->answers.clear();
        sent = commands_.send(command::Shutdown{std::move(tx)}).has_value();
    }
    // The lambda captures nothing and takes its state as parameters, which move into the coroutine
    // frame; captures would dangle once this temporary closure is destroyed.
    return [](async::OneshotReceiver<std::monostate> ack, bool sent) -> boost::asio::awaitable<Result<void>> {
        if (!sent) co_return unexpected(Error(StoreError::WorkerStopped));
        if (!co_await ack.recv()) co_return unexpected(Error(StoreError::WorkerStopped));
        co_return Result<void>{};
    }(std::move(rx), sent);
}

boost::asio::awaitable<Result<Upserted>> Store::upsert(std::string endpoint_id, std::string source,
                                                       std::optional<taln_base::EndpointAddr> addr,
                                                       std::uint64_t now_ms) const {
    // Capturing the arguments by reference works because request calls this lambda before upsert
    // returns.
    return key_changing_request<Upserted>(commands_, *labels_, [&](ReplyTo<Upserted> reply) {
        return command::Upsert{std::move(addr), std::move(endpoint_id), std::move(source), now_ms,
                               std::move(reply)};
    });
}

boost::asio::awaitable<Result<std::optional<PeerRow>>> Store::get(std::string endpoint_id) const {
    return request<std::optional<PeerRow>>(commands_, [&](ReplyTo<std::optional<PeerRow>> reply) {
        return command::Get{std::move(endpoint_id), std::move(reply)};
    });
}

boost::asio::awaitable<Result<std::vector<PeerRow>>> Store::list() const {
    return request<std::vector<PeerRow>>(
        commands_, [&](ReplyTo<std::vector<PeerRow>> reply) { return command::List{std::move(reply)}; });
}

boost::asio::awaitable<Result<void>> Store::remove(std::string endpoint_id) const {
    return key_changing_request<void>(commands_, *labels_, [&](ReplyTo<void> reply) {
        return command::Remove{std::move(endpoint_id), std::move(reply)};
    });
}

boost::asio::awaitable<Result<void>> Store::mark_active(std::string endpoint_id, std::uint64_t now_ms) const {
    return key_changing_request<void>(commands_, *labels_, [&](ReplyTo<void> reply) {
        return command::MarkActive{std::move(endpoint_id), now_ms, std::move(reply)};
    });
}

boost::asio::awaitable<Result<void>> Store::sweep_store_request(std::string endpoint_id,
                                                                std::uint64_t time_ms) const {
    // Leaves the labels alone, as do set_online and set_source: a change to an existing row does
    // not alter which ids a prefix matches.
    return request<void>(commands_, [&](ReplyTo<void> reply) {
        return command::SweepUpdate{std::move(endpoint_id), time_ms, std::move(reply)};
    });
}

boost::asio::awaitable<Result<void>> Store::set_online(std::string endpoint_id, bool online) const {
    return request<void>(commands_, [&](ReplyTo<void> reply) {
        return command::SetOnline{std::move(endpoint_id), online, std::move(reply)};
    });
}

boost::asio::awaitable<Result<void>> Store::set_source(std::string endpoint_id, std::string source) const {
    return request<void>(commands_, [&](ReplyTo<void> reply) {
        return command::SetSource{std::move(endpoint_id), std::move(source), std::move(reply)};
    });
}

boost::asio::awaitable<Result<void>> Store::remember_addr(std::string endpoint_id,
                                                          taln_base::EndpointAddr addr) const {
    return key_changing_request<void>(commands_, *labels_, [&](ReplyTo<void> reply) {
        return command::RememberAddr{std::move(endpoint_id), std::move(addr), std::move(reply)};
    });
}

boost::asio::awaitable<Result<std::optional<support::json::Value>>> Store::stored_addr(
    std::string endpoint_id) const {
    using T = std::optional<support::json::Value>;
    return request<T>(commands_, [&](ReplyTo<T> reply) {
        return command::StoredAddr{std::move(endpoint_id), std::move(reply)};
    });
}

boost::asio::awaitable<Result<std::optional<std::string>>> Store::resolve_prefix(std::string prefix) const {
    using T = std::optional<std::string>;
    // The lock ends when this function returns. The coroutine from remember_label starts
    // suspended, so it cannot try to take the same mutex while this lock is held.
    std::lock_guard lock(labels_->mutex);
    if (auto it = labels_->answers.find(prefix); it != labels_->answers.end()) return known_label(it->second);
    // Sent under the mutex: no key-changing request can slip between the generation read and the send.
    auto [tx, rx] = async::oneshot<Result<T>>();
    const bool sent = commands_.send(command::ResolvePrefix{prefix, std::move(tx)}).has_value();
    return remember_label(labels_, std::move(prefix), labels_->generation, await_reply<T>(std::move(rx), sent));
}

boost::asio::awaitable<Result<std::uint64_t>> Store::count() const {
    return request<std::uint64_t>(
        commands_, [&](ReplyTo<std::uint64_t> reply) { return command::Count{std::move(reply)}; });
}

}  // namespace tolvane::store
