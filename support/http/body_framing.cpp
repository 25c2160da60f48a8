/*
 * Decodes a request body as a resumable state machine, so input may be cut at any byte between
 * calls. Body bytes are copied in blocks, while chunk framing is read byte by byte. A chunked body
 * cycles through size line, data and closing CRLF until a size of zero leads to the trailer, whose
 * blank line ends it. All progress lives in the object, and the helpers that close a line reset
 * its per-line fields for the next one.
 */
#include "support/http/body_framing.hpp"

#include "support/http/message.hpp"
#include "support/text/ascii.hpp"

#include <algorithm>
#include <cstring>

namespace support::http {

namespace {

// Control bytes other than tab never belong in a chunk line or a trailer.
bool is_control(char c) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test; the
    // cast keeps them out of the control range.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
}

// A chunk size of more than 16 hex digits does not fit 64 bits (leading zeros included: no reader needs
// them, and they hide the size from a reader that stops early).
constexpr std::size_t kMaxSizeDigits = 16;

Error framing_error(std::string_view what) { return Error("malformed chunked body: " + std::string(what)); }

}  // namespace

// A declared length of 0 must start out as Done: in the Length state with nothing remaining,
// decode would return as if the output were full and done() would never become true.
RequestBodyFraming::RequestBodyFraming(Kind kind, std::uint64_t n) : remaining_(n) {
    switch (kind) {
        case Kind::None: state_ = State::Done; break;
        case Kind::Length: state_ = n == 0 ? State::Done : State::Length; break;
        case Kind::Chunked: state_ = State::Size; break;
    }
}

// CR yields false like an ordinary byte and is not counted, so callers must skip it themselves.
// With a limit of 4096, the 4096th byte of a line passes and the 4097th fails.
Expected<bool, Error> RequestBodyFraming::line_byte(char c, std::size_t limit) {
    if (after_cr_) {
        if (c != '\n') return unexpected(framing_error("CR without LF"));
        after_cr_ = false;
        return true;
    }
    if (c == '\n') return unexpected(framing_error("line ends in a bare LF"));
    if (c == '\r') {
        after_cr_ = true;
        return false;
    }
    if (++line_length_ > limit) return unexpected(framing_error("line too long"));
    return false;
}

// `remaining_` is left alone, as it now holds the chunk's size; the rest is cleared for the next
// size line.
Expected<void, Error> RequestBodyFraming::size_line_ended() {
    // Reached for an empty line; other lines that lack a leading digit are refused in decode at
    // their first byte.
    if (digits_ == 0) return unexpected(framing_error("chunk size missing"));
    line_length_ = 0;
    digits_ = 0;
    size_ended_ = false;
    ext_seen_ = false;
    state_ = remaining_ == 0 ? State::Trailer : State::Data;
    return {};
}

Expected<void, Error> RequestBodyFraming::trailer_line_ended() {
    const bool empty = line_length_ == 0;
    // The 2 stands for the CRLF, which line_byte does not count: "X: 1" adds 4 + 2 = 6.
    trailer_bytes_ += line_length_ + 2;
    // Worked out before the resets below wipe its inputs. "abc" fails for want of a colon, ":x"
    // for want of a name.
    const bool valid = line_name_ > 0 && line_colon_ && !line_bad_;
    line_length_ = 0;
    line_name_ = 0;
    line_colon_ = false;
    line_bad_ = false;
    if (empty) {
        state_ = State::Done;
        return {};
    }
    if (!valid) return unexpected(framing_error("invalid trailer field"));
    if (trailer_bytes_ > kMaxTrailers) return unexpected(framing_error("trailer section too large"));
    return {};
}

