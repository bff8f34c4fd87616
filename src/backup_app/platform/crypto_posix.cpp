// SHA1_Transform is deprecated as a public interface in OpenSSL 3 but is still the library's
// block function, the one piece PBKDF2 needs when the HMAC states are kept between iterations.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "backup_app/platform/crypto.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

namespace tavorel::platform {

namespace {

[[noreturn]] void fail(const char* call) { throw CryptoError(std::string("OpenSSL: ") + call + " falhou."); }

constexpr std::size_t SHA1_BLOCK = 64;

// Chaining values after compressing one block from the SHA-1 initial state.
void state_after_block(const unsigned char* block, unsigned int* state) {
    SHA_CTX ctx;
    if (SHA1_Init(&ctx) != 1) fail("SHA1_Init");
    SHA1_Transform(&ctx, block);
    state[0] = ctx.h0;
    state[1] = ctx.h1;
    state[2] = ctx.h2;
    state[3] = ctx.h3;
    state[4] = ctx.h4;
}

// A SHA-1 context that continues from the chaining values `state`, reached after one block.
SHA_CTX context_at(const unsigned int* state) {
    SHA_CTX ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.h0 = state[0];
    ctx.h1 = state[1];
    ctx.h2 = state[2];
    ctx.h3 = state[3];
    ctx.h4 = state[4];
    ctx.Nl = SHA1_BLOCK * 8;
    return ctx;
}

// SHA-1 of (the 64 bytes that led to `state`) followed by `block`, whose first 20 bytes hold the
// message and whose rest already holds the padding for 84 bytes in all.
void finish_84(const unsigned int* state, const unsigned char* block, unsigned char* digest) {
    SHA_CTX ctx = context_at(state);
    SHA1_Transform(&ctx, block);
    const unsigned int h[5] = {ctx.h0, ctx.h1, ctx.h2, ctx.h3, ctx.h4};
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = static_cast<unsigned char>(h[i] >> 24);
        digest[4 * i + 1] = static_cast<unsigned char>(h[i] >> 16);
        digest[4 * i + 2] = static_cast<unsigned char>(h[i] >> 8);
        digest[4 * i + 3] = static_cast<unsigned char>(h[i]);
    }
}

}  // namespace

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) fail("EVP_DigestInit_ex");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(impl_->ctx, data, size) != 1) fail("EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, digest.data(), &len) != 1 || len != SHA256_SIZE) fail("EVP_DigestFinal_ex");
    if (EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) fail("EVP_DigestInit_ex");
    return digest;
}

