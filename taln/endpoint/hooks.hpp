// Connection hooks: an application's veto over connections, before an outgoing attempt and after the
// TLS handshake of any new connection. The endpoint consults its list in the order hooks were added;
// the first rejection ends the check and later hooks are not called.
//
//     class OnlyFriends : public EndpointHooks {
//         awaitable<BeforeConnectOutcome> before_connect(const EndpointAddr& r, std::string_view) override {
//             co_return friends.count(r.id()) ? BeforeConnectOutcome::Accept : BeforeConnectOutcome::Reject;
//         }
//     };
//     EndpointHooksList hooks;  hooks.push(std::make_shared<OnlyFriends>());   // then Builder::hooks
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "taln_base/endpoint_addr.hpp"

namespace taln::endpoint {

class Connection;

enum class BeforeConnectOutcome : std::uint8_t { Accept, Reject };

struct AfterHandshakeOutcome {
    enum class Kind : std::uint8_t { Accept, Reject };
    Kind kind = Kind::Accept;
    // Reject: the application close sent to the peer.
    std::uint64_t error_code = 0;
    std::string reason;

    static AfterHandshakeOutcome accept() { return {}; }
    static AfterHandshakeOutcome reject(std::uint64_t code, std::string reason) {
        return {Kind::Reject, code, std::move(reason)};
    }
};

// One hook. Called concurrently from the tasks of many connections; both checks accept by default.
class EndpointHooks {
public:
    virtual ~EndpointHooks() = default;
    // The hook's debug description.
    virtual std::string fmt() const = 0;
    virtual boost::asio::awaitable<BeforeConnectOutcome> before_connect(const taln_base::EndpointAddr& remote,
                                                                        std::string_view alpn);
    virtual boost::asio::awaitable<AfterHandshakeOutcome> after_handshake(const Connection& connection);
};

// The endpoint's hooks; fixed once the endpoint is bound and read without a lock.
class EndpointHooksList {
public:
    void push(std::shared_ptr<EndpointHooks> hook) { inner_.push_back(std::move(hook)); }
    bool empty() const { return inner_.empty(); }
    std::size_t size() const { return inner_.size(); }

    // Accept when every hook accepts, in order; the first Reject stops the walk.
    boost::asio::awaitable<BeforeConnectOutcome> before_connect(const taln_base::EndpointAddr& remote,
                                                                std::string_view alpn) const;
    boost::asio::awaitable<AfterHandshakeOutcome> after_handshake(const Connection& connection) const;

    // "EndpointHooksList { inner: [a, b] }", each hook by its own `fmt`.
    std::string debug_string() const;

private:
    std::vector<std::shared_ptr<EndpointHooks>> inner_;
};

}  // namespace taln::endpoint
