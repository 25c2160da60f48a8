/*
 * Turns DNS messages from wire bytes into Message values and back. Decoding moves one Reader
 * through the header, the questions and the three record sections in wire order, and the first
 * failure ends it with an error that names a byte offset. Encoding appends to one Writer, which
 * remembers where name suffixes were written so that later names can point back to them. Both
 * directions split or join the top bit of the class field in the same way, and encoding first
 * checks that header fields and counts fit their bits.
 */
#include "support/dns/message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace support::dns {

namespace {

// Multicast DNS borrows the top bit of the class field: in a question it asks for a unicast reply,
// in a record it marks a cache flush.
constexpr std::uint16_t kTopBit = 0x8000;
// A compression pointer has 14 bits for its offset, so names further into the message cannot be
// pointed at.
constexpr std::size_t kMaxPointerOffset = 0x3FFF;
// The smallest question (root name, type, class) and record (root name, type, class, TTL, length).
constexpr std::size_t kMinQuestion = 5;
// These minimums only limit how much memory decode reserves; the reads themselves check the real
// lengths.
constexpr std::size_t kMinRecord = 11;

Error decode_error(WireError kind, std::size_t offset) {
    // The kind is used as an index, so the catalog's variants must stand in the order of the
    // enumerators' values.
    std::string_view base = ErrorCatalog<WireError>::variants[static_cast<std::size_t>(kind)].message;
    return Error::with_message(kind, fmt::format("{} at byte {}", base, offset));
}

// ---- decoding --------------------------------------------------------------------------------------

class Reader {
public:
    // Keeps a view of the bytes, so the buffer must outlive the reader.
    explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}

    std::size_t pos() const { return pos_; }
    // The position never passes the end, as otherwise this unsigned difference would wrap to a
    // huge number. The reading methods check before they advance, and take leaves that check to
    // its caller.
    std::size_t remaining() const { return b_.size() - pos_; }

