#pragma once

#include <cstdint>
#include <string>

#include "backup_app/backup_engine/backup_run.h"

// The one line that says what a backup did, in the activity log and on the command line.
namespace tavorel::job {

struct BackupSummary {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t skipped = 0;
    double seconds = 0;
    // An incremental run that added to its chain: it names what changed and what is gone since the
    // previous run instead of every file. A complete archive of an incremental profile says so.
    bool incremental = false;
    bool complete = true;
    std::int64_t changed = 0;
    std::int64_t removed = 0;
};

// The figures of a local run.
BackupSummary summary_of(const backup_engine::BackupRunResult& run);

// "Backup concluído: 335 arquivo(s), 36,2 MB em 1,2 s; 0 ignorado(s).";
// "Backup concluído (completo): ..." for the complete archive of an incremental profile;
// "Backup concluído (incremental): 3 arquivo(s) alterado(s), 1 removido(s), 2,0 KB em 0,4 s; 0 ignorado(s)."
std::string backup_summary_line(const BackupSummary& s);

}  // namespace tavorel::job
