/*
 * Publishes the path list of one connection from a single writer side to its readers. The sender
 * edits shared state under a mutex and then wakes waiting streams, which copy the whole list and
 * so see the latest state, not each step. Separate broadcast events describe single changes:
 * added, removed, selected. Closing sets a flag in the shared state, and a stream that reads it
 * ends for good.
 */
#include "taln/socket/remote_map/path_watcher.hpp"

#include "support/log/log.hpp"

namespace taln::socket::remote_map {

namespace async = support::async;

taln_base::TransportAddr Path::remote() const {
    const auto& p = data_->network_path;
    switch (p.kind()) {
    case FourTuple::Kind::Ip: return taln_base::TransportAddr(p.ip_remote());
    case FourTuple::Kind::Relay: return taln_base::TransportAddr(p.relay_url());
    case FourTuple::Kind::Custom: return taln_base::TransportAddr(p.custom_remote());
    }
    return taln_base::TransportAddr(p.ip_remote());
}

std::optional<quic::conn::PathStats> Path::stats() const {
    auto conn = data_->conn.lock();
    // Statistics are read from the connection at the time of the call, so a Path kept after the
    // connection has closed yields none.
    if (!conn || !conn->alive()) return std::nullopt;
    return conn->path_stats(data_->id);
}

std::optional<QuicDuration> Path::rtt() const {
    auto s = stats();
    if (!s) return std::nullopt;
    return s->rtt;
}

// ---- reader side ---------------------------------------------------------------------------------

PathListStream::PathListStream(std::shared_ptr<detail::PathWatchShared> shared) : shared_(std::move(shared)) {
    // Stored so that the first next() returns the present list at once instead of waiting for a
    // change.
    pending_ = current();
}

PathList PathListStream::current() {
    waiting_.reset();
    // The waiter is created before the list is copied, so a change between the two steps is in the
    // copy and also wakes the next wait. In the opposite order such a change could go unnoticed
    // until another one followed.
    waiting_.emplace(shared_->changed.notified());
    std::lock_guard lock(shared_->mutex);
    return shared_->copy_locked();
}

boost::asio::awaitable<std::optional<PathList>> PathListStream::next() {
    if (ended_) co_return std::nullopt;
    std::optional<PathList> list;
    if (pending_) {
        list = std::move(pending_);
        pending_.reset();
    } else {
        // The mutex is not held while waiting; current() takes it afterwards and sets up the next
        // waiter.
        co_await waiting_->wait();
        list = current();
    }
    // A closed list is never handed out. A stream created after closing therefore ends on its
    // first next(), while one holding an earlier list delivers that first.
    if (list->closed()) {
        ended_ = true;
        co_return std::nullopt;
    }
    co_return list;
}

PathList PathStateReceiver::snapshot() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->copy_locked();
}

// ---- writer side ---------------------------------------------------------------------------------

PathStateSender::~PathStateSender() {
    // A sender without shared state, such as one that has been moved from, must not close the list
    // for its successor.
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    // Dropping the sender ends the streams but sends no PathRemoved events; close() is the way to
    // report final statistics.
    shared_->closed = true;
    shared_->changed.notify_waiters();
}

bool PathStateSender::is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
}

void PathStateSender::add_path(PathId id, const FourTuple& network_path) {
    {
        std::lock_guard lock(shared_->mutex);
        PathData record{id, network_path, shared_->conn};
        bool replaced = false;
        for (auto& p : shared_->paths) {
            if (p.id == id) {
                // An id already present is overwritten in place, which keeps its position in the
                // list and prevents duplicates. The PathAdded event is sent in this case too.
                p = record;
                replaced = true;
                break;
            }
        }
        if (!replaced) shared_->paths.push_back(std::move(record));
    }
    shared_->changed.notify_waiters();
    (void)events_.send(PathAdded{id, network_path});
}

void PathStateSender::remove_path(PathId id) {
    std::optional<PathData> removed;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->selected == id) shared_->selected.reset();
        for (auto it = shared_->paths.begin(); it != shared_->paths.end(); ++it) {
            if (it->id == id) {
                // Moved out of the list so that the statistics query and the event below run
                // without the mutex.
                removed = std::move(*it);
                shared_->paths.erase(it);
                break;
            }
        }
    }
    // An unknown id wakes nobody and sends no event.
    if (!removed) return;
    std::optional<quic::conn::PathStats> stats;
    if (auto conn = removed->conn.lock(); conn && conn->alive()) stats = conn->path_stats(id);
    shared_->changed.notify_waiters();
    (void)events_.send(PathRemoved{id, removed->network_path, std::move(stats)});
}

void PathStateSender::set_selected(const std::optional<FourTuple>& selected_path) {
    std::optional<PathSelected> event;
    bool wake = false;
    {
        std::lock_guard lock(shared_->mutex);
        const PathData* match = nullptr;
        if (selected_path) {
            for (const auto& p : shared_->paths) {
                // The selector works with addresses while the list is keyed by id, so the first
                // path with this address is the one selected.
                if (p.network_path == *selected_path) {
                    match = &p;
                    break;
                }
            }
        }
        if (match) {
            // Selecting the same path again changes nothing, so readers are not woken and no event
            // is repeated.
            if (shared_->selected != match->id) {
                shared_->selected = match->id;
                // Copied while the lock is held, because match points into the shared list.
                event = PathSelected{match->id, match->network_path};
                wake = true;
            }
        } else if (shared_->selected) {
            // Reached when no path is given or the address is not in the list. The lost selection
            // wakes readers, but there is no event for it.
            shared_->selected.reset();
            wake = true;
        }
    }
    if (wake) shared_->changed.notify_waiters();
    if (event) (void)events_.send(std::move(*event));
}

void PathStateSender::close(const std::map<PathId, quic::conn::PathStats>& final_stats) {
    std::lock_guard lock(shared_->mutex);
    // Makes a second close harmless, and the destructor tests the same flag, so final events are
    // not sent twice.
    if (shared_->closed) return;
    for (const auto& p : shared_->paths) {
        auto it = final_stats.find(p.id);
        // A path without final statistics is logged and gets no PathRemoved event.
        if (it == final_stats.end()) {
            TLOG_WARN("taln::socket::remote_map::remote_state::path_watcher",
                      "Connection close event is missing path stats for path {}", p.id);
            continue;
        }
        (void)events_.send(PathRemoved{p.id, p.network_path, it->second});
    }
    // Set before the wake-up and under the lock, so a woken stream finds the flag when it copies
    // the list.
    shared_->closed = true;
    shared_->changed.notify_waiters();
}

std::pair<PathStateSender, std::shared_ptr<PathStateReceiver>> path_watcher(std::shared_ptr<ConnHandle> conn) {
    auto shared = std::make_shared<detail::PathWatchShared>();
    shared->conn = std::move(conn);
    auto [tx, rx] = async::broadcast<PathEvent>(kPathEventCapacity);
    // The readers subscribe through a sender of their own; the first receiver is not needed.
    auto receiver = std::make_shared<PathStateReceiver>(shared, tx);
    return {PathStateSender(shared, std::move(tx)), std::move(receiver)};
}

}  // namespace taln::socket::remote_map
