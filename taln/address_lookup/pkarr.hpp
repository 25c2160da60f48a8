// Record relays: an HTTP service that keeps, per endpoint key, the latest signed packet (taln_dns/
// signed_packet.hpp) its owner uploaded. The packet travels without its 32-byte key, which is the last path
// segment of the URL instead: PUT <relay URL>/<z-base-32 key> uploads, GET fetches.
//
//     PkarrPublisherBuilder b = PkarrPublisher::ovrel_dns();          // the maker's relay, relay URLs only
//     auto publisher = std::move(b).into_address_lookup(endpoint);     // starts the upload task
//     services.add_boxed(std::move(*publisher));                       // publish() -> uploads
//
//     auto resolver = std::move(PkarrResolver::ovrel_dns()).into_address_lookup(endpoint);
//     auto stream = (*resolver)->resolve(remote_id);   // GET, verify against remote_id, one Item or Error
//
// `PkarrPublisher` keeps the endpoint's latest record in a watch value; its task uploads a freshly signed
// packet whenever the record changes, again every republish interval (300 s) while it stays the same, and
// after a failure again after 1, 2, 3, ... s (one more second per consecutive failure). Dropping the
// publisher stops the task. Every request is limited to 30 s (a time-out fails as HttpSend) and a response
// body to 64 KiB.
#pragma once

#include "support/async/clock.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/url/url.hpp"
#include "taln/address_lookup/address_lookup.hpp"
#include "taln_dns/http_resolver.hpp"
#include "taln_dns/resolver.hpp"
#include "taln_dns/signed_packet.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace support::async {
template <class T>
class TaskHandle;
template <class T>
class WatchSender;
}  // namespace support::async

namespace taln::address_lookup {

inline constexpr std::string_view PKARR_PROVENANCE = "pkarr";
// The TTL of the records the publisher writes, in seconds.
inline constexpr std::uint32_t DEFAULT_PKARR_TTL = 30;
// How long an unchanged record is left before it is uploaded again.
inline constexpr support::async::Duration DEFAULT_REPUBLISH_INTERVAL = std::chrono::seconds(300);
// The added wait after each consecutive failed upload (1 s, 2 s, 3 s, ...).
inline constexpr support::async::Duration PUBLISH_RETRY_STEP = std::chrono::seconds(1);
// The limit of every request to a record relay, and of a fetched body.
inline constexpr std::chrono::milliseconds PKARR_REQUEST_TIMEOUT = std::chrono::seconds(30);
inline constexpr std::size_t PKARR_MAX_BODY = 64 * 1024;

// The error of every record-relay operation; `PkarrFailure` carries it with its fields.
enum class PkarrError { PublicKey, Verify, InvalidRelayUrl, HttpSend, HttpRequest, HttpPayload, Encoding };

struct PkarrFailure {
    support::Error error;                 // type PkarrError, with its source where it has one
    std::optional<std::uint16_t> status;  // HttpRequest: the status received
    std::optional<std::string> url;       // InvalidRelayUrl: the relay URL

    PkarrError kind() const;
    // The service error: provenance "pkarr", caused by this error.
    Error to_lookup_error() const;
};

// An HTTP proxy from its text: an http URL with a host. Errors: a plain error saying why.
support::Expected<support::http::Proxy, support::Error> proxy_from_url(std::string_view text);

// The HTTP client of one record relay. Copies share the HTTP client (and its connections).
class PkarrRelayClient {
public:
    // A proxy URL that the client cannot use is logged (warn) and left out. Every request is limited to
    // `request_timeout`.
    PkarrRelayClient(support::url::Url pkarr_relay_url, const taln_dns::HttpTlsConfig& tls,
                     taln_dns::DnsResolver dns_resolver, const std::optional<std::string>& proxy_url,
                     const boost::asio::any_io_executor& executor,
                     std::chrono::milliseconds request_timeout = PKARR_REQUEST_TIMEOUT);

    const support::url::Url& pkarr_relay_url() const { return pkarr_relay_url_; }
    bool has_proxy() const;

    // The relay URL with one more path segment, the key in z-base-32. Errors: InvalidRelayUrl.
    support::Expected<std::string, PkarrFailure> packet_url(const EndpointId& key) const;

    // PUT of the packet without its key. Errors: InvalidRelayUrl, HttpSend, HttpRequest.
    boost::asio::awaitable<support::Expected<void, PkarrFailure>> publish(taln_dns::SignedPacket packet) const;
    // GET of `key`'s packet, checked against `key`. Errors: InvalidRelayUrl, HttpSend, HttpRequest,
    // HttpPayload, Verify.
    boost::asio::awaitable<support::Expected<taln_dns::SignedPacket, PkarrFailure>> resolve(EndpointId key) const;

    // PkarrRelayClient { http_client: .., pkarr_relay_url: "…" }
    std::string debug_string() const;

private:
    // One request for `key`'s packet; a failed send or a status other than 2xx is the failure.
    boost::asio::awaitable<support::Expected<support::http::ClientResponse, PkarrFailure>> exchange(
        std::string method, EndpointId key, std::optional<std::string> body) const;