struct HmacSha1::Impl {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* ctx = nullptr;
    bool started = false;
    ~Impl() {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
};

HmacSha1::HmacSha1() : impl_(std::make_unique<Impl>()) {
    impl_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    impl_->ctx = impl_->mac ? EVP_MAC_CTX_new(impl_->mac) : nullptr;
    if (!impl_->ctx) fail("EVP_MAC_CTX_new");
}

HmacSha1::~HmacSha1() = default;

void HmacSha1::start(const unsigned char* key, std::size_t key_size) {
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // OpenSSL takes a null key as "keep the previous one"; an empty key must be a real empty key.
    static const unsigned char no_key = 0;
    impl_->started = false;
    if (EVP_MAC_init(impl_->ctx, key_size ? key : &no_key, key_size, params) != 1) fail("EVP_MAC_init");
    impl_->started = true;
}

void HmacSha1::update(const void* data, std::size_t size) {
    if (!impl_->started) fail("HMAC sem chave");
    if (size > 0 && EVP_MAC_update(impl_->ctx, static_cast<const unsigned char*>(data), size) != 1)
        fail("EVP_MAC_update");
}

void HmacSha1::finish(unsigned char* out) {
    if (!impl_->started) fail("HMAC sem chave");
    impl_->started = false;
    std::size_t len = 0;
    if (EVP_MAC_final(impl_->ctx, out, &len, SHA1_SIZE) != 1 || len != SHA1_SIZE) fail("EVP_MAC_final");
}

// The HMAC's inner and outer SHA-1 states are computed once per password, so each iteration costs
// exactly two SHA-1 block compressions instead of a full HMAC set-up.
struct Pbkdf2HmacSha1::Impl {
    // SHA-1 chaining values after the key block XOR ipad, and XOR opad.
    unsigned int inner[5];
    unsigned int outer[5];
};

Pbkdf2HmacSha1::Pbkdf2HmacSha1(std::string_view password) : impl_(std::make_unique<Impl>()) {
    unsigned char key[SHA1_BLOCK] = {};
    if (password.size() > SHA1_BLOCK) {
        SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
    } else {
        std::memcpy(key, password.data(), password.size());
    }
    unsigned char pad[SHA1_BLOCK];
    for (std::size_t i = 0; i < SHA1_BLOCK; ++i) pad[i] = key[i] ^ 0x36;
    state_after_block(pad, impl_->inner);
    for (std::size_t i = 0; i < SHA1_BLOCK; ++i) pad[i] = key[i] ^ 0x5c;
    state_after_block(pad, impl_->outer);
}

Pbkdf2HmacSha1::~Pbkdf2HmacSha1() = default;

void Pbkdf2HmacSha1::derive(const unsigned char* salt, std::size_t salt_size, int iterations, unsigned char* out,
                            std::size_t out_size) const {
    // A block holding a 20-byte message after the 64-byte key block: 0x80, zeros, and the length
    // of 84 bytes (672 bits) big-endian at the end.
    unsigned char block[SHA1_BLOCK] = {};
    block[SHA1_SIZE] = 0x80;
    block[62] = 0x02;
    block[63] = 0xA0;
    for (std::uint32_t index = 1; out_size > 0; ++index) {
        // U1 = HMAC(salt || index), hashed the ordinary way since the salt has any length.
        unsigned char u[SHA1_SIZE];
        SHA_CTX ctx = context_at(impl_->inner);
        const unsigned char be_index[4] = {static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
                                           static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
        if (SHA1_Update(&ctx, salt, salt_size) != 1 || SHA1_Update(&ctx, be_index, 4) != 1 || SHA1_Final(u, &ctx) != 1)
            fail("SHA1_Update");
        std::memcpy(block, u, SHA1_SIZE);
        finish_84(impl_->outer, block, u);
        unsigned char t[SHA1_SIZE];
        std::memcpy(t, u, SHA1_SIZE);
        for (int i = 1; i < iterations; ++i) {
            std::memcpy(block, u, SHA1_SIZE);
            finish_84(impl_->inner, block, u);
            std::memcpy(block, u, SHA1_SIZE);
            finish_84(impl_->outer, block, u);
            for (std::size_t k = 0; k < SHA1_SIZE; ++k) t[k] ^= u[k];
        }
        const std::size_t n = std::min(out_size, SHA1_SIZE);
        std::memcpy(out, t, n);
        out += n;
        out_size -= n;
    }
}

struct Aes256Ecb::Impl {
    EVP_CIPHER_CTX* ctx = nullptr;
    bool keyed = false;
    ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

Aes256Ecb::Aes256Ecb() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_CIPHER_CTX_new();
    if (!impl_->ctx) fail("EVP_CIPHER_CTX_new");
}

Aes256Ecb::~Aes256Ecb() = default;

void Aes256Ecb::set_key(const unsigned char* key) { set_key(key, AES256_KEY_SIZE); }

void Aes256Ecb::set_key(const unsigned char* key, std::size_t key_size) {
    impl_->keyed = false;
    const EVP_CIPHER* cipher = key_size == 16   ? EVP_aes_128_ecb()
                               : key_size == 24 ? EVP_aes_192_ecb()
                               : key_size == 32 ? EVP_aes_256_ecb()
                                                : nullptr;
    if (!cipher) fail("AES: tamanho de chave inválido");
    if (EVP_EncryptInit_ex(impl_->ctx, cipher, nullptr, key, nullptr) != 1) fail("EVP_EncryptInit_ex");
    EVP_CIPHER_CTX_set_padding(impl_->ctx, 0);
    impl_->keyed = true;
}

void Aes256Ecb::encrypt(const unsigned char* in, unsigned char* out, std::size_t blocks) {
    if (!impl_->keyed) fail("AES sem chave");
    // EVP takes an int length: large inputs go in slices of whole blocks.
    constexpr std::size_t MAX_BLOCKS = (INT_MAX / AES_BLOCK_SIZE) & ~std::size_t{0xFF};
    while (blocks > 0) {
        const std::size_t n = std::min(blocks, MAX_BLOCKS);
        const int bytes = static_cast<int>(n * AES_BLOCK_SIZE);
        int out_len = 0;
        if (EVP_EncryptUpdate(impl_->ctx, out, &out_len, in, bytes) != 1 || out_len != bytes) fail("EVP_EncryptUpdate");
        in += bytes;
        out += bytes;
        blocks -= n;
    }
}

void random_bytes(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t got = ::getrandom(p, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw CryptoError(std::string("getrandom: ") + std::strerror(errno));
        }
        p += got;
        size -= static_cast<std::size_t>(got);
    }
}

}  // namespace tavorel::platform