    Expected<std::uint8_t, Error> u8() {
        if (remaining() < 1) return unexpected(decode_error(WireError::Truncated, b_.size()));
        return b_[pos_++];
    }
    Expected<std::uint16_t, Error> u16() {
        // A failed read leaves the position alone and reports the end of the message, where the
        // missing byte would have been.
        if (remaining() < 2) return unexpected(decode_error(WireError::Truncated, b_.size()));
        std::uint16_t v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    Expected<std::uint32_t, Error> u32() {
        if (remaining() < 4) return unexpected(decode_error(WireError::Truncated, b_.size()));
        std::uint32_t v = (std::uint32_t{b_[pos_]} << 24) | (std::uint32_t{b_[pos_ + 1]} << 16) |
                          (std::uint32_t{b_[pos_ + 2]} << 8) | std::uint32_t{b_[pos_ + 3]};
        pos_ += 4;
        return v;
    }
    // `n` bytes; the caller has checked that they are there.
    std::span<const std::uint8_t> take(std::size_t n) {
        auto out = b_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    // A possibly compressed name starting at the current position; the position moves past its in-place
    // part (up to and including the first pointer).
    Expected<Name, Error> name() {
        // Collects the name in uncompressed form, each label with its length byte in front,
        // however many pointers the message used.
        std::string wire;
        std::size_t labels = 0;
        // p wanders through the message, while pos_ is set just once, at the closing zero or at
        // the first pointer.
        std::size_t p = pos_;
        // The start of the stretch being read: a pointer must point before it, so stretches move strictly
        // backwards and cannot loop.
        std::size_t stretch_start = pos_;
        std::size_t pointers = 0;
        bool jumped = false;
        while (true) {
            if (p >= b_.size()) return unexpected(decode_error(WireError::Truncated, b_.size()));
            std::uint8_t len = b_[p];
            if (len == 0) {
                wire.push_back('\0');
                if (!jumped) pos_ = p + 1;
                // A zero byte straight away is the root name: a wire form of one byte and no
                // labels.
                return Name::from_valid_wire(std::move(wire), labels);
            }
            // The top two bits give the kind of entry: 00 is a label, 11 a pointer, and the other
            // two patterns are refused.
            switch (len & 0xC0) {
            case 0x00: {
                // The two type bits are clear, so the length is at most 63.
                if (p + 1 + len > b_.size()) return unexpected(decode_error(WireError::Truncated, b_.size()));
                // This label plus at least the closing zero byte.
                if (wire.size() + 1 + len + 1 > kMaxNameLength) {
                    return unexpected(decode_error(WireError::NameTooLong, p));
                }
                wire.append(reinterpret_cast<const char*>(&b_[p]), 1 + len);
                ++labels;
                p += 1 + len;
                break;
            }
            case 0xC0: {
                if (p + 2 > b_.size()) return unexpected(decode_error(WireError::Truncated, b_.size()));
                // The bytes C0 0C give target 12, the first byte after a 12-byte header. If that
                // pointer itself began a name at byte 12, the target would not lie before the
                // stretch and would be refused.
                std::size_t target = (std::size_t{len & 0x3Fu} << 8) | b_[p + 1];
                if (target >= stretch_start) return unexpected(decode_error(WireError::BadPointer, p));
                // Backward jumps already rule out loops; this limit bounds the work for a long
                // chain of pointers.
                if (++pointers > kMaxPointers) return unexpected(decode_error(WireError::TooManyPointers, p));
                // What follows the name in the message comes right after the first pointer, so
                // later jumps must not move the position.
                if (!jumped) {
                    pos_ = p + 2;
                    jumped = true;
                }
                p = target;
                stretch_start = target;
                break;
            }
            default:
                return unexpected(decode_error(WireError::BadLabelType, p));
            }
        }
    }

private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

// Unwraps a result into a new variable or returns its error from the enclosing function. It
// expands to several statements and declarations, so it needs a block of its own, cannot be the
// body of a bare if, and var must be unique in its scope.
#define DNS_TRY(var, expr)                                      \
    auto var##_result = (expr);                                 \
    if (!var##_result) return unexpected(std::move(var##_result).error()); \
    auto var = std::move(var##_result).value()

// The caller must have checked that length bytes remain; the unchecked take calls and end rely on
// it. Every case has to consume the data exactly, which the final position check enforces.
Expected<Rdata, Error> decode_rdata(Reader& r, Type type, std::size_t length) {
    const std::size_t start = r.pos();
    const std::size_t end = start + length;
    auto bad = [&] { return unexpected(decode_error(WireError::BadRdata, start)); };
    // Names inside record data: their in-place part must end inside the data.
    auto name_in_data = [&]() -> Expected<Name, Error> {
        auto n = r.name();
        // name() knows only the end of the message, so a name can run on into the next record and
        // has to be checked afterwards. A pointer inside it may still lead to earlier parts of the
        // message.
        if (n && r.pos() > end) return bad();
        return n;
    };
    Rdata out;
    switch (type) {
    case Type::A: {
        if (length != 4) return bad();
        rdata::A a;
        auto b = r.take(4);
        std::copy(b.begin(), b.end(), a.address.begin());
        out = a;
        break;
    }
    case Type::AAAA: {
        if (length != 16) return bad();
        rdata::Aaaa a;
        auto b = r.take(16);
        std::copy(b.begin(), b.end(), a.address.begin());
        out = a;
        break;
    }
    case Type::TXT: {
        rdata::Txt t;
        // Record data of length 0 counts as one empty string (RFC 6763 section 6.1).
        if (length == 0) t.strings.emplace_back();
        while (r.pos() < end) {
            std::size_t n = r.take(1)[0];
            // Each string is a length byte and that many bytes. With 5 bytes of data, a first byte
            // of 4 fits exactly, while 5 would run past the end.
            if (r.pos() + n > end) return bad();
            auto s = r.take(n);
            t.strings.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
        }
        out = std::move(t);
        break;
    }
    case Type::PTR:
    case Type::CNAME:
    case Type::NS: {
        DNS_TRY(n, name_in_data());
        if (type == Type::PTR) out = rdata::Ptr{std::move(n)};
        else if (type == Type::CNAME) out = rdata::Cname{std::move(n)};
        else out = rdata::Ns{std::move(n)};
        break;
    }
    case Type::SRV: {
        // Three 16-bit fields take 6 bytes and the shortest name takes 1. After this check the
        // three reads cannot fail, so their results are used directly.
        if (length < 7) return bad();
        rdata::Srv s;
        s.priority = *r.u16();
        s.weight = *r.u16();
        s.port = *r.u16();
        DNS_TRY(n, name_in_data());
        s.target = std::move(n);
        out = std::move(s);
        break;
    }
    case Type::SOA: {
        rdata::Soa s;
        DNS_TRY(m, name_in_data());
        DNS_TRY(rn, name_in_data());
        s.mname = std::move(m);
        s.rname = std::move(rn);
        // The names vary in length, so the room for the five 32-bit fields can only be checked
        // after them. It must be exactly 20 bytes, and then none of the reads can fail.
        if (end - r.pos() != 20) return bad();
        s.serial = *r.u32();
        s.refresh = *r.u32();
        s.retry = *r.u32();
        s.expire = *r.u32();
        s.minimum = *r.u32();
        out = std::move(s);
        break;
    }
    case Type::OPT: {
        auto b = r.take(length);
        out = rdata::Opt{{b.begin(), b.end()}};
        break;
    }
    // Types without a case of their own keep their number and bytes, so encode can write them
    // back.
    default: {
        auto b = r.take(length);
        out = rdata::Raw{type, {b.begin(), b.end()}};
        break;
    }
    }
    // Catches data left over, such as bytes after the name in a PTR record.
    if (r.pos() != end) return bad();
    return out;
}

Expected<Question, Error> decode_question(Reader& r) {
    DNS_TRY(name, r.name());
    DNS_TRY(type, r.u16());
    DNS_TRY(cls, r.u16());
    // A class field of 0x8001 becomes class 1 with unicast_response set.
    return Question{std::move(name), static_cast<Type>(type), static_cast<Class>(cls & ~kTopBit),
                    (cls & kTopBit) != 0};
}

Expected<Record, Error> decode_record(Reader& r) {
    DNS_TRY(name, r.name());
    DNS_TRY(type_value, r.u16());
    DNS_TRY(cls, r.u16());
    DNS_TRY(ttl, r.u32());
    DNS_TRY(length, r.u16());
    if (r.remaining() < length) {
        // The sum is the size of the message, the same offset that the reader's own truncation
        // errors give.
        return unexpected(decode_error(WireError::Truncated, r.pos() + r.remaining()));
    }
    Type type = static_cast<Type>(type_value);
    DNS_TRY(data, decode_rdata(r, type, length));
    Record rec;
    rec.name = std::move(name);
    // An OPT record uses the class field for the sender's UDP payload size, so all 16 bits are
    // kept and the top one is no flag.
    if (type == Type::OPT) {
        rec.rclass = static_cast<Class>(cls);
    } else {
        rec.rclass = static_cast<Class>(cls & ~kTopBit);
        rec.cache_flush = (cls & kTopBit) != 0;
    }
    rec.ttl = ttl;
    rec.data = std::move(data);
    return rec;
}

// ---- encoding --------------------------------------------------------------------------------------

class Writer {
public:
    std::vector<std::uint8_t> out;

    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(const void* data, std::size_t n) {
        auto p = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), p, p + n);
    }

    // Writes `name`, replacing its longest already-written suffix with a pointer when `compress`. Every
    // suffix written in full below offset 16384 becomes a pointer target. The keys view the names of the
    // message being encoded, which outlive the writer's use.
    void name(const Name& name, bool compress) {
        std::string_view wire = name.wire();
        std::size_t off = 0;
        // Goes label by label from the full name to ever shorter suffixes, so the first match is
        // the longest. The root name skips the loop and is a single zero byte.
        while (static_cast<std::uint8_t>(wire[off]) != 0) {
            std::string_view suffix = wire.substr(off);
            if (compress) {
                auto it = targets_.find(suffix);
                if (it != targets_.end()) {
                    // Stored offsets fit in 14 bits, so the OR cannot disturb the two marker bits.
                    // The pointer ends the name, and no zero byte follows it.
                    u16(static_cast<std::uint16_t>(0xC000 | it->second));
                    return;
                }
            }
            if (out.size() <= kMaxPointerOffset) {
                // The offset is taken before the label is written, so it is where the suffix
                // starts. After a.example.org at offset 12, example.org is known at 14, and
                // b.example.org becomes the label b and the pointer C0 0E. Names written without
                // compression are recorded too.
                targets_.emplace(suffix, static_cast<std::uint16_t>(out.size()));
            }
            std::size_t len = static_cast<std::uint8_t>(wire[off]);
            bytes(wire.data() + off, 1 + len);
            off += 1 + len;
        }
        u8(0);
    }

private:
    std::unordered_map<std::string_view, std::uint16_t> targets_;
};

Expected<void, Error> encode_rdata(Writer& w, const Rdata& data) {
    return std::visit(
        [&](const auto& d) -> Expected<void, Error> {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, rdata::A> || std::is_same_v<T, rdata::Aaaa>) {
                w.bytes(d.address.data(), d.address.size());
            } else if constexpr (std::is_same_v<T, rdata::Txt>) {
                // TXT data needs at least one string, so an empty list is written as one empty
                // string.
                if (d.strings.empty()) w.u8(0);
                for (const std::string& s : d.strings) {
                    // The length is stored in one byte, so the cast below would cut off a larger
                    // size.
                    if (s.size() > kMaxCharacterString) {
                        return unexpected(Error(WireError::CharacterStringTooLong));
                    }
                    w.u8(static_cast<std::uint8_t>(s.size()));
                    w.bytes(s.data(), s.size());
                }
            } else if constexpr (std::is_same_v<T, rdata::Ptr> || std::is_same_v<T, rdata::Cname> ||
                                 std::is_same_v<T, rdata::Ns>) {
                w.name(d.name, true);
            } else if constexpr (std::is_same_v<T, rdata::Srv>) {
                w.u16(d.priority);
                w.u16(d.weight);
                w.u16(d.port);
                // RFC 2782 rules out compression for the SRV target, so it is written in full;
                // decoding accepts either form.
                w.name(d.target, false);
            } else if constexpr (std::is_same_v<T, rdata::Soa>) {
                w.name(d.mname, true);
                w.name(d.rname, true);
                w.u32(d.serial);
                w.u32(d.refresh);
                w.u32(d.retry);
                w.u32(d.expire);
                w.u32(d.minimum);
            } else if constexpr (std::is_same_v<T, rdata::Opt>) {
                w.bytes(d.options.data(), d.options.size());
            } else {
                // The last branch takes whatever alternative is not named above and expects a data
                // member, so a new record type needs its own branch before it.
                w.bytes(d.data.data(), d.data.size());
            }
            return {};
        },
        data);
}

Expected<void, Error> encode_record(Writer& w, const Record& rec) {
    w.name(rec.name, true);
    Type type = rec.type();
    w.u16(static_cast<std::uint16_t>(type));
    std::uint16_t cls = static_cast<std::uint16_t>(rec.rclass);
    if (type != Type::OPT) {
        // The top bit comes from cache_flush alone; one already present in rclass is cleared
        // first. OPT skips this, matching decode_record.
        cls = static_cast<std::uint16_t>((cls & ~kTopBit) | (rec.cache_flush ? kTopBit : 0));
    }
    w.u16(cls);
    w.u32(rec.ttl);
    std::size_t length_at = w.out.size();
    // The data length depends on name compression, so two bytes are held here and filled in once
    // the data is written. If they stand at 40 and the output then ends at 46, the length is 46 -
    // 40 - 2 = 4.
    w.u16(0);
    auto done = encode_rdata(w, rec.data);
    if (!done) return done;
    std::size_t length = w.out.size() - length_at - 2;
    if (length > 0xFFFF) return unexpected(Error(WireError::RdataTooLong));
    w.out[length_at] = static_cast<std::uint8_t>(length >> 8);
    w.out[length_at + 1] = static_cast<std::uint8_t>(length);
    return {};
}

}  // namespace

std::string to_string(Type type) {
    switch (type) {
    case Type::A: return "A";
    case Type::NS: return "NS";
    case Type::CNAME: return "CNAME";
    case Type::SOA: return "SOA";
    case Type::PTR: return "PTR";
    case Type::TXT: return "TXT";
    case Type::AAAA: return "AAAA";
    case Type::SRV: return "SRV";
    case Type::OPT: return "OPT";
    case Type::ANY: return "ANY";
    }
    // The switch has no default, so an unlisted number ends up here; 65 gives TYPE65.
    return fmt::format("TYPE{}", static_cast<std::uint16_t>(type));
}

// Packs the fields into the second 16-bit word of the header; an authoritative response with all
// else zero is 0x8400. The masks keep an oversized field out of its neighbours, but they cut it
// silently, so encode checks the ranges first.
std::uint16_t Header::flags() const {
    return static_cast<std::uint16_t>((response ? 0x8000 : 0) | ((opcode & 0xF) << 11) |
                                      (authoritative ? 0x0400 : 0) | (truncated ? 0x0200 : 0) |
                                      (recursion_desired ? 0x0100 : 0) | (recursion_available ? 0x0080 : 0) |
                                      ((z & 0x7) << 4) | (rcode & 0xF));
}

// The inverse of flags(). 0x8180 gives a response with recursion desired and available, and opcode
// and rcode 0.
Header Header::from_flags(std::uint16_t id, std::uint16_t flags) {
    Header h;
    h.id = id;
    h.response = (flags & 0x8000) != 0;
    h.opcode = static_cast<std::uint8_t>((flags >> 11) & 0xF);
    h.authoritative = (flags & 0x0400) != 0;
    h.truncated = (flags & 0x0200) != 0;
    h.recursion_desired = (flags & 0x0100) != 0;
    h.recursion_available = (flags & 0x0080) != 0;
    h.z = static_cast<std::uint8_t>((flags >> 4) & 0x7);
    h.rcode = static_cast<std::uint8_t>(flags & 0xF);
    return h;
}

std::string rdata::Txt::joined() const {
    std::size_t n = 0;
    for (const auto& s : strings) n += s.size();
    std::string out;
    out.reserve(n);
    for (const auto& s : strings) out += s;
    return out;
}

// The type follows from the alternative held in data, so the two cannot disagree; raw data carries
// its own number.
Type Record::type() const {
    return std::visit(
        [](const auto& d) -> Type {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, rdata::A>) return Type::A;
            else if constexpr (std::is_same_v<T, rdata::Aaaa>) return Type::AAAA;
            else if constexpr (std::is_same_v<T, rdata::Txt>) return Type::TXT;
            else if constexpr (std::is_same_v<T, rdata::Ptr>) return Type::PTR;
            else if constexpr (std::is_same_v<T, rdata::Cname>) return Type::CNAME;
            else if constexpr (std::is_same_v<T, rdata::Ns>) return Type::NS;
            else if constexpr (std::is_same_v<T, rdata::Srv>) return Type::SRV;
            else if constexpr (std::is_same_v<T, rdata::Soa>) return Type::SOA;
            else if constexpr (std::is_same_v<T, rdata::Opt>) return Type::OPT;
            else return d.type;
        },
        data);
}

