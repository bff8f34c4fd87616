/*
 * Wraps the platform file calls for the backup engine. The path functions convert the path to its
 * long form, call the native operation and turn a nonzero error code into FileSystemError. While
 * writing, a code that means the destination cannot take data becomes DestinationWriteError
 * instead. Copying and hashing go block by block through File, testing the cancel flag before each
 * block. _read_json_long, _rmtree_long, _delete_tree_or_file and the time copy swallow their
 * errors and report only through their result.
 */
#include "backup_app/core/file_ops.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "backup_app/core/errors.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/crypto.h"
#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/system_errors.h"

namespace fs = std::filesystem;

namespace tavorel::core {

FileSystemError::FileSystemError(int error_code, const std::string& path)
    : BackupError(platform::system_error_text(error_code) + ": '" + path + "'"), error_code_(error_code) {}

bool is_destination_write_failure(int error_code) { return platform::is_storage_failure(error_code); }

std::string destination_write_message(const std::string& destination, int error_code) {
    return destination_write_message(destination, platform::system_error_text(error_code));
}

std::string destination_write_message(const std::string& destination, const std::string& reason) {
    return "Não foi possível gravar no destino " + destination + ": " + reason;
}

namespace {

[[noreturn]] void fail(int error_code, const fs::path& path) {
    throw FileSystemError(error_code, platform::utf8_text(path));
}

// A failure while putting data into an output: a full, read-only or failing destination ends the
// run instead of skipping one file after another.
[[noreturn]] void fail_write(int error_code, const fs::path& path) {
    // Only storage failures become DestinationWriteError. Any other write error, such as a refused
    // file, stays a plain FileSystemError.
    if (is_destination_write_failure(error_code)) throw DestinationWriteError(error_code, platform::utf8_text(path));
    throw FileSystemError(error_code, platform::utf8_text(path));
}


platform::EntryInfo stat_long(const fs::path& path) {
    platform::EntryInfo info;
    fs::path p = _long(path);
    // Links are followed, so the size and times are those of the target, and the error names the
    // long form of the path.
    if (int error = platform::stat_entry(p, /*follow_links=*/true, info)) fail(error, p);
    return info;
}

}  // namespace

double ns_to_seconds(std::int64_t ns) {
    // C++ division truncates toward zero, so a negative remainder is moved into range. For
    // example, -1 ns gives s = -1 and rest = 999999999, which is -0.000000001 s.
    std::int64_t s = ns / 1000000000LL, rest = ns % 1000000000LL;
    if (rest < 0) {
        --s;
        rest += 1000000000LL;
    }
    return static_cast<double>(s) + static_cast<double>(rest) / 1e9;
}

std::size_t File::read(void* buffer, std::size_t size) {
    std::size_t done = 0;
    // The loops in this file treat a result of 0 as the end of the file.
    if (int error = file_.read(buffer, size, done)) fail(error, path_);
    return done;
}

void File::write(const void* buffer, std::size_t size) {
    if (int error = file_.write_all(buffer, size)) fail_write(error, path_);
}

void File::close() {
    if (int error = file_.close()) fail_write(error, path_);
}

File _open_long(const fs::path& path, OpenMode mode) {
    fs::path p = _long(path);
    int error = 0;
    platform::NativeFile file = platform::NativeFile::open(
        p, mode == OpenMode::read_bytes ? platform::OpenFor::read : platform::OpenFor::write_truncate, error);
    if (error != 0) {
        // Opening for writing truncates the target, and a full or read-only disk already ends the
        // run here as a destination error.
        if (mode == OpenMode::write_bytes) fail_write(error, p);
        fail(error, p);
    }
    return File(std::move(file), p);
}

void _makedirs_long(const fs::path& path) {
    fs::path p = _long(path);
    // Creating folders is a write into the destination, so storage failures here go through
    // fail_write too.
    if (int error = platform::create_folders(p)) fail_write(error, p);
}

void _unlink_long(const fs::path& path) {
    fs::path p = _long(path);
    if (int error = platform::remove_file(p)) fail(error, p);
}

std::int64_t _stat_size(const fs::path& path) { return static_cast<std::int64_t>(stat_long(path).size); }

FileTimes _stat_times(const fs::path& path) {
    const platform::NativeTimes t = stat_long(path).times;
    return {ns_to_seconds(t.access_ns), ns_to_seconds(t.modify_ns)};
}

std::int64_t _stat_mtime_ns(const fs::path& path) { return stat_long(path).times.modify_ns; }

void _write_text_long(const fs::path& path, const std::string& content) {
    fs::path abs = _absolute(path);
    // The path is made absolute first, so even a bare file name has a parent folder to create.
    if (abs.has_parent_path()) _makedirs_long(abs.parent_path());
    File f = _open_long(abs, OpenMode::write_bytes);
    f.write(content.data(), content.size());
    f.close();
}

nlohmann::json _read_json_long(const fs::path& path) {
    try {
        File in = _open_long(path, OpenMode::read_bytes);
        std::string text;
        std::vector<char> buffer(64 * 1024);
        while (std::size_t n = in.read(buffer.data(), buffer.size())) text.append(buffer.data(), n);
        // The parser rejects invalid UTF-8 in strings; a byte-order mark is not JSON either.
        if (text.starts_with("\xEF\xBB\xBF")) return nlohmann::json::object();
        // Parsing without exceptions turns bad text into a discarded value, which is not an object
        // and so also becomes the empty object.
        auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!value.is_object()) return nlohmann::json::object();
        return value;
    } catch (...) {
        return nlohmann::json::object();
    }
}

