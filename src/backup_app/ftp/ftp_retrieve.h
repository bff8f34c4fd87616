#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backup_app/core/cancel_event.h"
#include "backup_app/ftp/ftp_client.h"

// Reading files from the server over a logged-in connection: a stretch of bytes (the end records
// of a remote archive) or a whole file into a local one.
namespace tavorel::ftp {

// Up to `size` bytes of `remote_name` from `offset` (fewer only where the file ends first), read
// with REST and RETR; once `size` bytes came, the rest of the transfer is aborted. The connection
// stays usable.
// throws FtpRestError (REST refused: the caller may read from the start), FtpError
std::string read_remote_range(FtpClient& ftp, const std::string& remote_name, std::int64_t offset,
                              std::int64_t size);

struct FtpDownloadArgs {
    std::string remote_name;
    std::filesystem::path local_path;
    core::CancelEvent cancel_event;
    // The message of the cancellation ("Restauração cancelada.", "Verificação cancelada.").
    const char* cancelled_message = "Cancelado.";
    // Called after every block with the bytes so far and the file's size when the server told it.
    std::function<void(std::int64_t received, std::optional<std::int64_t> total)> on_progress;
};

// Retrieves the whole file into `local_path`, replacing what is there. The bytes go to a temporary
// file beside it, which takes the name only once the transfer completed and its length is the
// size the server gives (SIZE, asked before; unchecked where the server does not know it): a
// failure or a cancellation leaves nothing partial under `local_path`, and a file that was there
// stays as it was. Returns the bytes received.
// throws CancelledError(cancelled_message), FtpError (the server, the connection), BackupError
// (the local file)
std::int64_t download_to_file(FtpClient& ftp, const FtpDownloadArgs& args);

}  // namespace tavorel::ftp
