/*
 * Converts endpoint and transport addresses between their in-memory values and their text, debug
 * and JSON forms, and hashes them for unordered containers. Writing JSON goes outside in: an
 * endpoint address turns each member of its set into a one-key object, which in turn holds a URL,
 * a socket address or a custom address. Reading takes the same path back: the whole-text functions
 * start the strict reader, and each level calls the reader of the level below and returns its
 * error at once. The composite readers parse into local variables and assign the caller's target
 * only after a success, so a failed read leaves that target untouched. No state is shared between
 * calls.
 */
#include "taln_base/endpoint_addr.hpp"

#include "support/json/json.hpp"
#include "support/text/ascii.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace taln_base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Each byte gives exactly two digits, high half first, so 0x0a becomes "0a". The output length is
// therefore even, which `CustomAddr::from_str` checks for.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        out += kLowerHex[b >> 4];
        out += kLowerHex[b & 15];
    }
}

}  // namespace

// ---- custom addresses ------------------------------------------------------------------------------

CustomAddrBytes::CustomAddrBytes(std::span<const std::uint8_t> data) {
    // Length alone picks the form: 30 bytes stay inline, 31 go to the vector. The defaulted
    // comparison looks at which alternative the variant holds before it looks at the bytes, so
    // building short data as a vector would make equal addresses compare unequal.
    if (data.size() <= kInlineCapacity) {
        // The array starts out zeroed and only the first `len` bytes are overwritten. The
        // defaulted comparison covers all 30 bytes, so leftovers in the tail would break equality.
        Inline in;
        in.len = static_cast<std::uint8_t>(data.size());
        std::copy(data.begin(), data.end(), in.data.begin());
        repr_ = in;
    } else {
        repr_ = std::vector<std::uint8_t>(data.begin(), data.end());
    }
}

// The view points into this object or its vector, so it must not outlive the object or an
// assignment to it.
std::span<const std::uint8_t> CustomAddrBytes::bytes() const {
    if (const auto* in = std::get_if<Inline>(&repr_)) return std::span(in->data.data(), in->len);
    return std::get<std::vector<std::uint8_t>>(repr_);
}

std::string CustomAddrBytes::debug_string() const {
    std::string out = "[";
    append_hex(out, bytes());
    out += ']';
    return out;
}

std::string CustomAddrBytes::debug_alt_string() const {
    return (is_inline() ? "Inline" : "Heap") + debug_string();
}

std::string CustomAddr::to_string() const {
    std::string out = fmt::format("{:x}_", id);
    append_hex(out, data.bytes());
    return out;
}

// Reads what `to_string` writes, but is looser on the id: one leading '+' and leading zeros are
// accepted, so "+002a_01" yields id 42 and prints back as "2a_01". Compare parsed values rather
// than texts.
support::Expected<CustomAddr, CustomAddrParseError> CustomAddr::from_str(std::string_view text) {
    // The split is at the first underscore. A second one lands in the data part and is refused
    // there as a non-hex character.
    std::size_t sep = text.find('_');
    if (sep == std::string_view::npos) return support::unexpected(CustomAddrParseError::MissingSeparator);
    std::string_view id_text = text.substr(0, sep);
    std::string_view data_text = text.substr(sep + 1);

    if (id_text.starts_with('+')) id_text.remove_prefix(1);
    // Checked after the sign is removed, so both "_01" and "+_01" are refused instead of being
    // read as id 0.
    if (id_text.empty()) return support::unexpected(CustomAddrParseError::InvalidId);
    std::uint64_t id = 0;
    for (char c : id_text) {
        int d = support::text::hex_digit_value(c);
        // The overflow test comes before the multiplication. The limit is 0x0fffffffffffffff: up
        // to it, id * 16 still fits in 64 bits and leaves the low four bits clear for the digit.
        // Sixteen f digits therefore pass, while a 1 followed by sixteen zeros is refused at its
        // last digit.
        if (d < 0 || id > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            return support::unexpected(CustomAddrParseError::InvalidId);
        }
        id = id * 16 + static_cast<std::uint64_t>(d);
    }

    // An even length keeps `data_text[i + 1]` in range in the loop below. Empty data is valid:
    // "2a_" is id 42 with no bytes.
    if (data_text.size() % 2 != 0) return support::unexpected(CustomAddrParseError::InvalidData);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(data_text.size() / 2);
    for (std::size_t i = 0; i < data_text.size(); i += 2) {
        char hi = data_text[i], lo = data_text[i + 1];
        // Lower case only: the text form is canonical.
        if ((hi >= 'A' && hi <= 'F') || (lo >= 'A' && lo <= 'F') || support::text::hex_digit_value(hi) < 0 || support::text::hex_digit_value(lo) < 0) {
            return support::unexpected(CustomAddrParseError::InvalidData);
        }
        bytes.push_back(static_cast<std::uint8_t>(support::text::hex_digit_value(hi) * 16 + support::text::hex_digit_value(lo)));
    }
    return CustomAddr(id, bytes);
}

