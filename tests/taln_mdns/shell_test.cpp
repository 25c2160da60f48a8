// The engine on real sockets: two lookups in a network namespace of the test's own, whose loopback
// interface carries multicast and the addresses they announce, find each other and see each other leave.
#include "taln_mdns/address_lookup.hpp"

#include "support/async/harness.hpp"
#include "tests/taln_mdns/fake_endpoint.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace taln_mdns {
namespace {

using namespace std::chrono_literals;
namespace async = support::async;
using taln_base::RelayUrl;
using taln_base::SecretKey;
using taln_base::SocketAddr;
using taln_base::TransportAddr;

// A namespace with only `lo`, up and multicast-capable, with the multicast route on it. The calling
// thread enters it for the stretch of `Entered` (sockets keep the namespace they were made in).
class TestNetns {
public:
    TestNetns() : name_("tlv-mdns-" + std::to_string(::getpid())) {
        run("ip netns add " + name_);
        ok_ = run("ip -n " + name_ + " link set lo up") && run("ip -n " + name_ + " link set lo multicast on") &&
              run("ip -n " + name_ + " route add 224.0.0.0/4 dev lo") &&
              run("ip -n " + name_ + " addr add 192.0.2.7/24 dev lo") &&
              run("ip -n " + name_ + " addr add 2001:db8::7/64 dev lo nodad");
    }
    ~TestNetns() { run("ip netns del " + name_); }
    bool ok() const { return ok_; }

    class Entered {
    public:
        explicit Entered(const std::string& name) {
            home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            ok_ = home_ >= 0 && ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
            if (ns >= 0) ::close(ns);
        }
        ~Entered() {
            if (home_ >= 0) {
                if (::setns(home_, CLONE_NEWNET) != 0) std::abort();  // never run on in the wrong namespace
                ::close(home_);
            }
        }
        bool ok() const { return ok_; }

    private:
        int home_ = -1;
        bool ok_ = false;
    };
    Entered enter() const { return Entered(name_); }

private:
    static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
    std::string name_;
    bool ok_ = false;
};

boost::asio::awaitable<void> collect(ItemStream* stream, std::vector<Item>* out) {
    while (auto r = co_await stream->next()) {
        if (*r) out->push_back(**r);
    }
}

// Runs the io_contexts in real time until `pred` holds or `limit` passes.
bool run_until(std::vector<boost::asio::io_context*> contexts, const std::function<bool()>& pred,
               async::Duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        for (auto* ctx : contexts) ctx->run_for(5ms);
    }
    return true;
}

TEST(MdnsShell, TwoEndpointsFindEachOtherAndSeeGoodbyes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace (CI runs as root)";
    TestNetns netns;
    ASSERT_TRUE(netns.ok()) << "could not set up the test network namespace";

    // A runs on a context of its own, which stops running once A is dropped: its goodbye must not need it.
    boost::asio::io_context ctx_a;
    boost::asio::io_context ctx;
    auto both = std::vector<boost::asio::io_context*>{&ctx_a, &ctx};
    auto only_b = std::vector<boost::asio::io_context*>{&ctx};
    const SecretKey key_a = SecretKey::generate();
    const SecretKey key_b = SecretKey::generate();
    const EndpointId id_a = key_a.public_key();
    const EndpointId id_b = key_b.public_key();
    MdnsAddressLookupBuilder builder;
    builder.interval = 100ms;
    std::unique_ptr<MdnsAddressLookup> a, b;
    {
        auto in = netns.enter();
        ASSERT_TRUE(in.ok());
        auto built_a = builder.build(test::FakeEndpoint(ctx_a.get_executor(), async::Clock::system(), key_a));
        auto built_b = builder.build(test::FakeEndpoint(ctx.get_executor(), async::Clock::system(), key_b));
        ASSERT_TRUE(built_a) << built_a.error().chain_string();
        ASSERT_TRUE(built_b) << built_b.error().chain_string();
        a = std::move(*built_a);
        b = std::move(*built_b);
    }

    std::optional<async::Receiver<DiscoveryEvent>> events;
    auto sub = async::spawn(ctx.get_executor(), b->subscribe());
    ASSERT_TRUE(run_until(both, [&] { return sub.is_finished(); }, 5s));
    events.emplace(std::move(sub.try_join()->value()));

    const EndpointData published({TransportAddr(*SocketAddr::parse("192.0.2.7:7000")),
                                  TransportAddr(*SocketAddr::parse("[2001:db8::7]:7001")),
                                  TransportAddr(*RelayUrl::from_str("https://relay.test/"))},
                                 *UserData::from_str("hi"));
    a->publish(published);

    std::vector<DiscoveryEvent> seen;
    auto saw = [&](auto pred) {
        while (auto e = events->try_recv()) seen.push_back(std::move(*e));
        return std::any_of(seen.begin(), seen.end(), pred);
    };
    ASSERT_TRUE(run_until(both, [&] {
        return saw([&](const DiscoveryEvent& e) {
            auto* d = std::get_if<Discovered>(&e);
            return d && d->endpoint_info.endpoint_id == id_a;
        });
    }, 10s));
    const auto& found = *std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e.index() == 0; });
    EXPECT_EQ(std::get<Discovered>(found).endpoint_info,
              EndpointInfo(id_a, EndpointData({TransportAddr(*SocketAddr::parse("192.0.2.7:7000")),
                                               TransportAddr(*SocketAddr::parse("[2001:db8::7]:7001")),
                                               TransportAddr(*RelayUrl::from_str("https://relay.test/"))},
                                              *UserData::from_str("hi"))));

    // A resolution of the known endpoint answers at once; B is not announced (nothing published).
    std::vector<Item> items;
    auto stream = b->resolve(id_a);
    auto resolving = async::spawn(ctx.get_executor(), collect(stream.get(), &items));
    ASSERT_TRUE(run_until(both, [&] { return !items.empty(); }, 5s));
    EXPECT_EQ(items[0].provenance, "mdns");
    std::vector<Item> none;
    auto stream_b = a->resolve(id_b);
    auto resolving_b = async::spawn(ctx.get_executor(), collect(stream_b.get(), &none));
    run_until(both, [] { return false; }, 500ms);
    EXPECT_TRUE(none.empty());

    // A leaves: its goodbye reaches B well before the records (TTL 1 s) would expire, although A's
    // context never runs again.
    const auto left = std::chrono::steady_clock::now();
    a.reset();
    ASSERT_TRUE(run_until(only_b, [&] {
        return saw([&](const DiscoveryEvent& e) {
            auto* x = std::get_if<Expired>(&e);
            return x && x->endpoint_id == id_a;
        });
    }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - left, 500ms);

    resolving.abort();
    resolving_b.abort();
    b.reset();
    ctx.run_for(100ms);
}

}  // namespace
}  // namespace taln_mdns
