// Address-validation tokens a client received in NEW_TOKEN frames, kept per server for its next
// connections: at most 256 servers, least recently used first out, and 2 tokens each (newest kept).
// Shared by every connection of a client configuration, possibly from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quic::conn {

class TokenStore {
public:
    static constexpr std::size_t default_max_servers = 256;
    static constexpr std::size_t default_tokens_per_server = 2;

    explicit TokenStore(std::size_t max_servers = default_max_servers,
                        std::size_t tokens_per_server = default_tokens_per_server);

    void insert(std::string_view server_name, std::vector<std::uint8_t> token);
    // Removes and returns the newest token for the server: a token is used only once (RFC 9000 §8.1.3).
    std::optional<std::vector<std::uint8_t>> take(std::string_view server_name);
    std::size_t server_count() const;

private:
    struct Entry {
        std::string server;
        std::vector<std::vector<std::uint8_t>> tokens;  // oldest first
    };
    mutable std::mutex m_;
    std::size_t max_servers_, tokens_per_server_;
    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace quic::conn
