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
    // The stream holds the kept connection while it lives: drop it before the next call on this
    // object. From an offset it sends REST; once the server refused REST, it reads from the start
    // and passes over the bytes before the offset.
    std::unique_ptr<ByteStream> read(const std::string& name, std::uint64_t offset = 0) const override;
    // True until the server refused REST.
    bool reads_ranges() const override;
    std::vector<StoredFile> folder_files(const std::string& name) const override;
    // A file and its checksum file (DELE); a folder backup item by item, files first, then its
    // folders from the deepest up. Stops at the first refusal, whose reply removal_failure() gives.
    bool remove(const StoredBackup& backup) override;
    // REST + RETR of the archive's end; a server that refuses REST leaves the chain unknown.
    void read_chain(StoredBackup& backup) const override;
    std::string removal_failure() const override { return removal_failure_; }

    // Ends the kept connection with QUIT. Never throws.
    void close() noexcept;

private:
    struct Connection;
    Connection& connection() const;

    ftp::FtpClient& client() const;
    void fill_chain(ftp::FtpClient& ftp, StoredBackup& backup) const;
    std::string remote_path(const std::string& name) const;

    FtpTarget target_;
    std::string base_;
    mutable std::unique_ptr<Connection> connection_;
    // The server refused REST once: reads from an offset read what comes before it, and chain
    // records are not read.
    mutable bool rest_refused_ = false;
    std::string removal_failure_;
    // A removal lost the connection: the later ones of this object are not tried.
    bool connection_lost_ = false;
};

}  // namespace tavorel::destination
