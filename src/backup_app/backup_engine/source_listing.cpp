/*
 * Lists the files under a backup source and turns a failure at the source root into a BackupError
 * worded for the user. It also sums the sizes of the listed files and reports each folder that
 * could not be listed as a skipped entry on the progress tracker.
 */
#include "backup_app/backup_engine/source_listing.h"

#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/file_ops.h"
#include "backup_app/platform/system_errors.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

SourceListing list_source(const fs::path& source_root) {
    SourceListing listing;
    bool root_failed = false;
    listing.files = list_files(source_root, &listing.unlisted, &root_failed);
    if (root_failed) {
        std::error_code ec;
        // The error-code overloads never throw and answer false when they fail, so a root whose
        // status cannot be read at all is reported as missing.
        if (!fs::exists(source_root, ec))
            throw BackupError("A pasta de origem não existe: " + platform::utf8_text(source_root));
        if (!fs::is_directory(source_root, ec))
            throw BackupError("A origem não é uma pasta: " + platform::utf8_text(source_root));
        throw BackupError("Não foi possível ler a pasta de origem: " + platform::utf8_text(source_root) + " (" +
                          listing.unlisted.front().error + ")");
    }
    return listing;
}

std::int64_t total_size(const std::vector<fs::path>& files) {
    std::int64_t total = 0;
    for (const auto& file : files) {
        try {
            // A file whose size cannot be read adds nothing, so the total can fall short of the
            // real one instead of stopping the run.
            total += _stat_size(file);
        } catch (const BackupError&) {
        }
    }
    return total;
}

void report_unlisted(ProgressTracker& progress, const std::vector<WalkFailure>& unlisted, const std::string& label) {
    for (const auto& failure : unlisted) {
        const std::string folder = platform::utf8_text(failure.folder);
        progress.skip(folder, 0, "Arquivo ignorado (" + label + "): " + folder + " (" + failure.error + ")");
    }
}

}  // namespace tavorel::backup_engine
