/*
 * Lists a source folder before a run and turns the walk's results into errors or skip reports.
 * Both listing functions walk the tree, collect the unlisted subfolders and empty folders, and
 * then call fail_unless_listed. It throws only when the root itself could not be read, and picks
 * its message by whether the root is missing, not a folder, or unreadable. total_size sums the
 * file sizes and skips any that cannot be read, and report_unlisted passes each unlisted folder to
 * ProgressTracker::skip.
 */
#include "backup_app/core/source_listing.h"

#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/list_lookup.h"
#include "backup_app/platform/path_text.h"

namespace fs = std::filesystem;

namespace tavorel::core {

namespace {

// A source that cannot be listed at all never passes for an empty one.
void fail_unless_listed(const fs::path& source_root, bool root_failed,
                        const std::vector<WalkFailure>& unlisted) {
    if (root_failed) {
        std::error_code ec;
        // The checks run from the most specific reason down. The error_code overloads keep a
        // failed check from throwing, so a check that fails reads as false, and the last message
        // takes its detail from the first recorded failure.
        if (!fs::exists(source_root, ec))
            throw BackupError("A pasta de origem não existe: " + platform::utf8_text(source_root));
        if (!fs::is_directory(source_root, ec))
            throw BackupError("A origem não é uma pasta: " + platform::utf8_text(source_root));
        throw BackupError("Não foi possível ler a pasta de origem: " +
                          platform::utf8_text(source_root) + " (" + unlisted.front().error + ")");
    }
}

}  // namespace

SourceListing list_source(const fs::path& source_root, LeftOutFolders left_out) {
    SourceListing listing;
    bool root_failed = false;
    listing.files = list_files(source_root, &listing.unlisted, &root_failed, std::move(left_out), &listing.empty_folders);
    fail_unless_listed(source_root, root_failed, listing.unlisted);
    return listing;
}

SourceFiles list_source_files(const fs::path& source_root, LeftOutFolders left_out) {
    SourceFiles listing{.files = PathList(source_root), .unlisted = {}};
    // The walk feeds PathList one path at a time, so the whole listing is never held as path
    // objects. shrink_to_fit then gives back the growth slack once the list is complete.
    FileWalk walk(source_root, std::move(left_out));
    while (auto file = walk.next()) listing.files.push_back(*file);
    listing.files.shrink_to_fit();
    listing.unlisted = walk.failures();
    listing.empty_folders = walk.empty_folders();
    fail_unless_listed(source_root, walk.root_failed(), listing.unlisted);
    return listing;
}

std::int64_t total_size(const std::vector<fs::path>& files) {
    std::int64_t total = 0;
    for (const auto& file : files) {
        try {
            // A BackupError from one file's stat is swallowed, so that file adds 0 and the sum
            // goes on.
            total += _stat_size(file);
        } catch (const BackupError&) {
        }
    }
    return total;
}

std::int64_t total_size(const FileSelection& files) {
    std::int64_t total = 0;
    ListLookup lookup(files.list());
    for (std::size_t k = 0; k < files.size(); ++k) {
        try {
            platform::EntryInfo info;
            // ListLookup stats each file by its list index. A nonzero result or a thrown
            // BackupError leaves the file out of the sum.
            if (lookup.stat(files.index(k), info) == 0)
                total += static_cast<std::int64_t>(info.size);
        } catch (const BackupError&) {
        }
    }
    return total;
}

void report_unlisted(ProgressTracker& progress, const std::vector<WalkFailure>& unlisted,
                     const std::string& label) {
    for (const auto& failure : unlisted) {
        const std::string folder = platform::utf8_text(failure.folder);
        // Size 0 leaves the expected total as it was, since the folder's files never entered it.
        // Each call also sends its line and emits a progress report.
        progress.skip(folder, 0, "Arquivo ignorado (" + label + "): " + folder + " (" + failure.error + ")");
    }
}

}  // namespace tavorel::core
