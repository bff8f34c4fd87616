#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup_app/platform/crypto.h"

namespace tavorel::zip {

// WinZip AES-256: each entry has a 16-byte random salt, and PBKDF2-HMAC-SHA1 with 1000 iterations
// turns password and salt into 32 bytes of AES key, 32 bytes of HMAC key and a 2-byte verifier.
constexpr std::size_t WINZIP_AES_KEY_SIZE = 32;
constexpr std::size_t WINZIP_AES_SALT_SIZE = 16;
constexpr std::size_t WINZIP_AES_VERIFIER_SIZE = 2;
constexpr int WINZIP_AES_PBKDF2_ITERATIONS = 1000;

struct WinZipAesKeys {
    unsigned char salt[WINZIP_AES_SALT_SIZE];
    // AES key, then HMAC key, then password verifier.
    unsigned char derived[2 * WINZIP_AES_KEY_SIZE + WINZIP_AES_VERIFIER_SIZE];
};

// AES in WinZip's counter form. Common CTR modes count big-endian, so the keystream is made by
// encrypting runs of little-endian counter blocks, counting from 1, with the bare block cipher.
// Encrypting and decrypting are the same operation.
class WinZipAesCtr {
public:
    WinZipAesCtr();
    // Starts an entry's stream with a 16-, 24- or 32-byte key. throws BackupError
    void start(const unsigned char* key, std::size_t key_size = WINZIP_AES_KEY_SIZE);
    // XORs the next bytes of the keystream into `data`. throws BackupError
    void apply(unsigned char* data, std::size_t n);

private:
    static constexpr std::size_t KEYSTREAM_BLOCKS = 1024;  // 16 KiB of keystream per cipher call
    void refill();

    platform::Aes256Ecb aes_;
    std::vector<unsigned char> counters_;
    std::vector<unsigned char> keystream_;
    std::size_t pos_ = 0;
    std::uint64_t counter_ = 1;
};

// PBKDF2-HMAC-SHA1 for one password. On x86-64 CPUs with the SHA extensions the four output
// blocks of a WinZip key run side by side through those instructions, with the HMAC's inner and
// outer SHA-1 states computed once, so each iteration costs two block compressions per lane;
// elsewhere the system's PBKDF2 does the work.
class Pbkdf2HmacSha1 {
public:
    // throws BackupError
    explicit Pbkdf2HmacSha1(const std::string& password);
    // throws BackupError
    void derive(const unsigned char* salt, std::size_t salt_size, int iterations, unsigned char* out,
                std::size_t out_size) const;

private:
    platform::Pbkdf2HmacSha1 generic_;
    bool lanes_ = false;  // the SHA extensions are there and the states below are set
    // SHA-1 chaining values after the key block XOR ipad, and XOR opad.
    unsigned int inner_[5] = {};
    unsigned int outer_[5] = {};
};

// Keys for the next entries, each with a fresh salt from the operating system, derived ahead on
// threads of their own (one per core, two at most) so that opening an entry rarely waits for the
// derivation: with many small files the derivation is most of the work of an encrypted run.
class WinZipAesKeySource {
public:
    explicit WinZipAesKeySource(const std::string& password, std::size_t ahead = 16);
    // Stops and joins the threads.
    ~WinZipAesKeySource();
    WinZipAesKeySource(const WinZipAesKeySource&) = delete;
    WinZipAesKeySource& operator=(const WinZipAesKeySource&) = delete;

    // The next entry's salt and keys, never the same salt twice. throws BackupError
    WinZipAesKeys next();

private:
    void run();
    void stop() noexcept;

    Pbkdf2HmacSha1 kdf_;
    std::size_t ahead_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<WinZipAesKeys> ready_;
    std::exception_ptr failure_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace tavorel::zip
