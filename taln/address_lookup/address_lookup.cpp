/*
 * Fans address publishing out to a set of services and merges their answers to a lookup into one
 * stream. A publish filters the data, hands it to the services under a shared lock and stores the
 * filtered result, which a service added later receives first. A lookup collects one lazy stream
 * per answering service; the first read of the merged stream starts a reader task for each, and
 * these feed a single channel. Each reader sends one element and waits for the consumer to take
 * it, while end markers count the live readers down to the final result. Shared metrics count
 * lookups, results and errors along the way.
 */
#include "taln/address_lookup/address_lookup.hpp"

#include "support/async/channel.hpp"
#include "support/async/notify.hpp"
#include "support/async/task.hpp"
#include "support/log/log.hpp"
#include "taln/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace taln::address_lookup {

namespace asio = boost::asio;

// Doubled braces are fmt's escape for literal ones. A time stamp of 5 prints as `Some(5)`, an
// absent one as `None`.
std::string Item::debug_string() const {
    return fmt::format("Item {{ endpoint_info: {}, provenance: \"{}\", last_updated: {} }}", endpoint_info,
                       provenance, last_updated ? fmt::format("Some({})", *last_updated) : "None");
}

// ---- errors ------------------------------------------------------------------------------------------

Error::Error(std::string_view provenance, support::Error source, std::source_location where)
    : provenance_(provenance),
      error_(support::Error::with_message(ServiceFailed::Failed, fmt::format("Service '{}' failed", provenance),
                                          std::move(source), where)) {}

support::Error endpoint_closed_error(std::source_location where) {
    return support::Error(AddressLookupBuilderError::EndpointClosed, support::Error(taln::EndpointError::Closed),
                          where);
}

support::Error builder_user_error(std::string_view provenance, support::Error source, std::source_location where) {
    return support::Error::with_message(AddressLookupBuilderError::User,
                                        fmt::format("Service '{}' error", provenance), std::move(source), where);
}

LookupFailed LookupFailed::no_service_configured(std::source_location where) {
    return LookupFailed(AddressLookupFailed::NoServiceConfigured, {},
                        support::Error(AddressLookupFailed::NoServiceConfigured, std::nullopt, where));
}

// Two errors give the sentence plus two indented entries, each with its causes; an empty list
// leaves the bare sentence. The texts are read before `errors` is moved into the result.
LookupFailed LookupFailed::no_results(std::vector<Error> errors, std::source_location where) {
    std::string message = "All address lookup services failed or produced no results";
    for (const auto& e : errors) {
        message += "\n    ";
        message += e.chain_string();
    }
    auto error = support::Error::with_message(AddressLookupFailed::NoResults, std::move(message), std::nullopt,
                                              where);
    return LookupFailed(AddressLookupFailed::NoResults, std::move(errors), std::move(error));
}

// ---- streams and services ------------------------------------------------------------------------------

asio::awaitable<std::optional<LookupResult>> OnceItemStream::next() {
    if (!work_) co_return std::nullopt;
    // The callable moves into the coroutine frame because `work` may be a coroutine lambda, whose
    // captures live in the closure object: it must outlive the awaited `pending`.
    Work work = std::move(work_);
    // A moved-from `std::function` has an unspecified value, so it is cleared explicitly; the test
    // above relies on this to end the stream at the second call.
    work_ = nullptr;
    auto pending = work();
    co_return co_await std::move(pending);
}

void AddressLookup::publish(const EndpointData&) {}

// Null marks a service that only publishes; `AddressLookupServices::resolve` skips it.
BoxedItemStream AddressLookup::resolve(const EndpointId&) { return nullptr; }

AddrFilter relay_only_filter() {
    return AddrFilter([](const std::vector<taln_dns::TransportAddr>& addrs) {
        std::vector<taln_dns::TransportAddr> relays;
        for (const auto& addr : addrs) {
            if (addr.relay() != nullptr) relays.push_back(addr);
        }
        // The optional is filled even when no relay was found: a list of direct addresses alone
        // yields an empty list, not `nullopt`.
        return std::optional<std::vector<taln_dns::TransportAddr>>(std::move(relays));
    });
}

// The returned reference is used after the lock is released. That works because entries are never
// removed and each counter has its own heap allocation, so later insertions don't move it.
Counter& CounterFamily::get_or_create(std::string_view service) {
    std::lock_guard lock(m_);
    auto it = counters_.find(service);
    if (it == counters_.end()) it = counters_.emplace(std::string(service), std::make_unique<Counter>()).first;
    return *it->second;
}

// Reading an unknown label gives 0 without creating an entry, so it doesn't show up in `snapshot`.
std::uint64_t CounterFamily::get(std::string_view service) const {
    std::lock_guard lock(m_);
    auto it = counters_.find(service);
    return it == counters_.end() ? 0 : it->second->get();
}

