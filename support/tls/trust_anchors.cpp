#include "support/tls/trust_anchors.hpp"

#include "support/codec/codec.hpp"
#include "support/log/log.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

namespace support::tls {

struct Anchor {
    std::string der;
    std::size_t subject_offset = 0;
    std::size_t subject_size = 0;
    // Decoded when first needed, under the cache's lock; a failed decoding is not tried again.
    X509_NAME* subject = nullptr;
    X509* cert = nullptr;
    bool subject_failed = false;
    bool cert_failed = false;
};

namespace {

// What makes a file the same file: a replaced or rewritten one differs in one of these.
using FileIdentity = std::tuple<dev_t, ino_t, off_t, time_t, long>;

FileIdentity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Everything met so far. Entries stay until the process ends: anchors are few, and a certificate handed
// to a store must stay valid for as long as the store lives.
struct TrustCache {
    std::mutex mutex;
    std::unordered_map<std::string_view, std::unique_ptr<Anchor>> by_der;  // keys view the anchors' bytes
    // By the text of their PEM blocks too: the same roots come as the same text from the built-in table,
    // the bundle and the files of its folder, and finding the text costs less than undoing its base64.
    std::unordered_map<std::string, const Anchor*, TextHash, std::equal_to<>> by_pem;
    std::map<FileIdentity, std::shared_ptr<const Anchors>> by_file;
    TrustReads reads;
};

TrustCache& cache() {
    // Never destroyed: stores holding these certificates may outlive static destruction.
    static auto* c = new TrustCache;
    return *c;
}

// One DER element: its tag, and its bytes with and without the header.
struct Element {
    std::uint8_t tag;
    std::span<const std::uint8_t> whole, content;
};

std::optional<Element> read_element(std::span<const std::uint8_t> in) {
    if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return std::nullopt;
    std::size_t length = in[1];
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t n = length & 0x7f;
        if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < n; ++i) length = length << 8 | in[2 + i];
        header += n;
    }
    if (in.size() - header < length) return std::nullopt;
    return Element{in[0], in.first(header + length), in.subspan(header, length)};
}

// The subject name of a certificate, found by walking its outline (SEQUENCE { SEQUENCE { [0] version
// OPTIONAL, serial, signature algorithm, issuer, validity, subject, ... } ... }) without decoding it.
std::optional<std::span<const std::uint8_t>> subject_of(std::span<const std::uint8_t> der) {
    constexpr std::uint8_t sequence = 0x30, integer = 0x02, version = 0xa0;
    const auto cert = read_element(der);
    if (!cert || cert->tag != sequence) return std::nullopt;
    const auto tbs = read_element(cert->content);
    if (!tbs || tbs->tag != sequence) return std::nullopt;
    auto rest = tbs->content;
    auto next = [&rest]() {
        auto e = read_element(rest);
        if (e) rest = rest.subspan(e->whole.size());
        return e;
    };
    auto e = next();
    if (e && e->tag == version) e = next();
    if (!e || e->tag != integer) return std::nullopt;
    for (int i = 0; i < 4; ++i) {  // signature algorithm, issuer, validity, subject
        e = next();
        if (!e || e->tag != sequence) return std::nullopt;
    }
    return e->whole;
}

// Calls `fn` with the text between the BEGIN and END lines of each certificate block of a PEM text, in
// order, while it returns true. Text and blocks of other kinds around them are skipped.
template <typename Fn>
void for_each_pem_certificate(std::string_view pem, Fn fn) {
    constexpr std::string_view begin = "-----BEGIN ", end = "-----END ", dashes = "-----";
    std::size_t at = 0;
    while ((at = pem.find(begin, at)) != std::string_view::npos) {
        const std::size_t label_at = at + begin.size();
        const std::size_t label_end = pem.find(dashes, label_at);
        if (label_end == std::string_view::npos) return;
        const std::string_view label = pem.substr(label_at, label_end - label_at);
        if (label.find('\n') != std::string_view::npos) {  // not a whole BEGIN line
            at = label_at;
            continue;
        }
        const std::size_t body_at = label_end + dashes.size();
        const std::string closing = std::string(end).append(label).append(dashes);
        const std::size_t close_at = pem.find(closing, body_at);
        if (close_at == std::string_view::npos) return;
        at = close_at + closing.size();
        if (label != "CERTIFICATE" && label != "X509 CERTIFICATE") continue;
        if (!fn(pem.substr(body_at, close_at - body_at))) return;
    }
}

