#include "backup_app/platform/restore_folder.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "backup_app/platform/handle_path.h"
#include "backup_app/platform/windows_api.h"

#include <winternl.h>

namespace fs = std::filesystem;

namespace tavorel::platform {

namespace {

constexpr ACCESS_MASK FOLDER_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Without FILE_SHARE_DELETE nobody can rename or remove the folder while it is open, so a folder
// kept open stays where its name says.
constexpr ULONG FOLDER_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int last_error() { return static_cast<int>(::GetLastError()); }

// Opens or creates the entry `name` of the open folder `folder`, looked up inside that folder and
// nowhere else (the handle-relative open of the system's native call). Returns the Win32 code.
int open_in(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
            ULONG options, HANDLE& out) {
    out = INVALID_HANDLE_VALUE;
    if (name.empty() || name.size() * sizeof(wchar_t) > 0xfffe) return ERROR_INVALID_NAME;
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS status = ::NtCreateFile(&h, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                           disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) return static_cast<int>(::RtlNtStatusToDosError(status));
    out = h;
    return 0;
}

void delete_through(HANDLE h) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

RestoreFolder::~RestoreFolder() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
}

RestoreFolder::RestoreFolder(RestoreFolder&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}

RestoreFolder& RestoreFolder::operator=(RestoreFolder&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
}

bool RestoreFolder::is_open() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }

RestoreFolder RestoreFolder::open(const fs::path& path, int& error) noexcept {
    RestoreFolder folder;
    error = 0;
    try {
        folder.path_ = path;
    } catch (...) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return folder;
    }
    folder.handle_ = ::CreateFileW(path.c_str(), FOLDER_ACCESS, FOLDER_SHARE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder.handle_ == INVALID_HANDLE_VALUE) {
        error = last_error();
        return folder;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder.handle_, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = ERROR_DIRECTORY;
        folder = RestoreFolder();
    }
    return folder;
}

RestoreFolder RestoreFolder::open_child(const fs::path& name, bool create, int& error, bool& creating) const noexcept {
    RestoreFolder child;
    creating = false;
    try {
        child.path_ = path_ / name;
        const std::wstring& wname = name.native();
        constexpr ULONG OPTIONS = FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT;
        HANDLE h = INVALID_HANDLE_VALUE;
        error = open_in(handle_, wname, FOLDER_ACCESS, FOLDER_SHARE, FILE_OPEN, OPTIONS, h);
        if (error == ERROR_FILE_NOT_FOUND && create) {
            error = open_in(handle_, wname, FOLDER_ACCESS, FOLDER_SHARE, FILE_CREATE, OPTIONS, h);
            if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
                error = open_in(handle_, wname, FOLDER_ACCESS, FOLDER_SHARE, FILE_OPEN, OPTIONS, h);
            else
                creating = error != 0;
        }
        if (error != 0) return child;
        child.handle_ = h;
        // A link, a junction or a file where a folder belongs is not entered, and neither is a
        // folder the system places anywhere but right inside this one (wine shows a link made
        // outside it as the folder it leads to).
        BY_HANDLE_FILE_INFORMATION info{};
        bool folder_here = ::GetFileInformationByHandle(h, &info) &&
                           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                           !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        if (folder_here) {
            const std::wstring here = handle_final_path(handle_);
            folder_here = !here.empty() && same_path_ignoring_case(handle_final_path(h), here + L"\\" + wname);
        }
        if (!folder_here) {
            child = RestoreFolder();
            error = ERROR_DIRECTORY;
        }
    } catch (...) {
        child = RestoreFolder();
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    return child;
}

// A folder kept open cannot be renamed or removed (it is shared without FILE_SHARE_DELETE).
bool RestoreFolder::holds(const fs::path&, const RestoreFolder& child) const noexcept { return child.is_open(); }

int RestoreFolder::kind_of(const fs::path& name, EntryKind& kind) const noexcept {
    HANDLE h = INVALID_HANDLE_VALUE;
    const int error = open_in(handle_, name.native(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, SHARE_ALL, FILE_OPEN,
                              FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, h);
    if (error != 0) return error;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info);
    const int info_error = ok ? 0 : last_error();
    ::CloseHandle(h);
    if (!ok) return info_error;
    const DWORD attributes = info.dwFileAttributes;
    kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::link
           : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::folder
           : (attributes & FILE_ATTRIBUTE_DEVICE)      ? EntryKind::other
                                                       : EntryKind::file;
    return 0;
}

NativeFile RestoreFolder::create_file(const fs::path& name, int& error) const noexcept {
    HANDLE h = INVALID_HANDLE_VALUE;
    // Others may read it, but nobody renames or removes it while it is being written.
    error = open_in(handle_, name.native(), GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, FILE_SHARE_READ,
                    FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, h);
    if (error == ERROR_FILE_EXISTS) error = ERROR_ALREADY_EXISTS;
    return error != 0 ? NativeFile() : NativeFile::adopt(h);
}

int RestoreFolder::commit(NativeFile& file, const fs::path&, const fs::path& name, bool replace) const noexcept {
    // Renamed through the file's own handle, the new name looked up in this folder alone. The
    // native call, since SetFileInformationByHandle turns a relative name into a full path on
    // some systems (wine) before it gets there.
    int error = 0;
    try {
        const std::wstring& wname = name.native();
        const std::size_t bytes = wname.size() * sizeof(wchar_t);
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFORMATION) + bytes);
        auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
        info->ReplaceIfExists = replace ? TRUE : FALSE;
        info->RootDirectory = handle_;
        info->FileNameLength = static_cast<ULONG>(bytes);
        std::memcpy(info->FileName, wname.data(), bytes);
        IO_STATUS_BLOCK io{};
        const NTSTATUS status = ::NtSetInformationFile(file.handle(), &io, info, static_cast<ULONG>(buffer.size()),
                                                       FileRenameInformation);
        if (!NT_SUCCESS(status)) error = static_cast<int>(::RtlNtStatusToDosError(status));
    } catch (...) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    const int close_error = file.close();
    return error != 0 ? error : close_error;
}

void RestoreFolder::discard(NativeFile& file, const fs::path& temp) const noexcept {
    if (file.is_open()) {
        delete_through(file.handle());
        (void)file.close();
        return;
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    if (open_in(handle_, temp.native(), DELETE | SYNCHRONIZE, SHARE_ALL, FILE_OPEN,
                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, h) != 0)
        return;
    delete_through(h);
    ::CloseHandle(h);
}

}  // namespace tavorel::platform
