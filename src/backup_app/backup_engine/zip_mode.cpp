#include "backup_app/backup_engine/backup_run_context.h"
#include "backup_app/backup_engine/errors.h"

namespace tavorel::backup_engine {

// Replaced by the streaming archive writer.
std::filesystem::path _run_zip_mode(RunContext&) { throw BackupError("Modo ZIP indisponível nesta versão."); }

}  // namespace tavorel::backup_engine
