// How the server reads a request body off the wire: a declared length, or the chunked coding, decoded
// strictly. A client's framing decides where its request ends and the next one begins, so anything the
// server cannot read with certainty is refused rather than guessed at: lines must end in CRLF (a bare LF
// or CR is an error), a chunk size has 1 to 16 hex digits, and lines and trailers are bounded.
//
//     RequestBodyFraming body = RequestBodyFraming::chunked();
//     auto used = body.decode(bytes_in_hand, out, room, produced);   // error: answer 400, close
//     consume(*used); ...                                             // until body.done()
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace support::http {

// Longest chunk-size line (extensions included) and longest trailer section.
inline constexpr std::size_t kMaxChunkLine = 4096;
inline constexpr std::size_t kMaxTrailers = 64 * 1024;

class RequestBodyFraming {
public:
    // No body at all, a body of `n` bytes, or the chunked coding.
    static RequestBodyFraming none() { return RequestBodyFraming(Kind::None, 0); }
    static RequestBodyFraming length(std::uint64_t n) { return RequestBodyFraming(Kind::Length, n); }
    static RequestBodyFraming chunked() { return RequestBodyFraming(Kind::Chunked, 0); }

    // Reads from `in` as far as it can: body bytes go to `out` (at most `room` of them, counted in
    // `produced`, which grows), framing bytes are checked and dropped. Returns the bytes of `in` used;
    // stops at the body's end, when `out` is full, or when `in` is spent. Fails, naming the fault, when
    // the framing is malformed; the decoder is then of no further use.
    Expected<std::size_t, Error> decode(std::string_view in, char* out, std::size_t room, std::size_t& produced);

    bool done() const { return state_ == State::Done; }

private:
    enum class Kind { None, Length, Chunked };
    enum class State { Size, Data, DataEnd, Trailer, Length, Done };

    RequestBodyFraming(Kind kind, std::uint64_t n);
    // One byte of a CRLF-ended line; true when the line ended with it.
    Expected<bool, Error> line_byte(char c, std::size_t limit);
    Expected<void, Error> size_line_ended();
    Expected<void, Error> trailer_line_ended();

    State state_;
    std::uint64_t remaining_ = 0;
    // The line being read: its length, whether its last byte was CR, and for a size line the size so far.
    std::size_t line_length_ = 0;
    bool after_cr_ = false;
    std::size_t digits_ = 0;
    bool size_ended_ = false;  // past the hex digits: only an extension may follow
    bool ext_seen_ = false;
    std::size_t trailer_bytes_ = 0;
    std::size_t line_name_ = 0;  // trailer: bytes of a field name read so far
    bool line_colon_ = false;
    bool line_bad_ = false;
};

}  // namespace support::http
