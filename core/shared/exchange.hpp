// The address-exchange record (`ExchangeInfo`) with its strict JSON reader and writer, the dial
// decision, the address summary, the two address rules the engine shares, and the answering side of an
// exchange written over an abstract byte stream.
#pragma once

#include "core/shared/framing.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/async/clock.hpp"

#include <boost/asio/awaitable.hpp>
#include "support/json/json.hpp"
#include "taln_base/endpoint_addr.hpp"
#include "taln_base/key.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvane::shared {

// Largest exchange body, read in pieces of this size, each read waiting at most this long.
inline constexpr std::size_t kExchangeBodyLimit = 16 * 1024;
inline constexpr std::size_t kExchangeReadChunk = 4096;
inline constexpr std::chrono::seconds kExchangeReadTimeout{5};
inline constexpr std::string_view kExchangePath = "/.tolvane/addr";
// How long a peer's record is kept as its dial policy.
inline constexpr std::uint64_t kPeerPolicyTtlMs = 600'000;

using SocketAddr = taln_base::SocketAddr;

struct ExchangeInfo {
    std::uint32_t version = 1;
    std::string endpoint_id;
    std::vector<std::string> relay;
    std::vector<SocketAddr> lan;
    std::vector<SocketAddr> public_addrs;  // the JSON member "public"
    std::vector<std::string> external;
    bool nat_traversal = false;

    support::Expected<std::string, support::Error> serialize() const;
    static support::Expected<ExchangeInfo, support::Error> deserialize(std::string_view bytes);
    friend bool operator==(const ExchangeInfo&, const ExchangeInfo&) = default;
};

struct PeerPolicy {
    ExchangeInfo peer_info;
    std::uint64_t created_ms = 0;
    std::uint64_t expires_ms = 0;
    bool fresh(std::uint64_t now_ms) const { return expires_ms > now_ms; }
};

// How to dial a peer: its id with the relay and socket addresses to use (held in the address set's own
// order), and whether hole punching is expected.
struct DialPolicy {
    taln_base::EndpointAddr dial_addr;
    bool same_external = false;
    bool punch = false;
};

bool is_local_ip(const taln_base::IpAddr& ip);
SocketAddr canonical_addr(const SocketAddr& addr);

// This endpoint's record from its id, relay URL texts and direct addresses (in address-set order).
ExchangeInfo local_exchange_info(std::string_view endpoint_id, std::span<const std::string> relays,
                                 std::span<const SocketAddr> direct);

// Whether the two records share an `external` text (false when either list is empty).
bool same_external(const ExchangeInfo& local, const ExchangeInfo& peer);
// Relay texts that parse as URLs (a "/" appended to a bare path) and the `lan` addresses, canonical;
// the `public` ones too when punching (no shared external address and NAT traversal on).
DialPolicy decide_policy(const ExchangeInfo& local, const taln_base::PublicKey& peer, const ExchangeInfo& peer_info,
                         bool nat_traversal);
// {"direct": [...], "relay": [...]}.
support::json::Value advertised_addrs(std::span<const std::string> relays, std::span<const SocketAddr> direct);

// The declared body length of a request: its first Content-Length, trimmed, "+" allowed; 0 when absent
// or unreadable.
std::uint64_t declared_length(const HeaderList& headers);

// The stream an exchange is answered on.
class ExchangeStream {
public:
    virtual ~ExchangeStream() = default;
    // Bytes read (0: the peer finished), or an error.
    virtual boost::asio::awaitable<support::Expected<std::size_t, support::Error>> read(std::span<char> into) = 0;
    virtual boost::asio::awaitable<bool> write_all(std::string_view bytes) = 0;
    virtual void finish() = 0;
};

struct ExchangeAnswerer {
    // Records the peer's record under the connection's remote id (the callee parses the id and skips
    // recording when it is not an endpoint id).
    std::function<boost::asio::awaitable<void>(const ExchangeInfo&, std::string_view remote_id)> record;
    std::function<ExchangeInfo()> local_info;
    support::async::Clock clock;
};

// Answers one exchange request whose head was read; `leftover` are the bytes read past the head.
boost::asio::awaitable<void> answer_exchange(ExchangeStream& stream, const HeaderList& headers, std::string leftover,
                                             std::string_view remote_id, const ExchangeAnswerer& answerer);

}  // namespace tolvane::shared
