#include "backup_app/zip/winzip_aes.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "backup_app/platform/crypto.h"
#include "backup_app/zip/zip_writer.h"
#include "support/archive_readers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::zip;
using namespace tavorel::test;

namespace {

// The system's PBKDF2 (OpenSSL's or CNG's, checked against the RFC's vectors in the platform
// tests); on CPUs with the SHA extensions ours is a separate implementation.
std::string reference_pbkdf2(const std::string& password, const std::string& salt, int iterations, std::size_t size) {
    std::string out(size, '\0');
    tavorel::platform::Pbkdf2HmacSha1(password).derive(reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                                                       iterations, reinterpret_cast<unsigned char*>(out.data()), size);
    return out;
}

std::string derive(const std::string& password, const std::string& salt, int iterations, std::size_t size) {
    std::string out(size, '\0');
    Pbkdf2HmacSha1(password).derive(reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), iterations,
                                    reinterpret_cast<unsigned char*>(out.data()), size);
    return out;
}

}  // namespace

// The kept HMAC states must give exactly the PBKDF2 of the format, for every password length
// (keys longer than a SHA-1 block are hashed first) and output spanning several blocks.
TEST(WinZipAes, DerivationMatchesPbkdf2HmacSha1) {
    const std::string salt16 = "0123456789abcdef";
    struct Case {
        std::string password;
        std::string salt;
        int iterations;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"", salt16, 1000, 66},
        {"a", salt16, 1, 20},
        {"senha çã", salt16, 2, 66},
        {"senha çã", salt16, 1000, 66},
        {std::string(64, 'k'), salt16, 1000, 66},
        {std::string(65, 'k'), salt16, 1000, 66},
        {std::string(200, 'x') + "ü", "sal", 3, 41},
        {"password", std::string(70, 's'), 5, 66},  // a salt longer than one block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password.size());
        EXPECT_EQ(derive(c.password, c.salt, c.iterations, c.size),
                  reference_pbkdf2(c.password, c.salt, c.iterations, c.size));
    }
}

TEST(WinZipAes, KeysDerivedAheadHaveFreshSaltsAndTheFormatsKeys) {
    WinZipAesKeySource source("segredo", 4);
    std::set<std::string> salts;
    for (int i = 0; i < 50; ++i) {
        WinZipAesKeys keys = source.next();
        std::string salt(reinterpret_cast<const char*>(keys.salt), sizeof keys.salt);
        EXPECT_TRUE(salts.insert(salt).second);
        if (i % 10 == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(keys.derived), sizeof keys.derived),
                      reference_pbkdf2("segredo", salt, 1000, sizeof keys.derived));
        }
    }
}

// Many small entries, each opened with keys derived ahead: every entry has its own salt, 7-Zip
// reads them all back with the password and rejects a wrong one.
TEST(WinZipAes, ArchiveOfManyEncryptedEntriesReadsBackWithThePasswordOnly) {
    if (seven_zip().empty()) GTEST_SKIP() << "7-Zip (7zz) is not installed";
    TempDir dir;
    fs::path archive = dir / "aes.zip";
    const int count = 200;
    {
        ZipWriter zip(archive);
        zip.set_password("chave çã");
        for (int i = 0; i < count; ++i) {
            zip.open_entry({.name = "f" + std::to_string(i) + ".txt"});
            std::string data = "conteúdo igual\n";
            zip.write(data.data(), data.size());
            zip.close_entry();
        }
        zip.close();
    }
    ZipFacts facts = python_zip_facts(archive, false);
    ASSERT_TRUE(facts.opened) << facts.error;
    ASSERT_EQ(facts.entries.size(), static_cast<std::size_t>(count));
    std::set<std::string> salts;
    std::ifstream in(archive, std::ios::binary);
    for (const auto& e : facts.entries) {
        in.seekg(static_cast<std::streamoff>(e.header_offset + 30 + e.name.size() + 31));
        std::string salt(WINZIP_AES_SALT_SIZE, '\0');
        in.read(salt.data(), static_cast<std::streamsize>(salt.size()));
        salts.insert(salt);
    }
    EXPECT_EQ(salts.size(), static_cast<std::size_t>(count));

    auto bad = seven_zip_test(archive, "chave ca");
    EXPECT_NE(bad.exit_code, 0) << bad.out;
    fs::path out = dir / "out";
    auto x = seven_zip_extract(archive, out, "chave çã");
    ASSERT_EQ(x.exit_code, 0) << x.out << x.err;
    for (int i = 0; i < count; i += 37) EXPECT_EQ(read_file(out / ("f" + std::to_string(i) + ".txt")), "conteúdo igual\n");
}