std::string CustomAddr::debug_string() const {
    return fmt::format("CustomAddr {{ id: {}, data: {} }}", id, data.debug_string());
}

std::string CustomAddr::debug_alt_string() const {
    return fmt::format("CustomAddr {{\n    id: {},\n    data: {},\n}}", id, data.debug_alt_string());
}

// ---- TransportAddr ---------------------------------------------------------------------------------

std::string TransportAddr::to_string() const {
    // `kind()` is the variant index cast to the enum, so the enumerators must stay in the order of
    // the variant's alternatives. That match is also what makes each dereferenced pointer non-null
    // in its case.
    switch (kind()) {
        case Kind::Relay: return "relay:" + relay()->as_str();
        case Kind::Ip: return "ip:" + ip()->to_string();
        case Kind::Custom: return "custom:" + custom()->to_string();
    }
    return {};
}

// A custom address appears here in its debug form, with the id in decimal (42), whereas
// `to_string` writes it in hex (2a).
std::string TransportAddr::debug_string() const {
    switch (kind()) {
        case Kind::Relay: return fmt::format("Relay({})", relay()->as_str());
        case Kind::Ip: return fmt::format("Ip({})", ip()->to_string());
        case Kind::Custom: return fmt::format("Custom({})", custom()->debug_string());
    }
    return {};
}

// ---- JSON ------------------------------------------------------------------------------------------

namespace {

namespace json = support::json;

// The input as a quoted text with escapes, as the URL error names it.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // The cast matters where plain char is signed: a byte of 0x80 or more would be negative,
        // pass the `< 0x20` test and be escaped. As unsigned it goes to the output unchanged,
        // which keeps UTF-8 sequences whole.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// A struct given as an array of its field values. More elements than fields is refused with the total
// count ("invalid length 3, expected fewer elements in array"), fewer with the struct's size.
template <class F>
JsonStatus read_struct_array(json::Reader& r, std::string_view name, std::size_t fields, F&& element) {
    std::size_t count = 0;
    JsonStatus s = r.read_array([&](json::Reader& rr, std::size_t i) -> JsonStatus {
        ++count;
        if (i < fields) return element(rr, i);
        // Surplus elements are consumed rather than refused on the spot, since the error below
        // needs the full count. An error inside an element ends the read first and takes
        // precedence over a wrong count.
        return rr.skip_value();
    });
    if (!s) return s;
    if (count < fields) {
        return r.fail(
            fmt::format("invalid length {}, expected struct {} with {} elements", count, name, fields));
    }
    if (count > fields) {
        return r.fail(fmt::format("invalid length {}, expected fewer elements in array", count));
    }
    return {};
}

JsonStatus read_custom_bytes(json::Reader& r, std::vector<std::uint8_t>& out) {
    out.clear();
    return r.read_array(
        [&out](json::Reader& rr, std::size_t) {
            std::uint8_t b = 0;
            if (JsonStatus s = rr.read_integer(b); !s) return s;
            out.push_back(b);
            return JsonStatus{};
        },
        "custom transport address bytes");
}

// Adapts the plain reader to an optional target. `TransportAddr` needs the optional to tell which
// of its three members was present.
JsonStatus read_optional_socket_addr(json::Reader& r, std::optional<SocketAddr>& out) {
    SocketAddr a;
    if (JsonStatus s = read_json(r, a); !s) return s;
    out = a;
    return {};
}

JsonStatus read_optional_custom_addr(json::Reader& r, std::optional<CustomAddr>& out) {
    CustomAddr a;
    if (JsonStatus s = read_json(r, a); !s) return s;
    out = std::move(a);
    return {};
}

// Order and repetition in the input are lost: the set sorts the addresses and keeps one of each.
// Dereferencing `a` is valid because the reader fills it whenever it reports success.
JsonStatus read_addr_set(json::Reader& r, std::set<TransportAddr>& out) {
    out.clear();
    return r.read_array([&out](json::Reader& rr, std::size_t) {
        std::optional<TransportAddr> a;
        if (JsonStatus s = read_json(rr, a); !s) return s;
        out.insert(std::move(*a));
        return JsonStatus{};
    });
}

JsonStatus read_endpoint_id(json::Reader& r, std::optional<PublicKey>& out) {
    if (r.peek_kind() != json::Kind::String) return r.fail_invalid_type("a string");
    std::string text;
    if (JsonStatus s = r.read_string(text); !s) return s;
    auto key = PublicKey::from_str(text);
    if (!key) return r.fail(key.error().to_string());
    out = *key;
    return {};
}

// These names must match the field names in the `TransportAddr` reader and the keys its `to_json`
// writes.
constexpr std::string_view kVariants[] = {"Relay", "Ip", "Custom"};

}  // namespace

