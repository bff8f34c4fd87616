/*
 * Produces key material and keystream for WinZip AES encryption. Pbkdf2HmacSha1 always builds the
 * system PBKDF2. On x86-64 GCC or Clang builds, when the processor has the SHA extensions, it also
 * precomputes the HMAC inner and outer states, so that derive can run four SHA-1 chains side by
 * side with those instructions. WinZipAesKeySource keeps one or two worker threads that draw a
 * random salt, derive keys from it and queue the result, holding about `ahead` keys ready; next()
 * blocks until a key is queued or rethrows a worker's failure. WinZipAesCtr XORs data with an AES
 * counter-mode keystream made in batches of blocks.
 */
#include "backup_app/zip/winzip_aes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "backup_app/core/errors.h"

// The SHA-extension lanes need GCC's or Clang's target attributes and x86 intrinsics; other
// compilers and architectures take the system's PBKDF2.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVOREL_SHA1_LANES 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tavorel::zip {

namespace {

// SHA-1 block size in bytes.
constexpr std::size_t SHA1_BLOCK = 64;
constexpr std::size_t SHA1_SIZE = platform::SHA1_SIZE;

// Maps any platform crypto failure to a BackupError that carries a user-facing message.
[[noreturn]] void crypto_failure() { throw core::BackupError("Falha na criptografia do arquivo ZIP."); }

// A failure of the system's random source becomes a BackupError, which a key worker then stores as
// its failure.
void fill_random(unsigned char* out, std::size_t n) {
    try {
        platform::random_bytes(out, n);
    } catch (const platform::CryptoError&) {
        throw core::BackupError("Falha ao obter números aleatórios do sistema para a criptografia.");
    }
}

// Built even when the SHA lanes are used, as derive's fallback.
platform::Pbkdf2HmacSha1 system_pbkdf2(const std::string& password) {
    try {
        return platform::Pbkdf2HmacSha1(password);
    } catch (const platform::CryptoError&) {
        crypto_failure();
    }
}

#ifdef TAVOREL_SHA1_LANES

// Needs all three named features; gives false when either cpuid leaf cannot be queried.
bool cpu_has_sha_extensions() {
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = b & (1u << 29);
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    return sha && ssse3 && sse41;
}

// Four rounds (group i of 20) of SHA-1 for each lane, with the message schedule; F selects the
// round function.
template <std::size_t LANES, int F>
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline void sha1_group(int i, __m128i* abcd, __m128i* prev,
                                                                                 const __m128i* e_save,
                                                                                 __m128i (*w)[4]) {
    // Each round group runs over every lane in turn, so the instructions of independent lanes
    // interleave. w holds four schedule slots of four words each; from group 4 on, slot i%4 is
    // overwritten with the next four words, built from all four slots.
    for (std::size_t l = 0; l < LANES; ++l) {
        __m128i& wi = w[l][i % 4];
        if (i >= 4)
            wi = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(wi, w[l][(i + 1) % 4]), w[l][(i + 2) % 4]),
                                    w[l][(i + 3) % 4]);
        // In the first group E comes from the saved state plus the words. In later groups
        // sha1nexte derives it from the abcd value held before the previous group.
        const __m128i e = i == 0 ? _mm_add_epi32(e_save[l], wi) : _mm_sha1nexte_epu32(prev[l], wi);
        prev[l] = abcd[l];
        abcd[l] = _mm_sha1rnds4_epu32(abcd[l], e, F);
    }
}

