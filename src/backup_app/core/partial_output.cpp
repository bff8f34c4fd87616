#include "backup_app/core/partial_output.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <unordered_set>

#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/system_errors.h"

namespace fs = std::filesystem;

namespace tavorel::core {

namespace {

constexpr std::string_view PARTIAL_PREFIX = ".tavorel-tmp-";
// A working copy of a live run is locked within microseconds of its creation; one that stayed
// unlocked this long belongs to no run, even if its process number now names another process.
constexpr std::time_t STALE_AFTER_SECONDS = 60;

std::atomic<unsigned> next_sequence{1};

[[noreturn]] void fail(int error_code, const fs::path& path) {
    throw core::FileSystemError(error_code, platform::utf8_text(path));
}

[[noreturn]] void fail_write(int error_code, const fs::path& path) {
    if (core::is_destination_write_failure(error_code)) throw core::DestinationWriteError(error_code, platform::utf8_text(path));
    fail(error_code, path);
}

[[noreturn]] void fail_lock(int error_code, const fs::path& path, const fs::path& shown) {
    if (platform::is_held_elsewhere(error_code))
        throw core::BackupError("Não foi possível bloquear a cópia de trabalho " +
                          platform::utf8_text(shown) + ": outro processo a mantém bloqueada.");
    fail(error_code, path);
}

// Drops whole characters from the end of UTF-8 `text` until it is at most `bytes` long.
void cut_utf8(std::string& text, std::size_t bytes) {
    while (text.size() > bytes) {
        text.pop_back();
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
            text.pop_back();
    }
}

// ".tavorel-tmp-{pid}-{n}-{final name}", with the final name cut short where the whole would be
// longer than the folder's file system takes: any output name that fits must have a working name.
std::string working_name(const fs::path& final_path) {
    const std::string prefix = std::string(PARTIAL_PREFIX) +
                               std::to_string(platform::current_process_id()) + "-" +
                               std::to_string(next_sequence.fetch_add(1)) + "-";
    std::string name = platform::utf8_text(final_path.filename());
    const std::size_t limit = platform::max_name_length(core::_long(final_path.parent_path()));
    // The limit counts the system's units (bytes, or UTF-16 units on Windows, never more than the
    // UTF-8 bytes), so every turn cuts at least one character.
    while (!name.empty() && platform::path_from_utf8(prefix + name).native().size() > limit) {
        const std::size_t over = platform::path_from_utf8(prefix + name).native().size() - limit;
        cut_utf8(name, name.size() > over ? name.size() - over : 0);
    }
    return prefix + name;
}

std::optional<long> pid_of(std::string_view name) {
    if (!name.starts_with(PARTIAL_PREFIX)) return std::nullopt;
    name.remove_prefix(PARTIAL_PREFIX.size());
    long pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-' || pid <= 0)
        return std::nullopt;
    return pid;
}

// Appends a name to a path in the form handed to the system (std::filesystem must not decompose
// an extended-length path).
fs::path child(const fs::path& folder, const fs::path& name) {
    return fs::path(folder.native() + fs::path::value_type(fs::path::preferred_separator) + name.native());
}

void remove_entry(const fs::path& path, bool is_folder) {
    if (is_folder)
        platform::remove_tree(path);
    else
        (void)platform::remove_file(path);
}

}  // namespace

bool is_partial_output_name(const std::string& name) { return pid_of(name).has_value(); }

PartialOutput::PartialOutput(Kind kind, fs::path final_path) : kind_(kind), final_path_(std::move(final_path)) {
    temp_path_ = final_path_.parent_path() / platform::path_from_utf8(working_name(final_path_));
    if (kind_ == Kind::folder) {
        fs::path p = core::_long(temp_path_);
        if (int error = platform::create_folder(p)) fail_write(error, p);
        if (int error = lock_.hold(p, /*is_folder=*/true)) {
            (void)platform::remove_folder(p);
            fail_lock(error, p, temp_path_);
        }
    }
}

void PartialOutput::lock_file() {
    fs::path p = core::_long(temp_path_);
    if (int error = lock_.hold(p, /*is_folder=*/false))
        fail_lock(error, p, temp_path_);
}

PartialOutput::~PartialOutput() {
    if (!committed_) {
        // Removed while still locked where the system allows it, so no other run takes it for a
        // leftover of its own; elsewhere the lock goes first, and the live process number still
        // keeps other runs away.
        if (platform::lock_blocks_rename_and_removal()) lock_.release();
        try {
            remove_entry(core::_long(temp_path_), kind_ == Kind::folder);
        } catch (...) {
        }
    }
    lock_.release();
}

fs::path PartialOutput::commit() {
    fs::path temp = core::_long(temp_path_);
    if (!lock_.held()) fail(EBADF, temp);
    // One flush per run: the archive's data, or every file of the folder tree at once.
    if (int error = lock_.flush_to_disk(kind_ == Kind::folder))
        fail_write(error, final_path_.parent_path());

    // The lock is kept through the rename, so no other run ever finds the output unlocked.
    fs::path target;
    for (int attempt = 0;; ++attempt) {
        target = core::_long(final_path_);
        const int error = lock_.rename_to(target);
        if (error == 0) break;
        // Another run took the name since it was chosen: the next free one is used instead.
        if (!platform::is_already_exists(error) || attempt >= 100) fail(error, target);
        final_path_ = unique_path(final_path_);
    }
    committed_ = true;
    const std::string folder = platform::utf8_text(final_path_.parent_path());
    // Where the name could only be checked before the rename, a writer elsewhere may have put its
    // own output in its place in that instant.
    if (!lock_.is_at(target))
        throw core::BackupError(
            "O nome " + platform::utf8_text(final_path_) +
            " foi ocupado por outro processo no momento da conclusão; o backup não foi concluído.");
    // Until the folder reaches the disk a crash could leave the backup under its working name.
    if (int error = platform::flush_folder_entry(core::_long(final_path_.parent_path())))
        throw core::BackupError(
            core::destination_write_message(folder, "a pasta não pôde ser sincronizada com o disco (" +
                                                  platform::system_error_text(error) + ")"));
    lock_.release();
    return final_path_;
}

void remove_stale_partial_outputs(const fs::path& destination) {
    fs::path dir_path;
    std::vector<platform::FolderEntry> entries;
    try {
        dir_path = core::_long(destination);
        if (platform::list_folder(dir_path, entries) != 0 && entries.empty()) return;
    } catch (...) {
        return;
    }

    const std::time_t now = std::time(nullptr);
    for (const platform::FolderEntry& entry : entries) {
        const std::string name = platform::utf8_text(entry.name);
        const std::optional<long> pid = pid_of(name);
        if (!pid) continue;
        const fs::path p = child(dir_path, entry.name);
        platform::OutputLock lock;
        platform::EntryInfo info;
        bool taken = false;
        if (lock.try_take(p, taken, info) != 0 || !taken) continue;
        const bool is_folder = info.kind == platform::EntryKind::folder;
        const std::time_t mtime = static_cast<std::time_t>(info.times.modify_ns / 1000000000LL);
        if (!platform::process_alive(*pid) || now - mtime >= STALE_AFTER_SECONDS) {
            if (platform::lock_blocks_rename_and_removal()) lock.release();
            remove_entry(p, is_folder);
        }
    }
}

fs::path unique_path(const fs::path& path, const std::vector<std::string>& taken_names) {
    const std::unordered_set<std::string> reserved(taken_names.begin(), taken_names.end());
    auto taken = [&](const fs::path& p) {
        if (reserved.contains(platform::utf8_text(p.filename()))) return true;
        std::error_code ec;
        return fs::exists(fs::symlink_status(p, ec));
    };
    if (!taken(path)) return path;
    std::string name = platform::utf8_text(path.filename());
    std::string stem = name, ext;
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && dot != name.size() - 1) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    for (int n = 2; n <= 9999; ++n) {
        fs::path candidate = path.parent_path() / platform::path_from_utf8(stem + "_" + std::to_string(n) + ext);
        if (!taken(candidate)) return candidate;
    }
    throw BackupError("Não foi possível gerar um nome de destino único.");
}

}  // namespace tavorel::core
