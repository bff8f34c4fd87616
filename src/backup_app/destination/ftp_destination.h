#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backup_app/destination/destination.h"
#include "backup_app/ftp/ftp_client.h"

namespace tavorel::destination {

// An FTP or FTPS server and the base folder the backups go into.
struct FtpTarget {
    std::string host;
    int port = 21;
    std::string user;  // empty: anonymous
    std::string password;
    std::string remote_dir = "/";
    // Explicit TLS, and the pinned certificate fingerprint (empty: the system's trusted ones).
    bool tls = false;
    std::string tls_fingerprint;
    std::chrono::milliseconds timeout = ftp::FTP_TIMEOUT;
};

// The base folder of an FTP server. One connection serves the calls on one object, opened at the
// first of them and kept until the object goes (or close()).
class FtpDestination : public Destination {
public:
    explicit FtpDestination(FtpTarget target);
    ~FtpDestination() override;
    FtpDestination(const FtpDestination&) = delete;
    FtpDestination& operator=(const FtpDestination&) = delete;

    const FtpTarget& target() const { return target_; }
    std::string where() const override { return "ftp"; }
    // "ftp://host[:port]/base"
    std::string describe() const override;
    std::vector<StoredBackup> list_backups(const ListBackupsArgs& args) const override;
    StoreResult store(const StoreArgs& args) override;
    std::unique_ptr<ByteStream> read(const std::string& name, std::uint64_t offset = 0) const override;
    bool reads_ranges() const override;
    std::vector<StoredFile> folder_files(const std::string& name) const override;
    bool remove(const StoredBackup& backup) override;

    // Ends the kept connection with QUIT. Never throws.
    void close() noexcept;

private:
    struct Connection;
    Connection& connection() const;

    FtpTarget target_;
    mutable std::unique_ptr<Connection> connection_;
};

}  // namespace tavorel::destination
