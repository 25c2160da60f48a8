/*
 * Adapts the relay transport to the interface the socket uses, translating datagrams, statuses and
 * notices between the two sets of types. Link owns the transport and hands out LinkSender objects
 * for sending, while the origins of received datagrams pass through a reusable buffer. A
 * background task follows the transport's home relay and writes two watches, which the socket
 * subscribes to through Link.
 */
#include "taln/endpoint/relay_link.hpp"

#include "support/async/watch.hpp"
#include "support/log/log.hpp"

#include <boost/system/system_error.hpp>

namespace taln::endpoint {

namespace asio = boost::asio;
namespace rt = relay_transport;

namespace {

std::optional<taln_relay::EcnCodepoint> to_codepoint(support::udp::Ecn ecn) {
    switch (ecn) {
    case support::udp::Ecn::ect1: return taln_relay::EcnCodepoint::Ect1;
    case support::udp::Ecn::ect0: return taln_relay::EcnCodepoint::Ect0;
    case support::udp::Ecn::ce: return taln_relay::EcnCodepoint::Ce;
    case support::udp::Ecn::not_ect: break;
    }
    return std::nullopt;
}

class LinkSender final : public socket::RelaySender {
public:
    explicit LinkSender(rt::RelaySender s) : s_(std::move(s)) {}

    support::Expected<socket::SendStatus, support::Error> try_send(const socket::RelayUrl& url,
                                                                   const socket::EndpointId& dst,
                                                                   const socket::Transmit& t) override {
        std::optional<std::uint16_t> segment;
        // A segment size is passed only when the contents exceed one segment: 3000 bytes at 1200
        // pass 1200, while 1200 bytes at 1200 pass nothing and go as a single datagram.
        if (t.segment_size && *t.segment_size < t.contents.size()) {
            segment = static_cast<std::uint16_t>(*t.segment_size);
        }
        auto r = s_.try_send(dst, url, t.contents, segment, to_codepoint(t.ecn));
        // The result has two layers: an error is a failed send, while a false value becomes
        // would_block, after which the caller can await async_wait_writable.
        if (!r) return support::unexpected(std::move(r).error());
        return *r ? socket::SendStatus::sent : socket::SendStatus::would_block;
    }
    asio::awaitable<void> async_wait_writable() override { co_await s_.ready(); }
    std::unique_ptr<socket::RelaySender> clone() const override { return std::make_unique<LinkSender>(s_); }

private:
    rt::RelaySender s_;
};

using LocalTx = support::async::WatchSender<std::optional<socket::Addr>>;
using StatusTx = support::async::WatchSender<std::optional<socket::RelayStatus>>;

socket::RelayStatus to_socket_status(const rt::RelayStatus& s) {
    socket::RelayStatus out;
    out.url = s.url;
    switch (s.state.kind()) {
    case rt::RelayState::Kind::Connecting: out.state = socket::RelayStatus::State::connecting; break;
    case rt::RelayState::Kind::Connected: out.state = socket::RelayStatus::State::connected; break;
    case rt::RelayState::Kind::Disconnected:
        out.state = socket::RelayStatus::State::disconnected;
        // last_error is filled only here, and only if a failure is recorded; in the other states
        // it keeps its default.
        if (const auto& f = s.state.last_failure()) out.last_error = f->error.to_string();
        break;
    }
    return out;
}

// Mirrors the transport's home relay into the socket's two watches; the relay address is published only
// while the home relay's connection is up, since only then can anyone reach us through it.
asio::awaitable<void> mirror_home(rt::HomeRelayWatch home, taln_base::PublicKey me, std::shared_ptr<LocalTx> local,
                                  std::shared_ptr<StatusTx> status) {
    try {
        auto rx = home.subscribe();
        for (;;) {
            // Reading also marks the value as seen, so the first pass publishes the present state
            // at once and changed() then waits for a newer one.
            const rt::HomeRelayWatch::Value v = rx.get_and_update();
            // Both start empty, so losing the home relay clears both watches, while a relay that
            // is connecting or disconnected has a status but no address.
            std::optional<socket::RelayStatus> next_status;
            std::optional<socket::Addr> next_local;
            if (v) {
                next_status = to_socket_status(*v);
                if (v->state.kind() == rt::RelayState::Kind::Connected) next_local = socket::Addr::relay(v->url, me);
            }
            // Returning false for an equal value avoids waking subscribers. The address is updated
            // before the status, in a separate step, so a reader may briefly see a new address
            // beside the old status.
            local->send_if_modified([&](std::optional<socket::Addr>& cur) {
                if (cur == next_local) return false;
                cur = next_local;
                return true;
            });
            status->send_if_modified([&](std::optional<socket::RelayStatus>& cur) {
                if (cur == next_status) return false;
                cur = next_status;
                return true;
            });
            auto changed = co_await rx.changed();
            // The home relay's watch has closed; both mirrored watches keep their last values.
            if (!changed) co_return;
        }
    } catch (const boost::system::system_error&) {
        // aborted with the link
    } catch (const std::exception& e) {
        TLOG_ERROR("taln::socket::transports::relay", "home relay mirror failed: {}", e.what());
    }
}

class Link final : public socket::RelayLink {
public:
    // The relay map must not be empty, because front() is taken from it. first_url_ is declared
    // before transport_, so it is copied out before config is moved away; swapping the two members
    // would read a moved-from map.
    Link(const asio::any_io_executor& ex, rt::RelayTransportConfig config,
         const support::async::CancellationToken& token)
        : first_url_(config.relay_map.urls().front()),
          transport_(ex, std::move(config), token),
          local_(std::make_shared<LocalTx>(support::async::watch<std::optional<socket::Addr>>(std::nullopt).first)),
          status_(std::make_shared<StatusTx>(
              support::async::watch<std::optional<socket::RelayStatus>>(std::nullopt).first)) {
        mirror_ = support::async::spawn(
            ex, mirror_home(transport_.home_relay(), transport_.my_endpoint_id(), local_, status_));
    }

