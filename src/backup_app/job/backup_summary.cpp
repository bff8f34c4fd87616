/*
 * Turns a local run's result into a BackupSummary, then that summary into the single status line,
 * with the size and time formatted by number_text.
 */
#include "backup_app/job/backup_summary.h"

#include "backup_app/job/number_text.h"

namespace tavorel::job {

BackupSummary summary_of(const backup_engine::BackupRunResult& run) {
    return {.files = run.files,
            .bytes = run.bytes,
            .skipped = run.skipped,
            .seconds = run.seconds,
            .incremental = run.incremental,
            .complete = run.complete,
            .changed = run.changed,
            .removed = run.removed};
}

std::string backup_summary_line(const BackupSummary& s) {
    std::string what;
    // There are three wordings. A non-incremental profile counts every file. An incremental run
    // that wrote a complete archive says "completo". Any other incremental run shows only its
    // changed and removed counts.
    if (!s.incremental)
        what = "Backup concluído: " + std::to_string(s.files) + " arquivo(s)";
    else if (s.complete)
        what = "Backup concluído (completo): " + std::to_string(s.files) + " arquivo(s)";
    else
        what = "Backup concluído (incremental): " + std::to_string(s.changed) + " arquivo(s) alterado(s), " +
               std::to_string(s.removed) + " removido(s)";
    return what + ", " + size_text(s.bytes) + " em " + duration_text(s.seconds) + "; " + std::to_string(s.skipped) +
           " ignorado(s).";
}

}  // namespace tavorel::job
