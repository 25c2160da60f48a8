/*
 * Turns a choice of trusted roots into an OpenSSL client context and checks server chains against
 * it. CaTlsConfig builds a ServerCertVerifier, then an SSL_CTX that carries that verifier in an
 * ex_data slot, and wraps the context in a shared TlsClientConfig. Each connection must go through
 * prepare_connection before its handshake, which stores the expected server name in a slot on the
 * SSL. During the handshake verify_callback collects verifier, name and presented chain and lets
 * the verifier decide. After the handshake the exporter can derive keying material from the same
 * session.
 */
#include "taln_relay/tls.hpp"

#include "support/log/log.hpp"
#include "support/tls/trust_anchors.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <unordered_set>

namespace taln_relay {

namespace detail {
// Generated at build time from the system's ca-certificates package: one PEM certificate per entry.
extern const std::string_view kBuiltinRootPems[];
// The array above is declared without a bound, so loops over it depend on this count.
extern const std::size_t kBuiltinRootCount;
}  // namespace detail

namespace {

using support::Error;
using support::unexpected;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reports the oldest entry of the thread's error queue, the one nearest the cause, and drops the
// others. An entry left behind could be mistaken for the failure of a later, unrelated TLS call.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS library error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    return buf;
}

X509Ptr x509_from_der(std::span<const std::uint8_t> der) {
    // d2i_X509 advances the pointer it is given, so it gets a local copy. A null result means the
    // bytes did not parse; callers report that with their own error, so the queue is emptied.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) ERR_clear_error();
    return X509Ptr(x);
}

CertificateDer der_of(X509* x) {
    // The first call only measures, the second writes and moves p past the end, which is why
    // der.data() is not passed directly. A failed encoding gives an empty vector.
    int len = i2d_X509(x, nullptr);
    if (len <= 0) return {};
    CertificateDer der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    return der;
}

bool is_ip_address(std::string_view name) {
    std::string text(name);
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Folds the library's many verify codes into the few kinds callers tell apart. A certificate that
// is not valid yet is reported as Expired too, and a code not listed here becomes Other.
CertificateError classify(int x509_error) {
    switch (x509_error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED: return CertificateError::UnknownIssuer;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return CertificateError::Expired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return CertificateError::NotValidForName;
    case X509_V_ERR_INVALID_PURPOSE: return CertificateError::InvalidPurpose;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return CertificateError::BadSignature;
    default: return CertificateError::Other;
    }
}

// The verify result the TLS library reports (and alerts with) for a refusal of ours.
int x509_error_of(const Error& e) {
    // An error without a CertificateError kind, as a custom verifier may return, is treated as
    // Other and ends as the application verification code. Expired survives a round trip through
    // classify, whereas BadEncoding would come back as Other.
    switch (e.kind<CertificateError>().value_or(CertificateError::Other)) {
    case CertificateError::BadEncoding: return X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY;
    case CertificateError::UnknownIssuer: return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CertificateError::Expired: return X509_V_ERR_CERT_HAS_EXPIRED;
    case CertificateError::NotValidForName: return X509_V_ERR_HOSTNAME_MISMATCH;
    case CertificateError::InvalidPurpose: return X509_V_ERR_INVALID_PURPOSE;
    case CertificateError::BadSignature: return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case CertificateError::Other: break;
    }
    return X509_V_ERR_APPLICATION_VERIFICATION;
}

// Web-PKI verification over a fixed store of anchors.
class StoreVerifier final : public ServerCertVerifier {
public:
    // Takes over the caller's reference to the store and releases it in the destructor. Copying is
    // deleted because two copies would release the same reference twice.
    explicit StoreVerifier(X509_STORE* store) : store_(store) {}
    ~StoreVerifier() override { X509_STORE_free(store_); }
    StoreVerifier(const StoreVerifier&) = delete;
    StoreVerifier& operator=(const StoreVerifier&) = delete;

    support::Expected<void, Error> verify_server_cert(std::span<const CertificateDer> chain,
                                                      std::string_view server_name) const override {
        if (chain.empty()) {
            return unexpected(Error(CertificateError::BadEncoding, Error("no certificate presented")));
        }
        // These own the parsed certificates until the function returns. The stack and the context
        // below only borrow the pointers, so this vector has to outlive both.
        std::vector<X509Ptr> certs;
        certs.reserve(chain.size());
        for (const auto& der : chain) {
            certs.push_back(x509_from_der(der));
            if (!certs.back()) {
                return unexpected(
                    Error(CertificateError::BadEncoding, Error("certificate is not valid DER")));
            }
        }
        STACK_OF(X509)* presented = sk_X509_new_null();
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        if (presented == nullptr || ctx == nullptr) {
            // Either allocation may be the one that failed; both free functions accept null.
            sk_X509_free(presented);
            X509_STORE_CTX_free(ctx);
            return unexpected(Error(CertificateError::Other, Error(openssl_error_text())));
        }
        // The whole chain goes in as untrusted material, the end-entity certificate included. It
        // helps to build a path but adds no anchor; those come from store_ alone.
        for (auto& c : certs) sk_X509_push(presented, c.get());

        int ok = 0;
        // Stays in place if the context cannot be initialised, so that failure is classified as
        // Other and never as success.
        int err = X509_V_ERR_UNSPECIFIED;
        if (X509_STORE_CTX_init(ctx, store_, certs.front().get(), presented) == 1) {
            X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
            X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
            // Any certificate in the store is an anchor, as a trust anchor list works.
            X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
            // Names come from the subject alternative names only; no "f*.example" wildcards.
            X509_VERIFY_PARAM_set_hostflags(
                param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            std::string name(server_name);
            // An address is compared with the certificate's IP entries, anything else with its DNS
            // entries. The copy in name supplies the terminator that the address call needs.
            int named = is_ip_address(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                            : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
            // OpenSSL takes an empty host as a request for no name check at all, so an empty name
            // is refused here without running the verification.
            if (named == 1 && !name.empty()) {
                ok = X509_verify_cert(ctx);
                err = X509_STORE_CTX_get_error(ctx);
            } else {
                err = X509_V_ERR_HOSTNAME_MISMATCH;
            }
        }
        // The context refers to the stack, so it goes first. sk_X509_free releases the stack
        // alone, and the certificates stay with certs.
        X509_STORE_CTX_free(ctx);
        sk_X509_free(presented);
        ERR_clear_error();
        if (ok == 1) return {};
        return unexpected(Error(classify(err), Error(X509_verify_cert_error_string(err))));
    }

private:
    X509_STORE* store_;
};

// ---- OpenSSL ex_data slots ----

void free_name(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    // OpenSSL also runs this for an SSL whose slot was never filled; deleting null does nothing.
    delete static_cast<std::string*>(ptr);
}

// Runs when an SSL is duplicated. On entry the slot holds the source's pointer, and what is left
// in it goes to the new SSL. Without the deep copy both objects would delete the same string.
int dup_name(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** from_d, int, long, void*) {
    auto** slot = reinterpret_cast<std::string**>(from_d);
    if (*slot != nullptr) *slot = new std::string(**slot);
    return 1;
}

using VerifierHandle = std::shared_ptr<const ServerCertVerifier>;

void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<VerifierHandle*>(ptr);
}

// The server name of one connection.
int ssl_name_index() {
    // The static local registers the slot once, so the code that stores a name and the code that
    // reads it use the same index.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, &dup_name, &free_name);
    return index;
}

// The verifier of one SSL_CTX; it lives as long as the SSL_CTX does.
int ctx_verifier_index() {
    // The slot holds a heap-allocated shared_ptr, so freeing the SSL_CTX gives up one reference
    // and the verifier may live on elsewhere.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_verifier);
    return index;
}

// Stands in for the library's own chain verification. It goes from the store context to the SSL,
// from there to the verifier on its SSL_CTX and the name in its slot, then hands both the chain as
// DER. Returning 1 accepts the server, 0 refuses it with the error set on store_ctx.
int verify_callback(X509_STORE_CTX* store_ctx, void*) {
    // OpenSSL calls this from C: nothing may be thrown through it.
    try {
        auto* ssl =
            static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* verifier = ssl ? static_cast<VerifierHandle*>(
                                   SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctx_verifier_index()))
                             : nullptr;
        auto* name = ssl ? static_cast<std::string*>(SSL_get_ex_data(ssl, ssl_name_index())) : nullptr;
        // No name means prepare_connection did not run for this SSL. There is nothing to compare
        // the certificate with, so the connection is refused.
        if (verifier == nullptr || name == nullptr) {
            X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
        std::vector<CertificateDer> chain;
        if (STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store_ctx)) {
            for (int i = 0; i < sk_X509_num(presented); ++i)
                chain.push_back(der_of(sk_X509_value(presented, i)));
        }
        // Falls back to the certificate under verification when no list came along, so the
        // verifier still gets the end-entity certificate first.
        if (chain.empty()) {
            if (X509* leaf = X509_STORE_CTX_get0_cert(store_ctx)) chain.push_back(der_of(leaf));
        }
        auto verdict = (*verifier)->verify_server_cert(chain, *name);
        if (!verdict) {
            TLOG_DEBUG("taln_relay::tls", "server certificate for {} refused: {:#}", *name, verdict.error());
            X509_STORE_CTX_set_error(store_ctx, x509_error_of(verdict.error()));
            return 0;
        }
        X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
        return 1;
    } catch (...) {
        // Running out of memory or an exception from a custom verifier ends as a refusal.
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
}

// ---- provider ----

struct SuiteName {
    std::uint16_t code;
    const char* name;
    // OpenSSL takes TLS 1.3 suites and older ones through separate calls; client_config sorts the
    // names into two lists by this flag.
    bool tls13;
};

// The order of this table has no effect, since preference comes from the provider's list. A suite
// missing here is dropped by client_config even if the library supports it.
constexpr SuiteName kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", true},         {0x1302, "TLS_AES_256_GCM_SHA384", true},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", true},   {0xc02b, "ECDHE-ECDSA-AES128-GCM-SHA256", false},
    {0xc02c, "ECDHE-ECDSA-AES256-GCM-SHA384", false}, {0xc02f, "ECDHE-RSA-AES128-GCM-SHA256", false},
    {0xc030, "ECDHE-RSA-AES256-GCM-SHA384", false},   {0xcca8, "ECDHE-RSA-CHACHA20-POLY1305", false},
    {0xcca9, "ECDHE-ECDSA-CHACHA20-POLY1305", false},
};

struct GroupName {
    std::uint16_t code;
    const char* name;
};

constexpr GroupName kGroups[] = {
    {0x0017, "P-256"}, {0x0018, "P-384"}, {0x0019, "P-521"}, {0x001d, "X25519"}, {0x001e, "X448"},
};

// Builds the colon-separated form OpenSSL parses. The default groups 0x001d, 0x0017, 0x0018 become
// "X25519:P-256:P-384".
void append_name(std::string& list, const char* name) {
    if (!list.empty()) list += ':';
    list += name;
}

// The built-in roots as shared trust anchors, taken from their PEM texts once.
const support::tls::Anchors& builtin_anchors() {
    // Anchors holds pointers, so callers can copy the list cheaply.
    static const support::tls::Anchors anchors = [] {
        support::tls::Anchors out;
        out.reserve(detail::kBuiltinRootCount);
        for (std::size_t i = 0; i < detail::kBuiltinRootCount; ++i) {
            const auto anchors = support::tls::anchors_of_pem(detail::kBuiltinRootPems[i]);
            out.insert(out.end(), anchors.begin(), anchors.end());
        }
        return out;
    }();
    return anchors;
}

}  // namespace

