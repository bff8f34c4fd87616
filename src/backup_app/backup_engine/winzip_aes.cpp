// SHA1_Transform is deprecated as a public interface in OpenSSL 3 but is still the library's
// block function, the one piece PBKDF2 needs when the HMAC states are kept between iterations.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "backup_app/backup_engine/winzip_aes.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <openssl/sha.h>

#include "backup_app/backup_engine/errors.h"

namespace tavorel::backup_engine {

namespace {

constexpr std::size_t SHA1_BLOCK = 64;
constexpr std::size_t SHA1_SIZE = 20;

void fill_random(unsigned char* out, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw BackupError("Falha ao obter números aleatórios do sistema para a criptografia.");
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

// Chaining values after compressing one block from the SHA-1 initial state.
void state_after_block(const unsigned char* block, unsigned int* state) {
    SHA_CTX ctx;
    if (SHA1_Init(&ctx) != 1) throw BackupError("Falha na criptografia do arquivo ZIP.");
    SHA1_Transform(&ctx, block);
    state[0] = ctx.h0;
    state[1] = ctx.h1;
    state[2] = ctx.h2;
    state[3] = ctx.h3;
    state[4] = ctx.h4;
}

// SHA-1 of (the 64 bytes that led to `state`) followed by `block`, whose first 20 bytes hold the
// message and whose rest already holds the padding for 84 bytes in all.
void finish_84(const unsigned int* state, const unsigned char* block, unsigned char* digest) {
    SHA_CTX ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.h0 = state[0];
    ctx.h1 = state[1];
    ctx.h2 = state[2];
    ctx.h3 = state[3];
    ctx.h4 = state[4];
    SHA1_Transform(&ctx, block);
    const unsigned int h[5] = {ctx.h0, ctx.h1, ctx.h2, ctx.h3, ctx.h4};
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = static_cast<unsigned char>(h[i] >> 24);
        digest[4 * i + 1] = static_cast<unsigned char>(h[i] >> 16);
        digest[4 * i + 2] = static_cast<unsigned char>(h[i] >> 8);
        digest[4 * i + 3] = static_cast<unsigned char>(h[i]);
    }
}

// A block holding a 20-byte message after 64 bytes already hashed: 0x80, zeros, and the length
// of 84 bytes (672 bits) big-endian at the end.
void pad_84(unsigned char* block) {
    std::memset(block + SHA1_SIZE, 0, SHA1_BLOCK - SHA1_SIZE);
    block[SHA1_SIZE] = 0x80;
    block[62] = 0x02;
    block[63] = 0xA0;
}

}  // namespace

Pbkdf2HmacSha1::Pbkdf2HmacSha1(const std::string& password) {
    unsigned char key[SHA1_BLOCK] = {};
    if (password.size() > SHA1_BLOCK) {
        SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
    } else {
        std::memcpy(key, password.data(), password.size());
    }
    unsigned char pad[SHA1_BLOCK];
    for (std::size_t i = 0; i < SHA1_BLOCK; ++i) pad[i] = key[i] ^ 0x36;
    state_after_block(pad, inner_);
    for (std::size_t i = 0; i < SHA1_BLOCK; ++i) pad[i] = key[i] ^ 0x5c;
    state_after_block(pad, outer_);
}

void Pbkdf2HmacSha1::derive(const unsigned char* salt, std::size_t salt_size, int iterations, unsigned char* out,
                            std::size_t out_size) const {
    unsigned char block[SHA1_BLOCK];
    pad_84(block);
    for (std::uint32_t index = 1; out_size > 0; ++index) {
        // U1 = HMAC(salt || index), hashed the ordinary way since its message has any length.
        SHA_CTX ctx;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.h0 = inner_[0];
        ctx.h1 = inner_[1];
        ctx.h2 = inner_[2];
        ctx.h3 = inner_[3];
        ctx.h4 = inner_[4];
        ctx.Nl = SHA1_BLOCK * 8;  // the key block already went in
        const unsigned char be_index[4] = {static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
                                           static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
        unsigned char u[SHA1_SIZE];
        if (SHA1_Update(&ctx, salt, salt_size) != 1 || SHA1_Update(&ctx, be_index, 4) != 1 || SHA1_Final(u, &ctx) != 1)
            throw BackupError("Falha na criptografia do arquivo ZIP.");
        std::memcpy(block, u, SHA1_SIZE);
        finish_84(outer_, block, u);
        unsigned char t[SHA1_SIZE];
        std::memcpy(t, u, SHA1_SIZE);
        for (int i = 1; i < iterations; ++i) {
            std::memcpy(block, u, SHA1_SIZE);
            finish_84(inner_, block, u);
            std::memcpy(block, u, SHA1_SIZE);
            finish_84(outer_, block, u);
            for (std::size_t k = 0; k < SHA1_SIZE; ++k) t[k] ^= u[k];
        }
        const std::size_t n = std::min(out_size, SHA1_SIZE);
        std::memcpy(out, t, n);
        out += n;
        out_size -= n;
    }
}

WinZipAesKeySource::WinZipAesKeySource(const std::string& password, std::size_t ahead)
    : kdf_(password), ahead_(ahead == 0 ? 1 : ahead), worker_([this] { run(); }) {}

WinZipAesKeySource::~WinZipAesKeySource() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

WinZipAesKeys WinZipAesKeySource::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || failure_; });
    if (ready_.empty()) std::rethrow_exception(failure_);
    WinZipAesKeys keys = ready_.front();
    ready_.pop_front();
    changed_.notify_all();
    return keys;
}

void WinZipAesKeySource::run() {
    try {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || ready_.size() < ahead_; });
                if (stop_) return;
            }
            WinZipAesKeys keys;
            fill_random(keys.salt, sizeof keys.salt);
            kdf_.derive(keys.salt, sizeof keys.salt, WINZIP_AES_PBKDF2_ITERATIONS, keys.derived, sizeof keys.derived);
            {
                std::lock_guard lock(mutex_);
                ready_.push_back(keys);
            }
            changed_.notify_all();
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
        changed_.notify_all();
    }
}

}  // namespace tavorel::backup_engine