    socket::RecvPoll poll_recv(std::span<socket::RecvSlot> slots, std::span<socket::RecvInfo> infos) override {
        const std::size_t n = std::min(slots.size(), infos.size());
        // The buffer only grows and is reused between calls. The first URL and our own id merely
        // fill new entries, since resize needs a value; afterwards only the first *r entries, the
        // count the transport reports, are read.
        if (sources_.size() < n) {
            sources_.resize(n, rt::RelayRecvSource{first_url_, transport_.my_endpoint_id()});
        }
        auto r = transport_.poll_recv(slots.first(n), std::span<rt::RelayRecvSource>(sources_).first(n));
        if (!r) return socket::RecvPoll::failed(std::move(r).error());
        if (*r == 0) return socket::RecvPoll::pending();
        for (std::size_t i = 0; i < *r; ++i) {
            infos[i] = socket::RecvInfo{socket::Addr::relay(sources_[i].url, sources_[i].src), std::nullopt};
        }
        return socket::RecvPoll::ready(*r);
    }
    asio::awaitable<void> wait_readable() override { co_await transport_.readable(); }

    std::unique_ptr<socket::RelaySender> create_sender() override {
        return std::make_unique<LinkSender>(transport_.sender());
    }
    support::async::WatchReceiver<std::optional<socket::Addr>> watch_local_addr() override {
        return local_->subscribe();
    }
    support::async::WatchReceiver<std::optional<socket::RelayStatus>> watch_home_relay_status() override {
        return status_->subscribe();
    }
    void send_network_notice(socket::RelayNetworkNotice notice) override {
        if (notice == socket::RelayNetworkNotice::sockets_rebound) {
            transport_.send_actor_message(rt::SocketsRebound{});
        } else {
            // Any notice other than sockets_rebound is sent as LinkChanged, and so would be a kind
            // added later.
            transport_.send_actor_message(rt::LinkChanged{});
        }
    }
    void send_report(const net_report::Report& report) override {
        transport_.send_actor_message(rt::NetworkReport{report});
    }

private:
    taln_base::RelayUrl first_url_;
    rt::RelayTransport transport_;
    std::shared_ptr<LocalTx> local_;
    std::shared_ptr<StatusTx> status_;
    std::vector<rt::RelayRecvSource> sources_;
    // Declared last, so it is destroyed first, before the transport whose home relay it follows.
    std::optional<support::async::TaskHandle<void>> mirror_;
};

}  // namespace

std::shared_ptr<socket::RelayLink> make_relay_link(const asio::any_io_executor& executor,
                                                   rt::RelayTransportConfig config,
                                                   std::shared_ptr<std::atomic<bool>> ipv6_reported,
                                                   const support::async::CancellationToken& token) {
    // A null flag leaves the one already in config.
    if (ipv6_reported) config.ipv6_reported = std::move(ipv6_reported);
    return std::make_shared<Link>(executor, std::move(config), token);
}

}  // namespace taln::endpoint