// The DER bytes of a block's base64 text (line breaks and blanks ignored); nothing when it does not decode.
std::optional<std::vector<std::uint8_t>> der_of_pem_body(std::string_view body) {
    std::string base64;
    base64.reserve(body.size());
    for (const char ch : body) {
        if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') base64.push_back(ch);
    }
    auto der = support::codec::base64_decode(base64);
    if (!der || der->empty()) return std::nullopt;
    return std::move(*der);
}

const Anchor* anchor_locked(TrustCache& c, std::span<const std::uint8_t> der) {
    const std::string_view key(reinterpret_cast<const char*>(der.data()), der.size());
    if (auto it = c.by_der.find(key); it != c.by_der.end()) return it->second.get();
    const auto subject = subject_of(der);
    if (!subject) return nullptr;
    auto a = std::make_unique<Anchor>();
    a->der.assign(key);
    a->subject_offset = static_cast<std::size_t>(subject->data() - der.data());
    a->subject_size = subject->size();
    const Anchor* out = a.get();
    c.by_der.emplace(std::string_view(a->der), std::move(a));
    return out;
}

Anchors anchors_of_pem_locked(TrustCache& c, std::string_view pem) {
    Anchors out;
    for_each_pem_certificate(pem, [&](std::string_view body) {
        if (auto it = c.by_pem.find(body); it != c.by_pem.end()) {
            out.push_back(it->second);
            return true;
        }
        const auto der = der_of_pem_body(body);
        if (!der) return false;
        if (const Anchor* a = anchor_locked(c, *der)) {
            c.by_pem.emplace(std::string(body), a);
            out.push_back(a);
        }
        return true;
    });
    return out;
}

X509* certificate_locked(TrustCache& c, Anchor& a) {
    if (a.cert == nullptr && !a.cert_failed) {
        const auto* p = reinterpret_cast<const unsigned char*>(a.der.data());
        a.cert = d2i_X509(nullptr, &p, static_cast<long>(a.der.size()));
        if (a.cert == nullptr) {
            ERR_clear_error();
            a.cert_failed = true;
            TLOG_DEBUG("support::tls", "skipping a trust anchor that does not decode");
        } else {
            ++c.reads.certificates;
        }
    }
    return a.cert;
}

X509_NAME* subject_locked(Anchor& a) {
    if (a.subject == nullptr && !a.subject_failed) {
        const auto* p = reinterpret_cast<const unsigned char*>(a.der.data() + a.subject_offset);
        a.subject = d2i_X509_NAME(nullptr, &p, static_cast<long>(a.subject_size));
        if (a.subject == nullptr) {
            ERR_clear_error();
            a.subject_failed = true;
        }
    }
    return a.subject;
}

// Reads a whole file; the identity is that of the file actually read.
bool read_file(const std::string& path, std::string& data, FileIdentity& identity) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        identity = identity_of(st);
        data.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (ok) {
            if (got == data.size()) data.resize(data.size() * 2 + 4096);
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        data.resize(got);
    }
    ::close(fd);
    return ok;
}

// `st`: the file's status when the caller has it (null: looked up here).
std::shared_ptr<const Anchors> file_locked(TrustCache& c, const std::string& path, const struct stat* st = nullptr) {
    struct stat own {};
    if (st == nullptr && ::stat(path.c_str(), &own) == 0) st = &own;
    if (st != nullptr) {
        if (auto it = c.by_file.find(identity_of(*st)); it != c.by_file.end()) return it->second;
    }
    std::string data;
    FileIdentity identity;
    if (!read_file(path, data, identity)) {
        TLOG_DEBUG("support::tls", "skipping unreadable certificate file {}", path);
        static const auto none = std::make_shared<const Anchors>();
        return none;
    }
    ++c.reads.files;
    auto anchors = std::make_shared<Anchors>(anchors_of_pem_locked(c, data));
    if (anchors->empty()) {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        if (const Anchor* a = anchor_locked(c, bytes)) anchors->push_back(a);
    }
    if (anchors->empty()) TLOG_DEBUG("support::tls", "no certificate found in {}", path);
    c.by_file[identity] = anchors;
    return anchors;
}

// ---- the store's lookup ----

// A store's anchors: given, or taken from their source at the first verification that looks for one.
struct LookupAnchors {
    std::once_flag once;
    std::function<Anchors()> source;
    Anchors anchors;

    const Anchors& get() {
        std::call_once(once, [this] {
            if (source) anchors = source();
            source = nullptr;
        });
        return anchors;
    }
};

void free_lookup_anchors(X509_LOOKUP* lookup) {
    delete static_cast<LookupAnchors*>(X509_LOOKUP_get_method_data(lookup));
}

