// Endpoint records: what an endpoint publishes about itself (`EndpointInfo` = id + `EndpointData`), the
// optional application text `UserData`, the publisher's address filter, and the record's form as DNS TXT
// attributes ("relay=…", "addr=…", "user-data=…").
//
// TXT attributes, one text per value:
//   writing  all "relay" texts first, then all "addr" texts, then at most one "user-data" text; within a key
//            the order of the address list (`to_txt_strings`);
//   reading  each text is split at its first "=": the key must be exactly "relay", "addr" or "user-data"
//            and the value is everything after that "=" (`add_txt_attr`, `parse_txt_attrs`), so a value
//            holding "=" reads back whole; the values are then turned into a record, skipping values that
//            do not parse (`endpoint_info_from_attrs`).
// A record is named "_taln.<z-base-32 id>[.origin]" (`endpoint_id_from_txt_name`).
//
// Errors are `support::Error` values of the types `ParseError`, `EncodingError` and
// `MaxLengthExceededError` below; their texts are the catalogue's messages (with the fields shown where a
// message has a placeholder).
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_base/endpoint_addr.hpp"
#include "taln_base/key.hpp"
#include "taln_base/relay_url.hpp"

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace taln_dns {

using taln_base::CustomAddr;
using taln_base::EndpointAddr;
using taln_base::EndpointId;
using taln_base::RelayUrl;
using taln_base::SocketAddr;
using taln_base::TransportAddr;

class SignedPacket;

// Errors of reading TXT attributes and record names. Fields, by variant:
//   UnexpectedFormat  the text (in the message);  AttrFromString  the key (not in the message);
//   NumLabels  the label count (in the message);  NotAnTalnRecord  the first label (in the message);
//   DecodingError  source: the `KeyParsingError`;  Utf8  source: a UTF-8 error (reserved for name readers
//   that get labels as bytes; the text readers here never raise it).
enum class ParseError { UnexpectedFormat, AttrFromString, NumLabels, Utf8, NotAnTalnRecord, DecodingError };
// The error of writing a record as a signed packet; source: `SignedPacketBuildError`.
enum class EncodingError { FailedBuildingPacket };
// `UserData` over 245 bytes.
enum class MaxLengthExceededError { MaxLengthExceeded };

// An application's short text published with the record: UTF-8, at most 245 bytes (bytes, not characters),
// so that "user-data=" and the text fit one 255-byte TXT character-string.
class UserData {
public:
    static constexpr std::size_t kMaxLength = 245;

    // Errors: `MaxLengthExceededError` ("max length exceeded").
    static support::Expected<UserData, support::Error> from_str(std::string_view text);
    static support::Expected<UserData, support::Error> from_string(std::string text);

    const std::string& as_str() const { return text_; }
    const std::string& to_string() const { return text_; }
    // UserData("…") with the text quoted.
    std::string debug_string() const;

    friend bool operator==(const UserData&, const UserData&) = default;
    friend std::strong_ordering operator<=>(const UserData&, const UserData&) = default;

private:
    explicit UserData(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// An optional shared function over an address list that the publisher applies before publishing. It
// answers either nothing (the list is unchanged) or a new list. Absent means identity.
class AddrFilter {
public:
    using Fn =
        std::function<std::optional<std::vector<TransportAddr>>(const std::vector<TransportAddr>& addrs)>;

    // The identity.
    AddrFilter() = default;
    explicit AddrFilter(Fn fn);

    bool is_identity() const { return fn_ == nullptr; }
    // Nothing when the list stays as it is.
    std::optional<std::vector<TransportAddr>> apply(const std::vector<TransportAddr>& addrs) const;

    // "identity", or "AddrFilter { .. }".
    std::string debug_string() const;

private:
    std::shared_ptr<const Fn> fn_;
};

// What an endpoint publishes besides its id: its transport addresses in insertion order, never two equal
// ones (adding an address equal to one in the list keeps the first), and optional user data.
class EndpointData {
public:
    EndpointData() = default;
    // The addresses in their order, duplicates dropped.
    explicit EndpointData(std::span<const TransportAddr> addrs,
                          std::optional<UserData> user_data = std::nullopt);
    EndpointData(std::initializer_list<TransportAddr> addrs, std::optional<UserData> user_data = std::nullopt)
        : EndpointData(std::span<const TransportAddr>(addrs.begin(), addrs.size()), std::move(user_data)) {}
    // One IP address per socket address, in the set's order; no user data (the local-network lookup).
    static EndpointData from_socket_addrs(const std::set<SocketAddr>& addrs);

    const std::vector<TransportAddr>& addrs() const { return addrs_; }
    const std::optional<UserData>& user_data() const { return user_data_; }
    void set_user_data(std::optional<UserData> user_data) { user_data_ = std::move(user_data); }

    // Appends `addr` unless an equal address is in the list; says whether it was added.
    bool add_addr(TransportAddr addr);
    // Appends the relay URL unless it is in the list already.
    void add_relay_url(RelayUrl url) { add_addr(TransportAddr(std::move(url))); }
    void clear_addrs() { addrs_.clear(); }

    // The data with `filter` applied: unchanged for the identity or when the filter answers nothing,
    // otherwise the filter's list (duplicates dropped, first kept) with the same user data.
    EndpointData apply_filter(const AddrFilter& filter) const&;
    EndpointData apply_filter(const AddrFilter& filter) &&;

    // EndpointData { addrs: [Relay(…), Ip(…)], user_data: Some(UserData("…")) }
    std::string debug_string() const;

    friend bool operator==(const EndpointData&, const EndpointData&) = default;

private:
    std::vector<TransportAddr> addrs_;
    std::optional<UserData> user_data_;
};

class EndpointInfo {
public:
    explicit EndpointInfo(EndpointId id, EndpointData data = {}) : endpoint_id(id), data(std::move(data)) {}

    EndpointId endpoint_id;
    EndpointData data;

    // The id and every transport address, in `TransportAddr` order; the user data is not carried over.
    EndpointAddr to_endpoint_addr() const;
    EndpointAddr into_endpoint_addr() &&;

    // Defined with `SignedPacket` (signed_packet.hpp): builds this record's packet, signed by `secret_key`,
    // whose public key and record name are used (the id above is not consulted). Errors: `EncodingError`
    // `FailedBuildingPacket` whose source is the `SignedPacketBuildError`.
    support::Expected<SignedPacket, support::Error> to_pkarr_signed_packet(
        const taln_base::SecretKey& secret_key, std::uint32_t ttl) const;
    // The record a checked packet carries, its id being the packet's key. Errors: `ParseError`.
    static support::Expected<EndpointInfo, support::Error> from_pkarr_signed_packet(
        const SignedPacket& packet);

    // EndpointInfo { endpoint_id: PublicKey(…), data: EndpointData { … } }
    std::string debug_string() const;

    friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;
};

// ---- TXT attributes --------------------------------------------------------------------------------

// Declared in sort order.
enum class TalnAttr : std::uint8_t { Relay, Addr, UserData };

// "relay", "addr", "user-data".
std::string_view attr_text(TalnAttr attr);
// Exactly one of the three texts (case matters).
std::optional<TalnAttr> attr_from_str(std::string_view text);

// Values per key, in order of appearance; keys in `TalnAttr` order.
using AttrMap = std::map<TalnAttr, std::vector<std::string>>;

// The TXT texts of `data`, "key=value", in the order the record set carries them.
std::vector<std::string> to_txt_strings(const EndpointData& data);

// Reads one TXT text into `attrs`. Errors: `UnexpectedFormat` (no "="), `AttrFromString` (unknown key).
support::Expected<void, support::Error> add_txt_attr(AttrMap& attrs, std::string_view text);

// Reads the texts in order; the first bad text fails the whole read.
template <class Texts>
support::Expected<AttrMap, support::Error> parse_txt_attrs(const Texts& texts) {
    AttrMap attrs;
    for (const auto& text : texts) {
        auto added = add_txt_attr(attrs, std::string_view(text));
        if (!added) return support::unexpected(std::move(added).error());
    }
    return attrs;
}

// The record of `id` made of the attribute values; values that do not parse are skipped, user data over
// 245 bytes is dropped. Never fails.
EndpointInfo endpoint_info_from_attrs(const EndpointId& id, const AttrMap& attrs);

// The id in "_taln.<z-base-32 id>[.more labels]". Errors: `NumLabels`, `NotAnTalnRecord`, `DecodingError`.
support::Expected<EndpointId, support::Error> endpoint_id_from_txt_name(std::string_view name);

}  // namespace taln_dns

template <>
struct support::ErrorCatalog<taln_dns::ParseError> {
    static constexpr std::string_view type_name = "ParseError";
    static constexpr ErrorVariant variants[] = {
        {"UnexpectedFormat", "Expected format `key=value`, received `{}`"},
        {"AttrFromString", "Could not convert key to Attr"},
        {"NumLabels", "Expected 2 labels, received {}"},
        {"Utf8", "Could not parse labels"},
        {"NotAnTalnRecord", "Record is not an `taln` record, expected `_taln`, got `{}`"},
        {"DecodingError", "ParseError::DecodingError"},
    };
};

template <>
struct support::ErrorCatalog<taln_dns::EncodingError> {
    static constexpr std::string_view type_name = "EncodingError";
    static constexpr ErrorVariant variants[] = {
        {"FailedBuildingPacket", "EncodingError::FailedBuildingPacket"},
    };
};

template <>
struct support::ErrorCatalog<taln_dns::MaxLengthExceededError> {
    static constexpr std::string_view type_name = "MaxLengthExceededError";
    static constexpr ErrorVariant variants[] = {{"", "max length exceeded"}};
};

// "{}" is the debug form: these values are logged as fields.
template <>
struct fmt::formatter<taln_dns::EndpointData> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const taln_dns::EndpointData& d, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(d.debug_string(), ctx);
    }
};
template <>
struct fmt::formatter<taln_dns::EndpointInfo> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const taln_dns::EndpointInfo& i, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(i.debug_string(), ctx);
    }
};
template <>
struct fmt::formatter<taln_dns::UserData> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const taln_dns::UserData& u, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(u.as_str(), ctx);
    }
};
