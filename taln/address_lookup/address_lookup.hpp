// Address lookup services: how an endpoint makes its own addresses findable and finds those of others.
//
// Each service implements `AddressLookup`: `publish` takes the endpoint's current (filtered) data and
// `resolve` answers an endpoint id with a lazy stream of `Item`s and service `Error`s. The endpoint owns
// one `AddressLookupServices`, which fans every publish out to all services and merges the streams of
// all services for one resolve into one `AddressLookupStream`:
//
//     AddressLookupServices services;                   // or with_metrics(endpoint_metrics)
//     services.add_boxed(std::move(dns_lookup));        // gets the last published data first, if any
//     services.publish(EndpointData({relay_addr}));     // filtered, handed to every service, remembered
//     AddressLookupStream found = services.resolve(remote_id);
//     while (auto event = co_await found.next()) {      // Item, Error, then at most one LookupFailed
//         if (auto* item = std::get_if<Item>(&*event)) use(item->endpoint_info);
//     }
//
// Services are made for a bound endpoint by an `AddressLookupBuilder` (`into_address_lookup`), given the
// endpoint's `BoundEndpoint` view. A service's `publish` and `resolve` are called with the set's service
// list locked: they must return at once (a resolve stream does its work when it is read).
//
// The merged stream reads every service stream from a task of its own (started at the first `next()`, on
// the reader's executor; dropping the stream aborts them and so every lookup in flight). It reads one
// element at a time from each service: a service's next element is asked for only after the reader took
// the previous one, and elements are handed out in the order they arrived, so a busy service goes to the
// back of the queue after each element and cannot starve the others. At the start every service is asked
// in service order.
#pragma once

#include "support/async/clock.hpp"
#include "support/error/error.hpp"
#include "support/counter.hpp"
#include "support/expected.hpp"
#include "taln_base/key.hpp"
#include "taln_dns/endpoint_info.hpp"
#include "taln_dns/http_resolver.hpp"
#include "taln_dns/resolver.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace taln::address_lookup {

using taln_base::EndpointId;
using taln_dns::AddrFilter;
using taln_dns::EndpointData;
using taln_dns::EndpointInfo;

// One answer of one service.
struct Item {
    EndpointInfo endpoint_info;
    // Static text naming the service ("dns", "pkarr", ...); also its metrics label.
    std::string_view provenance;
    // A time stamp the service supplies with the information, if it has one.
    std::optional<std::uint64_t> last_updated{};

    // Item { endpoint_info: EndpointInfo { … }, provenance: "mdns", last_updated: None }
    std::string debug_string() const;
    friend bool operator==(const Item&, const Item&) = default;
};

// Catalogue types; see the classes and functions below for the values made of them.
enum class ServiceFailed { Failed };
enum class AddressLookupBuilderError { EndpointClosed, User };
enum class AddressLookupFailed { NoServiceConfigured, NoResults };

// A service's failure to look one endpoint up: "Service '{provenance}' failed", caused by `source`.
class Error {
public:
    Error(std::string_view provenance, support::Error source,
          std::source_location where = std::source_location::current());

    std::string_view provenance() const { return provenance_; }
    // The error value (type `Error`), whose source is the service's own error.
    const support::Error& error() const { return error_; }
    const support::Error* source() const { return error_.source(); }

    std::string to_string() const { return error_.to_string(); }
    // The message followed by its chain of causes.
    std::string chain_string() const { return error_.chain_string(); }

private:
    std::string_view provenance_;
    support::Error error_;
};

// `AddressLookupBuilderError::EndpointClosed`, caused by the endpoint's `EndpointError::Closed`.
support::Error endpoint_closed_error(std::source_location where = std::source_location::current());
// `AddressLookupBuilderError::User`: "Service '{provenance}' error", caused by the builder's own failure.
support::Error builder_user_error(std::string_view provenance, support::Error source,
                                  std::source_location where = std::source_location::current());

// The last element of a merged resolve that produced no item.
class LookupFailed {
public:
    // "No address lookup configured".
    static LookupFailed no_service_configured(std::source_location where = std::source_location::current());
    // "All address lookup services failed or produced no results", followed, for each error, by a line
    // break, four blanks and the error with its causes.
    static LookupFailed no_results(std::vector<Error> errors,
                                   std::source_location where = std::source_location::current());

    AddressLookupFailed kind() const { return kind_; }
    // The service errors received, in arrival order (NoResults).
    const std::vector<Error>& errors() const { return errors_; }
    // The error value (type `AddressLookupFailed`), e.g. as the source of a connect error.
    const support::Error& error() const { return error_; }
    std::string to_string() const { return error_.to_string(); }

private:
    LookupFailed(AddressLookupFailed kind, std::vector<Error> errors, support::Error error)
        : kind_(kind), errors_(std::move(errors)), error_(std::move(error)) {}

    AddressLookupFailed kind_;
    std::vector<Error> errors_;
    support::Error error_;
};

// One element of a service's stream.
using LookupResult = support::Expected<Item, Error>;
// One element of a merged stream.
using LookupEvent = std::variant<Item, Error, LookupFailed>;

// A service's answer to one resolve. Lazy: the work starts at the first `next()`. Read by one task at a
// time; dropping it cancels the work in flight.
class ItemStream {
public:
    virtual ~ItemStream() = default;
    // The next element, or nothing at the end.
    virtual boost::asio::awaitable<std::optional<LookupResult>> next() = 0;
};
using BoxedItemStream = std::unique_ptr<ItemStream>;

