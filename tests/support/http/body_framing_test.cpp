// The server's strict request body decoding: what a client's framing yields, fed whole or a byte at a
// time, and which framings are refused. Every refused case is one a lenient reader would take some other
// way (as a body of another size, or as the start of the next request).
#include "support/http/body_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using support::http::RequestBodyFraming;

struct Outcome {
    bool ok = true;
    std::string body;
    std::size_t used = 0;  // bytes of the input taken
    bool done = false;
    std::string error;
};

// Feeds `wire` in pieces of `piece` bytes (0: whole) into an output of `room` bytes that is emptied
// whenever it fills.
Outcome run(RequestBodyFraming framing, const std::string& wire, std::size_t piece, std::size_t room = 7) {
    Outcome out;
    std::string buffer(room, '\0');
    std::size_t pos = 0;
    while (pos < wire.size() && !framing.done()) {
        const std::size_t n = piece == 0 ? wire.size() - pos : std::min(piece, wire.size() - pos);
        std::string_view in(wire.data() + pos, n);
        // A piece is offered until the decoder has taken all of it (the output may fill first).
        while (!in.empty() && !framing.done()) {
            std::size_t produced = 0;
            auto used = framing.decode(in, buffer.data(), buffer.size(), produced);
            if (!used) {
                out.ok = false;
                out.error = used.error().to_string();
                return out;
            }
            out.body.append(buffer.data(), produced);
            in.remove_prefix(*used);
            pos += *used;
            if (*used == 0 && produced == 0) break;
        }
        if (!in.empty() && !framing.done()) break;
    }
    out.used = pos;
    out.done = framing.done();
    return out;
}

TEST(RequestBodyFraming, DecodesLengthsAndChunksWholeOrByteByByte) {
    struct Case {
        std::string name;
        RequestBodyFraming framing;
        std::string wire;
        std::string body;
        std::size_t used;  // where the next request would begin
    };
    const std::vector<Case> cases = {
        {"no body", RequestBodyFraming::none(), "GET / HTTP/1.1\r\n", "", 0},
        {"a length", RequestBodyFraming::length(5), "helloGET", "hello", 5},
        {"a zero length", RequestBodyFraming::length(0), "GET", "", 0},
        {"chunks", RequestBodyFraming::chunked(), "5\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\nGET", "hello0123456789", 30},
        {"upper-case hex and 16 digits", RequestBodyFraming::chunked(), "000000000000000B\r\nhello world\r\n0\r\n\r\n",
         "hello world", 36},
        {"extensions and blanks before them", RequestBodyFraming::chunked(), "3 ;a=b;c=\"d e\"\r\nabc\r\n0;x\r\n\r\n",
         "abc", 28},
        {"trailers", RequestBodyFraming::chunked(), "2\r\nhi\r\n0\r\nX-Sum: 1\r\nY:\r\n\r\nNEXT", "hi", 26},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
            SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
            Outcome got = run(c.framing, c.wire, piece);
            ASSERT_TRUE(got.ok) << got.error;
            EXPECT_TRUE(got.done);
            EXPECT_EQ(got.body, c.body);
            EXPECT_EQ(got.used, c.used);
        }
    }
}

TEST(RequestBodyFraming, RefusesFramingItCannotReadWithCertainty) {
    struct Case {
        std::string name;
        std::string wire;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"a size that is not hex", "zz\r\nhello\r\n0\r\n\r\n", "chunk size is not hexadecimal"},
        {"an empty size", "\r\nhello\r\n0\r\n\r\n", "chunk size missing"},
        {"a size of 17 digits", "00000000000000005\r\nhello\r\n0\r\n\r\n", "chunk size too long"},
        {"a size of 20 digits", "10000000000000000005\r\nhello\r\n0\r\n\r\n", "chunk size too long"},
        {"a size followed by junk", "5x\r\nhello\r\n0\r\n\r\n", "chunk size is not hexadecimal"},
        {"a negative size", "-5\r\nhello\r\n0\r\n\r\n", "chunk size is not hexadecimal"},
        {"bare LF after the size", "5\nhello\n0\n\n", "bare LF"},
        {"bare LF after the data", "5\r\nhello\n0\r\n\r\n", "not followed by CRLF"},
        {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n", "not followed by CRLF"},
        {"CR without LF", "5\rhello", "CR without LF"},
        {"bare LF ending the trailers", "0\r\nX: 1\r\n\n", "bare LF"},
        {"a trailer without a name", "0\r\n: 1\r\n\r\n", "invalid trailer field"},
        {"a trailer line without a colon", "0\r\nGET / HTTP/1.1\r\n\r\n", "invalid trailer field"},
        {"a control byte in an extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", "control byte"},
        {"a size line too long", "5;" + std::string(5000, 'a') + "\r\n", "line too long"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
            SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
            Outcome got = run(RequestBodyFraming::chunked(), c.wire, piece);
            EXPECT_FALSE(got.ok);
            EXPECT_NE(got.error.find(c.fault), std::string::npos) << got.error;
        }
    }
}

}  // namespace
