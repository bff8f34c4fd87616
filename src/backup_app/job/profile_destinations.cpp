/*
 * Turns a profile's settings into the destination objects a job writes to or lists. ftp_target
 * copies the FTP fields into an FtpTarget, and profile_destinations builds a local folder
 * destination and an FTP one, each only when it is enabled.
 */
#include "backup_app/job/profile_destinations.h"

#include "backup_app/destination/local_destination.h"
#include "backup_app/platform/path_text.h"

namespace tavorel::job {

destination::FtpTarget ftp_target(const config::BackupConfig& cfg) {
    return {
        .host = cfg.ftp_host,
        .port = cfg.ftp_port,
        .user = cfg.ftp_user,
        .password = cfg.ftp_pass,
        .remote_dir = cfg.ftp_remote_dir,
        .tls = cfg.ftp_tls,
        .tls_fingerprint = cfg.ftp_tls_fingerprint,
    };
}

std::vector<std::unique_ptr<destination::Destination>> profile_destinations(const config::BackupConfig& cfg,
                                                                            const std::string& where) {
    std::vector<std::unique_ptr<destination::Destination>> out;
    // Any `where` other than empty, "local" or "ftp" matches neither test, so the result is empty;
    // with both enabled and `where` empty the order is local, then FTP.
    if (cfg.local_enabled && (where.empty() || where == "local"))
        out.push_back(std::make_unique<destination::LocalDestination>(platform::path_from_utf8(cfg.destination_dir)));
    if (cfg.ftp_enabled && (where.empty() || where == "ftp"))
        out.push_back(std::make_unique<destination::FtpDestination>(ftp_target(cfg)));
    return out;
}

}  // namespace tavorel::job
