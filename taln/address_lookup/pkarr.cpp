/*
 * Publishes an endpoint's signed record to a pkarr relay over HTTP and fetches other endpoints'
 * records from it. PkarrRelayClient does the exchanges for both directions: PUT uploads a packet,
 * GET downloads one, each at a URL ending in the key. On the publishing side, update_endpoint_data
 * puts the filtered data into a watch, and a background task signs it, uploads it, and repeats on
 * a timer or when the watch changes. On the resolving side, each stream runs one pkarr_lookup.
 * PkarrFailure carries errors inside the client and becomes a lookup Error with PKARR_PROVENANCE
 * on the resolving path.
 */
#include "taln/address_lookup/pkarr.hpp"

#include "support/async/select.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/async/watch.hpp"
#include "support/http/client.hpp"
#include "support/log/log.hpp"
#include "taln/defaults/defaults.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace taln::address_lookup {

namespace asio = boost::asio;
using support::async::Clock;
using support::async::Duration;
using support::async::Instant;

namespace {

// The default argument for where is evaluated at the call site, so the error records the line that
// called failure rather than this one. The two optional details start empty; callers set url or
// status afterwards where they have one.
PkarrFailure failure(PkarrError kind, std::optional<support::Error> source = std::nullopt,
                     std::source_location where = std::source_location::current()) {
    return PkarrFailure{support::Error(kind, std::move(source), where), std::nullopt, std::nullopt};
}

// The URL text with any user information replaced, for log lines (proxy URLs may carry a password).
std::string redact_userinfo(std::string_view text) {
    const std::size_t scheme_end = text.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t at = text.find('@', start);
    if (at == std::string_view::npos) return std::string(text);
    const std::size_t slash = text.find('/', start);
    if (slash != std::string_view::npos && slash < at) return std::string(text);
    return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

Error PkarrFailure::to_lookup_error() const { return Error(PKARR_PROVENANCE, error); }

// Dereferences without a check, so error must have been built from a PkarrError, as failure does.
// Wrapping some other error in a PkarrFailure would break this.
PkarrError PkarrFailure::kind() const { return *error.kind<PkarrError>(); }

support::Expected<support::http::Proxy, support::Error> proxy_from_url(std::string_view text) {
    auto url = support::url::Url::parse(text);
    if (!url) {
        return support::unexpected(support::Error(url.error()).context("invalid proxy URL"));
    }
    if (url->scheme() != "http") {
        return support::unexpected(support::Error(fmt::format("unsupported proxy scheme \"{}\"", url->scheme())));
    }
    if (!url->has_host() || url->host_str().value_or("").empty()) {
        return support::unexpected(support::Error("proxy URL without host"));
    }
    return support::http::Proxy::http(url->as_str());
}

// ---- the relay client -------------------------------------------------------------------------------------

PkarrRelayClient::PkarrRelayClient(support::url::Url pkarr_relay_url, const taln_dns::HttpTlsConfig& tls,
                                   taln_dns::DnsResolver dns_resolver, const std::optional<std::string>& proxy_url,
                                   const asio::any_io_executor& executor, std::chrono::milliseconds request_timeout)
    : pkarr_relay_url_(std::move(pkarr_relay_url)), request_timeout_(request_timeout) {
    auto builder = taln_dns::http_client_builder(tls, std::move(dns_resolver));
    // A proxy URL that proxy_from_url rejects does not stop construction. The builder keeps the
    // proxy setting it came with, and the warning is the only sign that the given one was dropped.
    if (proxy_url) {
        auto proxy = proxy_from_url(*proxy_url);
        if (proxy) {
            builder.options.proxy = std::move(*proxy);
        } else {
            TLOG_WARN("taln::address_lookup::pkarr", {{"proxy_url", redact_userinfo(*proxy_url)}},
                      "ignoring invalid proxy url for pkarr: {}", proxy.error().chain_string());
        }
    }
    http_client_ = builder.build(executor);
}

bool PkarrRelayClient::has_proxy() const {
    // Asks the built client instead of remembering the constructor's argument, so the answer
    // reflects the setting in use and not a URL that was rejected.
    return http_client_->options().proxy.mode == support::http::Proxy::Mode::Http;
}

support::Expected<std::string, PkarrFailure> PkarrRelayClient::packet_url(const EndpointId& key) const {
    // A URL such as "mailto:x" has no hierarchical path to which a key could be appended, so it
    // fails here, before any request is made, with the URL kept for the report.
    if (pkarr_relay_url_.cannot_be_a_base()) {
        PkarrFailure f = failure(PkarrError::InvalidRelayUrl);
        f.url = pkarr_relay_url_.as_str();
        return support::unexpected(std::move(f));
    }
    // The path is changed on a copy, so the configured relay URL stays the base for the next key.
    support::url::Url url = pkarr_relay_url_;
    std::string path(url.path());
    // "/pkarr" and "/pkarr/" both lead to "/pkarr/<key>".
    if (path.empty() || path.back() != '/') path += '/';
    path += key.encode_z32();
    url.set_path(path);
    return url.as_str();
}

// Shared request path of publish and resolve. As a member coroutine it uses this across its
// suspension, so the client must outlive the awaitable; the other arguments are owned by the
// coroutine. No response gives HttpSend, while a response outside 200 to 299 gives HttpRequest
// with the status filled in.
asio::awaitable<support::Expected<support::http::ClientResponse, PkarrFailure>> PkarrRelayClient::exchange(
    std::string method, EndpointId key, std::optional<std::string> body) const {
    auto url = packet_url(key);
    if (!url) co_return support::unexpected(std::move(url).error());
    support::http::ClientRequest request;
    request.method = std::move(method);
    request.url = std::move(*url);
    if (body) request.body = std::move(*body);
    request.timeout = request_timeout_;
    auto sending = http_client_->send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return support::unexpected(failure(PkarrError::HttpSend, std::move(response).error()));
    if (!is_success(response->status)) {
        PkarrFailure f = failure(PkarrError::HttpRequest);
        f.status = response->status;
        co_return support::unexpected(std::move(f));
    }
    co_return std::move(*response);
}

asio::awaitable<support::Expected<void, PkarrFailure>> PkarrRelayClient::publish(taln_dns::SignedPacket packet) const {
    const auto payload = packet.to_relay_payload();
    // Builds the string in place from the payload's bytes, so zero bytes are carried like any
    // others and the length comes from the range.
    std::optional<std::string> body(std::in_place, payload.begin(), payload.end());
    // The key in the URL comes from the packet itself, so the upload path cannot disagree with the
    // packet. Only the status decides success; the response body is not read.
    auto exchanging = exchange("PUT", packet.public_key(), std::move(body));
    auto response = co_await std::move(exchanging);
    if (!response) co_return support::unexpected(std::move(response).error());
    co_return support::Expected<void, PkarrFailure>();
}

asio::awaitable<support::Expected<taln_dns::SignedPacket, PkarrFailure>> PkarrRelayClient::resolve(
    EndpointId key) const {
    auto exchanging = exchange("GET", key, std::nullopt);
    auto response = co_await std::move(exchanging);
    if (!response) co_return support::unexpected(std::move(response).error());
    // PKARR_MAX_BODY is passed as the limit for this read. A failure at this stage is HttpPayload,
    // which tells it apart from a request that never got a response.
    auto reading = response->text(PKARR_MAX_BODY);
    auto body = co_await std::move(reading);
    if (!body) co_return support::unexpected(failure(PkarrError::HttpPayload, std::move(body).error()));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body->data());
    // The span only views body, which therefore has to stay alive through this call. The key that
    // was asked for is passed along with the bytes, and a rejected payload is reported as Verify.
    auto packet = taln_dns::SignedPacket::from_relay_payload(key, std::span(bytes, body->size()));
    if (!packet) co_return support::unexpected(failure(PkarrError::Verify, std::move(packet).error()));
    co_return std::move(*packet);
}

std::string PkarrRelayClient::debug_string() const {
    return fmt::format("PkarrRelayClient {{ http_client: HttpClient {{ .. }}, pkarr_relay_url: \"{}\" }}",
                       pkarr_relay_url_.as_str());
}

// ---- the publisher ------------------------------------------------------------------------------------------

namespace {

// State of one background publishing task. It is filled by position in
// PkarrPublisherBuilder::build, so the order of the members must match that list. failed_attempts
// counts failures in a row and goes back to zero on success.
struct PublisherService {
    support::async::WatchReceiver<std::optional<EndpointInfo>> watcher;
    taln_base::SecretKey secret_key;
    PkarrRelayClient client;
    std::uint32_t ttl;
    Duration republish_interval;
    Clock clock;
    support::log::Span span;
    std::uint64_t failed_attempts = 0;
};

// Encodes, signs and uploads one record. Signing happens anew on each call, so a periodic
// republish sends a newly made packet instead of a stored one. The service is borrowed across the
// upload and must outlive this coroutine.
asio::awaitable<support::Expected<void, PkarrFailure>> publish_current(const PublisherService& s, EndpointInfo info) {
    const std::string& relay = s.client.pkarr_relay_url().as_str();
    TLOG_DEBUG("taln::address_lookup::pkarr", s.span, {{"data", info.data}, {"pkarr_relay", relay}},
               "Publishing endpoint info to pkarr");
    auto packet = info.to_pkarr_signed_packet(s.secret_key, s.ttl);
    if (!packet) co_return support::unexpected(failure(PkarrError::Encoding, std::move(packet).error()));
    auto uploading = s.client.publish(std::move(*packet));
    auto result = co_await std::move(uploading);
    if (result) {
        TLOG_TRACE("taln::address_lookup::pkarr", s.span, {{"data", info.data}, {"pkarr_relay", relay}},
                   "Published endpoint info to pkarr");
    }
    co_return result;
}

// Each round takes a new record if there is one, publishes the current record, then waits for a
// change or the deadline. When the deadline fires, current is unchanged and the same record goes
// out again, which serves both as periodic republish and as retry.
asio::awaitable<void> publisher_loop(PublisherService& s) {
    std::optional<EndpointInfo> current;
    std::optional<Instant> deadline;  // none: never
    bool take_record = false;
    for (;;) {
        // has_changed catches an update that arrived during the previous upload. take_record
        // remembers that the wait below ended on a change, so the value is read whatever
        // has_changed reports by then.
        if (take_record || s.watcher.has_changed()) {
            current = s.watcher.get_and_update();
            take_record = false;
        }
        // Until the first record arrives there is nothing to publish and no deadline, so the loop
        // waits for a change alone.
        if (current) {
            auto publishing = publish_current(s, *current);
            auto result = co_await std::move(publishing);
            if (result) {
                s.failed_attempts = 0;
                deadline = s.clock.now() + s.republish_interval;
            } else {
                ++s.failed_attempts;
                // The wait grows linearly without an upper bound: the first failure waits one
                // PUBLISH_RETRY_STEP, the third in a row three. A changed record ends the wait
                // early and is tried at once, but it does not reset the count; only a success
                // does.
                const Duration retry_after = PUBLISH_RETRY_STEP * static_cast<Duration::rep>(s.failed_attempts);
                deadline = s.clock.now() + retry_after;
                TLOG_WARN("taln::address_lookup::pkarr", s.span,
                          {{"err", result.error().error.chain_string()},
                           {"url", s.client.pkarr_relay_url().as_str()},
                           {"retry_after", fmt::format("{}s", s.failed_attempts)},
                           {"failed_attempts", s.failed_attempts}},
                          "Failed to publish to pkarr");
            }
        }
        auto changed = s.watcher.on_changed();
        // The sleep needs some instant even when there is no deadline, so Instant{} merely fills
        // the argument; the false condition is what keeps the timer out of the race.
        auto timer = support::async::when(deadline.has_value(),
                                          support::async::on_sleep_until(s.clock, deadline.value_or(Instant{})));
        // The order of the arguments matters: index 0 below means the watch and index 1 the timer.
        // The watch comes first, so a pending change is preferred over a timer that is due as
        // well.
        auto next = support::async::select_biased(std::move(changed), std::move(timer));
        auto event = co_await std::move(next);
        if (event.index() == 0) {
            if (!std::get<0>(event)) co_return;  // every publisher is gone
            TLOG_DEBUG("taln::address_lookup::pkarr", s.span, "Publish endpoint info to pkarr (info changed)");
            take_record = true;
        } else {
            TLOG_DEBUG("taln::address_lookup::pkarr", s.span, "Publish endpoint info to pkarr (interval elapsed)");
        }
    }
}

// Takes the service by value so that this coroutine's frame owns the state publisher_loop borrows.
// An abort of the task ends quietly; any other exception is logged here and goes no further, and
// publishing stops.
asio::awaitable<void> run_publisher(PublisherService s) {
    std::exception_ptr failed;
    try {
        co_await publisher_loop(s);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed && !detail::is_task_abort(failed)) {
        TLOG_ERROR("taln::address_lookup::pkarr", s.span, "pkarr publisher failed: {}", detail::exception_text(failed));
    }
}

}  // namespace

PkarrPublisher PkarrPublisherBuilder::build(taln_base::SecretKey secret_key, const taln_dns::HttpTlsConfig& tls,
                                            const asio::any_io_executor& executor) && {
    taln_dns::DnsResolver resolver = dns_resolver ? std::move(*dns_resolver) : taln_dns::Builder{}.build(executor);
    // pkarr_relay is copied here, not moved, because the log line below still reads it.
    PkarrRelayClient client(pkarr_relay, tls, std::move(resolver), proxy_url, executor);
    TLOG_DEBUG("taln::address_lookup::pkarr", "creating pkarr publisher that publishes to {}", pkarr_relay.as_str());
    // The watch starts with an empty value, so the task publishes nothing before the first
    // update_endpoint_data call.
    auto [sender, receiver] = support::async::watch<std::optional<EndpointInfo>>(std::nullopt);
    // The id must be derived before secret_key is moved into the service on the next statement.
    const EndpointId endpoint_id = secret_key.public_key();
    PublisherService service{std::move(receiver), std::move(secret_key), std::move(client), ttl,
                             republish_interval, clock, TSPAN_INFO("taln::address_lookup::pkarr", "pkarr_publish")};
    auto task = support::async::spawn(executor, run_publisher(std::move(service)));
    // The returned publisher keeps the sending end of the watch and the task handle, while the
    // task owns the receiving end, the key and the client.
    return PkarrPublisher(endpoint_id, std::move(filter),
                          std::make_unique<support::async::WatchSender<std::optional<EndpointInfo>>>(std::move(sender)),
                          std::make_unique<support::async::TaskHandle<void>>(std::move(task)));
}

support::Expected<BoxedAddressLookup, support::Error> PkarrPublisherBuilder::into_address_lookup(
    const BoundEndpoint& endpoint) && {
    if (!dns_resolver) {
        if (endpoint.is_closed()) return support::unexpected(endpoint_closed_error());
        dns_resolver = endpoint.dns_resolver();
    }
    // The endpoint's proxy and clock replace whatever the builder held; of these settings only a
    // resolver chosen by the caller survives. They must be set before build, which reads them.
    proxy_url = endpoint.proxy_url();
    clock = endpoint.clock();
    auto publisher = std::move(*this).build(endpoint.secret_key(), endpoint.tls_client_config(), endpoint.executor());
    return BoxedAddressLookup(std::make_unique<PkarrPublisher>(std::move(publisher)));
}

PkarrPublisher::PkarrPublisher(EndpointId endpoint_id, AddrFilter filter,
                               std::unique_ptr<support::async::WatchSender<std::optional<EndpointInfo>>> watchable,
                               std::unique_ptr<support::async::TaskHandle<void>> drop_guard)
    : endpoint_id_(endpoint_id),
      watchable_(std::move(watchable)),
      addr_filter_(std::move(filter)),
      drop_guard_(std::move(drop_guard)) {}

// Defaulted here because destroying the unique_ptr members needs complete WatchSender and
// TaskHandle types, which this file includes.
PkarrPublisher::PkarrPublisher(PkarrPublisher&&) noexcept = default;
PkarrPublisher& PkarrPublisher::operator=(PkarrPublisher&&) noexcept = default;
PkarrPublisher::~PkarrPublisher() = default;

PkarrPublisherBuilder PkarrPublisher::ovrel_dns() { return PkarrPublisherBuilder(taln::defaults::pkarr_relay_url()); }

std::string PkarrPublisher::debug_string() const {
    return fmt::format("PkarrPublisher {{ endpoint_id: {:?}, watchable: Watchable {{ .. }}, addr_filter: {}, "
                       "_drop_guard: AbortOnDrop {{ .. }} }}",
                       endpoint_id_, addr_filter_.debug_string());
}

// Hands the record to the background task and does not wait for the upload, so a publishing
// failure shows up in the log and not here. The filter runs first, so the task sees only filtered
// data. A moved-from publisher has no watchable_ and must not be called.
void PkarrPublisher::update_endpoint_data(const EndpointData& data) {
    EndpointInfo info(endpoint_id_, data.apply_filter(addr_filter_));
    watchable_->send(std::optional<EndpointInfo>(std::move(info)));
}

// ---- the resolver -------------------------------------------------------------------------------------------

PkarrResolver PkarrResolverBuilder::build(const taln_dns::HttpTlsConfig& tls, const asio::any_io_executor& executor) && {
    // Without a resolver a separate one is built on the executor. That applies to direct calls of
    // build, since into_address_lookup fills in the endpoint's resolver beforehand.
    taln_dns::DnsResolver resolver = dns_resolver ? std::move(*dns_resolver) : taln_dns::Builder{}.build(executor);
    return PkarrResolver(PkarrRelayClient(std::move(pkarr_relay), tls, std::move(resolver), proxy_url, executor));
}

support::Expected<BoxedAddressLookup, support::Error> PkarrResolverBuilder::into_address_lookup(
    const BoundEndpoint& endpoint) && {
    if (!dns_resolver) {
        if (endpoint.is_closed()) return support::unexpected(endpoint_closed_error());
        dns_resolver = endpoint.dns_resolver();
    }
    // As with the publisher, the endpoint's proxy overrides the builder's. No clock or secret key
    // is needed, because resolving neither repeats on a timer nor signs.
    proxy_url = endpoint.proxy_url();
    auto resolver = std::move(*this).build(endpoint.tls_client_config(), endpoint.executor());
    return BoxedAddressLookup(std::make_unique<PkarrResolver>(std::move(resolver)));
}

std::string PkarrResolverBuilder::debug_string() const {
    return fmt::format("PkarrResolverBuilder {{ pkarr_relay: \"{}\", dns_resolver: {}, proxy_url: {} }}",
                       pkarr_relay.as_str(), dns_resolver ? dns_resolver->debug_string() : "None",
                       proxy_url ? fmt::format("Some(\"{}\")", redact_userinfo(*proxy_url)) : "None");
}

PkarrResolverBuilder PkarrResolver::ovrel_dns() { return PkarrResolverBuilder(taln::defaults::pkarr_relay_url()); }

std::string PkarrResolver::debug_string() const {
    return fmt::format("PkarrResolver {{ pkarr_client: {} }}", pkarr_client_.debug_string());
}

namespace {

// Takes the client by value because client.resolve uses it across suspensions; the copy lives in
// this frame until the fetch is done. A failed fetch and a packet that does not decode into an
// EndpointInfo both end as an Error with PKARR_PROVENANCE.
asio::awaitable<LookupResult> pkarr_lookup(PkarrRelayClient client, EndpointId endpoint_id) {
    auto fetching = client.resolve(endpoint_id);
    auto packet = co_await std::move(fetching);
    if (!packet) co_return support::unexpected(packet.error().to_lookup_error());
    auto info = EndpointInfo::from_pkarr_signed_packet(*packet);
    if (!info) co_return support::unexpected(Error(PKARR_PROVENANCE, std::move(info).error()));
    co_return Item{std::move(*info), PKARR_PROVENANCE, std::nullopt};
}

}  // namespace

BoxedItemStream PkarrResolver::resolve(const EndpointId& endpoint_id) {
    // The stream captures its own copies of the client and the id, so it does not refer back to
    // this resolver.
    return std::make_unique<OnceItemStream>(
        [client = pkarr_client_, endpoint_id] { return pkarr_lookup(client, endpoint_id); });
}

}  // namespace taln::address_lookup
