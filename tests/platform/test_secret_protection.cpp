/*
 * Tests the secret protector, whose protect turns a secret into text that starts with this build's
 * prefix, and whose unprotect turns that text back or gives nullopt. Values without a recognised
 * prefix pass through unprotect unchanged. On POSIX builds the key is a 32-byte file in the folder
 * given to the constructor, and only the first protect of a non-empty secret creates it. A key
 * file or folder with loose permissions, a symlinked key or a resized key makes protect throw
 * SecretError and unprotect give nullopt. Each test uses its own TempDir, so no key is shared
 * between tests.
 */
#include "backup_app/platform/secret_protection.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/platform/base64.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tavorel::test::TempDir;

namespace tavorel::platform {
namespace {

// The prefix this build writes, and the one the other system's build writes.
#ifdef _WIN32
const std::string kMine = "tavorel:dpapi:v1:";
// kOther is used to build a value in the other system's format, which this build must refuse to
// unprotect.
const std::string kOther = "tavorel:aes256gcm:v1:";
#else
const std::string kMine = "tavorel:aes256gcm:v1:";
const std::string kOther = "tavorel:dpapi:v1:";
#endif

#ifndef _WIN32
// Masks with 07777 so that a stray setuid, setgid or sticky bit also fails the comparison with
// 0700 or 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}
#endif

TEST(SecretProtection, RoundTripsAndNeverShowsThePlainText) {
    TempDir tmp;
    const SecretProtector protector(tmp / "cfg" / "tavorel");
    // The embedded-NUL secret is built with an explicit length of 8, since construction from a
    // bare char pointer would stop at the NUL.
    const std::vector<std::string> secrets = {"s3nh@", "Pão de açúcar ção", "C:\\pasta\\x", std::string(5000, 'x'),
                                              std::string("nul\0byte", 8), "tavorel:aes256gcm:v1:"};
    for (const std::string& secret : secrets) {
        const std::string stored = protector.protect(secret);
        EXPECT_TRUE(stored.starts_with(kMine));
        EXPECT_TRUE(is_protected_secret(stored));
        // A secret that starts with the prefix would be found in any stored value, so the
        // not-shown-in-plain check is skipped for it.
        if (!secret.starts_with("tavorel:")) {
            EXPECT_EQ(stored.find(secret), std::string::npos);
        }
        EXPECT_EQ(protector.unprotect(stored), secret);
        // A fresh nonce each time: the same secret never gives the same text.
        EXPECT_NE(protector.protect(secret), stored);
    }
}

TEST(SecretProtection, EmptySecretIsStoredAsEmptyTextWithoutAKey) {
    TempDir tmp;
    const SecretProtector protector(tmp / "tavorel");
    EXPECT_EQ(protector.protect(""), "");
    EXPECT_EQ(protector.unprotect(""), "");
    // No folder appears, which shows an empty secret never needs the key.
    EXPECT_FALSE(fs::exists(tmp / "tavorel"));
}

#ifndef _WIN32
// The key file and its folder exist only where no user-scoped protection service does.

TEST(SecretProtection, KeyIsCreatedOnFirstUseOwnerOnly) {
    TempDir tmp;
    const fs::path folder = tmp / "deep" / "config" / "tavorel";
    const SecretProtector protector(folder);
    // The body is well-formed base64 of 40 bytes, so only the missing key makes unprotect fail,
    // and that failure must leave the disk untouched.
    EXPECT_EQ(protector.unprotect("tavorel:aes256gcm:v1:" + base64_encode(std::string(40, 'a'))), std::nullopt);
    EXPECT_FALSE(fs::exists(folder)) << "reading must never create a key";

    ::umask(022);
    (void)protector.protect("x");
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "secret.key"), 0600u);
    EXPECT_EQ(fs::file_size(folder / "secret.key"), 32u);
    std::set<std::string> leftovers;
    for (const auto& e : fs::directory_iterator(folder)) leftovers.insert(e.path().filename().string());
    // Only secret.key may remain, so any temporary file used while writing the key must be gone.
    EXPECT_EQ(leftovers, std::set<std::string>{"secret.key"});
}

// Eight threads race to create the key. Every stored value must still unprotect afterwards, which
// fails if two threads encrypted with different keys.
TEST(SecretProtection, ProgramsCreatingTheKeyAtOnceAgreeOnOne) {
    TempDir tmp;
    const SecretProtector protector(tmp / "tavorel");
    std::vector<std::string> stored(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < stored.size(); ++i)
        threads.emplace_back([&, i] { stored[i] = protector.protect("senha " + std::to_string(i)); });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(protector.unprotect(stored[i]), "senha " + std::to_string(i));
}

