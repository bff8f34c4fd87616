#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup_app/core/callbacks.h"
#include "backup_app/core/cancel_event.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/ftp/ftp_client.h"

// The FTP operations of the engine: connecting, creating remote folders, the connection test and
// the upload of one file or of a folder tree. Every operation opens its own connection and closes
// it before it returns.
namespace tavorel::ftp {

// The base folder on the server: trimmed, "/" when empty, with a leading "/". Backslashes and a
// trailing "/" stay.
std::string _base_remote(const std::string& ftp_remote_dir);

// A logged-in connection in passive mode, which ends with QUIT when the session goes; a
// half-open connection is dropped without QUIT. An empty user logs in as "anonymous".
// throws FtpError
FtpSession _ftp_connect(const std::string& host, int port, const std::string& user, const std::string& password,
                        std::chrono::milliseconds timeout = FTP_TIMEOUT, const FtpTls& tls = {});

// MKD for every cumulative prefix of `remote_path` ("\" read as "/", empty parts dropped); every
// failure is ignored. Never throws.
void _ftp_mkdirs(FtpClient& ftp, const std::string& remote_path) noexcept;

struct TestFtpConnectionArgs {
    std::string ftp_host;
    int ftp_port = 21;
    std::string ftp_user;
    std::string ftp_pass;
    std::string ftp_remote_dir = "/";
    // Explicit TLS, and the pinned certificate fingerprint (empty: the system's trusted ones).
    bool ftp_tls = false;
    std::string ftp_tls_fingerprint;
    // Limit for connecting and for every wait on the server.
    std::chrono::milliseconds timeout = FTP_TIMEOUT;
};

// Connects, creates the base folder, changes into it and returns the server's name for it (PWD).
// throws FtpCertificateError, FtpError (the failure of the step that went wrong)
std::string test_ftp_connection(const TestFtpConnectionArgs& args);

struct UploadToFtpArgs {
    std::filesystem::path source_path;
    std::string ftp_host;
    int ftp_port = 21;
    std::string ftp_user;
    std::string ftp_pass;
    std::string ftp_remote_dir = "/";
    // Explicit TLS, and the pinned certificate fingerprint (empty: the system's trusted ones).
    bool ftp_tls = false;
    std::string ftp_tls_fingerprint;
    core::ProgressFn on_progress;
    core::MessageFn on_message;
    core::CancelEvent cancel_event;
    // Limit for connecting and for every wait on the server.
    std::chrono::milliseconds timeout = FTP_TIMEOUT;
    // Reads the next bytes of a local file being stored, 0 at its end; empty means File::read.
    // Tests put a reader here that fails part-way. throws BackupError
    std::function<std::size_t(core::File& file, void* buffer, std::size_t size)> read_local;
    // Folders of the program's own (a destination, the mirror, the staging folder) that an upload of a
    // folder leaves out when they lie inside it, with one log line.
    std::vector<std::filesystem::path> leave_out;
    // A file that goes with a one-file upload (the archive's checksum file): stored beside it, the
    // same safe way, once the file itself took its name; its failure fails the upload. Empty: none.
    std::filesystem::path companion;
    // The name a one-file upload takes on the server (its companion takes this name + ".sha256");
    // empty: the file's own name.
    std::string remote_name;
    // A folder below the base folder (made when missing) that receives the upload instead of the
    // base folder itself: a folder backup stored under its own name. Empty: the base folder.
    std::string remote_subfolder;
};

// Uploads one file (when `source_path` is a file) into the base folder, or the files below a
// folder, relative to it, under the base folder, where the folder's empty folders are made too.
// Each file travels under a temporary name beside its target and takes the target's name only
// once the server confirmed it whole, its size included (FtpSafeStore), so a store cut short
// leaves the previous copy in place. Returns the remote path of what was uploaded.
// A base folder that cannot be entered fails the upload with the server's reply. In a folder
// upload a file is skipped only when its own bytes cannot be read or the server refuses that one
// file; when the server took none of them, the upload fails with its last refusal. A failure of
// the connection or of TLS (a certificate refused on a data connection too) ends the upload.
// A pinned fingerprint means TLS, whatever `ftp_tls` says.
// throws CancelledError("Backup cancelado (FTP)."), FtpCertificateError, BackupError
std::string upload_to_ftp(const UploadToFtpArgs& args);

// What an upload stored, and whether the server vouched for it.
struct UploadResult {
    std::string remote_path;
    // The server reported, for every file it stored, the size that was sent; false when it does
    // not know SIZE and the stores were trusted unchecked.
    bool size_confirmed = false;
};

// upload_to_ftp, telling besides whether the server confirmed the sizes of what it stored.
// throws as upload_to_ftp
UploadResult upload_to_ftp_checked(const UploadToFtpArgs& args);

}  // namespace tavorel::ftp