Expected<Message, Error> decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxMessageLength) {
        return unexpected(decode_error(WireError::MessageTooLarge, kMaxMessageLength));
    }
    // The six header reads below use their results unchecked and depend on this test.
    if (bytes.size() < kHeaderLength) return unexpected(decode_error(WireError::Truncated, bytes.size()));
    Reader r(bytes);
    Message m;
    std::uint16_t id = *r.u16();
    std::uint16_t flags = *r.u16();
    m.header = Header::from_flags(id, flags);
    std::uint16_t qd = *r.u16();
    std::uint16_t an = *r.u16();
    std::uint16_t ns = *r.u16();
    std::uint16_t ar = *r.u16();

    // The count comes from the message and may be far too high. With 100 bytes left, at most 20
    // questions are reserved, whatever the header says.
    m.questions.reserve(std::min<std::size_t>(qd, r.remaining() / kMinQuestion));
    for (std::uint16_t i = 0; i < qd; ++i) {
        DNS_TRY(q, decode_question(r));
        m.questions.push_back(std::move(q));
    }
    for (auto [count, section] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities},
                                  std::pair{ar, &m.additionals}}) {
        // The same cap applies to each section, measured against the bytes still left when it
        // starts.
        section->reserve(std::min<std::size_t>(count, r.remaining() / kMinRecord));
        for (std::uint16_t i = 0; i < count; ++i) {
            DNS_TRY(rec, decode_record(r));
            section->push_back(std::move(rec));
        }
    }
    return m;
}

