/*
 * Implements the SHA-256, HMAC-SHA1, PBKDF2-HMAC-SHA1 and AES-ECB wrappers and random_bytes over
 * Windows CNG. Each algorithm provider is opened on first use and shared by the whole process,
 * while each object keeps its own hash or key handle in an Impl. Inputs longer than a ULONG can
 * carry go to CNG in slices of MAX_SLICE bytes. Every failed call becomes a CryptoError naming the
 * call and its NTSTATUS.
 */
#include "backup_app/platform/crypto.h"

#include "backup_app/platform/windows_api.h"
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace tavorel::platform {

namespace {

// CNG takes ULONG lengths; longer inputs go in slices of this size.
constexpr std::size_t MAX_SLICE = 0x40000000;

// The 16-byte buffer fits "0x", eight hex digits and the null, so the message reads like "CNG:
// BCryptHashData falhou (0xC0000001)."
[[noreturn]] void fail(const char* call, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    throw CryptoError(std::string("CNG: ") + call + " falhou (" + code + ").");
}

void check(NTSTATUS status, const char* call) {
    if (!BCRYPT_SUCCESS(status)) fail(call, status);
}

// An algorithm provider opened once for the process and shared by every thread (CNG allows that
// for provider handles; hash and key objects stay per thread).
class Provider {
public:
    // Failures are stored rather than thrown, so they surface at each get() with the caller's
    // label; the chaining-mode length counts the terminating null.
    Provider(const wchar_t* algorithm, ULONG flags, const wchar_t* chaining_mode = nullptr) {
        status_ = BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, flags);
        if (BCRYPT_SUCCESS(status_) && chaining_mode) {
            status_ = BCryptSetProperty(handle_, BCRYPT_CHAINING_MODE,
                                        reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chaining_mode)),
                                        static_cast<ULONG>((wcslen(chaining_mode) + 1) * sizeof(wchar_t)), 0);
        }
    }
    // Kept until the process ends: worker threads may still use it while statics are destroyed.
    BCRYPT_ALG_HANDLE get(const char* what) const {
        if (!BCRYPT_SUCCESS(status_)) fail(what, status_);
        return handle_;
    }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
    NTSTATUS status_ = 0;
};

BCRYPT_ALG_HANDLE sha256_provider() {
    // Never deleted, so the handle outlives static destruction; the function-local static opens it
    // once, thread-safely, and keeps a failed status too.
    static const Provider* provider = new Provider(BCRYPT_SHA256_ALGORITHM, 0);
    return provider->get("BCryptOpenAlgorithmProvider(SHA256)");
}

BCRYPT_ALG_HANDLE hmac_sha1_provider() {
    static const Provider* provider = new Provider(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return provider->get("BCryptOpenAlgorithmProvider(HMAC-SHA1)");
}

BCRYPT_ALG_HANDLE aes_ecb_provider() {
    static const Provider* provider = new Provider(BCRYPT_AES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_ECB);
    return provider->get("BCryptOpenAlgorithmProvider(AES-ECB)");
}

// A pointer CNG accepts for a buffer of `size` bytes, also when the buffer is empty.
PUCHAR bytes(const void* data, std::size_t size) {
    static unsigned char nothing = 0;
    return size ? static_cast<PUCHAR>(const_cast<void*>(data)) : &nothing;
}

void hash_data(BCRYPT_HASH_HANDLE hash, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    // An empty input makes no CNG call; 0x50000000 bytes go as 0x40000000, then 0x10000000.
    while (size > 0) {
        const std::size_t n = std::min(size, MAX_SLICE);
        check(BCryptHashData(hash, const_cast<PUCHAR>(p), static_cast<ULONG>(n), 0), "BCryptHashData");
        p += n;
        size -= n;
    }
}

}  // namespace

