/*
 * Turns a secret into storable text and back: on Windows through the user-scoped data protection
 * service, elsewhere with AES-256-GCM under a per-user 32-byte key file. protect obtains the key,
 * creating folder and file on first use, seals nonce, ciphertext and tag, and prefixes the base64
 * text with a version tag. unprotect strips that prefix, only reads a key that already exists, and
 * reverses the steps. Key bytes live in a Key holder that wipes itself, and every key path passes
 * the folder and file checks before use.
 */
#include "backup_app/platform/secret_protection.h"

#include <cstdlib>
#include <cstring>

#include "backup_app/platform/base64.h"
#include "backup_app/platform/unique_fd.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

namespace fs = std::filesystem;

namespace tavorel::platform {

namespace {

// The prefix is also fed to GCM as authenticated data, so a sealed value opens only under this
// exact tag.
constexpr std::string_view AES_PREFIX = "tavorel:aes256gcm:v1:";
constexpr std::string_view DPAPI_PREFIX = "tavorel:dpapi:v1:";

}  // namespace

// Only the prefix is checked, so a damaged body still counts as protected and unprotect reports
// failure instead of passing it on as plain text.
bool is_protected_secret(std::string_view stored) {
    return stored.starts_with(AES_PREFIX) || stored.starts_with(DPAPI_PREFIX);
}

SecretProtector::SecretProtector(fs::path key_folder) : key_folder_(std::move(key_folder)) {}

// A new protector per call means the default folder is read from the environment each time.
std::string protect_secret(const std::string& plain) { return SecretProtector().protect(plain); }

std::optional<std::string> unprotect_secret(const std::string& stored) { return SecretProtector().unprotect(stored); }

#ifdef _WIN32

// The Windows path never consults the key folder, so it is empty.
fs::path default_key_folder() { return {}; }

std::string SecretProtector::protect(const std::string& plain) const {
    // The empty string has no prefix, so unprotect hands it back unchanged as the empty secret.
    if (plain.empty()) return {};
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    // No extra entropy is passed, so the blob is bound to the user alone; UI_FORBIDDEN makes the
    // call fail rather than prompt.
    if (!::CryptProtectData(&in, L"Tavorel", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw SecretError("Não foi possível proteger a senha do FTP com a proteção de dados do Windows.");
    // The bytes are copied out before LocalFree releases the buffer the service allocated.
    std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
    return std::string(DPAPI_PREFIX) + base64_encode(blob);
}

std::optional<std::string> SecretProtector::unprotect(const std::string& stored) const {
    if (!is_protected_secret(stored)) return stored;
    // An AES value cannot be opened on Windows.
    if (!stored.starts_with(DPAPI_PREFIX)) return std::nullopt;
    auto blob = base64_decode(std::string_view(stored).substr(DPAPI_PREFIX.size()));
    if (!blob || blob->empty()) return std::nullopt;
    DATA_BLOB in{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return plain;
}

#else

namespace {

// The stored layout depends on these sizes, since unprotect splits values with the same constants.
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
constexpr const char* KEY_FILE = "secret.key";

std::string quoted(const fs::path& p) { return "'" + std::string(reinterpret_cast<const char*>(p.u8string().c_str())) + "'"; }

// Copying is deleted so only one buffer holds the key, and OPENSSL_cleanse wipes it on every exit,
// a thrown SecretError included.
struct Key {
    unsigned char bytes[KEY_SIZE]{};
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};


// ctx is null when allocation fails, which protect and unprotect test before any other step.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    CipherCtx() = default;
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::string system_text(int code) { return std::strerror(code); }

// The key folder exists (created with mode 0700 when missing), belongs to this user and cannot be
// changed by anybody else, who could otherwise swap the key.
void ensure_key_folder(const fs::path& folder) {
    if (folder.empty())
        throw SecretError("Não foi possível proteger a senha do FTP: a pasta pessoal do usuário é desconhecida.");
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        std::error_code ec;
        // Parents get default permissions and errors here are ignored; only the last folder is
        // made 0700, and a failure shows up through mkdir below.
        if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
        // EEXIST covers another process creating the folder between stat and mkdir; the second
        // stat then checks whatever is there.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw SecretError("Não foi possível criar a pasta da chave de proteção de senhas " + quoted(folder) +
                              ": " + system_text(errno) + ".");
        if (::stat(folder.c_str(), &st) != 0)
            throw SecretError("Não foi possível criar a pasta da chave de proteção de senhas " + quoted(folder) +
                              ": " + system_text(errno) + ".");
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw SecretError("A pasta da chave de proteção de senhas " + quoted(folder) +
                          " não é uma pasta deste usuário.");
    // 022 covers only group and other write bits; reading by others is allowed here, unlike for
    // the key file.
    if ((st.st_mode & 022) != 0)
        throw SecretError("A pasta da chave de proteção de senhas " + quoted(folder) +
                          " pode ser alterada por outros usuários; corrija as permissões (chmod 700).");
}

enum class ReadResult { ok, missing };

// Reads the key, refusing a file that is not a plain file of this user with mode 0600 or stricter.
// throws SecretError
ReadResult read_key(const fs::path& file, Key& key) {
    // O_NOFOLLOW makes open fail with ELOOP when the last component is a link, reported separately
    // below.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return ReadResult::missing;
        if (errno == ELOOP)
            throw SecretError("A chave de proteção de senhas " + quoted(file) + " é um link; ela não será usada.");
        throw SecretError("Não foi possível ler a chave de proteção de senhas " + quoted(file) + ": " +
                          system_text(errno) + ".");
    }
    struct stat st {};
    // The checks run on the opened descriptor, so they describe the very file that is then read.
    if (::fstat(fd.get(), &st) != 0)
        throw SecretError("Não foi possível ler a chave de proteção de senhas " + quoted(file) + ": " +
                          system_text(errno) + ".");
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        throw SecretError("A chave de proteção de senhas " + quoted(file) + " não é um arquivo deste usuário.");
    // 077 is any group or other bit: 0600 and 0400 pass, 0640 fails.
    if ((st.st_mode & 077) != 0)
        throw SecretError("A chave de proteção de senhas " + quoted(file) +
                          " pode ser lida por outros usuários; corrija as permissões (chmod 600).");
    // Anything but exactly 32 bytes counts as damaged rather than being cut or padded.
    if (st.st_size != static_cast<off_t>(KEY_SIZE))
        throw SecretError("A chave de proteção de senhas " + quoted(file) + " está danificada.");
    std::size_t done = 0;
    while (done < KEY_SIZE) {
        const ssize_t n = ::read(fd.get(), key.bytes + done, KEY_SIZE - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero before 32 bytes means the file shrank after fstat.
        if (n <= 0)
            throw SecretError("Não foi possível ler a chave de proteção de senhas " + quoted(file) + ".");
        done += static_cast<std::size_t>(n);
    }
    return ReadResult::ok;
}

// Writes a fresh random key under a temporary name and links it into place, so that two programs
// creating the key at once agree on one of them and nobody ever reads a half-written key.
void create_key(const fs::path& folder, const fs::path& file) {
    Key fresh;
    if (RAND_bytes(fresh.bytes, KEY_SIZE) != 1)
        throw SecretError("Não foi possível gerar a chave de proteção de senhas.");
    std::string temp = (folder / "secret.key.tmp-XXXXXX").string();
    // mkostemp rewrites the six X in temp, hence the mutable string.
    const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
    if (raw < 0)
        throw SecretError("Não foi possível criar a chave de proteção de senhas " + quoted(file) + ": " +
                          system_text(errno) + ".");
    bool ok = ::fchmod(raw, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < KEY_SIZE) {
        const ssize_t n = ::write(raw, fresh.bytes + done, KEY_SIZE - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // fsync comes before linking so the final name never points at bytes not yet on disk.
    ok = ok && ::fsync(raw) == 0;
    // errno is saved before close can overwrite it, so the message names the failed write or
    // fsync.
    int code = errno;
    ok = (::close(raw) == 0) && ok;
    // link never replaces an existing name: on EEXIST another process won, this key is dropped and
    // the following read gets the winner's.
    if (ok && ::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) {
        code = errno;
        ok = false;
    }
    ::unlink(temp.c_str());
    if (!ok)
        throw SecretError("Não foi possível criar a chave de proteção de senhas " + quoted(file) + ": " +
                          system_text(code) + ".");
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the folder makes the new entry durable; a failure is ignored because the key is
    // already in place.
    if (dir.get() >= 0) (void)::fsync(dir.get());
}

// throws SecretError
void obtain_key(const fs::path& folder, Key& key) {
    ensure_key_folder(folder);
    const fs::path file = folder / KEY_FILE;
    if (read_key(file, key) == ReadResult::ok) return;
    create_key(folder, file);
    // Reading back instead of using the fresh bytes means racing processes all end with the same
    // stored key.
    if (read_key(file, key) != ReadResult::ok)
        throw SecretError("Não foi possível criar a chave de proteção de senhas " + quoted(file) + ".");
}

const unsigned char* aad() { return reinterpret_cast<const unsigned char*>(AES_PREFIX.data()); }
int aad_size() { return static_cast<int>(AES_PREFIX.size()); }

}  // namespace

fs::path default_key_folder() {
    // Only absolute values count; a relative XDG_CONFIG_HOME or HOME falls through to the next
    // source.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / "tavorel";
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home) / ".config" / "tavorel";
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return fs::path(pw->pw_dir) / ".config" / "tavorel";
    // Empty when no source gives an absolute path; ensure_key_folder then refuses to make a key.
    return {};
}

std::string SecretProtector::protect(const std::string& plain) const {
    // Checked before the key, so an empty secret never creates a key folder.
    if (plain.empty()) return {};
    Key key;
    obtain_key(key_folder_, key);

    // GCM ciphertext is as long as the plaintext: a 10-byte password gives 12 + 10 + 16 = 38
    // bytes, 52 base64 characters.
    std::string sealed(NONCE_SIZE + plain.size() + TAG_SIZE, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    auto* body = nonce + NONCE_SIZE;
    auto* tag = body + plain.size();
    CipherCtx c;
    int len = 0;
    int tail = 0;
    // && stops at the first failing step; a fresh random nonce per call makes two seals of one
    // password differ.
    const bool ok =
        c.ctx && RAND_bytes(nonce, NONCE_SIZE) == 1 &&
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes, nonce) == 1 &&
        EVP_EncryptUpdate(c.ctx, nullptr, &len, aad(), aad_size()) == 1 &&
        EVP_EncryptUpdate(c.ctx, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c.ctx, body + len, &tail) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) == 1;
    if (!ok) throw SecretError("Não foi possível proteger a senha do FTP.");
    return std::string(AES_PREFIX) + base64_encode(sealed);
}

std::optional<std::string> SecretProtector::unprotect(const std::string& stored) const {
    if (!is_protected_secret(stored)) return stored;
    if (!stored.starts_with(AES_PREFIX)) return std::nullopt;
    auto sealed = base64_decode(std::string_view(stored).substr(AES_PREFIX.size()));
    // Fewer than 28 bytes cannot hold nonce and tag; exactly 28 is an empty body.
    if (!sealed || sealed->size() < NONCE_SIZE + TAG_SIZE) return std::nullopt;

    Key key;
    try {
        struct stat st {};
        // The folder must already exist, so ensure_key_folder, which would create it, only checks
        // here; unprotect never makes a folder or key.
        if (key_folder_.empty() || ::stat(key_folder_.c_str(), &st) != 0) return std::nullopt;
        ensure_key_folder(key_folder_);
        if (read_key(key_folder_ / KEY_FILE, key) != ReadResult::ok) return std::nullopt;
    } catch (const SecretError&) {
        return std::nullopt;
    }

    auto* nonce = reinterpret_cast<unsigned char*>(sealed->data());
    auto* body = nonce + NONCE_SIZE;
    const int body_size = static_cast<int>(sealed->size() - NONCE_SIZE - TAG_SIZE);
    auto* tag = body + body_size;
    std::string plain(static_cast<std::size_t>(body_size), '\0');
    CipherCtx c;
    int len = 0;
    int tail = 0;
    const bool ok =
        c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes, nonce) == 1 &&
        EVP_DecryptUpdate(c.ctx, nullptr, &len, aad(), aad_size()) == 1 &&
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, body, body_size) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag) == 1 &&
        EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
    if (!ok) {
        // On failure plain may hold decrypted but unverified bytes, so it is wiped before being
        // dropped.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

#endif

}  // namespace tavorel::platform
