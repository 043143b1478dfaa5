#include "tunnel-data/crypto/Primitives.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <string_view>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quilvex::tunnel::crypto {
namespace {

// OpenSSL's AEAD can return with the upper halves of the vector registers still in use (its
// final step does, on AVX-512 machines). Until a vzeroupper, every SSE instruction that follows,
// in OpenSSL's own C code, in libc and in ours, pays to merge them: sealing 1,424-byte packets
// ran at about three quarters of the rate it reaches with them cleared. Cleared after each use.
#if defined(__x86_64__)
__attribute__((target("avx"))) void clearUpperHalves() { _mm256_zeroupper(); }
void afterVectorCode() {
    static const bool avx = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));
    if (avx) clearUpperHalves();
}
#else
void afterVectorCode() {}
#endif

// Algorithms are fetched once: an implicit fetch per call would cost a lookup each time.
const EVP_MD* blake2s() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    return md;
}
EVP_MAC* blake2sMac() {
    static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    return m;
}
const EVP_CIPHER* chachaPoly() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return c;
}
const EVP_CIPHER* chacha20() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    return c;
}

void nonceOf(std::uint8_t nonce[12], std::uint64_t counter) {
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

int intSize(std::size_t n) { return static_cast<int>(n); }

// One AEAD operation on a keyed context; the IV is set per call. `seal` encrypts `plain`
// followed by `zeroPadding` zero bytes (at most 16), so a packet need not be copied to be
// padded. The tag goes to and from the provider as a parameter directly, without the control
// call's translation into the same parameter.
bool sealWith(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t nonce[12], Bytes plain, Bytes ad,
              std::size_t zeroPadding = 0) {
    static constexpr std::uint8_t kZeros[16] = {};
    if (zeroPadding > sizeof kZeros) return false;
    int len = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
    if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), intSize(ad.size())) != 1) return false;
    if (!plain.empty() && EVP_EncryptUpdate(ctx, out, &len, plain.data(), intSize(plain.size())) != 1) return false;
    if (zeroPadding > 0 && EVP_EncryptUpdate(ctx, out + plain.size(), &len, kZeros, intSize(zeroPadding)) != 1)
        return false;
    std::uint8_t* tag = out + plain.size() + zeroPadding;
    const bool finished = EVP_EncryptFinal_ex(ctx, tag, &len) == 1;
    afterVectorCode();
    if (!finished) return false;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                           OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

bool openWith(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t nonce[12], Bytes sealed, Bytes ad) {
    if (sealed.size() < kTagSize) return false;
    const std::size_t n = sealed.size() - kTagSize;
    int len = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
    // Copied into the context here, before an in-place decryption may overwrite anything near it.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<std::uint8_t*>(sealed.data() + n),
                                          kTagSize),
        OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_set_params(ctx, params) != 1) return false;
    if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), intSize(ad.size())) != 1) return false;
    if (n > 0 && EVP_DecryptUpdate(ctx, out, &len, sealed.data(), intSize(n)) != 1) return false;
    std::uint8_t last[kTagSize];
    const bool authentic = EVP_DecryptFinal_ex(ctx, last, &len) == 1;
    afterVectorCode();
    return authentic;
}

// The per-packet contexts call the provider's ChaCha20-Poly1305 functions directly, found once
// through OpenSSL's public provider query. EVP's layer around each call (argument checks, an
// IV-length query through the parameter machinery, the name lookups that come with it) took
// about a sixteenth of sealing a 1,424-byte packet. The work itself is the same provider code;
// where the table cannot be had, the contexts go through EVP as before.
struct DirectCipher {
    void* provctx = nullptr;
    OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
    OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
    OSSL_FUNC_cipher_encrypt_init_fn* encryptInit = nullptr;
    OSSL_FUNC_cipher_decrypt_init_fn* decryptInit = nullptr;
    OSSL_FUNC_cipher_update_fn* update = nullptr;
    OSSL_FUNC_cipher_final_fn* final = nullptr;
    OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;
    OSSL_FUNC_cipher_set_ctx_params_fn* setParams = nullptr;
};