// ---- TlsProvider ----

TlsProvider TlsProvider::defaults() {
    return TlsProvider{
        {0x1302, 0x1301, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8},
        {0x001d, 0x0017, 0x0018},
    };
}

// ---- TlsClientConfig ----

struct TlsClientConfig::Impl {
    SSL_CTX* ctx = nullptr;
    std::shared_ptr<const ServerCertVerifier> verifier;
    ~Impl() {
        // Drops only this object's reference. An SSL or an Asio context made from the SSL_CTX
        // holds its own and keeps it alive, together with the verifier in its slot.
        if (ctx != nullptr) SSL_CTX_free(ctx);
    }
};

ssl_ctx_st* TlsClientConfig::native_handle() const {
    return impl_->ctx;
}

const std::shared_ptr<const ServerCertVerifier>& TlsClientConfig::verifier() const {
    return impl_->verifier;
}

support::Expected<void, Error> TlsClientConfig::prepare_connection(ssl_st* ssl,
                                                                   std::string_view server_name) const {
    if (server_name.empty()) return unexpected(Error("empty TLS server name"));
    // Setting ex_data overwrites the slot without freeing the old value. The earlier name is
    // therefore fetched first and deleted only after the new one is stored; if storing fails, the
    // old name stays in place and the new one is deleted.
    auto* previous = static_cast<std::string*>(SSL_get_ex_data(ssl, ssl_name_index()));
    auto* name = new std::string(server_name);
    if (SSL_set_ex_data(ssl, ssl_name_index(), name) != 1) {
        delete name;
        return unexpected(Error(openssl_error_text()));
    }
    delete previous;
    // SNI carries DNS names only, so none is set for an address. The terminated copy is passed
    // because server_name may lack a terminator.
    if (!is_ip_address(server_name) && SSL_set_tlsext_host_name(ssl, name->c_str()) != 1) {
        return unexpected(Error(openssl_error_text()));
    }
    return {};
}