std::string _sha256_file(const fs::path& path, const CancelEvent& cancel_event) {
    File f = _open_long(path, OpenMode::read_bytes);
    platform::Sha256Digest digest;
    try {
        platform::Sha256 sha;
        std::vector<unsigned char> buffer(BLOCK_SIZE);
        for (;;) {
            // The flag is tested before each block. Its CancelledError is not a CryptoError, so it
            // passes through the handler below unchanged.
            cancel_event.throw_if_set("Cancelado.");
            std::size_t n = f.read(buffer.data(), buffer.size());
            if (n == 0) break;
            sha.update(buffer.data(), n);
        }
        digest = sha.finish();
    } catch (const platform::CryptoError&) {
        throw BackupError("Falha ao iniciar o cálculo de SHA-256.");
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    // Each byte becomes two lowercase hex digits, high nibble first. For example, 0xA7 gives "a7",
    // so a SHA-256 digest gives 64 characters.
    for (unsigned char byte : digest) {
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0xf]);
    }
    return out;
}

std::size_t copy_block(File& src, File& dst) {
    // The kernel copies without a round trip through user space where the system can. On any
    // failure this block goes through read/write instead, which also names the file that failed.
    int error = 0;
    const std::int64_t copied = platform::copy_in_kernel(src.native(), dst.native(), BLOCK_SIZE, error);
    // A non-negative count is the number of bytes the kernel moved, and the caller's loop stops on
    // 0.
    if (copied >= 0) return static_cast<std::size_t>(copied);
    // These can only come from the target; an EIO could be either side, and the read/write
    // below tells which.
    if (error != 0 && error != EIO && is_destination_write_failure(error)) fail_write(error, dst.path());
    // One buffer per thread, allocated on first use and reused for every fallback block on that
    // thread.
    static thread_local std::vector<char> buffer(BLOCK_SIZE);
    std::size_t n = src.read(buffer.data(), buffer.size());
    if (n > 0) dst.write(buffer.data(), n);
    return n;
}

bool copy_times(const File& src, File& dst) noexcept {
    platform::NativeTimes times;
    if (src.native().times(times) != 0) return false;
    return dst.native().set_times(times) == 0;
}

void _copy_file_long(const fs::path& src, const fs::path& dst, const CancelEvent& cancel_event) {
    {
        // Both files live in their own scope, so both handles are released before the times are
        // set by path. Closing the output explicitly lets a failure at close raise its error
        // through fail_write.
        File in = _open_long(src, OpenMode::read_bytes);
        File out = _open_long(dst, OpenMode::write_bytes);
        for (;;) {
            cancel_event.throw_if_set("Cancelado.");
            if (copy_block(in, out) == 0) break;
        }
        out.close();
    }
    try {
        // Copying the times is best effort: any failure is ignored and the copied data stands. For
        // example, 12.5 s becomes 12 × 10^9 + 500000000 = 12500000000 ns.
        FileTimes t = _stat_times(src);
        auto ns = [](double s) {
            const auto whole = static_cast<std::int64_t>(s);
            return whole * 1000000000LL + static_cast<std::int64_t>((s - static_cast<double>(whole)) * 1e9);
        };
        (void)platform::set_times(_long(dst), {ns(t.atime), ns(t.mtime)});
    } catch (...) {
    }
}

void _rmtree_long(const fs::path& path) {
    fs::path root;
    try {
        // A path that cannot be put into long form is left alone without error, and the result of
        // remove_tree is not checked.
        root = _long(path);
    } catch (...) {
        return;
    }
    platform::remove_tree(root);
}

bool _delete_tree_or_file(const fs::path& path) {
    try {
        platform::EntryInfo info;
        // Links are not followed, so a link to a folder is removed as a file and never recursed
        // into. A path that cannot be examined gives false.
        if (platform::stat_entry(_as_given(path), /*follow_links=*/false, info) != 0) return false;
        if (info.kind == platform::EntryKind::folder) {
            _rmtree_long(path);
            return true;
        }
        _unlink_long(path);
        return true;
    } catch (...) {
        // Any exception, such as a FileSystemError from the unlink, gives false instead of
        // propagating.
        return false;
    }
}

}  // namespace tavorel::core