Expected<std::vector<std::uint8_t>, Error> encode(const Message& m) {
    const Header& h = m.header;
    if (h.opcode > 0xF || h.rcode > 0xF || h.z > 0x7) {
        return unexpected(Error(WireError::HeaderFieldOutOfRange));
    }
    for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
        // Each count has a 16-bit field, so a larger one would be cut off by the casts below.
        if (n > 0xFFFF) return unexpected(Error(WireError::TooManyEntries));
    }
    Writer w;
    w.out.reserve(512);
    w.u16(h.id);
    w.u16(h.flags());
    w.u16(static_cast<std::uint16_t>(m.questions.size()));
    w.u16(static_cast<std::uint16_t>(m.answers.size()));
    w.u16(static_cast<std::uint16_t>(m.authorities.size()));
    w.u16(static_cast<std::uint16_t>(m.additionals.size()));
    for (const Question& q : m.questions) {
        w.name(q.name, true);
        w.u16(static_cast<std::uint16_t>(q.type));
        std::uint16_t cls = static_cast<std::uint16_t>((static_cast<std::uint16_t>(q.qclass) & ~kTopBit) |
                                                       (q.unicast_response ? kTopBit : 0));
        w.u16(cls);
    }
    // The order must match the counts written above, since nothing in the message marks where a
    // section ends.
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
        for (const Record& rec : *section) {
            auto done = encode_record(w, rec);
            if (!done) return unexpected(std::move(done).error());
        }
    }
    // A member of a local variable is not moved implicitly on return, so without std::move the
    // buffer would be copied.
    return std::move(w.out);
}

}  // namespace support::dns

#undef DNS_TRY
