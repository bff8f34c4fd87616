#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "backup_app/backup_engine/callbacks.h"
#include "backup_app/backup_engine/cancel_event.h"
#include "backup_app/backup_engine/progress.h"

namespace tavorel::backup_engine {

struct VerifyBackupArgs {
    std::filesystem::path backup;      // required: a backup folder or an archive
    bool chain = false;                // archives: every member of the archive's chain
    std::filesystem::path source_dir;  // folders: also compare with this source, byte for byte
    std::string password;              // for encrypted archives
    ProgressFn on_progress;
    // One line for each problem, naming the entry or file and what failed.
    MessageFn on_problem;
    CancelEvent cancel_event;
};

struct VerifyResult {
    std::int64_t files = 0;     // files and entries checked
    std::int64_t problems = 0;  // lines sent through on_problem
};

// Reads a backup back to its end and checks it. An archive: every entry is read and inflated and
// checked against its CRC-32 or authentication code and its sizes, the central directory against
// the local headers, and the archive against its checksum file when one lies beside it. A folder:
// every file is read to its end and, with `source_dir`, compared with the source.
// throws BackupError (a missing or wrong password), CancelledError("Verificação cancelada.")
VerifyResult verify_backup(const VerifyBackupArgs& args);

// "Verificação concluída: {n} arquivo(s), {m} problema(s)."
std::string verify_summary(const VerifyResult& result);

}  // namespace tavorel::backup_engine
