// Domain names as DNS carries them (RFC 1035 section 3.1): a sequence of labels of 1 to 63 bytes each,
// at most 255 bytes in wire form (every label with its length byte, plus the closing zero byte).
//
// A `Name` always holds a valid name. Labels are arbitrary bytes: "_taln" and z-base-32 labels, service
// instance names with blanks (RFC 6763) and UTF-8 are all kept as given.
//
// Text form: the labels joined by "." without escaping, the root name as ".". Reading a text splits it at
// every "." (one final "." is dropped), so a label holding "." can only be made with `from_labels`.
//
// Comparison: `==` and the hash ignore ASCII letter case, as DNS does (RFC 4343); `equals_exact`
// compares bytes.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support::dns {

// The errors of the DNS wire codec.
enum class WireError {
    Truncated,
    MessageTooLarge,
    LabelTooLong,
    NameTooLong,
    EmptyLabel,
    BadLabelType,
    BadPointer,
    TooManyPointers,
    BadRdata,
    CharacterStringTooLong,
    RdataTooLong,
    TooManyEntries,
    HeaderFieldOutOfRange,
};

inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 255;

class Name {
public:
    // The root name.
    Name() : wire_(1, '\0') {}

    // "a.b.c" or "a.b.c."; "" and "." give the root. Errors: EmptyLabel, LabelTooLong, NameTooLong.
    static Expected<Name, Error> parse(std::string_view text);
    // The labels as given, most specific first. Errors: EmptyLabel, LabelTooLong, NameTooLong.
    static Expected<Name, Error> from_labels(std::span<const std::string_view> labels);
    static Expected<Name, Error> from_labels(std::initializer_list<std::string_view> labels) {
        return from_labels(std::span<const std::string_view>(labels.begin(), labels.size()));
    }
    // From the uncompressed wire form; the caller guarantees it is valid (the decoder uses it).
    static Name from_valid_wire(std::string wire, std::size_t label_count);

    bool is_root() const { return labels_ == 0; }
    std::size_t label_count() const { return labels_; }
    std::vector<std::string_view> labels() const;
    // The uncompressed wire form, closing zero byte included.
    std::string_view wire() const { return wire_; }
    std::size_t wire_length() const { return wire_.size(); }

    // Labels joined by "."; the root is ".".
    std::string to_string() const;

    // Whether the last labels of this name are `suffix` (ASCII case ignored). Every name ends with the root.
    bool ends_with(const Name& suffix) const;
    bool equals_exact(const Name& other) const { return wire_ == other.wire_; }

    friend bool operator==(const Name& a, const Name& b);

private:
    Name(std::string wire, std::size_t labels) : wire_(std::move(wire)), labels_(labels) {}

    std::string wire_;
    std::size_t labels_ = 0;
};

}  // namespace support::dns

template <>
struct support::ErrorCatalog<support::dns::WireError> {
    static constexpr std::string_view type_name = "WireError";
    static constexpr ErrorVariant variants[] = {
        {"Truncated", "unexpected end of message"},
        {"MessageTooLarge", "message longer than 65535 bytes"},
        {"LabelTooLong", "label longer than 63 bytes"},
        {"NameTooLong", "name longer than 255 bytes"},
        {"EmptyLabel", "empty label in name"},
        {"BadLabelType", "reserved label type"},
        {"BadPointer", "compression pointer does not point to an earlier name"},
        {"TooManyPointers", "too many compression pointers in one name"},
        {"BadRdata", "malformed record data"},
        {"CharacterStringTooLong", "character-string longer than 255 bytes"},
        {"RdataTooLong", "record data longer than 65535 bytes"},
        {"TooManyEntries", "more than 65535 entries in one section"},
        {"HeaderFieldOutOfRange", "header field out of range"},
    };
};

// Case-insensitive, to match `==`.
template <>
struct std::hash<support::dns::Name> {
    std::size_t operator()(const support::dns::Name& name) const noexcept;
};

// "{}" is the text form.
template <>
struct fmt::formatter<support::dns::Name> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const support::dns::Name& n, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(n.to_string(), ctx);
    }
};