std::map<std::string, std::uint64_t, std::less<>> CounterFamily::snapshot() const {
    std::lock_guard lock(m_);
    std::map<std::string, std::uint64_t, std::less<>> out;
    for (const auto& [label, counter] : counters_) out.emplace(label, counter->get());
    return out;
}

// Shared by copies of the set. Services run with `services_m` held in shared mode, so their
// `publish` and `resolve` must not call `add_boxed` or `clear` on the same set, which need it
// exclusively.
struct AddressLookupServices::State {
    // Lock order: `services_m` before `last_data_m`; `filter_m` is only ever held alone.
    mutable std::shared_mutex services_m;
    std::vector<BoxedAddressLookup> services;
    mutable std::shared_mutex last_data_m;
    std::optional<EndpointData> last_data;
    mutable std::shared_mutex filter_m;
    AddrFilter filter;
    std::shared_ptr<Metrics> metrics;
};

AddressLookupServices::AddressLookupServices() : AddressLookupServices(with_metrics(std::make_shared<Metrics>())) {}

AddressLookupServices AddressLookupServices::with_metrics(std::shared_ptr<Metrics> metrics) {
    auto state = std::make_shared<State>();
    state->metrics = std::move(metrics);
    return AddressLookupServices(std::move(state));
}

void AddressLookupServices::set_addr_filter(AddrFilter filter) {
    // Declared outside the locked block so that the old filter, and whatever it captured, is
    // destroyed after `filter_m` is released.
    AddrFilter old;
    {
        std::unique_lock lock(state_->filter_m);
        old = std::exchange(state_->filter, std::move(filter));
    }
}

void AddressLookupServices::add_boxed(BoxedAddressLookup service) {
    // Copied out so that `last_data_m` is free again before the service runs and before
    // `services_m` is taken; holding both here would reverse the lock order.
    std::optional<EndpointData> last;
    {
        std::shared_lock lock(state_->last_data_m);
        last = state_->last_data;
    }
    if (last) service->publish(*last);
    std::unique_lock lock(state_->services_m);
    state_->services.push_back(std::move(service));
}

void AddressLookupServices::clear() {
    std::unique_lock lock(state_->services_m);
    // Reset one by one because `vector::clear` doesn't promise an order of destruction. The
    // destructors run under the exclusive lock, so they must not call back into this set.
    for (auto& service : state_->services) service.reset();
    state_->services.clear();
}

void AddressLookupServices::publish(const EndpointData& data) {
    std::optional<EndpointData> filtered;
    {
        std::shared_lock lock(state_->filter_m);
        // An identity filter leaves `filtered` empty, which saves a copy: `out` then refers to the
        // caller's data.
        if (!state_->filter.is_identity()) filtered = data.apply_filter(state_->filter);
    }
    const EndpointData& out = filtered ? *filtered : data;
    std::shared_lock services(state_->services_m);
    for (const auto& service : state_->services) service->publish(out);
    std::unique_lock last(state_->last_data_m);
    // Stores the data after filtering, so a service added after a filter change still receives
    // what the earlier filter let through, until the next publish.
    state_->last_data = out;
}

const std::shared_ptr<Metrics>& AddressLookupServices::metrics() const { return state_->metrics; }

std::size_t AddressLookupServices::size() const {
    std::shared_lock lock(state_->services_m);
    return state_->services.size();
}

std::optional<EndpointData> AddressLookupServices::last_data() const {
    std::shared_lock lock(state_->last_data_m);
    return state_->last_data;
}

// ---- the merged stream -----------------------------------------------------------------------------------

namespace {

// An element of service `slot`'s stream; none marks its end.
struct Slotted {
    std::size_t slot;
    std::optional<LookupResult> element;
};

}  // namespace

