#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup_app/core/callbacks.h"
#include "backup_app/core/cancel_event.h"

namespace tavorel::backup_engine {

struct MirrorLocalArgs {
    std::filesystem::path source_dir;  // required
    std::filesystem::path mirror_dir;  // required; created when missing
    core::CancelEvent cancel_event;          // required
    core::MessageFn on_message;
    // Whether the mirror folder's file system ignores letter case in names; asked of the folder
    // itself when unset.
    std::optional<bool> ignore_case;
    // Folders of the caller's own that the walk leaves out of the source when they lie inside it
    // (the job's destination, which holds the mirror, and its staging folder). The mirror itself
    // is always left out, without being named here.
    std::vector<std::filesystem::path> leave_out;
    // Whether to send the line that names the folders left out; false when the caller's backup
    // run, which leaves out the same folders, has just sent it.
    bool announce_left_out = true;
};

// Refreshes the mirror: copies every source file over it (each as a new file under a temporary
// name in the target's folder, renamed into place once complete and on the disk, so that after a
// crash at any moment every mirror file holds its old or its new contents in full) and makes the
// source's empty folders in it, then removes the mirror files the source no longer has and sends
// "Espelho: removidos {deleted} arquivo(s) no destino." (files only are counted), and with them
// every folder below the mirror that the source no longer has and that is left empty. Files and
// folders below a source folder that could not be listed in full stay; a mirror lying inside the
// source is not copied into itself, nor are the folders of `leave_out` (one line names what was
// left out); the removal never follows a link. A mirror that cannot take writes (full, read-only,
// failing) ends the refresh at once, before any removal, with every mirror file whole.
// throws CancelledError("Cancelado."), MirrorWriteError (mirror_copy.h) when the mirror cannot
// take writes, FileSystemError when a mirror folder cannot be created, BackupError when the mirror
// is the source or holds it
void mirror_local(const MirrorLocalArgs& args);

// True when names in `folder` are matched without regard to letter case (probed with a short-lived
// file). throws FileSystemError when the probe cannot be written
bool _folder_ignores_case(const std::filesystem::path& folder);

// `text` with letters folded to one case, for comparing names the way a case-insensitive file
// system does.
std::string _fold_case(const std::string& text);

}  // namespace tavorel::backup_engine
