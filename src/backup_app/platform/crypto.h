#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string_view>

// Hashes, message authentication, key derivation, the AES block cipher and random bytes from the
// operating system's own cryptography: OpenSSL on Linux, CNG (bcrypt) on Windows.
namespace tavorel::platform {

// The system's cryptography refused a call or could not be started. what() names the call and
// the system's status; it never contains key material.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr std::size_t SHA256_SIZE = 32;
constexpr std::size_t SHA1_SIZE = 20;
constexpr std::size_t AES_BLOCK_SIZE = 16;
constexpr std::size_t AES256_KEY_SIZE = 32;

using Sha256Digest = std::array<unsigned char, SHA256_SIZE>;

// SHA-256 fed in pieces. One object per thread.
class Sha256 {
public:
    // throws CryptoError
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // throws CryptoError
    void update(const void* data, std::size_t size);
    // The digest of everything fed since construction or the last finish(), which starts over.
    // throws CryptoError
    Sha256Digest finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// HMAC-SHA1 fed in pieces, restarted with a new key for each message. One object per thread.
class HmacSha1 {
public:
    // throws CryptoError
    HmacSha1();
    ~HmacSha1();
    HmacSha1(const HmacSha1&) = delete;
    HmacSha1& operator=(const HmacSha1&) = delete;

    // Starts a message under `key`. throws CryptoError
    void start(const unsigned char* key, std::size_t key_size);
    // throws CryptoError (also when no message was started)
    void update(const void* data, std::size_t size);
    // Writes the 20-byte code of the message and ends it. throws CryptoError
    void finish(unsigned char* out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// PBKDF2 with HMAC-SHA1 as its pseudo-random function (RFC 8018), for one password. derive() may
// run on several threads at once.
class Pbkdf2HmacSha1 {
public:
    // throws CryptoError
    explicit Pbkdf2HmacSha1(std::string_view password);
    ~Pbkdf2HmacSha1();
    Pbkdf2HmacSha1(const Pbkdf2HmacSha1&) = delete;
    Pbkdf2HmacSha1& operator=(const Pbkdf2HmacSha1&) = delete;

    // Fills `out` with `out_size` bytes of key from `salt`; `iterations` is at least 1.
    // throws CryptoError
    void derive(const unsigned char* salt, std::size_t salt_size, int iterations, unsigned char* out,
                std::size_t out_size) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The AES-256 block function alone (ECB, no padding), for counter modes built on top of it.
// One object per thread.
class Aes256Ecb {
public:
    // throws CryptoError
    Aes256Ecb();
    ~Aes256Ecb();
    Aes256Ecb(const Aes256Ecb&) = delete;
    Aes256Ecb& operator=(const Aes256Ecb&) = delete;

    // Takes a 32-byte key for the blocks encrypted from now on. throws CryptoError
    void set_key(const unsigned char* key);
    // Takes a 16-, 24- or 32-byte key (AES-128, -192, -256), for reading archives that other tools
    // encrypted with shorter keys. throws CryptoError
    void set_key(const unsigned char* key, std::size_t key_size);
    // Encrypts `blocks` blocks of 16 bytes from `in` to `out` (which may be the same buffer).
    // throws CryptoError (also when no key was set)
    void encrypt(const unsigned char* in, unsigned char* out, std::size_t blocks);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Fills `out` with `size` bytes from the system's cryptographically secure generator.
// throws CryptoError
void random_bytes(void* out, std::size_t size);

}  // namespace tavorel::platform
