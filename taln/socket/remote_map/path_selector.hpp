// Choosing the path in use for one remote, among the open paths of all its connections.
//
//     auto selector = std::make_shared<BiasedRttPathSelector>();   // one per endpoint, shared by actors
//     PathSelection s = selector->select(connections, current);    // empty: no change
//
// The default selector ranks direct paths (Primary) before relay paths (Backup) and, within a class,
// by RTT with IPv6 counted 3 ms faster; it leaves the current path only for one at least 5 ms better,
// so that two similar paths do not take turns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "taln/socket/remote_map/conn_handle.hpp"
#include "taln/socket/remote_map/path_watcher.hpp"
#include "taln/socket/transports.hpp"

namespace taln::socket::remote_map {

using ConnId = std::uint64_t;

// The actor's entry for one registered connection.
struct ConnectionState {
    std::shared_ptr<ConnHandle> handle;  // weak: alive() tells whether the connection is still there
    PathStateSender path_state_sender;
    std::map<PathId, FourTuple> open_paths;
    bool has_direct_path = false;
};
using Connections = std::map<ConnId, ConnectionState>;

struct AddrKind {
    enum class Kind : std::uint8_t { IpV4, IpV6, Relay, Custom };
    Kind kind = Kind::IpV4;
    std::uint64_t custom_id = 0;  // the custom transport's id

    static AddrKind of(const FourTuple& path);
    friend bool operator==(const AddrKind&, const AddrKind&) = default;
};
struct AddrKindHash {
    std::size_t operator()(const AddrKind& k) const noexcept {
        return (static_cast<std::size_t>(k.kind) << 56) ^ static_cast<std::size_t>(k.custom_id);
    }
};

enum class TransportClass : std::uint8_t { Primary, Backup };  // ranked in this order

struct TransportBias {
    TransportClass transport_type = TransportClass::Primary;
    __int128 rtt_bias = 0;  // nanoseconds added to the RTT; negative looks faster
};

// Holds at most one path; an empty selection keeps the current path.
class PathSelection {
public:
    void add(const FourTuple& path);
    const std::optional<FourTuple>& path() const { return path_; }

private:
    std::optional<FourTuple> path_;
};

class PathSelector {
public:
    virtual ~PathSelector() = default;
    virtual std::string description() const = 0;
    // Reads statistics only; changes nothing.
    virtual PathSelection select(const Connections& connections, const std::optional<FourTuple>& current) const = 0;
};

inline constexpr __int128 kSwitchMarginNs = 5'000'000;

class BiasedRttPathSelector final : public PathSelector {
public:
    using Biases = std::unordered_map<AddrKind, TransportBias, AddrKindHash>;
    // The default table: IPv4 Primary 0, IPv6 Primary -3 ms, Relay Backup 0.
    BiasedRttPathSelector();
    explicit BiasedRttPathSelector(Biases biases);

    std::string description() const override;
    PathSelection select(const Connections& connections, const std::optional<FourTuple>& current) const override;

private:
    std::shared_ptr<const Biases> biases_;
};

}  // namespace taln::socket::remote_map
