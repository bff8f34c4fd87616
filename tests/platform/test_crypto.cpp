#include "backup_app/platform/crypto.h"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavorel::platform {
namespace {

std::string hex(const unsigned char* data, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xf]);
    }
    return out;
}

std::string bytes(const std::string& hex_text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex_text.substr(i, 2), nullptr, 16)));
    return out;
}

const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// FIPS 180-2 vectors. Each message goes in pieces of uneven sizes, so pieces start and end inside
// and across the 64-byte blocks, and one object hashes every message in turn (finish starts over).
TEST(Crypto, Sha256MatchesTheStandardVectorsFedInPieces) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    Sha256 sha;
    for (const auto& [message, digest] : cases) {
        SCOPED_TRACE(message.size());
        std::size_t at = 0;
        for (std::size_t piece = 1; at < message.size(); piece = piece * 3 + 1) {
            const std::size_t n = std::min(piece, message.size() - at);
            sha.update(message.data() + at, n);
            at += n;
        }
        const Sha256Digest got = sha.finish();
        EXPECT_EQ(hex(got.data(), got.size()), digest);
    }
}

// RFC 2202, with one object restarted under each key (as an archive does per entry) and each
// message in two pieces; cases 6 and 7 have a key longer than a SHA-1 block. The last one, an
// empty key after a non-empty one (value from Python's hmac), must not keep the previous key.
TEST(Crypto, HmacSha1MatchesRfc2202) {
    const struct {
        std::string key, data, mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {bytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {"", "Hi There", "69536cc84eee5fe51c5b051aff8485f5c9ef0b58"},
    };
    HmacSha1 mac;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        mac.start(c.key.empty() ? nullptr : u8(c.key), c.key.size());
        const std::size_t half = c.data.size() / 2;
        mac.update(c.data.data(), half);
        mac.update(c.data.data() + half, c.data.size() - half);
        unsigned char out[SHA1_SIZE];
        mac.finish(out);
        EXPECT_EQ(hex(out, sizeof out), c.mac);
    }
}

TEST(Crypto, HmacSha1RefusesDataWithoutAKey) {
    HmacSha1 mac;
    unsigned char out[SHA1_SIZE];
    EXPECT_THROW(mac.update("x", 1), CryptoError);
    EXPECT_THROW(mac.finish(out), CryptoError);
    mac.start(u8("k"), 1);
    mac.finish(out);
    // A finished message needs a new start.
    EXPECT_THROW(mac.update("x", 1), CryptoError);
}

// RFC 6070 (all but the 16,777,216-iteration case), then passwords the RFC lacks: empty, longer
// than a SHA-1 block (hashed first), and output spanning several blocks; those expected values
// come from Python's hashlib.pbkdf2_hmac.
TEST(Crypto, Pbkdf2HmacSha1MatchesRfc6070AndReferenceValues) {
    const struct {
        std::string password, salt;
        int iterations;
        std::string key;
    } cases[] = {
        {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
        {"", "0123456789abcdef", 1000,
         "55f3089b1856c062472f95e3abda0674842f82a99baa583f04bc0e64443378c03c97ab55160ac24bf72be507c3d0d6b6185403aaaf5e4"
         "c064f046215d236ee3a625f"},
        {std::string(65, 'k'), "0123456789abcdef", 1000,
         "7d4d3fd3af6cee3c39db660b15fa477d3c11d42c5dd09dde72790bb3eeba0650148a601df86c8430f69950682d4a3aac9d9c2e493ea1"
         "95693151211ff258306886b3"},
        {[] {
             std::string p;
             for (int i = 0; i < 10; ++i) p += "senha çã";
             return p;
         }(),
         "sal", 3, "3a732dab984aa70fa43ab205a11cb18ff08a0d254c041e7159e0d7e71d831c460146ab8c6f52cf23fa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password.size());
        std::vector<unsigned char> out(c.key.size() / 2);
        Pbkdf2HmacSha1(c.password).derive(u8(c.salt), c.salt.size(), c.iterations, out.data(), out.size());
        EXPECT_EQ(hex(out.data(), out.size()), c.key);
    }
}

// Archives derive keys on two threads from one object.
TEST(Crypto, Pbkdf2HmacSha1DerivesOnSeveralThreadsAtOnce) {
    const Pbkdf2HmacSha1 kdf("password");
    std::vector<std::set<std::string>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                unsigned char out[20];
                kdf.derive(u8("salt"), 4, 2, out, sizeof out);
                results[t].insert(hex(out, sizeof out));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, std::set<std::string>{"ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"});
}

// FIPS-197 appendix C.3 and SP 800-38A F.1.5 (ECB-AES256), one object re-keyed; several blocks in
// one call, encrypted in place.
TEST(Crypto, Aes256EncryptsTheStandardVectors) {
    const struct {
        std::string key, plain, cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "6bc1bee22e409f96e93d7e117393172a",
         "f3eed1bdb5d2a03c064b5a7e3db181f8"},
    };
    Aes256Ecb aes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string key = bytes(c.key);
        aes.set_key(u8(key));
        std::string blocks = bytes(c.plain) + bytes(c.plain) + bytes(c.plain);
        auto* p = reinterpret_cast<unsigned char*>(blocks.data());
        aes.encrypt(p, p, 3);
        EXPECT_EQ(hex(p, blocks.size()), c.cipher + c.cipher + c.cipher);
    }
}

// Shorter keys, for archives other tools encrypted with AES-128 or AES-192 (FIPS-197, C.1 and C.2);
// a key of another length is refused.
TEST(Crypto, AesTakesEveryStandardKeyLength) {
    const struct {
        std::string key, cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    Aes256Ecb aes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string key = bytes(c.key);
        aes.set_key(u8(key), key.size());
        std::string block = bytes("00112233445566778899aabbccddeeff");
        auto* p = reinterpret_cast<unsigned char*>(block.data());
        aes.encrypt(p, p, 1);
        EXPECT_EQ(hex(p, block.size()), c.cipher);
    }
    const std::string odd(20, 'k');
    EXPECT_THROW(aes.set_key(u8(odd), odd.size()), CryptoError);
}

TEST(Crypto, Aes256RefusesBlocksWithoutAKey) {
    Aes256Ecb aes;
    unsigned char block[AES_BLOCK_SIZE] = {};
    EXPECT_THROW(aes.encrypt(block, block, 1), CryptoError);
}

TEST(Crypto, RandomBytesDifferFromDrawToDraw) {
    std::set<std::string> draws;
    for (int i = 0; i < 8; ++i) {
        unsigned char buffer[16];
        random_bytes(buffer, sizeof buffer);
        draws.insert(hex(buffer, sizeof buffer));
    }
    EXPECT_EQ(draws.size(), 8u);
    // A large draw is filled to its end, not only its first slice.
    std::vector<unsigned char> large(1 << 20, 0);
    random_bytes(large.data(), large.size());
    EXPECT_NE(std::count(large.end() - 64, large.end(), 0), 64);
    random_bytes(nullptr, 0);
}

}  // namespace
}  // namespace tavorel::platform
