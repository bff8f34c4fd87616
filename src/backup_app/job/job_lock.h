#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backup_app/platform/file_lock.h"

// One job per profile across processes: the window, a second window and `tavorel-cli run` take
// the profile's lock before a job starts and hold it until the job's record is written, so two
// jobs never race on one change manifest and its outputs.
namespace tavorel::job {

// The refusal when another job of the profile holds the lock.
inline constexpr std::string_view JOB_RUNNING_TEXT =
    "Já existe um backup deste perfil em andamento.";

// The lock could not be taken. what() is the user's message: JOB_RUNNING_TEXT when another job
// holds it, else why the lock file could not be opened.
class JobLockError : public std::runtime_error {
  public:
    JobLockError(const std::string& message, bool held_elsewhere)
        : std::runtime_error(message), held_elsewhere_(held_elsewhere) {}
    bool held_elsewhere() const { return held_elsewhere_; }

  private:
    bool held_elsewhere_;
};

// The lock file of a profile's jobs: its change manifest's path with ".lock" added, so that
// profile names that share a manifest share the lock too.
std::filesystem::path job_lock_path(const std::filesystem::path& app_dir,
                                    const std::string& profile);

class JobLock {
  public:
    // Takes the lock of `profile`'s jobs in `app_dir` without waiting.
    // throws JobLockError
    static JobLock take(const std::filesystem::path& app_dir, const std::string& profile);

    bool held() const noexcept { return lock_.held(); }
    void release() noexcept { lock_.release(); }

  private:
    platform::FileLock lock_;
};

}  // namespace tavorel::job
