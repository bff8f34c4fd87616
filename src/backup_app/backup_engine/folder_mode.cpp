#include <optional>
#include <string>
#include <unordered_set>

#include "backup_app/backup_engine/backup_run_context.h"
#include "backup_app/core/partial_output.h"
#include "backup_app/backup_engine/source_prefetch.h"
#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/list_lookup.h"
#include "backup_app/core/path_list.h"
#include "backup_app/platform/path_text.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

// The copy itself. A destination that cannot take writes ends it with DestinationWriteError.
fs::path copy_tree(RunContext& ctx) {
    const core::CancelEvent& cancel = ctx.args.cancel_event;
    core::ProgressTracker& progress = ctx.progress;

    // The tree is copied under a working name and takes its own name only when every file is
    // copied and on disk, so a run killed half-way never leaves something that passes for a backup.
    core::_makedirs_long(ctx.destination_root);
    core::remove_stale_partial_outputs(ctx.destination_root);
    std::optional<core::PartialOutput> working;
    try {
        working.emplace(core::PartialOutput::Kind::folder,
                        core::unique_path(ctx.destination_root / platform::path_from_utf8(ctx.base_name),
                                    ctx.args.taken_names));
    } catch (const core::DestinationWriteError&) {
        throw;
    } catch (const core::FileSystemError& e) {
        // The working name is the run's own: the user is told about the folder they chose.
        throw core::DestinationWriteError(e.error_code(), platform::utf8_text(ctx.destination_root));
    }
    core::PartialOutput& output = *working;
    const fs::path out_dir = output.path();
    // A folder inside the output that cannot be made is named as it will be in the backup.
    const auto make_folder = [&](const fs::path& folder) {
        try {
            core::_makedirs_long(folder);
        } catch (const core::DestinationWriteError&) {
            throw;
        } catch (const core::FileSystemError& e) {
            throw core::FileSystemError(e.error_code(),
                                  platform::utf8_text(output.final_path() / folder.lexically_relative(out_dir)));
        }
    };
    std::unordered_set<fs::path::string_type> made_dirs{out_dir.native()};

    SourcePrefetch prefetch(ctx.files);
    core::ListLookup lookup(ctx.files.list());
    for (std::size_t k = 0; k < ctx.files.size(); ++k) {
        const fs::path file = ctx.files.path(k);
        prefetch.advance();
        cancel.throw_if_set("Backup cancelado.");

        fs::path target = out_dir / fs::path(ctx.files.list().relative(ctx.files.index(k)));
        fs::path parent = target.parent_path();
        if (made_dirs.insert(parent.native()).second) make_folder(parent);

        std::int64_t size = 0;
        try {
            platform::EntryInfo info;
            if (lookup.stat(ctx.files.index(k), info) == 0) size = static_cast<std::int64_t>(info.size);
        } catch (const core::BackupError&) {
        }

        const std::string file_path = platform::utf8_text(file);
        try {
            core::File in = core::_open_long(file, core::OpenMode::read_bytes);
            core::File out = core::_open_long(target, core::OpenMode::write_bytes);
            for (;;) {
                // The working copy goes as a whole, the file being copied with it.
                cancel.throw_if_set("Backup cancelado.");
                std::size_t n = core::copy_block(in, out);
                if (n == 0) break;
                progress.add_bytes(static_cast<std::int64_t>(n));
                progress.report(file_path);
            }
            core::copy_times(in, out);  // a failure to set the times is ignored
            out.close();
        } catch (const core::CancelledError&) {
            throw;
        } catch (const core::DestinationWriteError&) {
            throw;
        } catch (const core::BackupError&) {
            try {
                core::_unlink_long(target);
            } catch (const core::BackupError&) {
            }
            progress.skip(file_path, size, "Arquivo ignorado (Local): " + file_path);
        }
        progress.file_done();
    }

    // Empty folders of the source are part of its tree; like the files' folders they are made
    // inside the working name, so they come with the backup when it takes its name.
    core::PathList empty_folders(ctx.source_root);
    for (const fs::path& folder : ctx.empty_folders) empty_folders.push_back(folder);
    for (std::size_t i = 0; i < empty_folders.size(); ++i) {
        cancel.throw_if_set("Backup cancelado.");
        make_folder(out_dir / fs::path(empty_folders.relative(i)));
    }

    fs::path committed = output.commit();
    progress.report("");
    progress.summary("Backup");
    return committed;
}

}  // namespace

fs::path _run_folder_mode(RunContext& ctx) {
    try {
        return copy_tree(ctx);
    } catch (const core::DestinationWriteError& e) {
        throw core::BackupError(core::destination_write_message(platform::utf8_text(ctx.destination_root), e.error_code()));
    }
}

}  // namespace tavorel::backup_engine
