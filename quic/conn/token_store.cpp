/*
 * Stores tokens in a list ordered by use, with a hash index from server name to list node. Both
 * insert and take move the server to the front, so eviction comes from the back. One mutex covers
 * both containers.
 */
#include "quic/conn/token_store.hpp"

#include <algorithm>

namespace quic::conn {

// At least 1 each, so insert never evicts from an empty list.
TokenStore::TokenStore(std::size_t max_servers, std::size_t tokens_per_server)
    : max_servers_(std::max<std::size_t>(max_servers, 1)),
      tokens_per_server_(std::max<std::size_t>(tokens_per_server, 1)) {}

void TokenStore::insert(std::string_view server_name, std::vector<std::uint8_t> token) {
    if (token.empty()) return;
    std::lock_guard lock(m_);
    auto it = index_.find(server_name);
    if (it == index_.end()) {
        if (lru_.size() >= max_servers_) {
            // Index keys view the string inside the list node, so the index entry goes first.
            index_.erase(lru_.back().server);
            lru_.pop_back();
        }
        lru_.push_front(Entry{std::string(server_name), {}});
        it = index_.emplace(lru_.front().server, lru_.begin()).first;
    } else {
        lru_.splice(lru_.begin(), lru_, it->second);
    }
    auto& tokens = it->second->tokens;
    // With a limit of 2, adding C to A, B leaves B, C.
    if (tokens.size() >= tokens_per_server_) tokens.erase(tokens.begin());
    tokens.push_back(std::move(token));
}

std::optional<std::vector<std::uint8_t>> TokenStore::take(std::string_view server_name) {
    std::lock_guard lock(m_);
    auto it = index_.find(server_name);
    if (it == index_.end()) return std::nullopt;
    auto entry = it->second;
    // An entry never stays listed without tokens, so back() is valid.
    std::vector<std::uint8_t> token = std::move(entry->tokens.back());
    entry->tokens.pop_back();
    if (entry->tokens.empty()) {
        index_.erase(it);
        lru_.erase(entry);
    } else {
        lru_.splice(lru_.begin(), lru_, entry);
    }
    return token;
}

std::size_t TokenStore::server_count() const {
    std::lock_guard lock(m_);
    return lru_.size();
}

}  // namespace quic::conn
