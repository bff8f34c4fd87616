#pragma once

#include <string>
#include <vector>

#include "backup_app/backup_engine/chain_state.h"
#include "backup_app/core/callbacks.h"
#include "backup_app/destination/destination.h"

// What a remote destination (the FTP server) holds of one source before the job adds its output:
// the names a new output must not take there, and the chain archives an incremental run must find
// there to go on with its chain.
namespace tavorel::job {

struct ServerBackups {
    std::string place;    // the destination as the user reads it
    bool listed = false;  // the listing worked
    std::string failure;  // why it did not
    std::vector<destination::StoredBackup> backups;
};

// Lists the source's backups (`backup_prefix`) on `remote`, with their chain records when
// `read_chains`. Never throws: a listing that fails is told in the result.
ServerBackups list_server_backups(const destination::Destination& remote, const std::string& backup_prefix,
                                  bool read_chains, const core::MessageFn& on_message);

// The names the server's backups hold: each output's name, and for a checksum file whose archive
// is gone the archive's name as well, which a new archive could not take without meeting it.
std::vector<std::string> names_held(const ServerBackups& found);

// The server's archives as the chain planning takes them.
backup_engine::ChainElsewhere chain_elsewhere(const ServerBackups& found);

// `name` when no name of `taken` is it, else the first free "stem_N.ext", N = 2..9999, numbered
// as a run numbers its outputs in its destination folder.
// throws BackupError("Não foi possível gerar um nome de destino único.")
std::string free_name(const std::string& name, const std::vector<std::string>& taken);

}  // namespace tavorel::job