bool namesInclude(const char* names, std::string_view wanted) {
    // Names are colon-separated; case does not matter to OpenSSL.
    for (std::string_view rest(names); !rest.empty();) {
        const auto colon = rest.find(':');
        const auto name = rest.substr(0, colon);
        if (name.size() == wanted.size() && OPENSSL_strncasecmp(name.data(), wanted.data(), name.size()) == 0)
            return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

DirectCipher findDirectCipher() {
    DirectCipher d;
    const EVP_CIPHER* cipher = chachaPoly();  // held for the process: it keeps its provider loaded
    OSSL_PROVIDER* provider = cipher ? const_cast<OSSL_PROVIDER*>(EVP_CIPHER_get0_provider(cipher)) : nullptr;
    if (!provider) return d;
    int noCache = 0;
    const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &noCache);
    for (const OSSL_ALGORITHM* a = algorithms; a && a->algorithm_names; ++a) {
        if (!namesInclude(a->algorithm_names, "ChaCha20-Poly1305")) continue;
        for (const OSSL_DISPATCH* f = a->implementation; f->function_id != 0; ++f) {
            switch (f->function_id) {
            case OSSL_FUNC_CIPHER_NEWCTX: d.newctx = OSSL_FUNC_cipher_newctx(f); break;
            case OSSL_FUNC_CIPHER_FREECTX: d.freectx = OSSL_FUNC_cipher_freectx(f); break;
            case OSSL_FUNC_CIPHER_ENCRYPT_INIT: d.encryptInit = OSSL_FUNC_cipher_encrypt_init(f); break;
            case OSSL_FUNC_CIPHER_DECRYPT_INIT: d.decryptInit = OSSL_FUNC_cipher_decrypt_init(f); break;
            case OSSL_FUNC_CIPHER_UPDATE: d.update = OSSL_FUNC_cipher_update(f); break;
            case OSSL_FUNC_CIPHER_FINAL: d.final = OSSL_FUNC_cipher_final(f); break;
            case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: d.getParams = OSSL_FUNC_cipher_get_ctx_params(f); break;
            case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: d.setParams = OSSL_FUNC_cipher_set_ctx_params(f); break;
            default: break;
            }
        }
        break;
    }
    OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, algorithms);
    d.provctx = OSSL_PROVIDER_get0_provider_ctx(provider);
    return d;
}

const DirectCipher* directCipher() {
    static const DirectCipher d = findDirectCipher();
    static const bool complete = d.newctx && d.freectx && d.encryptInit && d.decryptInit && d.update && d.final &&
                                 d.getParams && d.setParams;
    return complete ? &d : nullptr;
}

bool directSeal(const DirectCipher& d, void* ctx, std::uint8_t* out, const std::uint8_t nonce[12], Bytes plain,
                std::size_t zeroPadding) {
    static constexpr std::uint8_t kZeros[16] = {};
    if (zeroPadding > sizeof kZeros) return false;
    std::size_t len = 0;
    if (d.encryptInit(ctx, nullptr, 0, nonce, 12, nullptr) != 1) return false;
    if (!plain.empty() && d.update(ctx, out, &len, plain.size(), plain.data(), plain.size()) != 1) return false;
    if (zeroPadding > 0 && d.update(ctx, out + plain.size(), &len, zeroPadding, kZeros, zeroPadding) != 1)
        return false;
    std::uint8_t* tag = out + plain.size() + zeroPadding;
    const bool finished = d.final(ctx, tag, &len, kTagSize) == 1;
    afterVectorCode();
    if (!finished) return false;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                           OSSL_PARAM_construct_end()};
    return d.getParams(ctx, params) == 1;
}

bool directOpen(const DirectCipher& d, void* ctx, std::uint8_t* out, const std::uint8_t nonce[12], Bytes sealed) {
    if (sealed.size() < kTagSize) return false;
    const std::size_t n = sealed.size() - kTagSize;
    std::size_t len = 0;
    if (d.decryptInit(ctx, nullptr, 0, nonce, 12, nullptr) != 1) return false;
    // Copied into the context here, before an in-place decryption may overwrite anything near it.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<std::uint8_t*>(sealed.data() + n),
                                          kTagSize),
        OSSL_PARAM_construct_end()};
    if (d.setParams(ctx, params) != 1) return false;
    if (n > 0 && d.update(ctx, out, &len, n, sealed.data(), n) != 1) return false;
    std::uint8_t last[kTagSize];
    const bool authentic = d.final(ctx, last, &len, sizeof last) == 1;
    afterVectorCode();
    return authentic;
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule
};

