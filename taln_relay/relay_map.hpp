// The relay servers an endpoint may use, each with its configuration.
//
//     RelayMap map({RelayConfig{url_a, RelayQuicConfig{7842}, std::nullopt}, RelayConfig{url_b, ...}});
//     if (auto cfg = map.get(url)) connect_with(cfg->auth_token);
//     for (const auto& cfg : map.configs_snapshot()) probe(*cfg);   // ascending URL text
//
// A `RelayMap` is a shared handle: copies share one map. The map is built once and then only read; every
// operation takes the read lock for its lookup or copy and releases it before returning. Entries are
// ordered by the relay URL's text, byte by byte. Configurations are shared, immutable, and stay valid
// after the map is gone.
#pragma once

#include "taln_base/relay_url.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace taln_relay {

// The UDP port that a QUIC address-discovery port of 0 stands for.
inline constexpr std::uint16_t kDefaultRelayQuicPort = 7842;

struct RelayQuicConfig {
    // The relay's QUIC address-discovery port; 0 stands for kDefaultRelayQuicPort.
    std::uint16_t port = 0;
    friend bool operator==(const RelayQuicConfig&, const RelayQuicConfig&) = default;
};

struct RelayConfig {
    taln_base::RelayUrl url;
    // Present when the relay offers QUIC address discovery.
    std::optional<RelayQuicConfig> quic;
    // Access token presented when connecting; a secret, never shown by the debug form.
    std::optional<std::string> auth_token;

    friend bool operator==(const RelayConfig&, const RelayConfig&) = default;

    // RelayConfig { url: RelayUrl("…"), quic: Some(RelayQuicConfig { port: 7842 }), auth_token:
    // Some(<redacted>) }
    std::string debug_string() const;
};

class RelayMap {
public:
    // An empty map.
    RelayMap();
    // A map of the given relays; a URL given twice keeps the last configuration.
    explicit RelayMap(std::vector<RelayConfig> relays);

    // The configuration of exactly this URL (same text).
    std::shared_ptr<const RelayConfig> get(const taln_base::RelayUrl& url) const;
    bool contains(const taln_base::RelayUrl& url) const;
    std::size_t len() const;
    bool is_empty() const;
    // Every configuration, in map order; the list stays valid when the map changes or goes.
    std::vector<std::shared_ptr<const RelayConfig>> configs_snapshot() const;
    // The relay URLs, in map order.
    std::vector<taln_base::RelayUrl> urls() const;

private:
    struct Inner {
        mutable std::shared_mutex m;
        std::map<taln_base::RelayUrl, std::shared_ptr<const RelayConfig>> relays;
    };
    std::shared_ptr<Inner> inner_;
};

}  // namespace taln_relay