// ---- CaTlsConfig ----

CaTlsConfig CaTlsConfig::builtin_roots(std::vector<CertificateDer> extra) {
    return CaTlsConfig(Form::Builtin, std::move(extra), nullptr);
}

CaTlsConfig CaTlsConfig::only(std::vector<CertificateDer> roots) {
    return CaTlsConfig(Form::Only, std::move(roots), nullptr);
}

CaTlsConfig CaTlsConfig::custom(VerifierFactory factory) {
    return CaTlsConfig(Form::Custom, {}, std::move(factory));
}

support::Expected<std::shared_ptr<const ServerCertVerifier>, Error> CaTlsConfig::server_cert_verifier(
    const TlsProvider& provider) const {
    // The factory's result, error included, is passed on as it is. An empty std::function would
    // throw std::bad_function_call here.
    if (form_ == Form::Custom) return factory_(provider);

    // The given certificates are decoded now, so that those that do not parse are known at once.
    support::tls::Anchors given;
    for (const auto& der : certs_) {
        const support::tls::Anchor* a = support::tls::anchor(der);
        if (support::tls::certificate(a) == nullptr) {
            TLOG_DEBUG("taln_relay::tls", "skipping a root certificate that does not parse");
            continue;
        }
        given.push_back(a);
    }
    // Only this form can fail for lack of anchors here; the built-in form gets more roots later,
    // inside the lookup.
    if (form_ == Form::Only && given.empty()) return unexpected(Error(CaConfigError::NoTrustAnchors));

    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return unexpected(Error(openssl_error_text()));
    bool added = false;
    if (form_ == Form::Only) {
        added = support::tls::add_anchor_lookup(store, std::move(given));
    } else {
        // The public roots and the environment's (named as they are now) are taken at the first
        // verification: a process that builds a configuration but verifies nothing reads no file.
        auto env = [](const char* name) {
            const char* value = std::getenv(name);
            // An unset variable gives null, from which no std::string may be built. Unset and
            // empty thus look the same, and the lookup below skips both. The copy also keeps the
            // value if the environment changes later.
            return std::string(value != nullptr ? value : "");
        };
        added = support::tls::add_anchor_lookup(
            store, [given = std::move(given), file = env("SSL_CERT_FILE"), dirs = env("SSL_CERT_DIR")] {
                // The lambda is not mutable, so its captured list is const and has to be copied
                // before the other roots are appended.
                support::tls::Anchors anchors = given;
                const auto& builtin = builtin_anchors();
                anchors.insert(anchors.end(), builtin.begin(), builtin.end());
                if (!file.empty()) {
                    const auto from_file = support::tls::anchors_of_file(file);
                    anchors.insert(anchors.end(), from_file->begin(), from_file->end());
                }
                if (!dirs.empty()) {
                    const auto from_dirs = support::tls::anchors_of_folders(dirs);
                    anchors.insert(anchors.end(), from_dirs.begin(), from_dirs.end());
                }
                // One anchor met in several places is the same object (support::tls): keep it once.
                std::unordered_set<const support::tls::Anchor*> seen;
                // insert reports false for a pointer already seen, so the first occurrence stays
                // and the order holds: A, B, A becomes A, B.
                std::erase_if(anchors, [&](const support::tls::Anchor* a) { return !seen.insert(a).second; });
                return anchors;
            });
    }
    if (!added) {
        // No StoreVerifier owns the store yet, so it is freed by hand. Once the next statement has
        // built one, its destructor does this.
        X509_STORE_free(store);
        return unexpected(Error(openssl_error_text()));
    }
    return std::shared_ptr<const ServerCertVerifier>(std::make_shared<StoreVerifier>(store));
}

