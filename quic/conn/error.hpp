// Why a connection ended, as the application sees it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace quic::conn {

struct ConnectionError {
    enum class Kind : std::uint8_t {
        version_mismatch,    // no version in common
        transport_error,     // we closed the connection because of a transport error
        connection_closed,   // the peer closed with a transport error code
        application_closed,  // the peer closed with an application code
        reset,               // stateless reset received
        timed_out,           // idle or handshake time limit
        locally_closed,      // our own application closed it
        cids_exhausted,
    };
    Kind kind = Kind::locally_closed;
    std::uint64_t code = 0;
    std::uint64_t frame_type = 0;
    std::string reason;

    friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

const char* to_string(ConnectionError::Kind k);

}  // namespace quic::conn
