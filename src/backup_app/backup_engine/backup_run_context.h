#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/backup_engine/chain_state.h"
#include "backup_app/backup_engine/manifest.h"
#include "backup_app/core/path_list.h"
#include "backup_app/core/progress.h"

namespace tavorel::backup_engine {

// What the common part of a run hands to the mode that writes the output.
struct RunContext {
    const RunBackupArgs& args;
    std::filesystem::path source_root;       // absolute, normalised
    std::filesystem::path destination_root;  // absolute, normalised
    std::string base_name;                   // without extension
    const core::FileSelection& files;
    // Folders below the source that hold nothing (walk order, in the source root's form): each is
    // kept in the output as an empty folder.
    const std::vector<std::filesystem::path>& empty_folders;
    core::ProgressTracker& progress;
    // Incremental ZIP runs: the manifest to write once the archive was closed; null otherwise.
    const PendingManifest* manifest = nullptr;
    // Incremental ZIP runs: where the archive stands in its chain; null otherwise.
    const ChainPlan* chain = nullptr;
};

// Folder mode: copies every file of the run into a new folder. throws BackupError, CancelledError
std::filesystem::path _run_folder_mode(RunContext& ctx);

// ZIP mode: writes every file of the run into one archive. throws BackupError, CancelledError
std::filesystem::path _run_zip_mode(RunContext& ctx);

}  // namespace tavorel::backup_engine
