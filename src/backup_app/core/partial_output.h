#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "backup_app/platform/output_lock.h"

namespace tavorel::core {

// A backup output being written. It lives under a hidden working name in the destination folder
// (".tavorel-tmp-{pid}-{n}-{final name}", the final name cut short where the whole would pass the
// file system's name limit; no output name and so no retention rule ever matches it) and takes its
// final name only in `commit`, after its data reached the disk. From its creation until then it is
// locked by this process; if it is dropped without a commit (failure, cancellation) it is
// removed. A run killed outright leaves the locked working copy behind, which the next run into
// the same folder removes (`remove_stale_partial_outputs`).
// The path itself when nothing exists there, else the first free sibling "stem_N.ext", N = 2..9999.
// A name of `taken_names` counts as taken as an existing one does.
// throws BackupError("Não foi possível gerar um nome de destino único.")
std::filesystem::path unique_path(const std::filesystem::path& path,
                                  const std::vector<std::string>& taken_names = {});

class PartialOutput {
public:
    enum class Kind { file, folder };

    // Picks the working name for `final_path`; a folder is created and locked at once, a file is
    // left for its writer to create (exclusively) and is locked by `lock_file`. A lock that another
    // process keeps fails with "Não foi possível bloquear a cópia de trabalho {caminho}: outro
    // processo a mantém bloqueada.": an output is never written unlocked.
    // throws BackupError (FileSystemError; DestinationWriteError when the destination cannot take
    // writes)
    PartialOutput(Kind kind, std::filesystem::path final_path);
    ~PartialOutput();
    PartialOutput(const PartialOutput&) = delete;
    PartialOutput& operator=(const PartialOutput&) = delete;

    // Where the output is written until the commit.
    const std::filesystem::path& path() const { return temp_path_; }
    // The name it is meant to take; what messages name, the working name being the run's own.
    const std::filesystem::path& final_path() const { return final_path_; }

    // Takes the lock of a working file its writer has just created, as the constructor does for a
    // folder. throws BackupError (FileSystemError)
    void lock_file();

    // Flushes the output to disk, renames it, still locked, to its final name without replacing
    // anything (a name taken meanwhile gives the next free numbered name) and flushes the folder
    // entry. Returns the final path. A folder that cannot be flushed fails with the destination
    // message after the rename, the output keeping its final name.
    // throws BackupError (DestinationWriteError when the disk refuses the output's flush)
    std::filesystem::path commit();

private:
    Kind kind_;
    std::filesystem::path final_path_;
    std::filesystem::path temp_path_;
    platform::OutputLock lock_;
    bool committed_ = false;
};

// Removes the working copies of runs that are no longer alive from `destination`: entries with the
// working-name form whose lock is free and whose process is gone (or that have not changed for a
// minute, in case a process number was reused). Working copies of live runs are left alone.
// Never throws.
void remove_stale_partial_outputs(const std::filesystem::path& destination);

// True for names of the working-name form.
bool is_partial_output_name(const std::string& name);

}  // namespace tavorel::core