// The 20-byte messages of several PBKDF2 chains, each padded to one 84-byte-long SHA-1 input,
// compressed side by side with the SHA instructions: one chain waits on the latency of each
// round group, several chains keep the unit busy. state[lane] holds the chaining values the
// block starts from (the HMAC inner or outer state); digest[lane] receives the 20 bytes.
template <std::size_t LANES>
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_84_lanes(const unsigned int (*start)[5],
                                                               unsigned char (*message)[SHA1_SIZE],
                                                               unsigned char (*digest)[SHA1_SIZE]) {
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd[LANES], abcd_save[LANES], e_save[LANES], prev[LANES], w[LANES][4];
    for (std::size_t l = 0; l < LANES; ++l) {
        // The four words are reversed into the order the round instruction expects, and E goes
        // into the top word of e_save.
        abcd[l] = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(start[l])), 0x1B);
        abcd_save[l] = abcd[l];
        e_save[l] = _mm_set_epi32(static_cast<int>(start[l][4]), 0, 0, 0);
        // Words 0-4 are the message, word 5 holds the 0x80 that ends it, 6-14 are zero and
        // word 15 is the length in bits (84 bytes = 672).
        alignas(16) unsigned char block[64] = {};
        std::memcpy(block, message[l], SHA1_SIZE);
        block[SHA1_SIZE] = 0x80;
        block[62] = 0x02;
        block[63] = 0xA0;
        for (int k = 0; k < 4; ++k)
            w[l][k] = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(block + 16 * k)), byte_swap);
    }
    for (int i = 0; i < 5; ++i) sha1_group<LANES, 0>(i, abcd, prev, e_save, w);
    for (int i = 5; i < 10; ++i) sha1_group<LANES, 1>(i, abcd, prev, e_save, w);
    for (int i = 10; i < 15; ++i) sha1_group<LANES, 2>(i, abcd, prev, e_save, w);
    for (int i = 15; i < 20; ++i) sha1_group<LANES, 3>(i, abcd, prev, e_save, w);
    // Adds the start state back and writes the five words big-endian. message and digest may be
    // the same array, because every lane's message was copied into its block before any digest is
    // written.
    for (std::size_t l = 0; l < LANES; ++l) {
        const __m128i e = _mm_sha1nexte_epu32(prev[l], e_save[l]);
        const __m128i h = _mm_shuffle_epi32(_mm_add_epi32(abcd[l], abcd_save[l]), 0x1B);
        alignas(16) unsigned int words[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(words), h);
        const unsigned int all[5] = {words[0], words[1], words[2], words[3],
                                     static_cast<unsigned int>(_mm_extract_epi32(e, 3))};
        for (int k = 0; k < 5; ++k) {
            digest[l][4 * k] = static_cast<unsigned char>(all[k] >> 24);
            digest[l][4 * k + 1] = static_cast<unsigned char>(all[k] >> 16);
            digest[l][4 * k + 2] = static_cast<unsigned char>(all[k] >> 8);
            digest[l][4 * k + 3] = static_cast<unsigned char>(all[k]);
        }
    }
}

// Compresses one 64-byte block into the chaining values `state`.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_block(unsigned int* state, const unsigned char* block) {
    // Runs the same round sequence as the lane version with a single lane. Uses unaligned loads
    // and stores, since state and block may have any alignment.
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd[1], prev[1], e_save[1], w[1][4];
    abcd[0] = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    const __m128i abcd_save = abcd[0];
    e_save[0] = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (int k = 0; k < 4; ++k)
        w[0][k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k)), byte_swap);
    for (int i = 0; i < 5; ++i) sha1_group<1, 0>(i, abcd, prev, e_save, w);
    for (int i = 5; i < 10; ++i) sha1_group<1, 1>(i, abcd, prev, e_save, w);
    for (int i = 10; i < 15; ++i) sha1_group<1, 2>(i, abcd, prev, e_save, w);
    for (int i = 15; i < 20; ++i) sha1_group<1, 3>(i, abcd, prev, e_save, w);
    const __m128i e = _mm_sha1nexte_epu32(prev[0], e_save[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state),
                     _mm_shuffle_epi32(_mm_add_epi32(abcd[0], abcd_save), 0x1B));
    state[4] = static_cast<unsigned int>(_mm_extract_epi32(e, 3));
}

// SHA-1 of (the `before` bytes, whole blocks, that led to `state`) followed by `message`.
void sha1_finish(unsigned int* state, std::uint64_t before, const unsigned char* message, std::size_t size,
                 unsigned char* digest) {
    // The length counts the bytes already hashed into state. Example: starting from the HMAC inner
    // state (before = 64), a 36-byte salt+index hashes as 100 bytes, 800 bits.
    const std::uint64_t bits = (before + size) * 8;
    for (; size >= SHA1_BLOCK; message += SHA1_BLOCK, size -= SHA1_BLOCK) sha1_block(state, message);
    unsigned char tail[2 * SHA1_BLOCK] = {};
    std::memcpy(tail, message, size);
    tail[size] = 0x80;
    // Padding needs one 0x80 byte plus eight length bytes, so a remainder of up to 55 bytes fits
    // in one block. Example: 60 bytes left need a 128-byte tail.
    const std::size_t tail_size = size + 9 <= SHA1_BLOCK ? SHA1_BLOCK : 2 * SHA1_BLOCK;
    // Stores the bit length big-endian in the tail's last eight bytes.
    for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (std::size_t at = 0; at < tail_size; at += SHA1_BLOCK) sha1_block(state, tail + at);
    for (int k = 0; k < 5; ++k) {
        digest[4 * k] = static_cast<unsigned char>(state[k] >> 24);
        digest[4 * k + 1] = static_cast<unsigned char>(state[k] >> 16);
        digest[4 * k + 2] = static_cast<unsigned char>(state[k] >> 8);
        digest[4 * k + 3] = static_cast<unsigned char>(state[k]);
    }
}