bool oneShot(bool encrypt, std::uint8_t* out, const Key& key, const std::uint8_t nonce[12], Bytes in, Bytes ad) {
    CipherCtx c;
    if (!c.ctx || EVP_CipherInit_ex(c.ctx, chachaPoly(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
        return false;
    return encrypt ? sealWith(c.ctx, out, nonce, in, ad) : openWith(c.ctx, out, nonce, in, ad);
}

}  // namespace

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

bool equal(Bytes a, Bytes b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isZero(const Key& k) {
    static constexpr Key kZero{};
    return CRYPTO_memcmp(k.data(), kZero.data(), k.size()) == 0;
}

void clamp(Key& k) {
    k[0] &= 0xf8;
    k[31] &= 0x3f;
    k[31] |= 0x40;
}

// A page of its own for one private key: locked against swapping, left out of core dumps and
// of a child's copy, wiped before it goes back.
struct X25519Key::LockedPage {
    Key* key = nullptr;
    std::size_t size = 0;
    bool pinned = false;

    static LockedPage* make() {
        const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        (void)::madvise(p, size, MADV_DONTDUMP);
        (void)::madvise(p, size, MADV_WIPEONFORK);
        // The system call itself: AddressSanitizer turns mlock(3) into nothing.
        return new LockedPage{static_cast<Key*>(p), size, ::syscall(SYS_mlock, p, size) == 0};
    }
    ~LockedPage() {
        OPENSSL_cleanse(key, sizeof *key);
        ::munmap(key, size);  // unlocks it too
    }
};

namespace {

// OpenSSL's key from raw private bytes; null when refused.
EVP_PKEY* opensslKey(const Key& privateKey) {
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
}

bool derive(EVP_PKEY* own, Key& out, const Key& peerPublic) {
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size());
    if (!peer) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    std::size_t len = out.size();
    // OpenSSL itself refuses an all-zero result; the check below keeps that rule ours.
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 &&
                    EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size() && !isZero(out);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    return ok;
}

// Scalar multiplication leaves copies of the scalar in the frames below the caller; this
// overwrites that much stack once a locked key was used.
[[gnu::noinline]] void wipeStackBelow() {
    std::uint8_t area[32 * 1024];
    OPENSSL_cleanse(area, sizeof area);
}

}  // namespace

X25519Key::X25519Key(X25519Key&& other) noexcept : pkey_(other.pkey_), locked_(other.locked_), public_(other.public_) {
    other.pkey_ = nullptr;
    other.locked_ = nullptr;
}

X25519Key& X25519Key::operator=(X25519Key&& other) noexcept {
    if (this != &other) {
        reset();
        pkey_ = other.pkey_;
        locked_ = other.locked_;
        public_ = other.public_;
        other.pkey_ = nullptr;
        other.locked_ = nullptr;
    }
    return *this;
}

X25519Key::~X25519Key() { reset(); }

void X25519Key::reset() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));  // OpenSSL cleanses the private key it held
    pkey_ = nullptr;
    delete locked_;
    locked_ = nullptr;
    public_ = {};
}

bool X25519Key::set(const Key& privateKey) {
    reset();
    EVP_PKEY* k = opensslKey(privateKey);
    if (!k) return false;
    std::size_t len = public_.size();
    if (EVP_PKEY_get_raw_public_key(k, public_.data(), &len) != 1 || len != public_.size()) {
        EVP_PKEY_free(k);
        public_ = {};
        return false;
    }
    pkey_ = k;
    return true;
}

bool X25519Key::setLocked(const Key& privateKey) {
    reset();
    if (!set(privateKey)) return false;  // checks the key and finds its public key
    EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
    pkey_ = nullptr;
    locked_ = LockedPage::make();
    if (!locked_) {
        public_ = {};
        return false;
    }
    *locked_->key = privateKey;
    wipeStackBelow();
    return true;
}

