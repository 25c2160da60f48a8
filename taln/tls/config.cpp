/*
 * Prepares an endpoint's TLS identity from its secret key and crypto provider, and turns it into
 * transport configurations once the ALPNs are known. The TlsConfig constructor builds the key,
 * verifiers and ticket store that both sides draw on. make_config checks the provider, fills the
 * GnuTLS settings, tries them once and hands them to a QuicCryptoConfig; with_alpns then completes
 * a copy for one ALPN list, wraps it in the CertificateVerify check and caches it. The ticket
 * store pairs a list in order of use with an index into that list, both guarded by one mutex.
 */
#include "taln/tls/config.hpp"

#include <algorithm>
#include <cstdlib>

#include "support/crypto/crypto.hpp"
#include "support/log/log.hpp"
#include "taln/errors.hpp"
#include "taln/tls/handshake_check.hpp"

namespace taln::tls {

using support::Error;
using support::unexpected;

namespace {

// Stands in for the caller's ALPNs while the provider is tried out; never sent.
constexpr std::string_view probe_alpn = "taln-provider-check";
constexpr const char* keylog_variable = "SSLKEYLOGFILE";

std::string_view gnutls_group_name(KxGroup group) {
    switch (group) {
    case KxGroup::Secp256r1: return "GROUP-SECP256R1";
    case KxGroup::Secp384r1: return "GROUP-SECP384R1";
    case KxGroup::Secp521r1: return "GROUP-SECP521R1";
    case KxGroup::X25519: return "GROUP-X25519";
    case KxGroup::X448: return "GROUP-X448";
    }
    // Reached only by a value outside the enumerators above. Leaving out a default case lets the
    // compiler warn when a new group is not handled.
    return "GROUP-UNKNOWN";
}

// Joins the groups in the provider's order as GnuTLS priority string items: X25519 then Secp256r1
// gives "+GROUP-X25519:+GROUP-SECP256R1".
std::string gnutls_groups(const std::vector<KxGroup>& groups) {
    std::string out;
    for (auto g : groups) {
        if (!out.empty()) out += ':';
        out += '+';
        out += gnutls_group_name(g);
    }
    return out;
}

void wipe_credential(quic::tls::GnutlsSettings& settings) {
    if (auto* raw = std::get_if<quic::tls::RawPublicKeyCredential>(&settings.credential)) {
        support::crypto::secure_zero(raw->private_key);
    }
}

}  // namespace

// ---- ClientSessionStore ----------------------------------------------------------------------------

void ClientSessionStore::forget(std::list<Entry>::iterator it) {
    // The caller must hold mutex_, and `it` is invalid afterwards. Tickets are wiped first because
    // freeing memory does not clear it.
    for (auto& t : it->tickets) support::crypto::secure_zero(t);
    // The index key is a view into this entry's server_name, so the index has to let go before the
    // list node is destroyed.
    index_.erase(it->server_name);
    entries_.erase(it);
}

void ClientSessionStore::insert(std::string_view server_name, std::vector<std::uint8_t> ticket) {
    std::lock_guard lock(mutex_);
    // With no capacity the list stays empty, and the eviction below would step back from the end
    // of an empty list.
    if (capacity_ == 0) return;
    auto found = index_.find(server_name);
    if (found != index_.end()) {
        // Splicing relinks the node without moving its contents, so the iterator and the string
        // view held by index_ stay valid.
        entries_.splice(entries_.begin(), entries_, found->second);
    } else {
        // Room is made before adding. With capacity 2 and servers a then b stored, a ticket for c
        // drops a.
        if (entries_.size() == capacity_) forget(std::prev(entries_.end()));
        entries_.push_front(Entry{std::string(server_name), {}});
        // The key views the name inside the list node, not the caller's argument, which may be
        // gone after this call.
        index_.emplace(entries_.front().server_name, entries_.begin());
    }
    auto& tickets = entries_.front().tickets;
    // New tickets go to the back, so the front one is the oldest: a ninth ticket pushes out the
    // first.
    if (tickets.size() == max_tickets_per_server) {
        support::crypto::secure_zero(tickets.front());
        tickets.erase(tickets.begin());
    }
    tickets.push_back(std::move(ticket));
}

std::optional<std::vector<std::uint8_t>> ClientSessionStore::take(std::string_view server_name) {
    std::lock_guard lock(mutex_);
    auto found = index_.find(server_name);
    if (found == index_.end()) return std::nullopt;
    auto it = found->second;
    // back() is valid because a stored entry has at least one ticket: insert adds one to each
    // entry it creates, and an emptied entry is removed below.
    auto ticket = std::move(it->tickets.back());
    it->tickets.pop_back();
    if (it->tickets.empty()) {
        forget(it);
    } else {
        entries_.splice(entries_.begin(), entries_, it);
    }
    return ticket;
}

std::size_t ClientSessionStore::servers() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// ---- QuicCryptoConfig ------------------------------------------------------------------------------

struct QuicCryptoConfig::State {
    quic::Side side;
    quic::tls::GnutlsSettings settings;
    std::shared_ptr<ClientSessionStore> session_store;
    // Guards `finished`. The members above are set by the constructor before the state can be
    // shared, and are read without the lock.
    std::mutex mutex;
    // Finished configurations by ALPN list, oldest first.
    std::vector<std::pair<std::vector<std::string>, std::shared_ptr<const quic::tls::CryptoConfig>>> finished;

