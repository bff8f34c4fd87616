#include "backup_app/backup_engine/backup_run.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <unordered_set>

#include "backup_app/backup_engine/backup_run_context.h"
#include "backup_app/backup_engine/chain_state.h"
#include "backup_app/backup_engine/manifest.h"
#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/file_walk.h"
#include "backup_app/core/left_out_folders.h"
#include "backup_app/core/long_path.h"
#include "backup_app/core/source_listing.h"
#include "backup_app/platform/local_clock.h"
#include "backup_app/platform/path_text.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

std::string safe_timestamp(bool include) {
    if (!include) return {};
    std::time_t now = std::time(nullptr);
    std::tm local = platform::local_tm(now);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
    return buf;
}

fs::path checksum_file_path(const fs::path& archive) {
    return fs::path(archive.native() + fs::path(".sha256").native());
}

std::string backup_base_name(const fs::path& source_root, const std::string& timestamp) {
    std::string name = platform::utf8_text(source_root.filename());
    if (name.empty()) name = "origem";
    std::string base = "Backup_" + name;
    if (!timestamp.empty()) base += "_" + timestamp;
    return base;
}

fs::path run_backup(const RunBackupArgs& args) { return run_backup_counted(args).output; }

BackupRunResult run_backup_counted(const RunBackupArgs& args) {
    const auto started = std::chrono::steady_clock::now();
    BackupRunResult result;
    fs::path source_root = core::_absolute(args.source_dir);
    fs::path destination_root = core::_absolute(args.destination_dir);
    std::string base_name = backup_base_name(source_root, safe_timestamp(args.include_timestamp));

    // A destination inside the source would put every earlier backup (and the mirror beside them)
    // into the next one, so the backups would grow without end: those folders are left out. The
    // whole list is taken before anything is written, so the new output is never part of it.
    std::vector<fs::path> candidates{destination_root};
    candidates.insert(candidates.end(), args.leave_out.begin(), args.leave_out.end());
    std::vector<fs::path> left_out = core::folders_inside_source(source_root, candidates);
    if (!left_out.empty()) core::emit(args.on_message, core::left_out_line(left_out));
    core::SourceFiles listing = core::list_source_files(source_root, {.folders = std::move(left_out)});
    std::optional<core::FileSelection> files;

    // Incremental runs archive only what changed since the manifest was written. The new manifest
    // is held back until the archive holding the selected files exists.
    std::optional<PendingManifest> manifest;
    std::optional<ChainPlan> chain;
    std::optional<std::int64_t> total_bytes;  // known from the selection's look at each file
    if (args.incremental_enabled && !args.incremental_manifest_path.empty()) {
        StoredManifest old_manifest = read_stored_manifest(args.incremental_manifest_path);
        if (args.compress_zip) {
            // An archive of changes is of use only with its chain's earlier archives; a new chain
            // starts from nothing, so its full archive takes every file.
            chain = plan_chain({.state = read_chain_state(args.incremental_manifest_path),
                                .manifest_empty = old_manifest.empty(),
                                .keep_last = std::max(args.chain_keep_last, 0),
                                .keep_days = std::max(args.chain_keep_days, 0),
                                .now = static_cast<std::int64_t>(std::time(nullptr)),
                                .destination = destination_root,
                                .confirm_destination = args.chain_confirm_destination,
                                .destination_text = platform::utf8_text(args.destination_dir),
                                .elsewhere = args.chain_elsewhere});
            chain->record.source = platform::utf8_text(source_root);
            if (!chain->new_chain_reason.empty())
                core::emit(args.on_message, chain->new_chain_reason);
            IncrementalSelection selection = select_changed_files(
                listing.files, old_manifest, args.cancel_event, chain->record.full);
            result.incremental = true;
            result.complete = chain->record.full;
            result.removed = static_cast<std::int64_t>(old_manifest.size() - selection.known);
            old_manifest.clear();
            total_bytes = 0;
            for (std::uint32_t i : selection.changed) *total_bytes += selection.stamps[i].size;
            files.emplace(listing.files, std::move(selection.changed));
            manifest.emplace(args.incremental_manifest_path, listing.files,
                             std::move(selection.stamps));
            core::emit(args.on_message,
                 "Incremental: " + std::to_string(files->size()) + " arquivo(s) alterado(s).");
        }
    }
    if (!files)
        files.emplace(listing.files);

    core::ProgressTracker progress(args.on_progress, args.on_message, total_bytes ? *total_bytes : core::total_size(*files),
                             static_cast<std::int64_t>(files->size()));
    progress.report("");
    core::report_unlisted(progress, listing.unlisted, args.compress_zip ? "ZIP" : "Local");

    RunContext ctx{args,
                   source_root,
                   destination_root,
                   base_name,
                   *files,
                   listing.empty_folders,
                   progress,
                   manifest ? &*manifest : nullptr,
                   chain ? &*chain : nullptr};
    result.output = args.compress_zip ? _run_zip_mode(ctx) : _run_folder_mode(ctx);

    // A folder that could not be listed is skipped without being a file of the run.
    const auto unlisted = static_cast<std::int64_t>(listing.unlisted.size());
    result.skipped = progress.skipped();
    result.files = static_cast<std::int64_t>(files->size()) - (result.skipped - unlisted);
    result.bytes = progress.transferred();
    if (result.incremental) result.changed = static_cast<std::int64_t>(files->size());
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

}  // namespace tavorel::backup_engine
