#include "taln/portmapper/portmapper.hpp"

namespace taln::portmapper {

namespace {

// Port mapping switched off: never maps, never reports an address.
class InertClient final : public Client {
public:
    InertClient() : w_(support::async::watch<std::optional<SocketAddr>>(std::nullopt)) {}
    support::async::WatchReceiver<std::optional<SocketAddr>> watch_external_address() override { return w_.second; }
    void update_local_port(std::uint16_t) override {}
    void procure_mapping() override {}
    void deactivate() override {}

private:
    std::pair<support::async::WatchSender<std::optional<SocketAddr>>,
              support::async::WatchReceiver<std::optional<SocketAddr>>>
        w_;
};

}  // namespace

std::shared_ptr<Client> create_client(bool enabled, const boost::asio::any_io_executor& ex, Config config) {
    (void)ex;
    (void)config;
    (void)enabled;
    return std::make_shared<InertClient>();
}

}  // namespace taln::portmapper