struct Sha256::Impl {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Impl() {
        if (hash) BCryptDestroyHash(hash);
    }
    // Called by the constructor and again by finish(), so after a digest the object starts a new
    // one.
    void begin() { check(BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash"); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->begin(); }

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) { hash_data(impl_->hash, data, size); }

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    check(BCryptFinishHash(impl_->hash, digest.data(), SHA256_SIZE, 0), "BCryptFinishHash");
    // A finished CNG hash cannot take more data, so the handle is replaced and later update()
    // calls feed an independent digest.
    BCryptDestroyHash(impl_->hash);
    impl_->hash = nullptr;
    impl_->begin();
    return digest;
}

struct HmacSha1::Impl {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Impl() { end(); }
    void end() {
        if (hash) BCryptDestroyHash(hash);
        hash = nullptr;
    }
};

// Called only so a provider failure throws at construction; no hash exists until start() supplies
// a key.
HmacSha1::HmacSha1() : impl_(std::make_unique<Impl>()) { hmac_sha1_provider(); }

HmacSha1::~HmacSha1() = default;

void HmacSha1::start(const unsigned char* key, std::size_t key_size) {
    // The old keyed hash goes first, so a failed start leaves no key and update() or finish()
    // throw.
    impl_->end();
    if (key_size > MAX_SLICE) throw CryptoError("CNG: chave de HMAC longa demais.");
    check(BCryptCreateHash(hmac_sha1_provider(), &impl_->hash, nullptr, 0, bytes(key, key_size),
                           static_cast<ULONG>(key_size), 0),
          "BCryptCreateHash");
}

void HmacSha1::update(const void* data, std::size_t size) {
    if (!impl_->hash) throw CryptoError("CNG: HMAC sem chave.");
    hash_data(impl_->hash, data, size);
}

void HmacSha1::finish(unsigned char* out) {
    if (!impl_->hash) throw CryptoError("CNG: HMAC sem chave.");
    // The status is held until the handle is destroyed; after finish() a new start() is needed.
    const NTSTATUS status = BCryptFinishHash(impl_->hash, out, SHA1_SIZE, 0);
    impl_->end();
    check(status, "BCryptFinishHash");
}

struct Pbkdf2HmacSha1::Impl {
    std::string password;
    ~Impl() { SecureZeroMemory(password.data(), password.size()); }
};

Pbkdf2HmacSha1::Pbkdf2HmacSha1(std::string_view password) : impl_(std::make_unique<Impl>()) {
    // Checked here because the password goes to CNG in one ULONG-sized call, not in slices.
    if (password.size() > MAX_SLICE) throw CryptoError("CNG: senha longa demais para o PBKDF2.");
    impl_->password.assign(password);
    hmac_sha1_provider();
}

Pbkdf2HmacSha1::~Pbkdf2HmacSha1() = default;

void Pbkdf2HmacSha1::derive(const unsigned char* salt, std::size_t salt_size, int iterations, unsigned char* out,
                            std::size_t out_size) const {
    // Zero or negative iteration counts are rejected; an empty salt or password still reaches CNG
    // as a non-null pointer through bytes().
    if (iterations < 1 || salt_size > MAX_SLICE || out_size > MAX_SLICE)
        throw CryptoError("CNG: parâmetros inválidos para o PBKDF2.");
    const std::string& password = impl_->password;
    check(BCryptDeriveKeyPBKDF2(hmac_sha1_provider(), bytes(password.data(), password.size()),
                                static_cast<ULONG>(password.size()), bytes(salt, salt_size),
                                static_cast<ULONG>(salt_size), static_cast<ULONGLONG>(iterations), out,
                                static_cast<ULONG>(out_size), 0),
          "BCryptDeriveKeyPBKDF2");
}

struct Aes256Ecb::Impl {
    BCRYPT_KEY_HANDLE key = nullptr;
    ~Impl() {
        if (key) BCryptDestroyKey(key);
    }
};

Aes256Ecb::Aes256Ecb() : impl_(std::make_unique<Impl>()) { aes_ecb_provider(); }

Aes256Ecb::~Aes256Ecb() = default;

void Aes256Ecb::set_key(const unsigned char* key) { set_key(key, AES256_KEY_SIZE); }

void Aes256Ecb::set_key(const unsigned char* key, std::size_t key_size) {
    // The old key goes before the size check, so an invalid size leaves no key and encrypt()
    // throws.
    if (impl_->key) BCryptDestroyKey(impl_->key);
    impl_->key = nullptr;
    if (key_size != 16 && key_size != 24 && key_size != 32) throw CryptoError("CNG: tamanho de chave AES inválido.");
    check(BCryptGenerateSymmetricKey(aes_ecb_provider(), &impl_->key, nullptr, 0, const_cast<PUCHAR>(key),
                                     static_cast<ULONG>(key_size), 0),
          "BCryptGenerateSymmetricKey");
}

void Aes256Ecb::encrypt(const unsigned char* in, unsigned char* out, std::size_t blocks) {
    if (!impl_->key) throw CryptoError("CNG: AES sem chave.");
    // Slices stay whole blocks, since no padding flag is passed and each call must cover full
    // blocks.
    constexpr std::size_t MAX_BLOCKS = MAX_SLICE / AES_BLOCK_SIZE;
    while (blocks > 0) {
        const std::size_t n = std::min(blocks, MAX_BLOCKS);
        const ULONG size = static_cast<ULONG>(n * AES_BLOCK_SIZE);
        ULONG written = 0;
        // No IV and no flags: each block is enciphered alone, so slicing gives the same output as
        // one call.
        check(BCryptEncrypt(impl_->key, const_cast<PUCHAR>(in), size, nullptr, nullptr, 0, out, size, &written, 0),
              "BCryptEncrypt");
        if (written != size) throw CryptoError("CNG: BCryptEncrypt cifrou menos que o pedido.");
        in += size;
        out += size;
        blocks -= n;
    }
}

void random_bytes(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        const std::size_t n = std::min(size, MAX_SLICE);
        // A null handle with the system-preferred flag draws from the system RNG without any
        // opened provider.
        check(BCryptGenRandom(nullptr, p, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG), "BCryptGenRandom");
        p += n;
        size -= n;
    }
}

}  // namespace tavorel::platform