    std::shared_ptr<taln_dns::HttpClient> http_client_;
    support::url::Url pkarr_relay_url_;
    std::chrono::milliseconds request_timeout_;
};

class PkarrPublisher;
class PkarrResolver;

struct PkarrPublisherBuilder final : AddressLookupBuilder {
    support::url::Url pkarr_relay;
    std::uint32_t ttl = DEFAULT_PKARR_TTL;
    support::async::Duration republish_interval = DEFAULT_REPUBLISH_INTERVAL;
    AddrFilter filter = relay_only_filter();
    std::optional<taln_dns::DnsResolver> dns_resolver{};
    std::optional<std::string> proxy_url{};
    // The clock of the republish and retry timers (`into_address_lookup` takes the endpoint's).
    support::async::Clock clock{};

    explicit PkarrPublisherBuilder(support::url::Url relay) : pkarr_relay(std::move(relay)) {}

    // Starts the upload task on `executor`. Without a resolver, one with default settings is made.
    PkarrPublisher build(taln_base::SecretKey secret_key, const taln_dns::HttpTlsConfig& tls,
                         const boost::asio::any_io_executor& executor) &&;

    // Takes the endpoint's resolver (when the builder has none; EndpointClosed when the endpoint is
    // closed), its proxy setting (replacing the builder's), TLS settings, secret key, executor and clock.
    support::Expected<BoxedAddressLookup, support::Error> into_address_lookup(
        const BoundEndpoint& endpoint) && override;
};

// Publishes the endpoint's record to a record relay. Does not resolve.
class PkarrPublisher final : public AddressLookup {
public:
    // ttl 30 s, republish every 300 s, the relay-only filter, the maker's record relay
    // (`taln::defaults::pkarr_relay_url`).
    static PkarrPublisherBuilder ovrel_dns();

    PkarrPublisher(PkarrPublisher&&) noexcept;
    PkarrPublisher& operator=(PkarrPublisher&&) noexcept;
    ~PkarrPublisher() override;

    const EndpointId& endpoint_id() const { return endpoint_id_; }

    // PkarrPublisher { endpoint_id: PublicKey(…), watchable: …, addr_filter: …, _drop_guard: .. }
    std::string debug_string() const override;
    void publish(const EndpointData& data) override { update_endpoint_data(data); }
    // Filters `data` and stores it as the record to publish; an equal record changes nothing. Never
    // waits for the network.
    void update_endpoint_data(const EndpointData& data);

private:
    friend struct PkarrPublisherBuilder;
    PkarrPublisher(EndpointId endpoint_id, AddrFilter filter,
                   std::unique_ptr<support::async::WatchSender<std::optional<EndpointInfo>>> watchable,
                   std::unique_ptr<support::async::TaskHandle<void>> drop_guard);

    EndpointId endpoint_id_;
    std::unique_ptr<support::async::WatchSender<std::optional<EndpointInfo>>> watchable_;
    AddrFilter addr_filter_;
    std::unique_ptr<support::async::TaskHandle<void>> drop_guard_;
};

struct PkarrResolverBuilder final : AddressLookupBuilder {
    support::url::Url pkarr_relay;
    std::optional<taln_dns::DnsResolver> dns_resolver{};
    std::optional<std::string> proxy_url{};

    explicit PkarrResolverBuilder(support::url::Url relay) : pkarr_relay(std::move(relay)) {}

    PkarrResolver build(const taln_dns::HttpTlsConfig& tls, const boost::asio::any_io_executor& executor) &&;
    // As the publisher's, without the secret key.
    support::Expected<BoxedAddressLookup, support::Error> into_address_lookup(
        const BoundEndpoint& endpoint) && override;

    // PkarrResolverBuilder { pkarr_relay: "…", dns_resolver: …, proxy_url: … }
    std::string debug_string() const;
};

// Resolves endpoints from the packets they uploaded to a record relay. Does not publish.
class PkarrResolver final : public AddressLookup {
public:
    explicit PkarrResolver(PkarrRelayClient client) : pkarr_client_(std::move(client)) {}

    // The maker's record relay, as the publisher's.
    static PkarrResolverBuilder ovrel_dns();

    const PkarrRelayClient& pkarr_client() const { return pkarr_client_; }

    std::string debug_string() const override;
    // One fetch when first read: one Item (provenance "pkarr") or one Error, then the end. The stream owns
    // a copy of the client.
    BoxedItemStream resolve(const EndpointId& endpoint_id) override;

private:
    PkarrRelayClient pkarr_client_;
};

}  // namespace taln::address_lookup

template <>
struct support::ErrorCatalog<taln::address_lookup::PkarrError> {
    static constexpr std::string_view type_name = "PkarrError";
    static constexpr ErrorVariant variants[] = {
        {"PublicKey", "Invalid public key"},
        {"Verify", "Packet failed to verify"},
        {"InvalidRelayUrl", "Invalid relay URL"},
        {"HttpSend", "Error sending http request"},
        {"HttpRequest", "Error resolving http request"},
        {"HttpPayload", "Http payload error"},
        {"Encoding", "EncodingError"},
    };
};
