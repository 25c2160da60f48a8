// Stand-ins for the socket's neighbours in tests: scripted transports, a relay transport whose actor is
// the test, and remote-state inboxes.
#pragma once

#include "ci_gate.hpp"
#include "taln/netmon/netmon.hpp"
#include "taln/socket/socket.hpp"
#include "taln/socket/transports.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include <deque>
#include <string>
#include <vector>

namespace taln::socket::test {

using taln_base::PublicKey;

inline PublicKey key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = n;
    return taln_base::SecretKey::from_bytes(seed).public_key();
}

inline SocketAddr sa(std::string_view text) {
    auto a = SocketAddr::parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(SocketAddr());
}

inline IpAddr ipa(std::string_view text) { return *IpAddr::parse(text); }

inline RelayUrl relay_url(std::string_view text) { return *RelayUrl::from_str(text); }

// A transport whose receive results are scripted; every poll is recorded by name.
class FakeSource : public RecvSource {
public:
    FakeSource(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
    std::string debug_name() const override { return name_; }
    RecvPoll poll_recv(std::span<RecvSlot> slots, std::span<RecvInfo> infos) override {
        if (log_) log_->push_back(name_);
        if (script.empty()) return RecvPoll::pending();
        RecvPoll next = std::move(script.front());
        script.pop_front();
        for (std::size_t i = 0; i < next.n && i < slots.size(); ++i) {
            slots[i].len = 10;
            slots[i].stride = 10;
            infos[i].remote = from;
        }
        return next;
    }
    boost::asio::awaitable<void> wait_readable() override { co_return; }

    std::deque<RecvPoll> script;
    std::optional<Addr> from;

private:
    std::string name_;
    std::vector<std::string>* log_;
};

// A real relay transport with the test in its relay actor's place: the test sees what the socket queued
// and told the actor, feeds received batches and publishes the home relay.
class TestRelay {
public:
    explicit TestRelay(PublicKey me = key(90), std::size_t send_capacity = relay_transport::RELAY_SEND_CHANNEL_CAPACITY) {
        auto made = relay_transport::RelayTransport::without_actor(home, me, send_capacity);
        transport = std::move(made.first);
        ends_.emplace(std::move(made.second));
    }

    // What the actor was told so far, in order: "SocketsRebound", "NetworkReport", "LinkChanged".
    const std::vector<std::string>& messages() {
        for (auto m = ends_->inbox_rx.try_recv(); m; m = ends_->inbox_rx.try_recv()) {
            static const char* const names[] = {"SocketsRebound", "NetworkReport", "LinkChanged"};
            messages_.emplace_back(names[m->index()]);
            if (const auto* r = std::get_if<relay_transport::NetworkReport>(&*m)) reports.push_back(r->report);
        }
        return messages_;
    }
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (const auto& m : messages()) {
            if (m != "NetworkReport") out.push_back(m);
        }
        return out;
    }
    // The batches the socket queued so far.
    const std::vector<relay_transport::RelaySendItem>& sent() {
        for (auto i = ends_->send_rx.try_recv(); i; i = ends_->send_rx.try_recv()) sent_.push_back(std::move(*i));
        return sent_;
    }
    // Queues a received batch of one datagram.
    void receive(const RelayUrl& url, const PublicKey& from, std::vector<std::uint8_t> bytes) {
        taln_relay::Datagrams d;
        d.contents = taln_relay::Bytes::copy_from(bytes);
        EXPECT_TRUE(ends_->recv_tx.try_send(relay_transport::RelayRecvDatagram{url, from, std::move(d)}));
    }
    // The relay actor ends: its channels close.
    void end_actor() { ends_.reset(); }

    relay_transport::HomeRelayWatch home;
    std::shared_ptr<relay_transport::RelayTransport> transport;
    std::vector<taln::net_report::Report> reports;

private:
    std::optional<relay_transport::RelayActorEnds> ends_;
    std::vector<std::string> messages_;
    std::vector<relay_transport::RelaySendItem> sent_;
};

