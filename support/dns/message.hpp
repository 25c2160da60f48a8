// DNS messages in wire format (RFC 1035, RFC 3596 for AAAA, RFC 2782 for SRV, RFC 6891 for OPT, with the
// multicast DNS bits of RFC 6762): the header, questions and the three record sections.
//
// Decoding is strict and bounded, for input from anyone:
//   - every length is checked against the bytes that are there (`Truncated`) and against its record data
//     (`BadRdata`: A is exactly 4 bytes, AAAA 16, a name or character-string may not run past its
//     record data, and the record data must be used up exactly);
//   - a compression pointer must point before the start of the stretch of name that holds it, so every jump
//     goes strictly backwards (no loops), and one name follows at most 128 pointers;
//   - labels are at most 63 bytes, names at most 255 bytes (wire form), label types 01 and 10 are refused;
//   - input longer than 65535 bytes is refused; bytes after the last record are ignored;
//   - nothing is reserved from the header's counts beyond what the remaining bytes can hold.
// Record types the codec does not know keep their record data as raw bytes.
//
// Encoding compresses names (RFC 1035 section 4.1.4): a suffix of a name that was already written at an
// offset below 16384 is replaced by a pointer to it. Suffixes are matched byte for byte, so letter case
// survives. Owner names, question names and the names in NS, CNAME, PTR and SOA data are compressed; SRV
// targets are written in full (RFC 2782) but may serve as pointer targets.
//
// Multicast DNS: the top bit of a question's class is `unicast_response` (QU) and the top bit of a
// record's class is `cache_flush`; they are split off on decoding and put back on encoding. OPT records are
// the exception: their class field is the sender's UDP payload size and is kept whole.
#pragma once

#include "support/dns/name.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace support::dns {

// Record and query types. Values without a name here are valid too (`static_cast<Type>(n)`).
enum class Type : std::uint16_t {
    A = 1,
    NS = 2,
    CNAME = 5,
    SOA = 6,
    PTR = 12,
    TXT = 16,
    AAAA = 28,
    SRV = 33,
    OPT = 41,
    ANY = 255,
};

// Classes, without the multicast DNS top bit.
enum class Class : std::uint16_t { IN = 1, ANY = 255 };

// "A", "TXT", …; "TYPE{n}" for types without a name (RFC 3597).
std::string to_string(Type type);

struct Header {
    std::uint16_t id = 0;
    bool response = false;             // QR
    std::uint8_t opcode = 0;           // 4 bits; 0 is QUERY
    bool authoritative = false;        // AA
    bool truncated = false;            // TC
    bool recursion_desired = false;    // RD
    bool recursion_available = false;  // RA
    std::uint8_t z = 0;                // 3 bits: Z, AD, CD
    std::uint8_t rcode = 0;            // 4 bits; 0 is NOERROR, 3 NXDOMAIN

    // The 16-bit flags word; encoding refuses an opcode or rcode above 15 and a z above 7.
    std::uint16_t flags() const;
    static Header from_flags(std::uint16_t id, std::uint16_t flags);

    friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
    Name name;
    Type type = Type::A;
    Class qclass = Class::IN;
    bool unicast_response = false;  // mDNS QU bit

    friend bool operator==(const Question&, const Question&) = default;
};

namespace rdata {

struct A {
    std::array<std::uint8_t, 4> address{};
    friend bool operator==(const A&, const A&) = default;
};
struct Aaaa {
    std::array<std::uint8_t, 16> address{};
    friend bool operator==(const Aaaa&, const Aaaa&) = default;
};
// The character-strings of a TXT record, each at most 255 bytes (checked when encoding). No strings at all
// is written as one empty string, as RFC 1035 and RFC 6763 want, and record data of length 0 decodes as
// one empty string too.
struct Txt {
    std::vector<std::string> strings;
    // The strings joined without separator.
    std::string joined() const;
    friend bool operator==(const Txt&, const Txt&) = default;
};
struct Ptr {
    Name name;
    friend bool operator==(const Ptr&, const Ptr&) = default;
};
struct Cname {
    Name name;
    friend bool operator==(const Cname&, const Cname&) = default;
};
struct Ns {
    Name name;
    friend bool operator==(const Ns&, const Ns&) = default;
};
struct Srv {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    Name target;
    friend bool operator==(const Srv&, const Srv&) = default;
};
struct Soa {
    Name mname;
    Name rname;
    std::uint32_t serial = 0;
    std::uint32_t refresh = 0;
    std::uint32_t retry = 0;
    std::uint32_t expire = 0;
    std::uint32_t minimum = 0;
    friend bool operator==(const Soa&, const Soa&) = default;
};
// EDNS options, passed through as bytes.
struct Opt {
    std::vector<std::uint8_t> options;
    friend bool operator==(const Opt&, const Opt&) = default;
};
// Any other type: its record data as bytes, never interpreted.
struct Raw {
    Type type;
    std::vector<std::uint8_t> data;
    friend bool operator==(const Raw&, const Raw&) = default;
};

}  // namespace rdata

using Rdata = std::variant<rdata::A, rdata::Aaaa, rdata::Txt, rdata::Ptr, rdata::Cname, rdata::Ns, rdata::Srv,
                           rdata::Soa, rdata::Opt, rdata::Raw>;

struct Record {
    Name name;
    // Without the cache-flush bit. For OPT: the whole class field (the UDP payload size).
    Class rclass = Class::IN;
    bool cache_flush = false;  // mDNS; always false for OPT
    std::uint32_t ttl = 0;     // for OPT: extended RCODE, version and flags
    Rdata data;

    Type type() const;
    // The data as `T`, or nullptr.
    template <class T>
    const T* as() const {
        return std::get_if<T>(&data);
    }

    friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
    Header header;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    friend bool operator==(const Message&, const Message&) = default;
};

inline constexpr std::size_t kHeaderLength = 12;
inline constexpr std::size_t kMaxMessageLength = 65535;
inline constexpr std::size_t kMaxCharacterString = 255;
// A name may follow at most this many compression pointers.
inline constexpr std::size_t kMaxPointers = 128;

// Errors: WireError variants (message with the byte offset where decoding stopped).
Expected<Message, Error> decode(std::span<const std::uint8_t> bytes);

// Errors: CharacterStringTooLong, RdataTooLong, TooManyEntries, HeaderFieldOutOfRange.
Expected<std::vector<std::uint8_t>, Error> encode(const Message& message);

}  // namespace support::dns
