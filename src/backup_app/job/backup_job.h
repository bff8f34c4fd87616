#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup_app/config/backup_config.h"
#include "backup_app/core/cancel_event.h"
#include "backup_app/history/history.h"
#include "backup_app/job/backup_summary.h"
#include "backup_app/job/job_lock.h"
#include "backup_app/job/job_message.h"

// One backup job, as "Executar agora", a scheduled run and `tavorel-cli run` start it: local run
// (or a staging archive), mirror, the output handed to the FTP server, retention there and in the
// local folder, one history record, and "done" or "error" as its last message. Plain C++: the window runs it on its worker thread, the command
// line on its main thread.
namespace tavorel::job {

struct BackupJobArgs {
    // The run snapshot, taken when the job starts; the job reads nothing else of its caller.
    config::BackupConfig cfg;
    std::string encrypt_password;
    std::string profile;
    // Where `_temp_dest`, the change manifests and `history.jsonl` live: the program folder for
    // the window, the settings file's folder for the command line.
    std::filesystem::path app_dir;
    core::CancelEvent cancel_event;
    PostFn post;
    // The local time for `started_at` and `ended_at`; the wall clock when unset.
    std::function<std::string()> now_text;
    // The profile's lock, taken by the caller before the job starts (job_lock.h). The job releases
    // it once its history record is written and before its end message, so a job started on that
    // message finds it free; it is released too when the job never runs and the last copy goes.
    std::shared_ptr<JobLock> lock;
};

// Runs the job to its end and returns whether it succeeded. Never throws: every failure ends
// the job with a failure record and an "error" message.
bool run_backup_job(const BackupJobArgs& args);

// The lines `_run_now` logs before starting the worker: "Iniciando backup...", then
// "Destino: local" and "Destino: FTP" for the destinations in use.
std::vector<std::string> job_start_lines(const config::BackupConfig& cfg);

// The profile part of a manifest file name: letters, characters with a numeric value, "_" and
// "-" stay, every other character becomes "_"; cut to 50 characters; "padrao" when empty.
std::string safe_profile_name(const std::string& profile);

// Paths of one job, each absolute with relative parts and links resolved.
std::filesystem::path staging_folder(const std::filesystem::path& app_dir);
std::filesystem::path manifest_path(const std::filesystem::path& app_dir, const std::string& profile);
std::filesystem::path history_path(const std::filesystem::path& app_dir);
// "staged_uploads.txt": the names of staged archives that were uploaded and then removed.
std::filesystem::path staged_uploads_path(const std::filesystem::path& app_dir);
// "Mirror_" + the last component of the source as entered, inside the destination.
std::filesystem::path mirror_folder(const std::string& destination_dir, const std::string& source_dir);
// "Backup_" + the name the run gives the source's outputs.
std::string retention_prefix(const std::string& source_dir);

// The source as entered in the platform's path form: one separator between parts, "." parts
// dropped, no trailing separator.
std::string platform_path_text(const std::string& path);

// The `on_message` of every stage: counts lines beginning with "Arquivo ignorado" and posts each
// line as "log".
class CountingMessages {
public:
    explicit CountingMessages(PostFn post) : post_(std::move(post)) {}
    void operator()(const std::string& line);
    std::int64_t skipped() const { return skipped_; }

private:
    PostFn post_;
    std::int64_t skipped_ = 0;
};

// How a successful job ended, as its history record keeps it.
struct JobEnd {
    std::string started_at;
    std::string ended_at;
    std::string profile;
    std::string local_output;
    std::string ftp_output;
    BackupSummary summary;  // skipped files of every stage, the job's whole time
};

// The two records a job leaves in the history file.
history::Record success_record(const JobEnd& end, const config::BackupConfig& cfg);
history::Record failure_record(const std::string& started_at, const std::string& ended_at, const std::string& profile,
                               const std::string& error);

}  // namespace tavorel::job