class FakeCustom : public CustomEndpoint {
public:
    FakeCustom(std::string name, std::vector<std::string>* log) : source(name, log), name_(std::move(name)), log_(log) {}
    RecvPoll poll_recv(std::span<RecvSlot> slots, std::span<RecvInfo> infos) override {
        return source.poll_recv(slots, infos);
    }
    // Ends at once, as a wait on data already there does; recorded as "wait <name>".
    boost::asio::awaitable<void> wait_readable() override {
        if (log_) log_->push_back("wait " + name_);
        co_return;
    }
    support::async::WatchReceiver<std::vector<CustomAddr>> watch_local_addrs() override {
        return support::async::watch<std::vector<CustomAddr>>({}).second;
    }
    std::unique_ptr<CustomSender> create_sender() override { return nullptr; }
    std::size_t max_transmit_segments() const override { return 8; }
    FakeSource source;

private:
    std::string name_;
    std::vector<std::string>* log_;
};

class FakeInboxes : public RemoteInboxes {
public:
    OfferOutcome offer_datagram(const EndpointId& dst, std::unique_ptr<TransportsSender>, OwnedTransmit t) override {
        if (!accept) return OfferOutcome::no_actor;
        got.emplace_back(dst, t.contents ? t.contents->size() : 0);
        return OfferOutcome::queued;
    }
    void offer_network_change(bool is_major) override { changes.push_back(is_major); }
    bool accept = true;
    std::vector<std::pair<EndpointId, std::size_t>> got;
    std::vector<bool> changes;
};

inline std::shared_ptr<Socket> make_socket(LocalAddrsWatch local = {}, std::shared_ptr<RemoteInboxes> inboxes = nullptr) {
    Socket::Init init;
    init.local_addrs_watch = std::move(local);
    init.remote_inboxes = std::move(inboxes);
    return std::make_shared<Socket>(std::move(init));
}

namespace netmon = taln::netmon;

inline netmon::State network(bool default_route, std::vector<std::string> eth_addrs = {"192.168.1.10", "2001:db8::10"},
                      std::vector<std::string> deprecated = {}) {
    netmon::State s;
    netmon::Interface lo{.name = "lo", .index = 1, .up = true, .loopback = true, .addrs = {}};
    lo.addrs.push_back({ipa("127.0.0.1"), 8, {}});
    lo.addrs.push_back({ipa("::1"), 128, {}});
    netmon::Interface eth{.name = "eth0", .index = 2, .up = true, .loopback = false, .addrs = {}};
    for (const auto& a : eth_addrs) eth.addrs.push_back({ipa(a), 24, {}});
    for (const auto& a : deprecated) eth.addrs.push_back({ipa(a), 64, {.deprecated = true}});
    s.interfaces = {lo, eth};
    if (default_route) s.default_route_interface = "eth0";
    s.have_v4 = !eth_addrs.empty();
    s.have_v6 = !eth_addrs.empty();
    return s;
}

class FakeMonitor : public netmon::Monitor {
public:
    explicit FakeMonitor(netmon::State s) : w(support::async::watch(std::move(s))) {}
    support::async::WatchReceiver<netmon::State> interface_state() override { return w.second; }
    boost::asio::awaitable<void> network_change() override {
        ++requests;
        co_return;
    }
    std::pair<support::async::WatchSender<netmon::State>, support::async::WatchReceiver<netmon::State>> w;
    int requests = 0;
};


// ---- namespace and process helpers for tests that run as root ----

// Runs a shell command quietly; its exit status.
inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs the io_context on this thread until `pred` holds or `limit` passed.
inline bool run_until(boost::asio::io_context& ctx, const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ctx.run_for(std::chrono::milliseconds(10));
        ctx.restart();
    }
    return true;
}

}  // namespace taln::socket::test
