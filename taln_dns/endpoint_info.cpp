/*
 * Turns an endpoint's relay URLs, addresses and user data into `key=value` TXT strings and back,
 * and gives these types their debug texts. On the way out, `to_txt_strings` flattens an
 * `EndpointData`, which `apply_filter` may have narrowed first. On the way in,
 * `endpoint_id_from_txt_name` takes the id from the record name, `add_txt_attr` collects each
 * string into an `AttrMap`, and `endpoint_info_from_attrs` builds the result from both. Malformed
 * names and strings are errors, but a value that does not parse under a known key is skipped.
 */
#include "taln_dns/endpoint_info.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace taln_dns {

using support::Error;
using support::Expected;
using support::unexpected;

namespace {

// Compared byte for byte with the first label of a name, so `_TALN` does not match.
constexpr std::string_view kRecordLabel = "_taln";

// Quoting for debug forms: quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
            } else {
                out.push_back(c);
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace

// ---- UserData --------------------------------------------------------------------------------------

Expected<UserData, Error> UserData::from_str(std::string_view text) {
    // The limit counts bytes, not characters, and a text of exactly `kMaxLength` is accepted.
    // Testing before the copy means an oversized text is never duplicated.
    if (text.size() > kMaxLength) return unexpected(Error(MaxLengthExceededError::MaxLengthExceeded));
    return UserData(std::string(text));
}

Expected<UserData, Error> UserData::from_string(std::string text) {
    if (text.size() > kMaxLength) return unexpected(Error(MaxLengthExceededError::MaxLengthExceeded));
    return UserData(std::move(text));
}

std::string UserData::debug_string() const { return "UserData(" + quoted(text_) + ")"; }

// ---- AddrFilter ------------------------------------------------------------------------------------

AddrFilter::AddrFilter(Fn fn) {
    // An empty function leaves `fn_` null, which `apply` and `debug_string` take as the identity
    // filter. Storing it instead would make `apply` throw `std::bad_function_call`.
    if (fn) fn_ = std::make_shared<const Fn>(std::move(fn));
}

std::optional<std::vector<TransportAddr>> AddrFilter::apply(const std::vector<TransportAddr>& addrs) const {
    // No value means "no filter set", which callers must keep apart from an empty list, where the
    // filter dropped every address.
    if (!fn_) return std::nullopt;
    return (*fn_)(addrs);
}

std::string AddrFilter::debug_string() const { return fn_ ? "AddrFilter { .. }" : "identity"; }

// ---- EndpointData ----------------------------------------------------------------------------------

EndpointData::EndpointData(std::span<const TransportAddr> addrs, std::optional<UserData> user_data)
    : user_data_(std::move(user_data)) {
    addrs_.reserve(addrs.size());
    // Going through `add_addr` drops duplicates and keeps the first occurrence: [a, b, a] becomes
    // [a, b].
    for (const TransportAddr& a : addrs) add_addr(a);
}

EndpointData EndpointData::from_socket_addrs(const std::set<SocketAddr>& addrs) {
    EndpointData d;
    // A set holds no duplicates, so the list is built without searching.
    d.addrs_.reserve(addrs.size());
    for (const SocketAddr& a : addrs) d.addrs_.emplace_back(a);
    return d;
}

// Lists are short (a record carries a few addresses; a signed packet at most about 80 texts), so a linear
// search beats keeping a hash index beside the list.
bool EndpointData::add_addr(TransportAddr addr) {
    if (std::find(addrs_.begin(), addrs_.end(), addr) != addrs_.end()) return false;
    addrs_.push_back(std::move(addr));
    return true;
}

// The filtered list goes back through the constructor, so repeats returned by the filter are
// dropped too. User data is kept whatever the filter does.
EndpointData EndpointData::apply_filter(const AddrFilter& filter) const& {
    auto filtered = filter.apply(addrs_);
    if (!filtered) return *this;
    return EndpointData(*filtered, user_data_);
}

EndpointData EndpointData::apply_filter(const AddrFilter& filter) && {
    auto filtered = filter.apply(addrs_);
    // `*this` is an lvalue even in an rvalue-qualified method, so without `std::move` this would
    // copy.
    if (!filtered) return std::move(*this);
    return EndpointData(*filtered, std::move(user_data_));
}

std::string EndpointData::debug_string() const {
    std::string out = "EndpointData { addrs: [";
    for (std::size_t i = 0; i < addrs_.size(); ++i) {
        if (i != 0) out += ", ";
        out += addrs_[i].debug_string();
    }
    out += "], user_data: ";
    out += user_data_ ? "Some(" + user_data_->debug_string() + ")" : std::string("None");
    out += " }";
    return out;
}

// ---- EndpointInfo ----------------------------------------------------------------------------------

EndpointAddr EndpointInfo::to_endpoint_addr() const { return EndpointAddr(endpoint_id, data.addrs()); }

EndpointAddr EndpointInfo::into_endpoint_addr() && { return EndpointAddr(endpoint_id, data.addrs()); }

std::string EndpointInfo::debug_string() const {
    return fmt::format("EndpointInfo {{ endpoint_id: {:?}, data: {} }}", endpoint_id, data.debug_string());
}

// ---- TXT attributes --------------------------------------------------------------------------------

std::string_view attr_text(TalnAttr attr) {
    switch (attr) {
    case TalnAttr::Relay: return "relay";
    case TalnAttr::Addr: return "addr";
    case TalnAttr::UserData: return "user-data";
    }
    return "";
}

// Inverse of `attr_text`, with exact matching. `to_txt_strings` spells the same keys out itself,
// so a changed key must be changed in all three places.
std::optional<TalnAttr> attr_from_str(std::string_view text) {
    if (text == "relay") return TalnAttr::Relay;
    if (text == "addr") return TalnAttr::Addr;
    if (text == "user-data") return TalnAttr::UserData;
    return std::nullopt;
}

std::vector<std::string> to_txt_strings(const EndpointData& data) {
    std::vector<std::string> out;
    // An upper bound: each address yields at most one string, and user data one more.
    out.reserve(data.addrs().size() + 1);
    // Grouped by key in key order; within a key, list order.
    for (const TransportAddr& a : data.addrs()) {
        // Relays get a pass of their own so that they come first: [ip1, relay, ip2] is written as
        // relay, ip1, ip2.
        if (const RelayUrl* r = a.relay()) out.push_back(fmt::format("relay={}", r->as_str()));
    }
    for (const TransportAddr& a : data.addrs()) {
        if (const SocketAddr* ip = a.ip()) {
            out.push_back("addr=" + ip->to_string());
        } else if (const CustomAddr* c = a.custom()) {
            // Custom addresses share the `addr` key with socket addresses; the reader tells them
            // apart by which parser accepts the value.
            out.push_back("addr=" + c->to_string());
        }
    }
    if (data.user_data()) out.push_back("user-data=" + data.user_data()->as_str());
    return out;
}

Expected<void, Error> add_txt_attr(AttrMap& attrs, std::string_view text) {
    // Splits at the first "=": `user-data=a=b` gives the key `user-data` and the value `a=b`. A
    // text such as `=x` has an empty key and fails the lookup below. The map is touched only once
    // the key is known, so a failed call leaves it unchanged.
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        return unexpected(Error::with_message(ParseError::UnexpectedFormat,
                                              fmt::format("Expected format `key=value`, received `{}`", text)));
    }
    auto key = attr_from_str(text.substr(0, eq));
    if (!key) return unexpected(Error(ParseError::AttrFromString));
    // The whole rest is the value: values may hold "=" (user data is free text).
    attrs[*key].emplace_back(text.substr(eq + 1));
    return {};
}