// A stream of exactly one element, made by `work` when first read.
class OnceItemStream final : public ItemStream {
public:
    using Work = std::function<boost::asio::awaitable<LookupResult>()>;
    explicit OnceItemStream(Work work) : work_(std::move(work)) {}
    boost::asio::awaitable<std::optional<LookupResult>> next() override;

private:
    Work work_;
};

// An address-lookup service.
class AddressLookup {
public:
    virtual ~AddressLookup() = default;
    // The service and its configuration, for logs.
    virtual std::string debug_string() const = 0;
    // Takes the endpoint's current (already filtered) data. Must not block. Default: nothing.
    virtual void publish(const EndpointData& data);
    // A stream for `endpoint_id`, or null when the service does not resolve. Must return at once.
    virtual BoxedItemStream resolve(const EndpointId& endpoint_id);
};
using BoxedAddressLookup = std::unique_ptr<AddressLookup>;

// What a service builder may take from the endpoint it is bound to.
class BoundEndpoint {
public:
    virtual ~BoundEndpoint() = default;
    virtual bool is_closed() const = 0;
    virtual taln_dns::DnsResolver dns_resolver() const = 0;
    // The endpoint's HTTP proxy setting.
    virtual std::optional<std::string> proxy_url() const = 0;
    // The TLS client settings for HTTPS requests (the endpoint's trust roots).
    virtual taln_dns::HttpTlsConfig tls_client_config() const = 0;
    virtual taln_base::SecretKey secret_key() const = 0;
    // Where services run their tasks, and the clock of their timers.
    virtual boost::asio::any_io_executor executor() const = 0;
    virtual support::async::Clock clock() const = 0;
};

class AddressLookupBuilder {
public:
    virtual ~AddressLookupBuilder() = default;
    // Makes the service for `endpoint`. Errors: `AddressLookupBuilderError`.
    virtual support::Expected<BoxedAddressLookup, support::Error> into_address_lookup(
        const BoundEndpoint& endpoint) && = 0;
};

// The relay-only filter: keeps the relay URLs of a list, in order, and drops everything else.
AddrFilter relay_only_filter();

using Counter = support::Counter;

// Counters keyed by the `service` label, each made on first use.
class CounterFamily {
public:
    Counter& get_or_create(std::string_view service);
    // The counter's value; 0 for a label never used.
    std::uint64_t get(std::string_view service) const;
    std::map<std::string, std::uint64_t, std::less<>> snapshot() const;

private:
    mutable std::mutex m_;
    std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters_;
};

struct Metrics {
    Counter lookups;         // resolves started
    Counter lookups_failed;  // merged streams that ended without an item
    CounterFamily service_results;
    CounterFamily service_errors;
};

class AddressLookupStream;

// The endpoint's set of services. Copies share the set. Thread-safe.
class AddressLookupServices {
public:
    // An empty set with fresh metrics.
    AddressLookupServices();
    // An empty set counting into `metrics`.
    static AddressLookupServices with_metrics(std::shared_ptr<Metrics> metrics);

    // Applies from the next `publish` on; does not republish.
    void set_addr_filter(AddrFilter filter);
    // Hands the service the last published data (if any), then appends it.
    void add_boxed(BoxedAddressLookup service);
    // Drops every service, in list order.
    void clear();
    // Filters `data`, hands it to every service in list order and remembers it for later services.
    void publish(const EndpointData& data);
    // The merged stream of every service's answer for `endpoint_id`.
    AddressLookupStream resolve(const EndpointId& endpoint_id);

    const std::shared_ptr<Metrics>& metrics() const;
    std::size_t size() const;
    // The last published data, after filtering.
    std::optional<EndpointData> last_data() const;

    struct State;

private:
    explicit AddressLookupServices(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The merged answers of every service to one resolve: items and service errors as they arrive, then, when
// no item came, one `LookupFailed`, then the end. Read by one task at a time.
class AddressLookupStream {
public:
    AddressLookupStream(AddressLookupStream&&) noexcept;
    AddressLookupStream& operator=(AddressLookupStream&&) noexcept;
    ~AddressLookupStream();

    boost::asio::awaitable<std::optional<LookupEvent>> next();

    struct State;

private:
    friend class AddressLookupServices;
    explicit AddressLookupStream(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

namespace detail {
// Whether a task's exception is the cancellation of an abort.
bool is_task_abort(const std::exception_ptr& e);
// The exception's what(), or "unknown exception".
std::string exception_text(const std::exception_ptr& e);
}  // namespace detail

}  // namespace taln::address_lookup

template <>
struct support::ErrorCatalog<taln::address_lookup::ServiceFailed> {
    static constexpr std::string_view type_name = "Error";
    static constexpr ErrorVariant variants[] = {{"", "Service '{}' failed"}};
};

template <>
struct support::ErrorCatalog<taln::address_lookup::AddressLookupBuilderError> {
    static constexpr std::string_view type_name = "AddressLookupBuilderError";
    static constexpr ErrorVariant variants[] = {
        {"EndpointClosed", ""},
        {"User", "Service '{}' error"},
    };
};

template <>
struct support::ErrorCatalog<taln::address_lookup::AddressLookupFailed> {
    static constexpr std::string_view type_name = "AddressLookupFailed";
    static constexpr ErrorVariant variants[] = {
        {"NoServiceConfigured", "No address lookup configured"},
        {"NoResults", "All address lookup services failed or produced no results{}"},
    };
};
