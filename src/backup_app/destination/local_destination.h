#pragma once

#include <filesystem>

#include "backup_app/destination/destination.h"

namespace tavorel::destination {

// A folder of this computer. Lists one level of it, following links to tell a folder from a file
// and to read the modification time, which is the backup's time; removal never follows a link.
class LocalDestination : public Destination {
public:
    explicit LocalDestination(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }

    std::string where() const override { return "local"; }
    std::string describe() const override;
    std::vector<StoredBackup> list_backups(const ListBackupsArgs& args) const override;
    // A file goes in as a copy under a temporary name that is then renamed; a folder tree the same
    // way, folder by folder. The output's own place under its own name: nothing to do.
    StoreResult store(const StoreArgs& args) override;
    std::unique_ptr<ByteStream> read(const std::string& name, std::uint64_t offset = 0) const override;
    bool reads_ranges() const override { return true; }
    std::vector<StoredFile> folder_files(const std::string& name) const override;
    bool remove(const StoredBackup& backup) override;

private:
    std::filesystem::path path_of(const std::string& name) const;

    std::filesystem::path folder_;
};

}  // namespace tavorel::destination
