/*
 * Builds, reads and compares domain names held as one wire-form string: each label after its
 * length byte, then a zero byte. Text is split at the dots and handed to the label builder, which
 * checks every limit before it makes a name. The readers walk from length byte to length byte with
 * no bounds checks, relying on that closing zero and on valid lengths. Equality, suffix test and
 * hash all fold ASCII case, so equal names hash alike.
 */
#include "support/dns/name.hpp"

#include "support/text/text.hpp"

#include <random>

namespace support::dns {

namespace {

// Length bytes are at most 63, below 'A', so lower-casing the whole wire form only touches label bytes.
bool wire_equal_ignore_case(std::string_view a, std::string_view b) {
    return text::eq_ignore_ascii_case(a, b);
}

}  // namespace

Expected<Name, Error> Name::from_labels(std::span<const std::string_view> labels) {
    std::string wire;
    // Starts at 1 for the closing zero byte; labels "a" and "bc" give 1 + 2 + 3 = 6.
    std::size_t total = 1;
    for (std::string_view label : labels) {
        if (label.empty()) return unexpected(Error(WireError::EmptyLabel));
        if (label.size() > kMaxLabelLength) return unexpected(Error(WireError::LabelTooLong));
        total += 1 + label.size();
    }
    if (total > kMaxNameLength) return unexpected(Error(WireError::NameTooLong));
    wire.reserve(total);
    for (std::string_view label : labels) {
        wire.push_back(static_cast<char>(label.size()));
        wire.append(label);
    }
    wire.push_back('\0');
    return Name(std::move(wire), labels.size());
}

Expected<Name, Error> Name::parse(std::string_view text) {
    // Only one dot is dropped, so "a.." still ends in an empty label and fails with EmptyLabel.
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty()) return Name();
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            labels.push_back(text.substr(start));
            break;
        }
        labels.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    return from_labels(labels);
}

Name Name::from_valid_wire(std::string wire, std::size_t label_count) {
    return Name(std::move(wire), label_count);
}

// The views point into `wire_`, so they must not outlive this name or a change to it.
std::vector<std::string_view> Name::labels() const {
    std::vector<std::string_view> out;
    out.reserve(labels_);
    std::string_view w = wire_;
    std::size_t pos = 0;
    while (static_cast<std::uint8_t>(w[pos]) != 0) {
        std::size_t len = static_cast<std::uint8_t>(w[pos]);
        out.push_back(w.substr(pos + 1, len));
        pos += 1 + len;
    }
    return out;
}

std::string Name::to_string() const {
    if (is_root()) return ".";
    std::string out;
    out.reserve(wire_.size());
    std::size_t pos = 0;
    while (static_cast<std::uint8_t>(wire_[pos]) != 0) {
        std::size_t len = static_cast<std::uint8_t>(wire_[pos]);
        if (pos != 0) out.push_back('.');
        out.append(wire_, pos + 1, len);
        pos += 1 + len;
    }
    return out;
}

bool Name::ends_with(const Name& suffix) const {
    if (suffix.labels_ > labels_) return false;
    // Skip the labels that are not part of the suffix; what is left must be the suffix.
    std::size_t pos = 0;
    // For "a.bc.d" and suffix "d", two labels are skipped and `pos` goes 0, 2, 5. Starting on a
    // label boundary keeps "xd" from matching "d". With the root as suffix, only the zero byte is
    // left to compare.
    for (std::size_t skip = labels_ - suffix.labels_; skip > 0; --skip) {
        pos += 1 + static_cast<std::uint8_t>(wire_[pos]);
    }
    return wire_equal_ignore_case(std::string_view(wire_).substr(pos), suffix.wire_);
}

bool operator==(const Name& a, const Name& b) { return wire_equal_ignore_case(a.wire_, b.wire_); }

}  // namespace support::dns

std::size_t std::hash<support::dns::Name>::operator()(const support::dns::Name& name) const noexcept {
    // FNV-1a over the lower-cased wire form. Names come from peers; a per-process random start keeps them
    // from planning collisions offline.
    static const std::size_t seed = [] {
        std::random_device rd;
        return (static_cast<std::size_t>(rd()) << 32) ^ rd();
    }();
    std::size_t h = 1469598103934665603ull ^ seed;
    for (char c : name.wire()) {
        // Must fold case just as `==` does, or equal names could land in different buckets.
        h ^= static_cast<unsigned char>(support::text::ascii_lower(c));
        h *= 1099511628211ull;
    }
    return h;
}
