// The error types of the endpoint's bind, connect, accept and TLS paths. Each is an enumeration whose
// variants have fixed messages; errors are `support::Error` values made from a variant and, where the
// variant has one, its source:
//
//   support::Error(taln::BindError::TlsConfigError,
//                  support::Error(taln::TlsConfigError::CryptoProviderNoInitialCipherSuite))
//
// A variant with an empty message here shows as "Type::Variant". Types with a single form have one
// enumerator and an unnamed variant (their debug structure is named after the type).
//
// Sources, by variant (none where not listed):
//   TlsConfigError::CryptoProviderIncompatible          the TLS library's error
//   TlsConfigError::CryptoProviderNoInitialCipherSuite  the QUIC crypto layer's no-initial-suite error
//   BindError::Sockets, CreateQuicEndpoint, InvalidCaRootConfig   an I/O error
//   BindError::CreateNetmonMonitor                      any error of the network monitor
//   BindError::AddressLookup                            AddressLookupBuilderError
//   BindError::TlsConfigError                           TlsConfigError
//   ConnectWithOptsError::NoAddress                     AddressLookupFailed
//   ConnectWithOptsError::Quic                          the QUIC transport's connect error
//   ConnectWithOptsError::InternalConsistencyError      RemoteStateActorStoppedError
//   ConnectingError::ConnectionError                    the QUIC transport's connection error
//   ConnectingError::HandshakeFailure                   AuthenticationError
//   ConnectingError::InternalConsistencyError           RemoteStateActorStoppedError
//   AuthenticationError::RemoteId                       RemoteEndpointIdError
//   AlpnError::ConnectionError                          the QUIC transport's connection error
//   AcceptError::Connecting                             ConnectingError
//   AcceptError::Connection                             the QUIC transport's connection error
//   AcceptError::MissingRemoteEndpointId                RemoteEndpointIdError
//   AcceptError::User                                   any error of the protocol handler
#pragma once

#include "support/error/error.hpp"

namespace taln {

enum class TlsConfigError { CryptoProviderIncompatible, CryptoProviderNoInitialCipherSuite };

enum class BindError {
    Sockets,
    CreateQuicEndpoint,
    CreateNetmonMonitor,
    InvalidTransportConfig,
    InvalidCaRootConfig,
    AddressLookup,
    InvalidCryptoProvider,
    TlsConfigError,
};

enum class EndpointError { Closed };

enum class ConnectWithOptsError {
    SelfConnect,
    NoAddress,
    Quic,
    InternalConsistencyError,
    LocallyRejected,
    EndpointClosed,
    InvalidAlpn,
};

enum class ConnectingError { ConnectionError, HandshakeFailure, InternalConsistencyError, LocallyRejected };

enum class AuthenticationError { RemoteId, NoAlpn };

// Single form: the handshake did not leave exactly one valid raw public key.
enum class RemoteEndpointIdError { NoRemoteId };

enum class AlpnError { ConnectionError, Unavailable, UnknownHandshake };

enum class AcceptError { Connecting, Connection, MissingRemoteEndpointId, NotAllowed, User };

// Single form: a remote endpoint's state actor has stopped.
enum class RemoteStateActorStoppedError { Stopped };

}  // namespace taln

template <>
struct support::ErrorCatalog<taln::TlsConfigError> {
    static constexpr std::string_view type_name = "TlsConfigError";
    static constexpr ErrorVariant variants[] = {
        {"CryptoProviderIncompatible",
         "The configured crypto provider is incompatible with taln and QUIC encryption"},
        {"CryptoProviderNoInitialCipherSuite",
         "The configured crypto provider is missing support for TLS13_AES_128_GCM_SHA256, which is required "
         "for QUIC initial packets."},
    };
};

template <>
struct support::ErrorCatalog<taln::BindError> {
    static constexpr std::string_view type_name = "BindError";
    static constexpr ErrorVariant variants[] = {
        {"Sockets", "Failed to bind sockets"},
        {"CreateQuicEndpoint", "Failed to create internal QUIC endpoint"},
        {"CreateNetmonMonitor", "Failed to create netmon monitor"},
        {"InvalidTransportConfig", "Invalid transport configuration"},
        {"InvalidCaRootConfig", "Invalid CA root configuration"},
        {"AddressLookup", "Failed to create an address lookup service"},
        {"InvalidCryptoProvider", "Missing or incompatible GnuTLS crypto provider configured"},
        {"TlsConfigError", "Error constructing TLS configuration"},
    };
};

template <>
struct support::ErrorCatalog<taln::EndpointError> {
    static constexpr std::string_view type_name = "EndpointError";
    static constexpr ErrorVariant variants[] = {{"Closed", "Endpoint is closed"}};
};

template <>
struct support::ErrorCatalog<taln::ConnectWithOptsError> {
    static constexpr std::string_view type_name = "ConnectWithOptsError";
    static constexpr ErrorVariant variants[] = {
        {"SelfConnect", "Connecting to ourself is not supported"},
        {"NoAddress", "No addressing information available"},
        {"Quic", "Unable to connect to remote"},
        {"InternalConsistencyError", "Internal consistency error"},
        {"LocallyRejected", "Connection was rejected locally"},
        {"EndpointClosed", "Endpoint is closed"},
        {"InvalidAlpn", "Invalid ALPN"},
    };
};

template <>
struct support::ErrorCatalog<taln::ConnectingError> {
    static constexpr std::string_view type_name = "ConnectingError";
    static constexpr ErrorVariant variants[] = {
        {"ConnectionError", ""},
        {"HandshakeFailure", "Failure finalizing the handshake"},
        {"InternalConsistencyError", "internal consistency error"},
        {"LocallyRejected", "Connection was rejected locally"},
    };
};

template <>
struct support::ErrorCatalog<taln::AuthenticationError> {
    static constexpr std::string_view type_name = "AuthenticationError";
    static constexpr ErrorVariant variants[] = {{"RemoteId", ""}, {"NoAlpn", "no ALPN provided"}};
};

template <>
struct support::ErrorCatalog<taln::RemoteEndpointIdError> {
    static constexpr std::string_view type_name = "RemoteEndpointIdError";
    static constexpr ErrorVariant variants[] = {{"", "Protocol error: no remote id available"}};
};

template <>
struct support::ErrorCatalog<taln::AlpnError> {
    static constexpr std::string_view type_name = "AlpnError";
    static constexpr ErrorVariant variants[] = {
        {"ConnectionError", ""},
        {"Unavailable", "No ALPN available"},
        {"UnknownHandshake", "Unknown handshake type"},
    };
};

template <>
struct support::ErrorCatalog<taln::AcceptError> {
    static constexpr std::string_view type_name = "AcceptError";
    static constexpr ErrorVariant variants[] = {
        {"Connecting", ""},
        {"Connection", ""},
        {"MissingRemoteEndpointId", ""},
        {"NotAllowed", "Not allowed."},
        {"User", ""},
    };
};

template <>
struct support::ErrorCatalog<taln::RemoteStateActorStoppedError> {
    static constexpr std::string_view type_name = "RemoteStateActorStoppedError";
    static constexpr ErrorVariant variants[] = {{"", "endpoint state actor stopped"}};
};