support::Expected<TlsClientConfig, Error> CaTlsConfig::client_config(const TlsProvider& provider) const {
    auto verifier = server_cert_verifier(provider);
    if (!verifier) return unexpected(std::move(verifier).error());

    std::string tls13, tls12, groups;
    // Keeps the provider's order within each list. The default codes begin 0x1302, 0x1301, 0x1303,
    // so the TLS 1.3 list starts with "TLS_AES_256_GCM_SHA384" and the 0xc0 and 0xcc codes fill
    // the other one. Unknown codes are passed over.
    for (std::uint16_t code : provider.cipher_suites) {
        auto it = std::find_if(std::begin(kSuites), std::end(kSuites),
                               [&](const SuiteName& s) { return s.code == code; });
        if (it != std::end(kSuites)) append_name(it->tls13 ? tls13 : tls12, it->name);
    }
    for (std::uint16_t code : provider.kx_groups) {
        auto it = std::find_if(std::begin(kGroups), std::end(kGroups),
                               [&](const GroupName& g) { return g.code == code; });
        if (it != std::end(kGroups)) append_name(groups, it->name);
    }
    if ((tls13.empty() && tls12.empty()) || groups.empty()) {
        return unexpected(Error(CaConfigError::MissingProtocolSupport));
    }

    auto impl = std::make_shared<TlsClientConfig::Impl>();
    // From here impl owns what is created, so each early return below also frees the SSL_CTX.
    impl->verifier = *verifier;
    impl->ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX* ctx = impl->ctx;
    if (ctx == nullptr) return unexpected(Error(openssl_error_text()));

    // A version is offered only if it has a suite. With 0x1302 alone, tls12 is empty and both
    // limits become TLS 1.3. An empty string is valid for the TLS 1.3 call and switches those
    // suites off, but the older cipher call fails on an empty list and is skipped.
    bool ok = SSL_CTX_set_min_proto_version(ctx, tls12.empty() ? TLS1_3_VERSION : TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, tls13.empty() ? TLS1_2_VERSION : TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) == 1 &&
              (tls12.empty() || SSL_CTX_set_cipher_list(ctx, tls12.c_str()) == 1) &&
              SSL_CTX_set1_groups_list(ctx, groups.c_str()) == 1;
    if (!ok) {
        ERR_clear_error();
        return unexpected(Error(CaConfigError::MissingProtocolSupport));
    }
    // Without peer verification a client would continue the handshake even after verify_callback
    // returned 0.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &verify_callback, nullptr);
    // This function owns the handle until the slot accepts it; afterwards free_verifier deletes it
    // along with the SSL_CTX.
    auto* handle = new VerifierHandle(*verifier);
    if (SSL_CTX_set_ex_data(ctx, ctx_verifier_index(), handle) != 1) {
        delete handle;
        return unexpected(Error(openssl_error_text()));
    }
    return TlsClientConfig(std::move(impl));
}

