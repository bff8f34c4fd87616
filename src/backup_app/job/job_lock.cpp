/*
 * Derives the lock file's path from the manifest path and takes the profile's lock without
 * waiting, turning each failure into a JobLockError whose flag tells whether the lock file could
 * not be opened or another holder has it.
 */
#include "backup_app/job/job_lock.h"

#include "backup_app/job/backup_job.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/system_errors.h"

namespace fs = std::filesystem;

namespace tavorel::job {

fs::path job_lock_path(const fs::path& app_dir, const std::string& profile) {
    fs::path path = manifest_path(app_dir, profile);
    path += ".lock";
    return path;
}

JobLock JobLock::take(const fs::path& app_dir, const std::string& profile) {
    const fs::path path = job_lock_path(app_dir, profile);
    JobLock lock;
    bool taken = false;
    if (const int error = lock.lock_.try_lock(path, taken))
        throw JobLockError("Não foi possível criar o bloqueio do perfil " +
                               platform::utf8_text(path) + ": " +
                               platform::system_error_text(error),
                           false);
    // No error but not taken means another process or job holds the lock.
    if (!taken)
        throw JobLockError(std::string(JOB_RUNNING_TEXT), true);
    return lock;
}

}  // namespace tavorel::job
