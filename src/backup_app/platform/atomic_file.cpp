/*
 * Replaces a file's content through a temporary file beside it that is written, flushed, closed
 * and then renamed over the target. Windows and POSIX each have their own body for the
 * piece-by-piece overload, and the string overload forwards to it. Each body passes `produce` a
 * sink that loops until a piece is fully written. A failed write, flush or rename deletes the
 * temporary file before the error leaves, and the test hook runs between closing and renaming.
 */
#include "backup_app/platform/atomic_file.h"

#include "backup_app/platform/system_errors.h"
#include "backup_app/platform/unique_fd.h"

#include <cerrno>
#include <string>
#include <system_error>

#ifdef _WIN32
#include "backup_app/platform/windows_api.h"

#include <algorithm>
#include <random>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tavorel::platform {

namespace _testing {
// Empty unless a test sets it; each body calls it with the temporary path only when it is set.
std::function<void(const fs::path& temp)> before_rename;
}  // namespace _testing

#ifdef _WIN32

namespace {

[[noreturn]] void fail_win(DWORD code, const fs::path& path) {
    throw FileError(system_error_text(static_cast<int>(code)), static_cast<int>(code), path);
}

// The folder and the name of `target` by text alone: std::filesystem mishandles the
// extended-length form ("\\?\C:\..."), which callers pass for long paths.
std::pair<std::wstring, std::wstring> split_native(const fs::path& target) {
    const std::wstring& text = target.native();
    // A bare name such as a.zip has no separator and gets the folder ".".
    const std::size_t at = text.find_last_of(L"\\/");
    if (at == std::wstring::npos) return {L".", text};
    return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace

void write_file_atomically(const fs::path& target,
                           const std::function<void(const ContentSink&)>& produce,
                           const fs::path& /*permissions_from*/) {
    std::random_device rd;
    fs::path temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    // CREATE_NEW fails with ERROR_FILE_EXISTS when a random name is taken, so up to 100 names are
    // tried; any other error throws at once.
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        const auto [folder, name] = split_native(target);
        // The temporary file sits in the target's own folder, e.g. C:\d\a.zip.tmp-123, so the
        // later move stays on one volume.
        temp = fs::path(folder + L"\\" + name + L".tmp-" + std::to_wstring(rd()));
        h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) fail_win(::GetLastError(), target);
    }
    if (h == INVALID_HANDLE_VALUE) fail_win(ERROR_FILE_EXISTS, target);

    auto discard = [&] {
        ::CloseHandle(h);
        ::DeleteFileW(temp.c_str());
    };
    auto abandon = [&](DWORD code) {
        discard();
        fail_win(code, target);
    };
    try {
        produce([&](std::string_view content) {
            std::size_t done = 0;
            while (done < content.size()) {
                // WriteFile takes a DWORD count, so a piece goes in slices of at most 1 MiB: a
                // piece of 3 MiB plus 5 bytes takes four calls, and a short write only advances
                // `done`.
                const DWORD chunk =
                    static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 20));
                DWORD written = 0;
                if (!::WriteFile(h, content.data() + done, chunk, &written, nullptr))
                    abandon(::GetLastError());
                done += written;
            }
        });
    } catch (const FileError&) {
        // abandon throws FileError after its own clean-up, so this case passes the error on
        // unchanged.
        throw;
    } catch (...) {
        discard();
        throw;
    }
    if (!::FlushFileBuffers(h)) abandon(::GetLastError());
    ::CloseHandle(h);

    if (_testing::before_rename) _testing::before_rename(temp);
    // WRITE_THROUGH makes the call return only after the move has reached the disk; on failure the
    // temporary file is deleted before the error is thrown.
    if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = ::GetLastError();
        ::DeleteFileW(temp.c_str());
        fail_win(code, target);
    }
}

#else

namespace {

fs::path folder_of(const fs::path& target) {
    fs::path dir = target.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

void write_file_atomically(const fs::path& target,
                           const std::function<void(const ContentSink&)>& produce,
                           const fs::path& permissions_from) {
    // mkostemp fills in the XXXXXX and creates the file exclusively with mode 0600, so a new
    // target stays owner-only unless a mode is copied below.
    std::string temp = (folder_of(target) / (target.filename().string() + ".tmp-XXXXXX")).string();
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) throw FileError(errno, target);

    auto abandon = [&](int code) {
        if (fd.get() >= 0) ::close(fd.release());
        ::unlink(temp.c_str());
        throw FileError(code, target);
    };

    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits;
    // a missing target just keeps 0600, but an unreadable `permissions_from` aborts the write.
    struct stat model {};
    if (!permissions_from.empty()) {
        if (::stat(permissions_from.c_str(), &model) != 0 || ::fchmod(fd.get(), model.st_mode & 07777) != 0)
            abandon(errno);
    } else if (::stat(target.c_str(), &model) == 0 && ::fchmod(fd.get(), model.st_mode & 07777) != 0) {
        abandon(errno);
    }

    try {
        produce([&](std::string_view content) {
            std::size_t done = 0;
            while (done < content.size()) {
                // write may take fewer bytes than asked, so the loop continues from `done`; EINTR
                // retries the same slice.
                const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    abandon(errno);
                }
                done += static_cast<std::size_t>(n);
            }
        });
    } catch (const FileError&) {
        throw;
    } catch (...) {
        if (fd.get() >= 0)
            ::close(fd.release());
        ::unlink(temp.c_str());
        throw;
    }
    // The data must reach the disk before the rename makes it the target's content; close can also
    // report a deferred write error.
    if (::fsync(fd.get()) != 0) abandon(errno);
    if (::close(fd.release()) != 0) abandon(errno);

    if (_testing::before_rename) _testing::before_rename(temp);
    if (::rename(temp.c_str(), target.c_str()) != 0) abandon(errno);

    // The rename itself must reach the disk too; some file systems cannot sync a folder, which is
    // no reason to report the write as failed.
    UniqueFd dir(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
}

#endif

void write_file_atomically(const fs::path& target, std::string_view content,
                           const fs::path& permissions_from) {
    // Wraps the string in a producer that hands it to the sink in one piece.
    write_file_atomically(target, [content](const ContentSink& write) { write(content); },
                          permissions_from);
}

}  // namespace tavorel::platform