// The standard SHA-1 initial chaining values.
constexpr unsigned int SHA1_INITIAL[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

#endif  // TAVOREL_SHA1_LANES

}  // namespace

Pbkdf2HmacSha1::Pbkdf2HmacSha1(const std::string& password) : generic_(system_pbkdf2(password)) {
#ifdef TAVOREL_SHA1_LANES
    // The function-local static checks cpuid only once per process.
    static const bool sha_extensions = cpu_has_sha_extensions();
    if (!sha_extensions) return;
    unsigned char key[SHA1_BLOCK] = {};
    // An HMAC key longer than a block is first hashed to 20 bytes; a shorter one is zero-padded to
    // 64.
    if (password.size() > SHA1_BLOCK) {
        unsigned int state[5];
        std::memcpy(state, SHA1_INITIAL, sizeof state);
        sha1_finish(state, 0, reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
    } else {
        std::memcpy(key, password.data(), password.size());
    }
    unsigned char pad[SHA1_BLOCK];
    for (std::size_t i = 0; i < SHA1_BLOCK; ++i) pad[i] = key[i] ^ 0x36;
    std::memcpy(inner_, SHA1_INITIAL, sizeof inner_);
    // Compresses key^0x36 and key^0x5c once, so every later HMAC starts from these states and
    // skips one block per hash.
    sha1_block(inner_, pad);
    for (std::size_t i = 0; i < SHA1_BLOCK; ++i) pad[i] = key[i] ^ 0x5c;
    std::memcpy(outer_, SHA1_INITIAL, sizeof outer_);
    sha1_block(outer_, pad);
    lanes_ = true;
#endif
}

void Pbkdf2HmacSha1::derive(const unsigned char* salt, std::size_t salt_size, int iterations, unsigned char* out,
                            std::size_t out_size) const {
#ifdef TAVOREL_SHA1_LANES
    if (lanes_) {
        constexpr std::size_t LANES = 4;  // the 66 bytes of WinZip AES-256 are four SHA-1 outputs
        // Holds the salt followed by a four-byte big-endian block index.
        std::vector<unsigned char> message(salt, salt + salt_size);
        message.resize(salt_size + 4);
        unsigned int inner[LANES][5], outer[LANES][5];
        for (std::size_t l = 0; l < LANES; ++l) {
            std::memcpy(inner[l], inner_, sizeof inner_);
            std::memcpy(outer[l], outer_, sizeof outer_);
        }
        std::uint32_t index = 1;
        while (out_size > 0) {
            // Each pass fills up to four lanes. Example: 66 bytes take one pass of four blocks, 80
            // bytes computed, with the last block cut to 6 bytes; longer outputs take more passes,
            // and the index carries on.
            const std::size_t blocks = std::min(LANES, (out_size + SHA1_SIZE - 1) / SHA1_SIZE);
            // U1 = HMAC(salt || index) of each block: the inner hash over the salt of any length,
            // then the outer hash of its 20 bytes, all lanes at once.
            unsigned char u[LANES][SHA1_SIZE] = {};
            unsigned char t[LANES][SHA1_SIZE] = {};
            for (std::size_t l = 0; l < blocks; ++l, ++index) {
                for (int k = 0; k < 4; ++k) message[salt_size + k] = static_cast<unsigned char>(index >> (24 - 8 * k));
                unsigned int state[5];
                std::memcpy(state, inner_, sizeof state);
                // Computed one lane at a time, since the salt can have any length.
                sha1_finish(state, SHA1_BLOCK, message.data(), message.size(), u[l]);
            }
            sha1_84_lanes<LANES>(outer, u, u);
            std::memcpy(t, u, sizeof t);
            // Each later iteration computes U_i = HMAC(U_{i-1}) as an inner and then an outer pass
            // over the lanes, and XORs it into T. With iterations of 1 or less, T stays U1.
            for (int i = 1; i < iterations; ++i) {
                sha1_84_lanes<LANES>(inner, u, u);
                sha1_84_lanes<LANES>(outer, u, u);
                for (std::size_t l = 0; l < blocks; ++l)
                    for (std::size_t k = 0; k < SHA1_SIZE; ++k) t[l][k] ^= u[l][k];
            }
            // Copies whole 20-byte blocks, except the final one, which is cut to the bytes still
            // needed.
            for (std::size_t l = 0; l < blocks; ++l) {
                const std::size_t n = std::min(out_size, SHA1_SIZE);
                std::memcpy(out, t[l], n);
                out += n;
                out_size -= n;
            }
        }
        return;
    }
#endif
    try {
        // The system path, with its errors mapped to BackupError.
        generic_.derive(salt, salt_size, iterations, out, out_size);
    } catch (const platform::CryptoError&) {
        crypto_failure();
    }
}

WinZipAesKeySource::WinZipAesKeySource(const std::string& password, std::size_t ahead)
    : kdf_(password), ahead_(ahead == 0 ? 1 : ahead) {
    // Uses one or two workers. A hardware_concurrency of 0 (unknown) gives 1.
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 2);
    try {
        for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
    } catch (...) {
        // Joins any workers already started before rethrowing, because destroying a joinable
        // std::thread terminates the program.
        stop();
        throw;
    }
}

