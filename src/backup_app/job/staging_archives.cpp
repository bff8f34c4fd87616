/*
 * Tracks the archives an FTP-only job leaves in its staging folder: it counts one source's
 * archives for the log and deletes an archive once its upload is confirmed. A record file lists
 * the names of archives already uploaded and removed, one per line; remove_staged_archive appends
 * to it before deleting, and uploaded_staged_names reads it back.
 */
#include "backup_app/job/staging_archives.h"

#include <fstream>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/backup_engine/retention.h"
#include "backup_app/job/number_text.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/system_errors.h"

namespace fs = std::filesystem;

namespace tavorel::job {
namespace {

constexpr std::string_view ARCHIVE_SUFFIX = ".zip";
constexpr std::string_view CHECKSUM_SUFFIX = ".sha256";

// Removes one file; the log line when it stays.
std::optional<std::string> remove_one(const fs::path& file) {
    std::error_code ec;
    // fs::remove reports no error for a file that is already absent, so a vanished file counts as
    // removed.
    fs::remove(file, ec);
    if (!ec)
        return std::nullopt;
    return "Não foi possível apagar da pasta temporária: " + platform::utf8_text(file) + " (" +
           platform::system_error_text(ec.value()) + ")";
}

}  // namespace

StagedBackups staged_backups(const fs::path& staging, const std::string& backup_prefix) {
    StagedBackups found;
    std::set<std::string> archives;
    std::vector<std::string> checksums;
    std::error_code ec;
    fs::directory_iterator it(staging, ec);
    // A missing or unreadable folder sets `ec` and ends the loop at once; an error while advancing
    // also stops it, and the counts so far are kept.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        // is_regular_file follows links, so the symlink test is what leaves out a link to a
        // regular file.
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec))
            continue;
        const std::string name = platform::utf8_text(it->path().filename());
        const bool archive = name.ends_with(ARCHIVE_SUFFIX);
        // A checksum name never ends in ".zip", so each file is exactly one of the two kinds.
        const bool checksum =
            name.ends_with(std::string(ARCHIVE_SUFFIX) + std::string(CHECKSUM_SUFFIX));
        if (!(archive || checksum) || !backup_engine::is_own_backup_name(name, backup_prefix))
            continue;
        const std::uintmax_t size = it->file_size(entry_ec);
        if (!entry_ec)
            found.bytes += static_cast<std::int64_t>(size);
        if (archive)
            archives.insert(name);
        else
            checksums.push_back(name.substr(0, name.size() - CHECKSUM_SUFFIX.size()));
    }
    found.count = static_cast<std::int64_t>(archives.size());
    // Example: a.zip, a.zip.sha256 and b.zip.sha256 give count 2 (the pair and the lone checksum
    // file), with the bytes of all three files.
    for (const std::string& archive : checksums) found.count += archives.contains(archive) ? 0 : 1;
    return found;
}

std::string staged_backups_line(const fs::path& staging, const StagedBackups& found) {
    return "A pasta temporária " + platform::utf8_text(staging) + " guarda " +
           std::to_string(found.count) + " backup(s) de execuções anteriores (" +
           size_text(found.bytes) + "); apague-os quando estiverem no servidor FTP.";
}

std::string staged_archive_kept_line(const fs::path& archive) {
    return "O backup ficou na pasta temporária: " + platform::utf8_text(archive);
}

std::vector<std::string> uploaded_staged_names(const fs::path& record) {
    std::vector<std::string> names;
    std::ifstream in(record, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        // Drops a carriage return so that a record written with CRLF line ends gives the same
        // names; blank lines are skipped.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            names.push_back(line);
    }
    return names;
}

StagedRemoval remove_staged_archive(const fs::path& archive, const fs::path& record) {
    {
        // The name is recorded before anything is deleted, so it stays taken even if a removal
        // below fails.
        std::ofstream out(record, std::ios::binary | std::ios::app);
        out << platform::utf8_text(archive.filename()) << '\n';
        out.flush();
        if (!out)
            return {.failure =
                        "Não foi possível registrar o envio em " + platform::utf8_text(record) +
                        "; o backup ficou na pasta temporária: " + platform::utf8_text(archive)};
    }
    if (auto failure = remove_one(archive))
        return {.failure = *failure};
    std::error_code ec;
    const fs::path checksum = backup_engine::checksum_file_path(archive);
    // symlink_status makes a dangling link count as present, so it is still removed.
    if (!fs::exists(fs::symlink_status(checksum, ec)))
        return {.archive_removed = true};
    return {.archive_removed = true, .failure = remove_one(checksum).value_or("")};
}

}  // namespace tavorel::job