bool X25519Key::locked() const { return locked_ && locked_->pinned; }

bool X25519Key::privateKey(Key& out) const {
    if (locked_) {
        out = *locked_->key;
        return true;
    }
    std::size_t len = out.size();
    return pkey_ && EVP_PKEY_get_raw_private_key(static_cast<EVP_PKEY*>(pkey_), out.data(), &len) == 1 &&
           len == out.size();
}

bool X25519Key::dh(Key& out, const Key& peerPublic) const {
    out = {};
    bool ok = false;
    if (pkey_) {
        ok = derive(static_cast<EVP_PKEY*>(pkey_), out, peerPublic);
    } else if (locked_) {
        // OpenSSL's copy lives only for this one operation; it wipes it as the key is freed.
        if (EVP_PKEY* own = opensslKey(*locked_->key)) {
            ok = derive(own, out, peerPublic);
            EVP_PKEY_free(own);
        }
        wipeStackBelow();
    }
    if (!ok) out = {};
    return ok;
}

bool dh(Key& out, const Key& privateKey, const Key& publicKey) {
    X25519Key k;
    if (!k.set(privateKey)) {
        out = {};
        return false;
    }
    return k.dh(out, publicKey);
}

void hash(Key& out, std::initializer_list<Bytes> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx, blake2s(), nullptr) == 1;
    for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    // Without BLAKE2s nothing in the protocol can work; carrying on would mean wrong keys.
    if (!ok || len != out.size()) OPENSSL_die("BLAKE2s-256 unavailable", __FILE__, __LINE__);
}

void mac(std::uint8_t out[16], Bytes key, Bytes data) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2sMac());
    std::size_t size = 16, len = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    const bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, data.data(), data.size()) == 1 && EVP_MAC_final(ctx, out, &len, 16) == 1 &&
                    len == 16;
    EVP_MAC_CTX_free(ctx);
    if (!ok) OPENSSL_die("BLAKE2SMAC unavailable", __FILE__, __LINE__);
}

void hmac(Key& out, const Key& key, std::initializer_list<Bytes> parts) {
    std::uint8_t pad[64];
    Key inner;
    std::memset(pad, 0x36, sizeof pad);
    for (std::size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx, blake2s(), nullptr) == 1 && EVP_DigestUpdate(ctx, pad, 64) == 1;
    for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, inner.data(), &len) == 1;
    std::memset(pad, 0x5c, sizeof pad);
    for (std::size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
    ok = ok && EVP_DigestInit_ex(ctx, blake2s(), nullptr) == 1 && EVP_DigestUpdate(ctx, pad, 64) == 1 &&
         EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    wipe(pad, sizeof pad);
    wipe(inner);
    if (!ok) OPENSSL_die("BLAKE2s-256 unavailable", __FILE__, __LINE__);
}

void kdf(const Key& chainingKey, Bytes input, Key* t1, Key* t2, Key* t3) {
    Key t0, a, b;
    hmac(t0, chainingKey, {input});
    const std::uint8_t one = 1, two = 2, three = 3;
    hmac(a, t0, {Bytes(&one, 1)});
    if (t2 || t3) hmac(b, t0, {Bytes(a), Bytes(&two, 1)});
    if (t3) hmac(*t3, t0, {Bytes(b), Bytes(&three, 1)});
    if (t1) *t1 = a;
    if (t2) *t2 = b;
    wipe(t0);
    wipe(a);
    wipe(b);
}

bool aeadSeal(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes plain, Bytes ad) {
    std::uint8_t nonce[12];
    nonceOf(nonce, counter);
    return oneShot(true, out, key, nonce, plain, ad);
}

bool aeadOpen(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad) {
    std::uint8_t nonce[12];
    nonceOf(nonce, counter);
    return oneShot(false, out, key, nonce, sealed, ad);
}

bool aeadSealNonce(std::uint8_t* out, const Key& key, const std::uint8_t nonce[12], Bytes plain, Bytes ad) {
    return oneShot(true, out, key, nonce, plain, ad);
}

bool aeadOpenNonce(std::uint8_t* out, const Key& key, const std::uint8_t nonce[12], Bytes sealed, Bytes ad) {
    return oneShot(false, out, key, nonce, sealed, ad);
}

