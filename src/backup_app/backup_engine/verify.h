#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "backup_app/core/callbacks.h"
#include "backup_app/core/cancel_event.h"
#include "backup_app/core/progress.h"

namespace tavorel::backup_engine {

struct VerifyBackupArgs {
    std::filesystem::path backup;  // required: a backup folder or an archive
    bool chain = false;            // archives: every member of the archive's chain
    // Also compare with this source folder: a backup folder byte for byte, an archive by size and
    // CRC-32 (with `chain`, the chain's contents as of the archive named).
    std::filesystem::path source_dir;
    std::string password;  // for encrypted archives
    core::ProgressFn on_progress;
    // One line for each problem, naming the entry or file and what failed.
    core::MessageFn on_problem;
    core::CancelEvent cancel_event;
};

struct VerifyResult {
    std::int64_t files = 0;     // files and entries checked
    std::int64_t problems = 0;  // lines sent through on_problem
};

// Reads a backup back to its end and checks it. An archive: every entry is read and inflated and
// checked against its CRC-32 or authentication code and its sizes, the central directory against
// the local headers, and the archive against its checksum file when one lies beside it; entries
// with the traditional ZIP encryption are named as not supported, and entries of one archive that
// cannot be given back together (a file and a folder of one path) are named. A folder: every file
// is read to its end. With `source_dir`, what the backup gives back is compared with the source:
// files missing on either side and files that differ.
// throws BackupError (a missing or wrong password, a source that is not a folder),
// FileSystemError (a missing backup or source), CancelledError("Verificação cancelada.")
VerifyResult verify_backup(const VerifyBackupArgs& args);

// "Verificação concluída: {n} arquivo(s), {m} problema(s)."
std::string verify_summary(const VerifyResult& result);

}  // namespace tavorel::backup_engine