// Called by OpenSSL (from C, without the store's lock) when a verification needs a subject the store does
// not hold yet: every anchor with that subject is decoded and added; the first one is the answer.
int lookup_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    try {
        auto* data = static_cast<LookupAnchors*>(X509_LOOKUP_get_method_data(lookup));
        X509_STORE* store = X509_LOOKUP_get_store(lookup);
        if (type != X509_LU_X509 || data == nullptr || store == nullptr || name == nullptr) return 0;
        const Anchors& anchors = data->get();  // before the cache's lock: a source takes it
        std::vector<X509*> found;
        {
            auto& c = cache();
            std::lock_guard lock(c.mutex);
            for (const Anchor* a : anchors) {
                auto& anchor = const_cast<Anchor&>(*a);
                X509_NAME* subject = subject_locked(anchor);
                if (subject == nullptr || X509_NAME_cmp(subject, name) != 0) continue;
                if (X509* cert = certificate_locked(c, anchor)) found.push_back(cert);
            }
        }
        if (found.empty()) return 0;
        // The store takes a reference of its own for each; OpenSSL's caller adds one for `ret`, so the one
        // that setting `ret` takes is given back (the store's copy keeps the certificate alive).
        for (X509* cert : found) X509_STORE_add_cert(store, cert);
        ERR_clear_error();
        if (X509_OBJECT_set1_X509(ret, found.front()) != 1) return 0;
        X509_free(found.front());
        return 1;
    } catch (...) {
        return 0;
    }
}

X509_LOOKUP_METHOD* anchor_lookup_method() {
    // Made once and never freed: every store made with it refers to it.
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("support::tls anchors");
        if (m != nullptr) {
            X509_LOOKUP_meth_set_get_by_subject(m, &lookup_by_subject);
            X509_LOOKUP_meth_set_free(m, &free_lookup_anchors);
        }
        return m;
    }();
    return method;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> pem_certificate_blocks(std::string_view pem) {
    std::vector<std::vector<std::uint8_t>> out;
    for_each_pem_certificate(pem, [&out](std::string_view body) {
        auto der = der_of_pem_body(body);
        if (der) out.push_back(std::move(*der));
        return der.has_value();
    });
    return out;
}

const Anchor* anchor(std::span<const std::uint8_t> der) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    return anchor_locked(c, der);
}

Anchors anchors_of_pem(std::string_view pem) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    return anchors_of_pem_locked(c, pem);
}

x509_st* certificate(const Anchor* a) {
    if (a == nullptr) return nullptr;
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    return certificate_locked(c, const_cast<Anchor&>(*a));
}

std::shared_ptr<const Anchors> anchors_of_file(const std::string& path) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    return file_locked(c, path);
}

Anchors anchors_of_folders(std::string_view folders) {
    Anchors out;
    std::set<FileIdentity> seen;
    auto& c = cache();
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        if (folder.empty()) continue;
        std::error_code ec;
        std::vector<std::filesystem::path> names;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            names.push_back(it->path());
        }
        if (ec) TLOG_DEBUG("support::tls", "cannot list certificate folder {}: {}", folder, ec.message());
        std::sort(names.begin(), names.end());
        std::lock_guard lock(c.mutex);
        for (const auto& name : names) {
            // Through links; a dangling one is skipped like any other file that is not a regular one.
            struct stat st {};
            if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (!seen.insert(identity_of(st)).second) continue;
            const auto anchors = file_locked(c, name.string(), &st);
            out.insert(out.end(), anchors->begin(), anchors->end());
        }
    }
    return out;
}

namespace {

bool add_lookup(X509_STORE* store, std::unique_ptr<LookupAnchors> data) {
    X509_LOOKUP_METHOD* method = anchor_lookup_method();
    if (method == nullptr) return false;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
    if (lookup == nullptr) {
        ERR_clear_error();
        return false;
    }
    // One such lookup per store: its anchors are fixed once the store is in use.
    if (X509_LOOKUP_get_method_data(lookup) != nullptr) return false;
    if (X509_LOOKUP_set_method_data(lookup, data.get()) != 1) return false;
    data.release();
    return true;
}

}  // namespace

bool add_anchor_lookup(x509_store_st* store, Anchors anchors) {
    auto data = std::make_unique<LookupAnchors>();
    data->anchors = std::move(anchors);
    return add_lookup(store, std::move(data));
}

bool add_anchor_lookup(x509_store_st* store, std::function<Anchors()> source) {
    auto data = std::make_unique<LookupAnchors>();
    data->source = std::move(source);
    return add_lookup(store, std::move(data));
}

TrustReads trust_reads() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    return c.reads;
}

}  // namespace support::tls