TEST(SecretProtection, RefusesAKeyFileOthersCanRead) {
    // Each mode gives some bit to group or others. The case 0601 shows that an execute bit for
    // others alone is enough to refuse.
    for (const mode_t mode : {0644, 0640, 0604, 0660, 0601}) {
        TempDir tmp;
        const SecretProtector protector(tmp / "tavorel");
        const std::string stored = protector.protect("segredo-da-silva");
        ASSERT_EQ(::chmod((tmp / "tavorel" / "secret.key").c_str(), mode), 0);

        try {
            (void)protector.protect("segredo-da-silva");
            ADD_FAILURE() << "protect accepted a key file of mode " << std::oct << mode;
        } catch (const SecretError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find("secret.key"), std::string::npos) << msg;
            EXPECT_NE(msg.find("outros usuários"), std::string::npos) << msg;
            // The error names the key file but must never contain the secret being protected.
            EXPECT_EQ(msg.find("segredo"), std::string::npos) << msg;
        }
        // unprotect refuses the same key by returning nullopt rather than throwing.
        EXPECT_EQ(protector.unprotect(stored), std::nullopt) << std::oct << mode;
    }
}

TEST(SecretProtection, RefusesAKeyFolderOthersCanChangeAndALinkedKey) {
    TempDir tmp;
    const SecretProtector protector(tmp / "tavorel");
    const std::string stored = protector.protect("abc");

    ASSERT_EQ(::chmod((tmp / "tavorel").c_str(), 0777), 0);
    EXPECT_THROW((void)protector.protect("abc"), SecretError);
    EXPECT_EQ(protector.unprotect(stored), std::nullopt);
    ASSERT_EQ(::chmod((tmp / "tavorel").c_str(), 0700), 0);
    // After 0700 is restored the same value decrypts again, so the permission check runs on each
    // call.
    EXPECT_EQ(protector.unprotect(stored), "abc");

    fs::rename(tmp / "tavorel" / "secret.key", tmp / "elsewhere.key");
    fs::create_symlink(tmp / "elsewhere.key", tmp / "tavorel" / "secret.key");
    EXPECT_THROW((void)protector.protect("abc"), SecretError);
    EXPECT_EQ(protector.unprotect(stored), std::nullopt);
}

TEST(SecretProtection, RefusesADamagedKeyInsteadOfReplacingIt) {
    TempDir tmp;
    const SecretProtector protector(tmp / "tavorel");
    (void)protector.protect("abc");
    // The key is cut to 16 bytes. protect throws and the size stays 16, so earlier secrets are not
    // lost to a new key.
    fs::resize_file(tmp / "tavorel" / "secret.key", 16);
    EXPECT_THROW((void)protector.protect("abc"), SecretError);
    EXPECT_EQ(fs::file_size(tmp / "tavorel" / "secret.key"), 16u);
}

#endif

TEST(SecretProtection, ValuesThatCannotBeTurnedBackGiveNothing) {
    TempDir tmp;
    const SecretProtector mine(tmp / "mine");
    const std::string stored = mine.protect("minha senha");

    std::string flipped = stored;
    // Changes a character near the end of the body. It picks 'B' when the character was 'A', so
    // the value always differs.
    flipped[stored.size() - 6] = flipped[stored.size() - 6] == 'A' ? 'B' : 'A';
    const std::string body = stored.substr(kMine.size());
    // The cases are: a flipped character, the value cut by 4 characters, the bare prefix, a body
    // that is not base64, a body too short to hold its parts, and the other system's prefix.
    const std::string cases[] = {
        flipped,
        stored.substr(0, stored.size() - 4),
        kMine,
        kMine + "%%%%",
        kMine + base64_encode("short"),
        kOther + body,  // written by the other system's build
    };
    for (const auto& value : cases) EXPECT_EQ(mine.unprotect(value), std::nullopt) << value;
#ifndef _WIN32
    // Another user's key (on Windows the protection service keeps one key per user by itself).
    const SecretProtector theirs(tmp / "theirs");
    (void)theirs.protect("their key exists too");
    // theirs has its own key file, so its key cannot open a value made with mine's key.
    EXPECT_EQ(theirs.unprotect(stored), std::nullopt);
#endif
    EXPECT_EQ(mine.unprotect(stored), "minha senha");
}

TEST(SecretProtection, PlainValuesPassThrough) {
    // The folder does not exist, so values that pass through must never reach for a key.
    const SecretProtector protector("/nonexistent/tavorel");
    // Prefix matching is case-sensitive and needs a known scheme and version.
    for (const std::string plain : {"senha", "tavorel:", "tavorel:outra:v9:x", "tavorel:AES256GCM:v1:x"}) {
        EXPECT_FALSE(is_protected_secret(plain));
        EXPECT_EQ(protector.unprotect(plain), plain);
    }
}

#ifndef _WIN32
TEST(SecretProtection, DefaultKeyFolderFollowsTheEnvironment) {
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    const char* old_home = std::getenv("HOME");
    // Copies are kept because setenv may invalidate the pointers that getenv returned.
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    const std::string saved_home = old_home ? old_home : "";

    ::setenv("HOME", "/home/fulano", 1);
    ::setenv("XDG_CONFIG_HOME", "/srv/cfg", 1);
    EXPECT_EQ(default_key_folder(), fs::path("/srv/cfg/tavorel"));
    ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
    EXPECT_EQ(default_key_folder(), fs::path("/home/fulano/.config/tavorel"));
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(default_key_folder(), fs::path("/home/fulano/.config/tavorel"));

    // Restores the saved values. HOME is unset again if it was unset at the start, and
    // XDG_CONFIG_HOME is already unset at this point.
    if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
    else ::unsetenv("HOME");
}
#endif

}  // namespace
}  // namespace tavorel::platform
