// ASCII character helpers shared by the parsers of protocol text (JSON, URLs, addresses, HTTP framing).
#pragma once

namespace support::text {

// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace support::text
