// An Asio SSL context over a relay TLS client configuration, for the dialing code. Kept apart from
// tls.hpp so that only users of Asio's SSL layer pay for its headers.
#pragma once

#include "taln_relay/tls.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

namespace taln_relay {

// A context sharing the configuration's SSL_CTX (its own reference). Streams made from it verify servers
// as the configuration says, once `TlsClientConfig::prepare_connection` has named the server. Do not
// change the context's settings: every connection of the configuration shares them.
inline boost::asio::ssl::context asio_context(const TlsClientConfig& config) {
    SSL_CTX_up_ref(config.native_handle());
    return boost::asio::ssl::context(config.native_handle());
}

}  // namespace taln_relay
