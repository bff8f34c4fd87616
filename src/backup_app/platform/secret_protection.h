#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavorel::platform {

// A secret could not be protected. The message names the cause and, where there is one, the
// key file; it never contains the secret.
class SecretError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the per-user key lives on systems without a user-scoped protection service:
// $XDG_CONFIG_HOME/tavorel when that variable holds an absolute path, otherwise ~/.config/tavorel.
std::filesystem::path default_key_folder();

// Turns a secret (the FTP password) into text that can be stored in a settings file and back.
//
// A protected value is a version prefix followed by base64 of the protected bytes:
//   "tavorel:aes256gcm:v1:" + base64(nonce[12] | ciphertext | tag[16])  — AES-256-GCM with a random
//       256-bit key of this user, kept in `key_folder`/secret.key (mode 0600, folder mode 0700);
//   "tavorel:dpapi:v1:" + base64(blob)  — Windows, the user-scoped data protection service.
// The empty secret is stored as the empty string. Any text without one of those prefixes is a
// plain value, which a settings file written by hand may hold.
class SecretProtector {
public:
    explicit SecretProtector(std::filesystem::path key_folder = default_key_folder());

    // The stored form of `plain`. Creates the key on first use.
    // throws SecretError when no safe key can be had (for example a key file that other users
    // can read, or a folder that cannot be created)
    std::string protect(const std::string& plain) const;

    // The secret held by `stored`: a plain value as it stands, a protected one decrypted.
    // nullopt when a protected value cannot be turned back (another user's or machine's key, a
    // damaged value, a key file refused for its permissions). Never creates a key. Never throws.
    std::optional<std::string> unprotect(const std::string& stored) const;

    const std::filesystem::path& key_folder() const { return key_folder_; }

private:
    std::filesystem::path key_folder_;
};

// True when `stored` carries one of the protected-value prefixes.
bool is_protected_secret(std::string_view stored);

// The same operations with the key of the default folder (read from the environment at each call).
std::string protect_secret(const std::string& plain);
std::optional<std::string> unprotect_secret(const std::string& stored);

}  // namespace tavorel::platform
