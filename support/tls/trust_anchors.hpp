// Trust anchors shared by every TLS client of the process, read once and decoded only when needed.
// OpenSSL takes about a millisecond to decode one certificate (its public key above all), and a process
// meets the same public roots many times over: the built-in table, SSL_CERT_FILE, the folders of
// SSL_CERT_DIR (Debian's holds the bundle itself and links to each root), the HTTP client's system
// bundle. Here an anchor is known by its DER bytes, one object for equal bytes wherever they were found;
// a file is read once while it stays the same (device, inode, size and modification time; a replaced
// file is read afresh); and a certificate is decoded the first time a verification looks for its
// subject, once per process.
//
//     auto bundle = support::tls::anchors_of_file("/etc/ssl/certs/ca-certificates.crt");
//     X509_STORE* store = X509_STORE_new();
//     support::tls::add_anchor_lookup(store, *bundle);   // the store finds them by subject when verifying
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;
struct x509_store_st;

namespace support::tls {

// A certificate's DER bytes, kept until the process ends.
struct Anchor;
using Anchors = std::vector<const Anchor*>;

// The DER bytes of each certificate block of a PEM text, in order. Text and blocks of other kinds around
// them are skipped; a block that does not decode ends the text.
std::vector<std::vector<std::uint8_t>> pem_certificate_blocks(std::string_view pem);

// The anchor of these DER bytes (the same object for equal bytes); null when they do not have a
// certificate's outline.
const Anchor* anchor(std::span<const std::uint8_t> der);

// The anchors of the certificate blocks of a PEM text (as pem_certificate_blocks reads them).
Anchors anchors_of_pem(std::string_view pem);

// The certificate of an anchor, decoded on first use and kept by this module until the process ends
// (callers neither free nor change it); null when it does not decode.
x509_st* certificate(const Anchor* anchor);

// The anchors of a file: its PEM certificate blocks, or else the whole file as one DER certificate.
// A file that cannot be read or holds no certificate gives none (logged at debug level).
std::shared_ptr<const Anchors> anchors_of_file(const std::string& path);

// The anchors of every regular file in these ':'-separated folders, folder by folder in name order; a
// file met under several names (links) is taken once. Folders that cannot be listed are skipped.
Anchors anchors_of_folders(std::string_view folders);

// Lets `store` find these anchors: when a chain being verified names a subject that the store does not
// hold, the anchors with that subject are decoded and added to it. Once per store, before it is used;
// false when the store refused or already has its anchors.
bool add_anchor_lookup(x509_store_st* store, Anchors anchors);
// The same with anchors taken from `source` at the first verification that looks for one (once per
// store; a source that throws leaves that verification without anchors and is tried again at the next).
bool add_anchor_lookup(x509_store_st* store, std::function<Anchors()> source);

// How much work the trust anchors cost since the process started (for tests and benchmarks).
struct TrustReads {
    std::uint64_t files = 0;         // files opened and read
    std::uint64_t certificates = 0;  // certificates decoded
};
TrustReads trust_reads();

}  // namespace support::tls
