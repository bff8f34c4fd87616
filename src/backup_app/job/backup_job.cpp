#include "backup_app/job/backup_job.h"

#include <chrono>
#include <optional>
#include <system_error>

#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/backup_engine/mirror.h"
#include "backup_app/backup_engine/retention.h"
#include "backup_app/job/backup_summary.h"
#include "backup_app/job/profile_destinations.h"
#include "backup_app/job/server_backups.h"
#include "backup_app/job/staging_archives.h"
#include "backup_app/job/unicode_alnum.h"
#include "backup_app/platform/path_text.h"

namespace fs = std::filesystem;

namespace tavorel::job {
namespace {

constexpr std::size_t MANIFEST_NAME_MAX = 50;
constexpr std::string_view SKIPPED_LINE_START = "Arquivo ignorado";

// Decodes one UTF-8 sequence at `pos`, moving `pos` past it; a malformed byte decodes as U+FFFD
// on its own, so it becomes one "_" like any other character that is not kept.
char32_t next_code_point(const std::string& s, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    const int extra = b0 < 0x80 ? 0 : (b0 >> 5) == 0x6 ? 1 : (b0 >> 4) == 0xE ? 2 : (b0 >> 3) == 0x1E ? 3 : -1;
    if (extra == 0) {
        ++pos;
        return b0;
    }
    if (extra < 0 || pos + static_cast<std::size_t>(extra) >= s.size()) {
        ++pos;
        return U'\uFFFD';
    }
    char32_t cp = b0 & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
        const unsigned char b = byte(pos + static_cast<std::size_t>(i));
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return U'\uFFFD';
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos += static_cast<std::size_t>(extra) + 1;
    return cp;
}

// Settings hold paths as UTF-8 text; Windows paths are UTF-16, and a plain conversion there would
// read the text in the ANSI code page.
fs::path utf8_path(const std::string& text) { return platform::path_from_utf8(text); }
std::string utf8_text(const fs::path& p) { return platform::utf8_text(p); }

// Absolute, with "." and ".." parts and links resolved as far as the path exists.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path canon = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : canon;
}

std::string wall_clock_text() { return history::history_time_text(std::chrono::system_clock::now()); }

}  // namespace

std::string safe_profile_name(const std::string& profile) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t pos = 0; pos < profile.size() && kept < MANIFEST_NAME_MAX; ++kept) {
        const std::size_t begin = pos;
        const char32_t cp = next_code_point(profile, pos);
        if (cp == U'_' || cp == U'-' || is_letter_or_numeric(cp))
            out.append(profile, begin, pos - begin);
        else
            out += '_';
    }
    return out.empty() ? "padrao" : out;
}

namespace {

// The checksum file of the archive a run made, when the profile makes one and it is there.
fs::path checksum_beside(const std::optional<fs::path>& out, const config::BackupConfig& cfg) {
    if (!out || !cfg.compress_zip || !cfg.sha256_enabled) return {};
    const fs::path checksum = backup_engine::checksum_file_path(*out);
    std::error_code ec;
    return fs::is_regular_file(checksum, ec) ? checksum : fs::path();
}

}  // namespace

fs::path staging_folder(const fs::path& app_dir) { return resolved(app_dir / "_temp_dest"); }

fs::path manifest_path(const fs::path& app_dir, const std::string& profile) {
    return resolved(app_dir / utf8_path("manifest_" + safe_profile_name(profile) + ".json"));
}

fs::path history_path(const fs::path& app_dir) { return resolved(app_dir / "history.jsonl"); }

fs::path staged_uploads_path(const fs::path& app_dir) { return resolved(app_dir / "staged_uploads.txt"); }

fs::path mirror_folder(const std::string& destination_dir, const std::string& source_dir) {
    // The name as entered: a trailing separator does not hide it, a root has none.
    const std::string text = platform_path_text(source_dir);
    std::string name = utf8_text(utf8_path(text).filename());
    if (name == "." || name == "..") name = utf8_text(resolved(utf8_path(text)).filename());
    return resolved(utf8_path(destination_dir) / utf8_path("Mirror_" + name));
}

