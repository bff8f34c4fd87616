#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backup_app/config/backup_config.h"
#include "backup_app/destination/destination.h"
#include "backup_app/destination/ftp_destination.h"

// The places a profile keeps its backups, each behind the destination contract.
namespace tavorel::job {

// The profile's FTP server and base folder.
destination::FtpTarget ftp_target(const config::BackupConfig& cfg);

// Local first: the destination folder when the profile uses it, then the FTP server when it uses
// that. `where` ("local" or "ftp") keeps only that one; empty keeps both. Nothing is connected yet.
std::vector<std::unique_ptr<destination::Destination>> profile_destinations(const config::BackupConfig& cfg,
                                                                            const std::string& where = {});

}  // namespace tavorel::job