void to_json(nlohmann::json& j, const RelayUrl& url) { j = url.as_str(); }


void to_json(nlohmann::json& j, const CustomAddr& addr) {
    auto bytes = addr.data.bytes();
    // A byte vector becomes a JSON array of numbers, the form `read_custom_bytes` reads: id 42
    // with bytes 01 02 ff gives {"data":[1,2,255],"id":42}.
    j = nlohmann::json{{"id", addr.id}, {"data", std::vector<std::uint8_t>(bytes.begin(), bytes.end())}};
}

void to_json(nlohmann::json& j, const TransportAddr& addr) {
    j = nlohmann::json::object();
    if (const auto* u = addr.relay()) {
        j["Relay"] = *u;
    } else if (const auto* ip = addr.ip()) {
        j["Ip"] = *ip;
    } else {
        j["Custom"] = *addr.custom();
    }
}

void to_json(nlohmann::json& j, const EndpointAddr& addr) {
    // Starting from an explicit array makes an empty set come out as [] and not as null.
    nlohmann::json addrs = nlohmann::json::array();
    for (const auto& a : addr.addrs()) addrs.push_back(a);
    j = nlohmann::json{{"id", addr.id().to_string()}, {"addrs", std::move(addrs)}};
}

JsonStatus read_json(json::Reader& r, std::optional<RelayUrl>& out) {
    if (r.peek_kind() != json::Kind::String) return r.fail_invalid_type("a string representing an URL");
    std::string text;
    if (JsonStatus s = r.read_string(text); !s) return s;
    auto url = support::url::Url::parse(text);
    if (!url) return r.fail(fmt::format("{}: {}", support::url::message(url.error()), debug_quoted(text)));
    out = RelayUrl::from(std::move(*url));
    return {};
}

JsonStatus read_json(json::Reader& r, SocketAddr& out) {
    if (r.peek_kind() != json::Kind::String) return r.fail_invalid_type("socket address");
    std::string text;
    if (JsonStatus s = r.read_string(text); !s) return s;
    auto addr = SocketAddr::parse(text);
    if (!addr) return r.fail("invalid socket address syntax");
    out = *addr;
    return {};
}

JsonStatus read_json(json::Reader& r, CustomAddr& out) {
    std::uint64_t id = 0;
    std::vector<std::uint8_t> data;
    JsonStatus s;
    // The array form is positional, id first: [42,[1,2,255]] equals the object with those two
    // members.
    if (r.peek_kind() == json::Kind::Array) {
        s = read_struct_array(r, "CustomAddr", 2, [&](json::Reader& rr, std::size_t i) {
            return i == 0 ? rr.read_integer(id) : read_custom_bytes(rr, data);
        });
    } else {
        s = r.read_struct("CustomAddr", {json::field("id", id), json::field("data", data, read_custom_bytes)},
                          {json::UnknownFields::Ignore, false});
    }
    if (!s) return s;
    out = CustomAddr(id, data);
    return {};
}

JsonStatus read_json(json::Reader& r, std::optional<TransportAddr>& out) {
    switch (r.peek_kind()) {
        case json::Kind::String: {
            std::string name;
            if (JsonStatus s = r.read_string(name); !s) return s;
            // A bare string never succeeds. A known name such as "Ip" lacks its address and gets a
            // different message from an unknown name.
            if (std::find(std::begin(kVariants), std::end(kVariants), name) != std::end(kVariants)) {
                return r.fail("invalid type: unit variant, expected newtype variant");
            }
            return r.fail(fmt::format("unknown variant `{}`, expected {}", name,
                                      json::one_of({"Relay", "Ip", "Custom"})));
        }
        case json::Kind::Object: {
            std::optional<RelayUrl> relay;
            std::optional<SocketAddr> ip;
            std::optional<CustomAddr> custom;
            JsonStatus s =
                r.read_struct("TransportAddr",
                              {json::field("Relay", relay, read_json).with_default(),
                               json::field("Ip", ip, read_optional_socket_addr).with_default(),
                               json::field("Custom", custom, read_optional_custom_addr).with_default()},
                              {json::UnknownFields::Deny, false});
            if (!s) {
                // The members of this map are variant names: say so.
                const json::ReadError& e = s.error();
                constexpr std::string_view kUnknownField = "unknown field ";
                // Swaps only the leading words of the message and keeps the rest with its
                // category, line and column. It depends on the reader's exact wording; if that
                // changes, the "unknown field" text passes through as it is.
                if (e.message().starts_with(kUnknownField)) {
                    return support::unexpected(json::ReadError(
                        e.category(), "unknown variant " + e.message().substr(kUnknownField.size()), e.line(),
                        e.column()));
                }
                return s;
            }
            // Each `has_value()` adds 0 or 1. An empty map gives 0 and one with both "Relay" and
            // "Ip" gives 2; both are refused. Past this check exactly one is set, so the last
            // branch can dereference `custom`.
            int count = relay.has_value() + ip.has_value() + custom.has_value();
            if (count != 1) return r.fail("invalid value: map, expected map with a single key");
            if (relay) {
                out = std::move(*relay);
            } else if (ip) {
                out = *ip;
            } else {
                out = std::move(*custom);
            }
            return {};
        }
        default:
            return r.fail_invalid_type("string or map");
    }
}