// Cannot report failure: a value that does not parse is left out and the rest is kept. Addresses
// are added relays first, so a list that mixed both kinds does not get its original order back.
EndpointInfo endpoint_info_from_attrs(const EndpointId& id, const AttrMap& attrs) {
    EndpointInfo info(id);
    EndpointData& data = info.data;
    if (auto it = attrs.find(TalnAttr::Relay); it != attrs.end()) {
        for (const std::string& value : it->second) {
            auto url = RelayUrl::from_str(value);
            if (url) data.add_addr(TransportAddr(std::move(url).value()));
        }
    }
    if (auto it = attrs.find(TalnAttr::Addr); it != attrs.end()) {
        for (const std::string& value : it->second) {
            // The order decides how a value is read: the custom form is tried only when the text
            // is not a socket address.
            if (auto ip = SocketAddr::parse(value)) {
                data.add_addr(TransportAddr(*ip));
            } else if (auto custom = CustomAddr::from_str(value)) {
                data.add_addr(TransportAddr(std::move(custom).value()));
            }
        }
    }
    // Only the first user data value counts. If it is too long, user data stays unset and later
    // values are not tried. The emptiness test guards `front()`, which is undefined on an empty
    // vector.
    if (auto it = attrs.find(TalnAttr::UserData); it != attrs.end() && !it->second.empty()) {
        if (auto user = UserData::from_str(it->second.front())) data.set_user_data(std::move(user).value());
    }
    return info;
}

Expected<EndpointId, Error> endpoint_id_from_txt_name(std::string_view name) {
    std::size_t first_dot = name.find('.');
    if (first_dot == std::string_view::npos) {
        return unexpected(Error::with_message(ParseError::NumLabels, "Expected 2 labels, received 1"));
    }
    std::string_view first = name.substr(0, first_dot);
    if (first != kRecordLabel) {
        return unexpected(Error::with_message(
            ParseError::NotAnTalnRecord,
            fmt::format("Record is not an `taln` record, expected `_taln`, got `{}`", first)));
    }
    std::string_view rest = name.substr(first_dot + 1);
    // Labels after the second are ignored: `_taln.abc.example.com` gives `abc`. With no further
    // dot, `find` returns `npos` and `substr` takes the whole rest.
    std::string_view second = rest.substr(0, rest.find('.'));
    auto key = EndpointId::from_z32(second);
    if (!key) return unexpected(Error(ParseError::DecodingError, std::move(key).error()));
    return *key;
}

}  // namespace taln_dns