std::string retention_prefix(const std::string& source_dir) {
    return backup_engine::backup_base_name(resolved(utf8_path(source_dir)), "");
}

std::string platform_path_text(const std::string& path) {
    const fs::path p = utf8_path(path);
    fs::path out = p.root_path();
    for (const fs::path& part : p.relative_path()) {
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    if (out.empty() && !path.empty()) out = ".";
    return utf8_text(out.make_preferred());
}

void CountingMessages::operator()(const std::string& line) {
    if (line.starts_with(SKIPPED_LINE_START)) ++skipped_;
    post_("log", line);
}

std::vector<std::string> job_start_lines(const config::BackupConfig& cfg) {
    std::vector<std::string> lines{"Iniciando backup..."};
    if (cfg.local_enabled) lines.emplace_back("Destino: local");
    if (cfg.ftp_enabled) lines.emplace_back("Destino: FTP");
    return lines;
}

history::Record success_record(const JobEnd& end, const config::BackupConfig& cfg) {
    return history::to_record(history::SuccessRecord{
        .started_at = end.started_at,
        .ended_at = end.ended_at,
        .profile = end.profile,
        .local_output = end.local_output,
        .ftp_output = end.ftp_output,
        .skipped = end.summary.skipped,
        .zip = cfg.compress_zip,
        .incremental = cfg.incremental_enabled,
        .sha256 = cfg.sha256_enabled,
        .encrypted = cfg.encrypt_enabled,
        .files = end.summary.files,
        .bytes = end.summary.bytes,
        .duration_s = end.summary.seconds,
    });
}

history::Record failure_record(const std::string& started_at, const std::string& ended_at, const std::string& profile,
                               const std::string& error) {
    return history::to_record(history::FailureRecord{
        .started_at = started_at, .ended_at = ended_at, .profile = profile, .error = error});
}

bool run_backup_job(const BackupJobArgs& args) {
    const auto now = args.now_text ? args.now_text : std::function<std::string()>(wall_clock_text);
    const auto post = [&](const std::string& kind, Payload payload) {
        // A caller's failing post must not turn a finished job into a failed one.
        try {
            args.post(kind, std::move(payload));
        } catch (...) {
        }
    };
    const config::BackupConfig& cfg = args.cfg;
    const std::string started = now();
    CountingMessages counting(post);
    const core::MessageFn on_message = [&counting](const std::string& line) { counting(line); };
    // The last report of the stage at work: an upload of the source folder, which makes no local
    // copy, gives the job's figures through it.
    std::optional<core::ProgressInfo> last_progress;
    const core::ProgressFn on_progress = [&](const core::ProgressInfo& p) {
        last_progress = p;
        post("progress", p);
    };
    const auto clock_started = std::chrono::steady_clock::now();
    const auto seconds_so_far = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_started).count();
    };
    const fs::path history_file = history_path(args.app_dir);
    // The archive of an FTP-only job, in the staging folder until the server confirmed its upload.
    std::optional<fs::path> staged;

    std::string failure;
    try {
        std::string local_out;
        std::string ftp_out;
        std::optional<fs::path> out;
        BackupSummary summary;
        const fs::path staging = staging_folder(args.app_dir);
        const fs::path local_dest = cfg.local_enabled ? utf8_path(cfg.destination_dir) : staging;
        const bool prunes = cfg.retention_enabled && cfg.local_enabled;
        // Retention on the server: the same rules, and each folder backup in a folder of its own.
        const bool server_prunes = cfg.retention_enabled && cfg.ftp_retention && cfg.ftp_enabled;
        const bool mirrors = cfg.mirror_enabled && cfg.local_enabled;
        const std::string prefix = retention_prefix(cfg.source_dir);
        // The job's own folders, which the walks leave out of the source when they lie inside it.
        std::vector<fs::path> own_folders{staging};
        if (cfg.local_enabled) own_folders.push_back(utf8_path(cfg.destination_dir));
        if (mirrors) own_folders.push_back(mirror_folder(cfg.destination_dir, cfg.source_dir));
        // Taken before this run adds its own archive there.
        const StagedBackups earlier =
            cfg.local_enabled ? StagedBackups{} : staged_backups(staging, prefix);
        bool staged_removed = false;

        // What the server holds, when the output goes there under a name of its own: those names
        // are taken, and an incremental archive goes on with its chain only when the server holds
        // the chain's earlier archives too. Listed on a connection of its own, which does not
        // wait idle through the local run.
        const bool incremental_zip = cfg.incremental_enabled && cfg.compress_zip;
        const bool named_on_server = cfg.ftp_enabled && (cfg.compress_zip || server_prunes);
        std::optional<ServerBackups> on_server;
        if (named_on_server) {
            destination::FtpDestination lister(ftp_target(cfg));
            on_server = list_server_backups(lister, prefix, incremental_zip, on_message);
        }
        std::vector<std::string> taken =
            cfg.local_enabled ? std::vector<std::string>{} : uploaded_staged_names(staged_uploads_path(args.app_dir));
        if (on_server) {
            const std::vector<std::string> held = names_held(*on_server);
            taken.insert(taken.end(), held.begin(), held.end());
        }

        if (cfg.local_enabled || cfg.compress_zip) {
            post("log", std::string("Executando backup local..."));
            // An incremental chain starts anew when retention would break it, on either side.
            const bool chain_rules = prunes || server_prunes;
            const backup_engine::BackupRunResult run = backup_engine::run_backup_counted({
                .source_dir = utf8_path(cfg.source_dir),
                .destination_dir = local_dest,
                .compress_zip = cfg.compress_zip,
                .include_timestamp = cfg.include_timestamp,
                .encrypt_enabled = cfg.encrypt_enabled,
                .encrypt_password = args.encrypt_password,
                .sha256_enabled = cfg.sha256_enabled,
                .incremental_enabled = cfg.incremental_enabled,
                .incremental_manifest_path = manifest_path(args.app_dir, args.profile),
                .chain_keep_last = chain_rules ? cfg.retention_keep_last : 0,
                .chain_keep_days = chain_rules ? cfg.retention_keep_days : 0,
                .chain_confirm_destination = cfg.local_enabled,
                .chain_elsewhere = on_server && incremental_zip
                                       ? std::vector<backup_engine::ChainElsewhere>{chain_elsewhere(*on_server)}
                                       : std::vector<backup_engine::ChainElsewhere>{},
                .leave_out = own_folders,
                .taken_names = taken,
                .on_progress = on_progress,
                .on_message = on_message,
                .cancel_event = args.cancel_event,
            });
            out = run.output;
            summary = summary_of(run);
            local_out = utf8_text(*out);
            if (!cfg.local_enabled) staged = *out;
            if (mirrors) {
                post("log", std::string("Atualizando espelho (Mirror)..."));
                backup_engine::mirror_local({
                    .source_dir = utf8_path(cfg.source_dir),
                    .mirror_dir = mirror_folder(cfg.destination_dir, cfg.source_dir),
                    .cancel_event = args.cancel_event,
                    .on_message = on_message,
                    .leave_out = own_folders,
                    // The backup run has just named the same folders.
                    .announce_left_out = false,
                });
            }
        }

        // The output, stored once here, goes to each remote destination in turn (the FTP server).
        for (const auto& remote : profile_destinations(cfg)) {
            if (remote->where() == "local") continue;
            const fs::path upload = out ? *out : utf8_path(cfg.source_dir);
            // Without a local copy the source itself goes up; in a folder of its own on a server
            // that keeps folder backups apart, named as a run names its output.
            std::string name;
            if (out)
                name = utf8_text(out->filename());
            else if (server_prunes)
                name = free_name(backup_engine::backup_base_name(resolved(utf8_path(cfg.source_dir)),
                                                                 backup_engine::safe_timestamp(cfg.include_timestamp)),
                                 taken);
            if (earlier.count > 0) post("log", staged_backups_line(staging, earlier));
            post("log", std::string("Enviando para FTP..."));
            const destination::StoreResult stored = remote->store({
                .output = upload,
                .name = name,
                // An archive's checksum file goes with it, so the copy there can be checked alone.
                .with_checksum = !checksum_beside(out, cfg).empty(),
                // Folder contents straight into the base folder, as uploads always went, unless
                // the server's retention needs each backup in a folder of its own.
                .contents_only = !cfg.compress_zip && !server_prunes,
                .leave_out = out ? std::vector<fs::path>{} : own_folders,
                .on_progress = on_progress,
                .on_message = on_message,
                .cancel_event = args.cancel_event,
            });
            ftp_out = stored.location;
            post("log", "FTP concluído: " + ftp_out);
            if (staged) {
                // Only a size the server confirmed vouches for the copy there; without it the
                // staged archive is the one the user can trust.
                if (!stored.confirmed) {
                    post("log", staged_archive_kept_line(*staged));
                } else {
                    const StagedRemoval removal = remove_staged_archive(*staged, staged_uploads_path(args.app_dir));
                    if (!removal.failure.empty()) post("log", removal.failure);
                    staged_removed = removal.archive_removed;
                }
                staged.reset();
            }
            if (!out && last_progress)
                summary = {.files = last_progress->files_done, .bytes = last_progress->transferred_bytes};
            if (server_prunes) {
                // Like the local one, the server's retention never fails the job: what goes
                // wrong there is a line of the log.
                post("log", std::string("Aplicando retenção no FTP..."));
                backup_engine::apply_retention(*remote, {
                                                            .backup_prefix = prefix,
                                                            .keep_last = cfg.retention_keep_last,
                                                            .keep_days = cfg.retention_keep_days,
                                                            .keep_name = name,
                                                            .on_message = on_message,
                                                        });
            }
        }

        if (prunes) {
            post("log", std::string("Aplicando retenção..."));
            backup_engine::apply_retention_local({
                .destination_dir = utf8_path(cfg.destination_dir),
                .backup_prefix = prefix,
                .keep_last = cfg.retention_keep_last,
                .keep_days = cfg.retention_keep_days,
                .keep_output = out ? *out : fs::path(),
                .on_message = on_message,
            });
        }

        if (!out) {
            out = utf8_path(platform_path_text(cfg.source_dir));
            local_out = utf8_text(*out);
        }
        // With its staged archive gone the job kept no local copy: the copy on the server is the
        // backup, and no record points at a file that no longer exists.
        if (staged_removed) local_out.clear();
        const std::string done_text = staged_removed ? ftp_out : utf8_text(*out);
        // Every stage's skipped files, and the time of the whole job, which is what the user waited.
        summary.skipped = counting.skipped();
        summary.seconds = seconds_so_far();
        post("log", backup_summary_line(summary));
        history::append_history({.path = history_file,
                                 .entry = success_record({.started_at = started,
                                                          .ended_at = now(),
                                                          .profile = args.profile,
                                                          .local_output = local_out,
                                                          .ftp_output = ftp_out,
                                                          .summary = summary},
                                                         cfg)});
        if (args.lock)
            args.lock->release();
        post("done", done_text);
        return true;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Erro inesperado no backup.";
    }
    if (staged) post("log", staged_archive_kept_line(*staged));
    try {
        history::append_history({.path = history_file, .entry = failure_record(started, now(), args.profile, failure)});
    } catch (...) {
    }
    if (args.lock)
        args.lock->release();
    post("error", failure);
    return false;
}

}  // namespace tavorel::job