void hchacha20(Key& out, const Key& key, const std::uint8_t nonce16[16]) {
    // OpenSSL's ChaCha20 takes a 16-byte IV that is exactly state words 12..15, which is where
    // HChaCha20 puts its nonce. One keystream block is rounds(state) + state; HChaCha20 is
    // rounds(state) at words 0..3 and 12..15, so subtracting the known input words gives it.
    std::uint8_t block[64] = {};
    CipherCtx c;
    int len = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, chacha20(), nullptr, key.data(), nonce16) != 1 ||
        EVP_EncryptUpdate(c.ctx, block, &len, block, 64) != 1 || len != 64)
        OPENSSL_die("ChaCha20 unavailable", __FILE__, __LINE__);
    static constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    auto word = [](const std::uint8_t* p) {
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    };
    auto put = [](std::uint8_t* p, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    for (int i = 0; i < 4; ++i) put(out.data() + 4 * i, word(block + 4 * i) - kSigma[i]);
    for (int i = 0; i < 4; ++i) put(out.data() + 16 + 4 * i, word(block + 48 + 4 * i) - word(nonce16 + 4 * i));
    wipe(block, sizeof block);
}

bool xaeadSeal(std::uint8_t* out, const Key& key, const std::uint8_t nonce[24], Bytes plain, Bytes ad) {
    Key sub;
    hchacha20(sub, key, nonce);
    std::uint8_t n[12] = {};
    std::memcpy(n + 4, nonce + 16, 8);
    const bool ok = oneShot(true, out, sub, n, plain, ad);
    wipe(sub);
    return ok;
}

bool xaeadOpen(std::uint8_t* out, const Key& key, const std::uint8_t nonce[24], Bytes sealed, Bytes ad) {
    Key sub;
    hchacha20(sub, key, nonce);
    std::uint8_t n[12] = {};
    std::memcpy(n + 4, nonce + 16, 8);
    const bool ok = oneShot(false, out, sub, n, sealed, ad);
    wipe(sub);
    return ok;
}

void tai64n(std::uint8_t out[12], std::int64_t unixNanoseconds) {
    const std::uint64_t seconds = (std::uint64_t{1} << 62) + static_cast<std::uint64_t>(unixNanoseconds / 1000000000);
    const auto nanos = static_cast<std::uint32_t>(unixNanoseconds % 1000000000);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
}

AeadContext::~AeadContext() { reset(); }

void AeadContext::reset() {
    if (!ctx_) return;
    if (const DirectCipher* d = directCipher()) d->freectx(ctx_);  // the provider cleanses the key schedule
    else EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = nullptr;
}

bool AeadContext::init(const Key& key, bool encrypt) {
    reset();
    if (const DirectCipher* d = directCipher()) {
        ctx_ = d->newctx(d->provctx);
        return ctx_ && (encrypt ? d->encryptInit : d->decryptInit)(ctx_, key.data(), key.size(), nullptr, 0,
                                                                    nullptr) == 1;
    }
    auto* c = EVP_CIPHER_CTX_new();
    ctx_ = c;
    return c && EVP_CipherInit_ex(c, chachaPoly(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1;
}

bool AeadContext::seal(std::uint8_t* out, std::uint64_t counter, Bytes plain, std::size_t zeroPadding) {
    std::uint8_t nonce[12];
    nonceOf(nonce, counter);
    if (!ctx_) return false;
    const DirectCipher* d = directCipher();
    return d ? directSeal(*d, ctx_, out, nonce, plain, zeroPadding)
             : sealWith(static_cast<EVP_CIPHER_CTX*>(ctx_), out, nonce, plain, {}, zeroPadding);
}

bool AeadContext::open(std::uint8_t* out, std::uint64_t counter, Bytes sealed) {
    std::uint8_t nonce[12];
    nonceOf(nonce, counter);
    if (!ctx_) return false;
    const DirectCipher* d = directCipher();
    return d ? directOpen(*d, ctx_, out, nonce, sealed)
             : openWith(static_cast<EVP_CIPHER_CTX*>(ctx_), out, nonce, sealed, {});
}

}  // namespace quilvex::tunnel::crypto