// ---- roots ----

const std::vector<CertificateDer>& builtin_root_certs() {
    // Holds the DER bytes themselves, apart from the shared anchors the verifiers use. The first
    // call does the PEM work and the list then stays for the life of the process.
    static const std::vector<CertificateDer> roots = [] {
        std::vector<CertificateDer> out;
        out.reserve(detail::kBuiltinRootCount);
        for (std::size_t i = 0; i < detail::kBuiltinRootCount; ++i) {
            auto blocks = support::tls::pem_certificate_blocks(detail::kBuiltinRootPems[i]);
            std::move(blocks.begin(), blocks.end(), std::back_inserter(out));
        }
        return out;
    }();
    return roots;
}

// ---- key export ----

bool SslKeyingMaterialExporter::export_keying_material(std::span<std::uint8_t> out, std::string_view label,
                                                       std::span<const std::uint8_t> context) const {
    // Requires a finished handshake and no close notification in either direction, as any shutdown
    // flag makes the value nonzero.
    if (ssl_ == nullptr || SSL_is_init_finished(ssl_) != 1 || SSL_get_shutdown(ssl_) != 0) return false;
    // The final 1 says that a context is present even if it is empty. In TLS 1.2 an empty context
    // and no context give different output, so both peers must agree on this.
    int ok = SSL_export_keying_material(ssl_, out.data(), out.size(), label.data(), label.size(),
                                        context.data(), context.size(), 1);
    if (ok != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

}  // namespace taln_relay