WinZipAesKeySource::~WinZipAesKeySource() { stop(); }

// stop_ is set under the lock, so a waiting worker cannot miss the notification. join waits for a
// worker in mid-derivation to finish its key. A second call is harmless, since workers_ is
// cleared.
void WinZipAesKeySource::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

WinZipAesKeys WinZipAesKeySource::next() {
    std::unique_lock lock(mutex_);
    // A queued key is still returned after a worker has failed; only an empty queue rethrows. The
    // notify after the pop wakes workers waiting for room.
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
                // Both workers can pass this check at the same time, so the queue can hold one key
                // more than ahead_.
                changed_.wait(lock, [&] { return stop_ || ready_.size() < ahead_; });
                if (stop_) return;
            }
            WinZipAesKeys keys;
            // Salt and derivation run outside the lock, so next() and the other worker are not
            // blocked during the slow PBKDF2.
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
        // Any exception ends this worker and is stored for next(), while the other worker may keep
        // running.
        failure_ = std::current_exception();
        changed_.notify_all();
    }
}

// Both buffers hold KEYSTREAM_BLOCKS AES blocks of 16 bytes each.
WinZipAesCtr::WinZipAesCtr() : counters_(KEYSTREAM_BLOCKS * 16), keystream_(KEYSTREAM_BLOCKS * 16) {}

void WinZipAesCtr::start(const unsigned char* key, std::size_t key_size) {
    try {
        aes_.set_key(key, key_size);
    } catch (const platform::CryptoError&) {
        crypto_failure();
    }
    // The counter restarts at 1 for each key. Setting pos_ to the end forces a refill on the first
    // apply.
    counter_ = 1;
    pos_ = keystream_.size();
}

void WinZipAesCtr::apply(unsigned char* data, std::size_t n) {
    while (n > 0) {
        if (pos_ == keystream_.size()) refill();
        // Takes what is left of the current keystream, so one call may span several refills.
        const std::size_t m = std::min(n, keystream_.size() - pos_);
        const unsigned char* ks = keystream_.data() + pos_;
        for (std::size_t i = 0; i < m; ++i) data[i] ^= ks[i];
        data += m;
        n -= m;
        pos_ += m;
    }
}

void WinZipAesCtr::refill() {
    // Each counter block holds counter_ little-endian in its first eight bytes and zeros after
    // them. counter_ grows by one per block, so each refill continues the sequence.
    std::fill(counters_.begin(), counters_.end(), 0);
    for (std::size_t b = 0; b < KEYSTREAM_BLOCKS; ++b, ++counter_)
        for (int i = 0; i < 8; ++i) counters_[16 * b + i] = static_cast<unsigned char>(counter_ >> (8 * i));
    try {
        aes_.encrypt(counters_.data(), keystream_.data(), KEYSTREAM_BLOCKS);
    } catch (const platform::CryptoError&) {
        crypto_failure();
    }
    pos_ = 0;
}

}  // namespace tavorel::zip
