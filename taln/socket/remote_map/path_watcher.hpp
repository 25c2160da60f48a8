// Path watchers: what the users of a connection see of its paths. The remote's actor is the only writer
// (`PathStateSender`); readers take snapshots (`PathList`) or follow them as a stream (`PathListStream`).
//
//     auto [tx, rx] = path_watcher(conn_handle);          // the actor keeps tx, the connection keeps rx
//     tx.add_path(3, FourTuple::ip(remote));               // list changed: readers woken, Added sent
//     PathList now = rx->snapshot();                       // for (const Path& p : now) p.rtt();
//     auto stream = rx->stream();                          // co_await stream.next(): nullopt once closed
//
// The state lock is held only to copy or change the list; the change notifier is always woken after it
// (or under it, for close), never locked before it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/async/broadcast.hpp"
#include "support/async/notify.hpp"
#include "taln/socket/remote_map/conn_handle.hpp"
#include "taln/socket/transports.hpp"
#include "taln_base/endpoint_addr.hpp"

namespace taln::socket::remote_map {

// One open path of a connection: its network path and the handle its live values are read through.
struct PathData {
    PathId id = 0;
    FourTuple network_path;
    std::weak_ptr<ConnHandle> conn;
};

// Room for events on the path event channel.
inline constexpr std::size_t kPathEventCapacity = 8;

struct PathAdded {
    PathId id = 0;
    FourTuple network_path;
};
struct PathRemoved {
    PathId id = 0;
    FourTuple network_path;
    std::optional<quic::conn::PathStats> stats;
};
struct PathSelected {
    PathId id = 0;
    FourTuple network_path;
};
using PathEvent = std::variant<PathAdded, PathRemoved, PathSelected>;

// A view of one path within a snapshot.
class Path {
public:
    Path(const PathData& data, bool selected) : data_(&data), selected_(selected) {}
    PathId id() const { return data_->id; }
    const FourTuple& network_path() const { return data_->network_path; }
    // The remote side: the IP socket address, the relay URL or the remote custom address.
    taln_base::TransportAddr remote() const;
    bool is_selected() const { return selected_; }
    // Live values, while the connection lives and still has the path.
    std::optional<QuicDuration> rtt() const;
    std::optional<quic::conn::PathStats> stats() const;

private:
    const PathData* data_;
    bool selected_;
};

// A copy of a connection's paths.
class PathList {
public:
    PathList() = default;
    PathList(std::vector<PathData> paths, std::optional<PathId> selected, bool closed,
             std::shared_ptr<ConnHandle> conn)
        : paths_(std::move(paths)), selected_(selected), closed_(closed), conn_(std::move(conn)) {}

    std::size_t size() const { return paths_.size(); }
    bool empty() const { return paths_.empty(); }
    Path operator[](std::size_t i) const { return Path(paths_[i], selected_ == paths_[i].id); }
    std::optional<PathId> selected() const { return selected_; }
    bool closed() const { return closed_; }
    const std::vector<PathData>& data() const { return paths_; }

    class iterator {
    public:
        iterator(const PathList* list, std::size_t i) : list_(list), i_(i) {}
        Path operator*() const { return (*list_)[i_]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        friend bool operator==(const iterator&, const iterator&) = default;

    private:
        const PathList* list_;
        std::size_t i_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, paths_.size()}; }

private:
    std::vector<PathData> paths_;
    std::optional<PathId> selected_;
    bool closed_ = false;
    // Keeps the handle the live values are read through.
    std::shared_ptr<ConnHandle> conn_;
};

namespace detail {
struct PathWatchShared {
    std::mutex mutex;
    std::vector<PathData> paths;
    std::optional<PathId> selected;
    bool closed = false;
    support::async::Notify changed;
    std::shared_ptr<ConnHandle> conn;

    PathList copy_locked() const { return PathList(paths, selected, closed, conn); }
};
}  // namespace detail

// Follows a connection's paths: the first list is the one at creation; several changes between two
// reads give one list; ends (nullopt) once the watcher is closed.
class PathListStream {
public:
    explicit PathListStream(std::shared_ptr<detail::PathWatchShared> shared);
    // The current list, registering for the next change first so that none is missed.
    PathList current();
    boost::asio::awaitable<std::optional<PathList>> next();

private:
    std::shared_ptr<detail::PathWatchShared> shared_;
    std::optional<support::async::Notified> waiting_;
    std::optional<PathList> pending_;
    bool ended_ = false;
};

class PathStateReceiver {
public:
    PathStateReceiver(std::shared_ptr<detail::PathWatchShared> shared,
                      support::async::BroadcastSender<PathEvent> events)
        : shared_(std::move(shared)), events_(std::move(events)) {}

    PathList snapshot() const;
    PathList get() const { return snapshot(); }
    PathListStream stream() const { return PathListStream(shared_); }
    // Path events from now on.
    support::async::BroadcastReceiver<PathEvent> events() const { return events_.subscribe(); }

private:
    std::shared_ptr<detail::PathWatchShared> shared_;
    support::async::BroadcastSender<PathEvent> events_;
};

class PathStateSender {
public:
    PathStateSender(std::shared_ptr<detail::PathWatchShared> shared,
                    support::async::BroadcastSender<PathEvent> events)
        : shared_(std::move(shared)), events_(std::move(events)) {}
    PathStateSender(PathStateSender&&) = default;
    PathStateSender& operator=(PathStateSender&&) = default;
    // Marks the watcher closed, when close() did not.
    ~PathStateSender();

    // Replaces the record with the same id, else appends; wakes readers and sends Added.
    void add_path(PathId id, const FourTuple& network_path);
    // Clears `selected` when it names the path, then removes it (Removed with its final statistics).
    void remove_path(PathId id);
    // `selected` becomes the path whose network path equals `selected_path` (Selected sent), or none.
    void set_selected(const std::optional<FourTuple>& selected_path);
    // The connection closed: Removed for every listed path with its final statistics, then closed.
    void close(const std::map<PathId, quic::conn::PathStats>& final_stats);

    bool is_closed() const;

private:
    std::shared_ptr<detail::PathWatchShared> shared_;
    support::async::BroadcastSender<PathEvent> events_;
};

// A new watcher for the connection behind `conn`: empty, nothing selected, open.
std::pair<PathStateSender, std::shared_ptr<PathStateReceiver>> path_watcher(std::shared_ptr<ConnHandle> conn);

}  // namespace taln::socket::remote_map