// `room` is the full size of `out` and `produced` the part already filled, so `produced` must not
// exceed `room` on entry. On success the caller drops the returned number of bytes and passes the
// rest again.
Expected<std::size_t, Error> RequestBodyFraming::decode(std::string_view in, char* out, std::size_t room,
                                                        std::size_t& produced) {
    std::size_t pos = 0;
    while (pos < in.size() && state_ != State::Done) {
        switch (state_) {
            case State::Length:
            case State::Data: {
                // With 10 bytes remaining, 4 in hand and room for 6, this copies 4. In both states
                // `remaining_` is above zero and input is left, so only a full output gives 0.
                const std::uint64_t can = std::min<std::uint64_t>({remaining_, in.size() - pos, room - produced});
                if (can == 0) return pos;  // `out` is full
                std::memcpy(out + produced, in.data() + pos, static_cast<std::size_t>(can));
                produced += static_cast<std::size_t>(can);
                pos += static_cast<std::size_t>(can);
                remaining_ -= can;
                if (remaining_ == 0) state_ = state_ == State::Length ? State::Done : State::DataEnd;
                break;
            }
            case State::DataEnd: {
                // Exactly CRLF after the chunk's bytes.
                const char c = in[pos++];
                // `after_cr_` serves here too: CR sets it, LF clears it and moves on to the next
                // size line, so a split between the two bytes is handled.
                if (c != (after_cr_ ? '\n' : '\r')) return unexpected(framing_error("chunk data not followed by CRLF"));
                after_cr_ = !after_cr_;
                if (!after_cr_) state_ = State::Size;
                break;
            }
            case State::Size: {
                const char c = in[pos++];
                auto ended = line_byte(c, kMaxChunkLine);
                if (!ended) return unexpected(std::move(ended).error());
                if (*ended) {
                    if (auto ok = size_line_ended(); !ok) return unexpected(std::move(ok).error());
                    break;
                }
                // line_byte has recorded the CR; falling through would treat it as part of the
                // chunk size.
                if (c == '\r') break;
                if (!size_ended_) {
                    const int d = support::text::hex_digit_value(c);
                    if (d >= 0) {
                        // Sixteen digits of 4 bits fill exactly 64, so this bound also keeps the
                        // multiplication below from overflowing.
                        if (++digits_ > kMaxSizeDigits) return unexpected(framing_error("chunk size too long"));
                        // `remaining_` is 0 whenever a size line starts. "1a" goes 0 * 16 + 1 = 1,
                        // then 1 * 16 + 10 = 26.
                        remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(d);
                        break;
                    }
                    if (digits_ == 0) return unexpected(framing_error("chunk size is not hexadecimal"));
                    // The byte that ends the digits is still checked below: "5;" and "5 " pass,
                    // "5x" fails. In "5 5" the second 5 is refused, as digits no longer count.
                    size_ended_ = true;
                }
                if (is_control(c)) return unexpected(framing_error("control byte in a chunk line"));
                // After the size: blanks, then only an extension introduced by ";".
                if (!ext_seen_) {
                    if (c == ';') {
                        ext_seen_ = true;
                    } else if (c != ' ' && c != '\t') {
                        return unexpected(framing_error("chunk size is not hexadecimal"));
                    }
                }
                break;
            }
            case State::Trailer: {
                const char c = in[pos++];
                auto ended = line_byte(c, kMaxTrailers);
                if (!ended) return unexpected(std::move(ended).error());
                if (*ended) {
                    if (auto ok = trailer_line_ended(); !ok) return unexpected(std::move(ok).error());
                    break;
                }
                if (c == '\r') break;
                if (is_control(c)) {
                    // Only noted here; trailer_line_ended refuses the field once its line is
                    // complete.
                    line_bad_ = true;
                } else if (!line_colon_) {
                    if (c == ':') {
                        line_colon_ = true;
                    } else if (is_token(std::string_view(&c, 1))) {
                        ++line_name_;
                    } else {
                        line_bad_ = true;
                    }
                }
                // Checked on each byte, so an endless line fails before its end. After 65000
                // earlier bytes, a line may reach 536 here but not 537; its CRLF is added at the
                // line's end.
                if (trailer_bytes_ + line_length_ > kMaxTrailers) {
                    return unexpected(framing_error("trailer section too large"));
                }
                break;
            }
            case State::Done: break;
        }
    }
    // Bytes after the body's end are left unread and uncounted; once Done, further calls return 0.
    return pos;
}

}  // namespace support::http