JsonStatus read_json(json::Reader& r, std::optional<EndpointAddr>& out) {
    std::optional<PublicKey> id;
    std::set<TransportAddr> addrs;
    JsonStatus s;
    if (r.peek_kind() == json::Kind::Array) {
        s = read_struct_array(r, "EndpointAddr", 2, [&](json::Reader& rr, std::size_t i) {
            return i == 0 ? read_endpoint_id(rr, id) : read_addr_set(rr, addrs);
        });
    } else {
        s = r.read_struct(
            "EndpointAddr",
            {json::field("id", id, read_endpoint_id), json::field("addrs", addrs, read_addr_set)},
            {json::UnknownFields::Ignore, false});
    }
    if (!s) return s;
    // Relies on a successful read having set `id`: the array form needs both elements, and the
    // object form does not mark the field with a default.
    out.emplace(*id);
    for (auto& a : addrs) out->insert(a);
    return {};
}

support::Expected<EndpointAddr, json::ReadError> endpoint_addr_from_json(std::string_view text) {
    std::optional<EndpointAddr> out;
    if (JsonStatus s = json::read(text, [&](json::Reader& r) { return read_json(r, out); }); !s) {
        return support::unexpected(std::move(s).error());
    }
    return std::move(*out);
}

support::Expected<TransportAddr, json::ReadError> transport_addr_from_json(std::string_view text) {
    std::optional<TransportAddr> out;
    if (JsonStatus s = json::read(text, [&](json::Reader& r) { return read_json(r, out); }); !s) {
        return support::unexpected(std::move(s).error());
    }
    // The dereference needs the status check above, as `out` is filled only on success.
    return std::move(*out);
}

// The getter returns null for the other variants, which serves as the filter. The copies stay
// valid when the address set changes later.
std::vector<RelayUrl> EndpointAddr::relay_urls() const {
    std::vector<RelayUrl> out;
    for (const auto& a : addrs_) {
        if (const auto* u = a.relay()) out.push_back(*u);
    }
    return out;
}

std::vector<SocketAddr> EndpointAddr::ip_addrs() const {
    std::vector<SocketAddr> out;
    for (const auto& a : addrs_) {
        if (const auto* ip = a.ip()) out.push_back(*ip);
    }
    return out;
}

std::vector<CustomAddr> EndpointAddr::custom_addrs() const {
    std::vector<CustomAddr> out;
    for (const auto& a : addrs_) {
        if (const auto* c = a.custom()) out.push_back(*c);
    }
    return out;
}

}  // namespace taln_base


// Hashes the id and the plain bytes, the same data equality depends on, so equal addresses hash
// alike.
std::size_t std::hash<taln_base::CustomAddr>::operator()(const taln_base::CustomAddr& a) const noexcept {
    return support::net::detail_mix(std::hash<std::uint64_t>{}(a.id),
                                    support::net::detail_hash_bytes(a.data.bytes()));
}

std::size_t std::hash<taln_base::TransportAddr>::operator()(
    const taln_base::TransportAddr& a) const noexcept {
    std::size_t h;
    if (const auto* u = a.relay()) {
        h = std::hash<taln_base::RelayUrl>{}(*u);
    } else if (const auto* ip = a.ip()) {
        h = std::hash<taln_base::SocketAddr>{}(*ip);
    } else {
        h = std::hash<taln_base::CustomAddr>{}(*a.custom());
    }
    // Mixing in the kind makes the variant part of the hash, as it is part of equality.
    return support::net::detail_mix(h, static_cast<std::size_t>(a.kind()));
}
