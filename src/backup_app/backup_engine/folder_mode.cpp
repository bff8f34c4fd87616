#include <string>
#include <unordered_set>

#include "backup_app/backup_engine/backup_run_context.h"
#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/file_ops.h"
#include "backup_app/backup_engine/source_prefetch.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

fs::path _run_folder_mode(RunContext& ctx) {
    const CancelEvent& cancel = ctx.args.cancel_event;
    ProgressTracker& progress = ctx.progress;

    fs::path out_dir = unique_path(ctx.destination_root / ctx.base_name);
    _makedirs_long(out_dir);
    std::unordered_set<std::string> made_dirs{out_dir.string()};

    SourcePrefetch prefetch(ctx.files);
    for (const fs::path& file : ctx.files) {
        prefetch.advance();
        if (cancel.is_set()) throw CancelledError("Backup cancelado.");

        fs::path target = out_dir / file.lexically_relative(ctx.source_root);
        fs::path parent = target.parent_path();
        if (made_dirs.insert(parent.string()).second) _makedirs_long(parent);

        std::int64_t size = 0;
        try {
            size = _stat_size(file);
        } catch (const BackupError&) {
        }

        const std::string file_path = file.string();
        bool cancelled = false;
        try {
            File in = _open_long(file, OpenMode::read_bytes);
            File out = _open_long(target, OpenMode::write_bytes);
            for (;;) {
                if (cancel.is_set()) {
                    cancelled = true;
                    break;
                }
                std::size_t n = copy_block(in, out);
                if (n == 0) break;
                progress.transferred += static_cast<std::int64_t>(n);
                progress.report(file_path);
            }
            if (!cancelled) {
                copy_times(in, out);  // a failure to set the times is ignored
                out.close();
            }
        } catch (const BackupError&) {
            try {
                _unlink_long(target);
            } catch (const BackupError&) {
            }
            progress.skip(file_path, size, "Arquivo ignorado (Local): " + file_path);
        }
        if (cancelled) {
            try {
                _unlink_long(target);
            } catch (const BackupError&) {
            }
            throw CancelledError("Backup cancelado.");
        }
        ++progress.files_done;
    }

    progress.report("");
    progress.summary("Backup");
    return out_dir;
}

}  // namespace tavorel::backup_engine