    // Runs when the last QicCryptoConfig copy sharing this state goes away.
    ~State() { wipe_credential(settings); }
};

QuicCryptoConfig::QuicCryptoConfig(quic::Side side, quic::tls::GnutlsSettings settings,
                                   std::shared_ptr<ClientSessionStore> session_store)
    : state_(std::make_shared<State>()) {
    state_->side = side;
    state_->settings = std::move(settings);
    state_->settings.alpn.clear();
    state_->session_store = std::move(session_store);
}

quic::Side QuicCryptoConfig::side() const { return state_->side; }
const quic::tls::GnutlsSettings& QuicCryptoConfig::settings() const { return state_->settings; }
const std::shared_ptr<ClientSessionStore>& QuicCryptoConfig::session_store() const {
    return state_->session_store;
}

support::Expected<std::shared_ptr<const quic::tls::CryptoConfig>, quic::tls::ConfigError>
QuicCryptoConfig::with_alpns(std::vector<std::string> alpns) const {
    // Held while building too, so two threads asking for the same list get one configuration.
    // Lists match by order as well: {a, b} and {b, a} are cached separately, and failures are not
    // cached.
    std::lock_guard lock(state_->mutex);
    auto& finished = state_->finished;
    for (const auto& [list, config] : finished) {
        if (list == alpns) return config;
    }
    auto settings = state_->settings;
    settings.alpn = alpns;
    auto config = quic::tls::GnutlsConfig::create(state_->side, std::move(settings));
    if (!config) return unexpected(config.error());
    auto checked = with_certificate_verify_check(std::move(*config));
    // Eviction goes by age, and a hit does not renew an entry. A dropped configuration lives on
    // for whoever still holds its pointer.
    if (finished.size() == cached_alpn_lists) finished.erase(finished.begin());
    finished.emplace_back(std::move(alpns), checked);
    return checked;
}

// ---- TlsConfig -------------------------------------------------------------------------------------

TlsConfig::TlsConfig(const taln_base::SecretKey& secret_key, std::size_t session_store_capacity,
                     std::shared_ptr<const CryptoProvider> provider)
    : secret_key_(secret_key), provider_(std::move(provider)) {
    auto signing_key = std::make_shared<const TalnSecretKey>(secret_key_);
    // With raw public keys the certificate chain is a single item, the encoded
    // SubjectPublicKeyInfo of the endpoint's key.
    auto certified = std::make_shared<const CertifiedKey>(
        CertifiedKey{{subject_public_key_info(secret_key_.public_key())}, std::move(signing_key)});
    cert_resolver_ = std::make_shared<const ResolveRawPublicKeyCert>(std::move(certified));
    server_verifier_ = std::make_shared<const ServerCertificateVerifier>();
    client_verifier_ = std::make_shared<const ClientCertificateVerifier>();
    session_store_ = std::make_shared<ClientSessionStore>(session_store_capacity);
}

support::Expected<QuicCryptoConfig, Error> TlsConfig::make_client_config(bool keylog) const {
    return make_config(quic::Side::client, keylog);
}

support::Expected<QuicCryptoConfig, Error> TlsConfig::make_server_config(bool keylog) const {
    return make_config(quic::Side::server, keylog);
}

support::Expected<QuicCryptoConfig, Error> TlsConfig::make_config(quic::Side side, bool keylog) const {
    // What GnuTLS cannot run TLS 1.3 with.
    auto suites = provider_->tls13_aeads();
    if (suites.empty()) {
        return unexpected(Error(TlsConfigError::CryptoProviderIncompatible,
                                Error("no TLS 1.3 cipher suite is configured")));
    }
    if (provider_->kx_groups.empty()) {
        return unexpected(
            Error(TlsConfigError::CryptoProviderIncompatible, Error("no key exchange group is configured")));
    }

    quic::tls::GnutlsSettings settings;
    settings.credential = cert_resolver_->certified_key().key->credential();
    settings.raw_public_keys = true;
    settings.cipher_suites = std::move(suites);
    settings.groups = gnutls_groups(provider_->kx_groups);
    settings.send_server_name = false;  // the name is checked by our verifier, not announced
    if (side == quic::Side::client) {
        settings.verify_peer = make_peer_verifier(server_verifier_);
    } else {
        // A TLS client presents its key only when asked, so the server has to demand it for
        // client_verifier_ to see one.
        settings.require_client_auth = true;
        settings.verify_peer = make_peer_verifier(client_verifier_);
    }
    if (keylog) {
        TLOG_WARN("taln::tls", "enabling SSLKEYLOGFILE for TLS pre-master keys");
        const char* path = std::getenv(keylog_variable);
        // An unset variable and an empty one both mean no key log file; the warning above is
        // logged in either case.
        if (path != nullptr && *path != '\0')
            settings.keylog = std::make_shared<quic::tls::KeyLogFile>(path, true);
    }

    // Let GnuTLS and the transport judge the provider now, not at the first connection.
    auto trial = settings;
    // An empty ALPN list is refused in its own right, which would hide the verdict on the
    // provider.
    trial.alpn = {std::string(probe_alpn)};
    auto tried = quic::tls::GnutlsConfig::create(side, std::move(trial));
    if (!tried) {
        const auto& e = tried.error();
        const auto kind = e.kind == quic::tls::ConfigErrorKind::no_initial_cipher_suite
                              ? TlsConfigError::CryptoProviderNoInitialCipherSuite
                              : TlsConfigError::CryptoProviderIncompatible;
        // On success the key moves into a QuicCryptoConfig, whose state wipes it at the end; this
        // path creates none, so it wipes here.
        wipe_credential(settings);
        return unexpected(Error(kind, Error(e.message)));
    }
    return QuicCryptoConfig(side, std::move(settings), side == quic::Side::client ? session_store_ : nullptr);
}

}  // namespace taln::tls
