// What our mDNS engine reads: anyone on the local network can multicast to it. The input is split into
// datagrams (two length bytes, then the datagram) arriving a second apart; the engine must stay within
// its bounds, send only messages that decode, and report no peer beyond its caps. (Our own name is
// reported like any other; the address lookup above drops it.)
#include "fuzz/check.hpp"
#include "taln_mdns/engine_core.hpp"

#include <cstdint>

using namespace taln_mdns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Instant now{};
    auto core = MdnsCore::create({"talnv1", "self", std::chrono::seconds(1), 2.5}, now);
    FUZZ_CHECK(core.has_value());
    const IpAddr ip = IpAddr::v4({192, 168, 1, 2});
    core->set_interfaces({Interface{1, false, {{ip, 24}}}}, now);
    core->add_addrs(4242, std::span(&ip, 1), now);
    (void)core->set_txt_attr("relay", std::string("https://relay.example/"), now);

    auto drain = [&] {
        while (auto datagram = core->poll_transmit()) FUZZ_CHECK(support::dns::decode(datagram->bytes).has_value());
        while (auto event = core->poll_event()) {
            FUZZ_CHECK(event->second.addrs.size() <= kMaxPortsPerPeer * kMaxAddrsPerHost);
        }
        FUZZ_CHECK(core->peer_count() <= kMaxPeers);
        FUZZ_CHECK(core->host_count() <= kMaxHosts);
    };

    std::span<const std::uint8_t> in(data, size);
    while (in.size() >= 2) {
        const std::size_t len = std::min<std::size_t>((std::size_t{in[0]} << 8) | in[1], in.size() - 2);
        const auto datagram = in.subspan(2, len);
        in = in.subspan(2 + len);
        // A neighbour on the link; an odd length makes it a legacy querier on another port.
        const Arrival from{1, IpAddr::v4({192, 168, 1, 9}), (len % 2) ? std::uint16_t{40000} : kMdnsPort, true};
        core->handle_datagram(datagram, from, now);
        drain();
        now += std::chrono::milliseconds(500);
        while (auto deadline = core->poll_timeout()) {
            if (*deadline > now) break;
            core->handle_timeout(now);
            drain();
        }
    }
    // Everything heard expires.
    now += std::chrono::hours(2);
    core->handle_timeout(now);
    drain();
    return 0;
}
