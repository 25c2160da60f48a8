/*
 * Pins the exact text that the endpoint errors produce, so a change of wording in any listed
 * variant fails here. Errors are built from enum values, some with a second error as their source,
 * and then rendered in several forms. The plain form shows the outer message alone, the chained
 * form appends the sources after colons, the debug form puts them on lines of their own, and the
 * alternate debug form prints a nested structure with metadata. Tests of the richer forms first
 * switch location capture off, since the expected structures say "location: None".
 */
#include "taln/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using support::Error;

// Whole strings are compared, so case and final full stops count: "Internal consistency error"
// belongs to ConnectWithOptsError and "internal consistency error" to ConnectingError.
TEST(EndpointErrors, EveryVariantHasItsExactMessage) {
    struct Case {
        Error error;
        std::string message;
    };
    // The table is kept by hand, so a new variant is covered once it gets a row. Some rows expect
    // the qualified variant name, such as "AcceptError::User", in place of a sentence.
    const std::vector<Case> cases = {
        {Error(taln::TlsConfigError::CryptoProviderIncompatible),
         "The configured crypto provider is incompatible with taln and QUIC encryption"},
        {Error(taln::TlsConfigError::CryptoProviderNoInitialCipherSuite),
         "The configured crypto provider is missing support for TLS13_AES_128_GCM_SHA256, which is required "
         "for "
         "QUIC initial packets."},
        {Error(taln::BindError::Sockets), "Failed to bind sockets"},
        {Error(taln::BindError::CreateQuicEndpoint), "Failed to create internal QUIC endpoint"},
        {Error(taln::BindError::CreateNetmonMonitor), "Failed to create netmon monitor"},
        {Error(taln::BindError::InvalidTransportConfig), "Invalid transport configuration"},
        {Error(taln::BindError::InvalidCaRootConfig), "Invalid CA root configuration"},
        {Error(taln::BindError::AddressLookup), "Failed to create an address lookup service"},
        {Error(taln::BindError::InvalidCryptoProvider),
         "Missing or incompatible GnuTLS crypto provider configured"},
        {Error(taln::BindError::TlsConfigError), "Error constructing TLS configuration"},
        {Error(taln::EndpointError::Closed), "Endpoint is closed"},
        {Error(taln::ConnectWithOptsError::SelfConnect), "Connecting to ourself is not supported"},
        {Error(taln::ConnectWithOptsError::NoAddress), "No addressing information available"},
        {Error(taln::ConnectWithOptsError::Quic), "Unable to connect to remote"},
        {Error(taln::ConnectWithOptsError::InternalConsistencyError), "Internal consistency error"},
        {Error(taln::ConnectWithOptsError::LocallyRejected), "Connection was rejected locally"},
        {Error(taln::ConnectWithOptsError::EndpointClosed), "Endpoint is closed"},
        {Error(taln::ConnectWithOptsError::InvalidAlpn), "Invalid ALPN"},
        {Error(taln::ConnectingError::ConnectionError), "ConnectingError::ConnectionError"},
        {Error(taln::ConnectingError::HandshakeFailure), "Failure finalizing the handshake"},
        {Error(taln::ConnectingError::InternalConsistencyError), "internal consistency error"},
        {Error(taln::ConnectingError::LocallyRejected), "Connection was rejected locally"},
        {Error(taln::AuthenticationError::RemoteId), "AuthenticationError::RemoteId"},
        {Error(taln::AuthenticationError::NoAlpn), "no ALPN provided"},
        {Error(taln::RemoteEndpointIdError::NoRemoteId), "Protocol error: no remote id available"},
        {Error(taln::AlpnError::ConnectionError), "AlpnError::ConnectionError"},
        {Error(taln::AlpnError::Unavailable), "No ALPN available"},
        {Error(taln::AlpnError::UnknownHandshake), "Unknown handshake type"},
        {Error(taln::AcceptError::Connecting), "AcceptError::Connecting"},
        {Error(taln::AcceptError::Connection), "AcceptError::Connection"},
        {Error(taln::AcceptError::MissingRemoteEndpointId), "AcceptError::MissingRemoteEndpointId"},
        {Error(taln::AcceptError::NotAllowed), "Not allowed."},
        {Error(taln::AcceptError::User), "AcceptError::User"},
        {Error(taln::RemoteStateActorStoppedError::Stopped), "endpoint state actor stopped"},
    };
    // EXPECT lets the remaining rows run after a mismatch. The variant name is printed because
    // messages repeat: "Endpoint is closed" belongs to two different variants.
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.message) << c.error.variant_name();
}

TEST(EndpointErrors, ChainsShowSourcesOnlyInTheirChainedForms) {
    Error::set_location_capture(false);
    // The second argument becomes the source, which to_string leaves out and chain_string adds
    // after a colon.
    Error bind(taln::BindError::TlsConfigError,
               Error(taln::TlsConfigError::CryptoProviderNoInitialCipherSuite));
    EXPECT_EQ(bind.to_string(), "Error constructing TLS configuration");
    EXPECT_EQ(bind.chain_string(),
              "Error constructing TLS configuration: The configured crypto provider is missing support for "
              "TLS13_AES_128_GCM_SHA256, which is required for QUIC initial packets.");

    Error closed(taln::ConnectingError::ConnectionError, Error("timed out"));
    // The format specifiers mirror the two methods: "{}" gives the outer message alone and "{:#}"
    // the whole chain.
    EXPECT_EQ(fmt::format("{}", closed), "ConnectingError::ConnectionError");
    EXPECT_EQ(fmt::format("{:#}", closed), "ConnectingError::ConnectionError: timed out");

    // Three levels show that the debug form lists sources from the outside in, each indented by
    // four spaces under a single "Caused by:" heading.
    Error handshake(
        taln::ConnectingError::HandshakeFailure,
        Error(taln::AuthenticationError::RemoteId, Error(taln::RemoteEndpointIdError::NoRemoteId)));
    EXPECT_EQ(handshake.debug_string(),
              "Failure finalizing the handshake\nCaused by:\n    AuthenticationError::RemoteId\n"
              "    Protocol error: no remote id available");

    // A QUIC connect error becomes the source of `Quic`.
    Error quic("invalid remote address");
    Error connect(taln::ConnectWithOptsError::Quic, quic);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(connect.source(), nullptr);
    EXPECT_EQ(connect.source()->to_string(), "invalid remote address");
    // Having a source does not change what the error is matched as: the outer variant still
    // decides.
    EXPECT_TRUE(connect.is(taln::ConnectWithOptsError::Quic));
}

TEST(EndpointErrors, AlternateDebugListsMetaEvenWhenEmpty) {
    Error::set_location_capture(false);
    // The leading name differs between enums: here it is the variant, NotAllowed, while the next
    // check expects the type name RemoteEndpointIdError rather than NoRemoteId.
    EXPECT_EQ(Error(taln::AcceptError::NotAllowed).debug_alt_string(),
              "NotAllowed { meta: Meta { location: None } }");
    EXPECT_EQ(Error(taln::RemoteEndpointIdError::NoRemoteId).debug_alt_string(),
              "RemoteEndpointIdError { meta: Meta { location: None } }");
    // The source is printed before the outer meta and carries a meta of its own, so the location
    // appears once per level.
    EXPECT_EQ(
        Error(taln::ConnectWithOptsError::InternalConsistencyError,
              Error(taln::RemoteStateActorStoppedError::Stopped))
            .debug_alt_string(),
        "InternalConsistencyError { source: RemoteStateActorStoppedError { meta: Meta { location: None } }, "
        "meta: Meta { location: None } }");
}

}  // namespace
