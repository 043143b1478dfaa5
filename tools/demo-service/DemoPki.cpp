#include "DemoPki.h"

#include "platform/Files.h"
#include "tunnel-config/device/DevUUIDManager.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace quilvex::demo {
namespace fs = std::filesystem;

namespace {

// Deleter for the OpenSSL handles used here, so each unique_ptr alias frees its object with the
// matching *_free call.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("demo PKI: " + what); }

// Read-only memory BIO over the string's bytes. It does not copy them, so `text` must outlive the
// returned BIO.
Bio openMemory(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), int(text.size()))); }

// BIO_get_mem_data returns the buffer length and sets `data` to the buffer, so this copies exactly
// what was written, with no terminator needed.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, std::size_t(n));
}

// Null when the file cannot be read or does not hold a PEM private key. The BIO is declared after
// `text`, so it is freed before the buffer it views.
Key readKey(const fs::path& file) {
    auto text = readFile(file);
    if (!text) return nullptr;
    auto bio = openMemory(*text);
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Cert readCert(const fs::path& file) {
    auto text = readFile(file);
    if (!text) return nullptr;
    auto bio = openMemory(*text);
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The key is written unencrypted (no cipher, no passphrase), and the file gets mode 0600.
void writeKey(const fs::path& file, EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) fail("cannot encode a key");
    if (!writeFileAtomically(file, bioText(bio.get()), 0600)) fail("cannot write " + file.string());
}

// Certificates are public, so 0644, unlike the 0600 keys.
void writeCert(const fs::path& file, X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_X509(bio.get(), cert)) fail("cannot encode a certificate");
    if (!writeFileAtomically(file, bioText(bio.get()), 0644)) fail("cannot write " + file.string());
}

// "EC" means a P-256 key; any other type name, such as "ED25519", goes to EVP_PKEY_Q_keygen as is.
Key newKey(const char* type) {
    Key key(std::string_view(type) == "EC" ? EVP_EC_gen("P-256") : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    if (!key) fail(std::string("cannot make a ") + type + " key");
    return key;
}

// The context names the issuer, so "keyid" for the authority key identifier comes from the
// issuer's subject key identifier, and "hash" comes from the subject's public key. The subject's
// public key must therefore be set before this is called.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("bad certificate extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `subjectKey`, signed by `issuerKey` (self-signed when `issuer` is null).
Cert makeCert(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
              long days, const std::vector<std::string>& dnsNames) {
    Cert cert(X509_new());
    // Version field 2 means an X.509 v3 certificate, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // 128 random bits with the top bit cleared, so the DER INTEGER is positive and needs no
    // leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Backdated by an hour, so a verifier whose clock is up to an hour behind still accepts it.
    // notAfter is counted in seconds: 397 days gives 34,300,800.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
    X509_set_pubkey(cert.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject name becomes the issuer name,
    // and extension lookups use the certificate itself.
    X509* issuerCert = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
    if (!issuer) {
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    } else {
        std::string san = "IP:127.0.0.1";
        for (const auto& n : dnsNames) san += ",DNS:" + n;
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), issuerCert, NID_subject_alt_name, san);
        addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid");
    }
    if (!X509_sign(cert.get(), issuerKey, EVP_sha256())) fail("cannot sign a certificate");
    return cert;
}

// True only when `cert` verifies under the CA's public key, matches `key`, is still valid a day
// from now, and matches every name (no partial wildcards) and 127.0.0.1.
bool usable(X509* cert, X509* ca, EVP_PKEY* key, const std::vector<std::string>& dnsNames) {
    if (!cert || !ca || !key) return false;
    Key caKey(X509_get_pubkey(ca));
    if (!caKey || X509_verify(cert, caKey.get()) != 1) return false;
    if (X509_check_private_key(cert, key) != 1) return false;
    // This expiry check is implied by the one-day check below.
    if (X509_cmp_time(X509_get0_notAfter(cert), nullptr) <= 0) return false;
    time_t tomorrow = time(nullptr) + 24 * 3600;
    if (X509_cmp_time(X509_get0_notAfter(cert), &tomorrow) <= 0) return false;
    for (const auto& n : dnsNames)
        if (X509_check_host(cert, n.c_str(), n.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) != 1) return false;
    return X509_check_ip_asc(cert, "127.0.0.1", 0) == 1;
}

}  // namespace

DemoPki DemoPki::createOrReuse(const fs::path& dir, const std::vector<std::string>& dnsNames) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, ec);
    DemoPki pki;
    pki.caCert = dir / "ca.pem";
    pki.serverCert = dir / "server.pem";
    pki.serverKey = dir / "server.key";
    pki.updateKey = dir / "update-signing.key";
    const fs::path caKeyFile = dir / "ca.key";

    // The CA is made again when its key or certificate is missing, when the two do not match, or
    // when it has expired.
    Key caKey = readKey(caKeyFile);
    Cert ca = readCert(pki.caCert);
    if (!caKey || !ca || X509_check_private_key(ca.get(), caKey.get()) != 1 ||
        X509_cmp_time(X509_get0_notAfter(ca.get()), nullptr) <= 0) {
        caKey = newKey("EC");
        ca = makeCert(caKey.get(), "Quilvex demo CA", nullptr, caKey.get(), 3650, {});
        writeKey(caKeyFile, caKey.get());
        writeCert(pki.caCert, ca.get());
    }
    Key serverKey = readKey(pki.serverKey);
    Cert server = readCert(pki.serverCert);
    if (!usable(server.get(), ca.get(), serverKey.get(), dnsNames)) {
        serverKey = newKey("EC");
        server = makeCert(serverKey.get(), dnsNames.empty() ? "127.0.0.1" : dnsNames.front(), ca.get(), caKey.get(),
                          397, dnsNames);
        writeKey(pki.serverKey, serverKey.get());
        writeCert(pki.serverCert, server.get());
    }
    Key updateKey = readKey(pki.updateKey);
    // A readable key of another type is also replaced, because signing and the raw-key export need
    // Ed25519.
    if (!updateKey || EVP_PKEY_get_id(updateKey.get()) != EVP_PKEY_ED25519) {
        updateKey = newKey("ED25519");
        writeKey(pki.updateKey, updateKey.get());
    }
    unsigned char raw[32];
    size_t rawLen = sizeof raw;
    // An Ed25519 public key is 32 raw bytes; any other length is refused.
    if (!EVP_PKEY_get_raw_public_key(updateKey.get(), raw, &rawLen) || rawLen != 32) fail("bad update key");
    pki.updatePublicKeyBase64 = encodeBase64(std::string_view(reinterpret_cast<char*>(raw), rawLen));
    return pki;
}

std::string signEd25519Base64(const fs::path& keyFile, std::string_view data) {
    Key key = readKey(keyFile);
    if (!key) fail("cannot read " + keyFile.string());
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    unsigned char sig[64];
    size_t sigLen = sizeof sig;
    // The digest is null because Ed25519 signs the whole message in one step. Its signature is 64
    // bytes, which fills `sig`.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        fail("cannot sign");
    return encodeBase64(std::string_view(reinterpret_cast<char*>(sig), sigLen));
}

}  // namespace quilvex::demo