// `e` must not be null, as `std::rethrow_exception` requires. Exceptions other than a
// `system_error` carrying `operation_aborted` count as real failures.
bool detail::is_task_abort(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string detail::exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

namespace {

// Reads one service's stream into the merge: one element, then waits until the reader took it. A stream
// that throws ends there (logged), so the merge still finishes.
asio::awaitable<void> pump(std::size_t slot, BoxedItemStream stream, support::async::UnboundedSender<Slotted> tx,
                           std::shared_ptr<support::async::Notify> taken) {
    for (;;) {
        std::optional<LookupResult> element;
        // The exception is carried out of the handler and dealt with below it.
        std::exception_ptr failure;
        try {
            element = co_await stream->next();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // An abort leaves without an end marker; the merge then learns of it through the
            // closed channel.
            if (detail::is_task_abort(failure)) co_return;
            TLOG_ERROR("taln::address_lookup", "address lookup stream failed: {}", detail::exception_text(failure));
        }
        // Computed before `element` is moved into the channel. After a logged failure `element` is
        // still empty, so the same path sends the end marker.
        const bool end = !element;
        // A failed send means the receiver is gone, so there is nobody left to read for.
        if (!tx.send(Slotted{slot, std::move(element)})) co_return;
        if (end) co_return;
        auto waiting = taken->notified();
        co_await waiting.wait();
    }
}

}  // namespace

struct AddressLookupStream::State {
    std::shared_ptr<Metrics> metrics;
    bool no_services = false;
    bool started = false;
    bool finished = false;
    bool yielded_item = false;
    std::vector<BoxedItemStream> streams;  // handed to the readers at the first `next()`
    std::vector<Error> errors;
    // Indexed by slot, like `streams` at the start; `next()` uses it to wake the reader whose
    // element it took.
    std::vector<std::shared_ptr<support::async::Notify>> taken;
    std::optional<support::async::UnboundedReceiver<Slotted>> rx;
    // Readers whose end marker hasn't been received yet.
    std::size_t live = 0;
    // Last member: destroyed (aborting the readers) first.
    support::async::TaskSet<void> readers;

    void start(const asio::any_io_executor& ex) {
        started = true;
        // `tx` is local and each reader gets a copy, so after this call only the readers keep the
        // channel open, and it closes when the last of them is gone.
        auto [tx, receiver] = support::async::unbounded_channel<Slotted>();
        rx.emplace(std::move(receiver));
        live = streams.size();
        taken.reserve(streams.size());
        for (std::size_t slot = 0; slot < streams.size(); ++slot) {
            auto notify = std::make_shared<support::async::Notify>();
            taken.push_back(notify);
            readers.spawn(ex, pump(slot, std::move(streams[slot]), tx, std::move(notify)));
        }
        streams.clear();
    }
};

AddressLookupStream::AddressLookupStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
AddressLookupStream::AddressLookupStream(AddressLookupStream&&) noexcept = default;
AddressLookupStream& AddressLookupStream::operator=(AddressLookupStream&&) noexcept = default;
AddressLookupStream::~AddressLookupStream() = default;

// Example with two services, one giving an item and the other an error: `live` starts at 2, both
// elements are returned in arrival order, the two end markers bring it to 0, and the call returns
// nothing because an item was seen. Without the item, that call returns `LookupFailed` and the
// following one nothing. Must not be called on a moved-from stream, whose `state_` is null.
asio::awaitable<std::optional<LookupEvent>> AddressLookupStream::next() {
    // Keeps the state alive across suspensions, even if the stream object is moved meanwhile.
    std::shared_ptr<State> state = state_;
    State& s = *state;
    if (s.finished) co_return std::nullopt;
    if (s.no_services) {
        s.finished = true;
        s.metrics->lookups_failed.inc();
        co_return LookupEvent(LookupFailed::no_service_configured());
    }
    if (!s.started) s.start(co_await asio::this_coro::executor);
    for (;;) {
        if (s.live == 0) {
            // Set before either return, so a failed lookup is reported and counted once.
            s.finished = true;
            if (s.yielded_item) co_return std::nullopt;
            s.metrics->lookups_failed.inc();
            co_return LookupEvent(LookupFailed::no_results(std::move(s.errors)));
        }
        auto received = co_await s.rx->recv();
        if (!received) {
            // Every reader is gone (aborted); nothing more will come.
            s.live = 0;
            continue;
        }
        if (!received->element) {
            --s.live;
            continue;
        }
        // Wakes the reader before the element is returned, so its service can work on the next one
        // while the caller handles this one. End markers need no wake-up, as their reader has
        // already left its loop.
        s.taken[received->slot]->notify_one();
        LookupResult& element = *received->element;
        if (element) {
            s.yielded_item = true;
            s.metrics->service_results.get_or_create(element->provenance).inc();
            co_return LookupEvent(std::move(*element));
        }
        Error& error = element.error();
        TLOG_DEBUG("taln::address_lookup", "address lookup error: {}", error.chain_string());
        s.metrics->service_errors.get_or_create(error.provenance()).inc();
        // Copied here for a possible final `LookupFailed`, then moved into the event; the order
        // matters.
        s.errors.push_back(error);
        co_return LookupEvent(std::move(error));
    }
}

AddressLookupStream AddressLookupServices::resolve(const EndpointId& endpoint_id) {
    // Counted before the check for an empty set, so a lookup without services raises `lookups`
    // too, and `lookups_failed` once the stream is read.
    state_->metrics->lookups.inc();
    auto stream = std::make_shared<AddressLookupStream::State>();
    stream->metrics = state_->metrics;
    std::shared_lock lock(state_->services_m);
    if (state_->services.empty()) {
        stream->no_services = true;
        return AddressLookupStream(std::move(stream));
    }
    for (const auto& service : state_->services) {
        // If services exist but all return null, `streams` stays empty and `no_services` false:
        // the first `next()` finds `live` at 0 and reports `NoResults` with no errors, not
        // `NoServiceConfigured`.
        if (auto s = service->resolve(endpoint_id)) stream->streams.push_back(std::move(s));
    }
    return AddressLookupStream(std::move(stream));
}

}  // namespace taln::address_lookup
