#include "backup_app/destination/ftp_destination.h"

#include "backup_app/core/errors.h"
#include "backup_app/ftp/ftp_transfer.h"

namespace tavorel::destination {

struct FtpDestination::Connection {
    ftp::FtpSession session;
};

FtpDestination::FtpDestination(FtpTarget target) : target_(std::move(target)) {}

FtpDestination::~FtpDestination() { close(); }

void FtpDestination::close() noexcept { connection_.reset(); }

FtpDestination::Connection& FtpDestination::connection() const {
    if (!connection_)
        connection_ = std::make_unique<Connection>(Connection{ftp::_ftp_connect(
            target_.host, target_.port, target_.user, target_.password, target_.timeout,
            {.enabled = target_.tls, .fingerprint = target_.tls_fingerprint})});
    return *connection_;
}

std::string FtpDestination::describe() const {
    std::string text = "ftp://" + target_.host;
    if (target_.port != 21) text += ":" + std::to_string(target_.port);
    const std::string base = ftp::_base_remote(target_.remote_dir);
    return text + (base.starts_with("/") ? base : "/" + base);
}

// Filled in by the FTP target's own work; until then each call says it is not there.
namespace {
[[noreturn]] void not_yet() { throw core::BackupError("Destino FTP ainda não disponível."); }
}  // namespace

std::vector<StoredBackup> FtpDestination::list_backups(const ListBackupsArgs&) const { not_yet(); }
StoreResult FtpDestination::store(const StoreArgs&) { not_yet(); }
std::unique_ptr<ByteStream> FtpDestination::read(const std::string&, std::uint64_t) const { not_yet(); }
bool FtpDestination::reads_ranges() const { return true; }
std::vector<StoredFile> FtpDestination::folder_files(const std::string&) const { not_yet(); }
bool FtpDestination::remove(const StoredBackup&) { return false; }

}  // namespace tavorel::destination
