/*
 * Reports whether the local destination exists; a check that fails with an error counts as
 * missing.
 */
#include "backup_app/config/destination_check.h"

#include <system_error>

namespace tavorel::config {

bool destination_exists(const std::filesystem::path& destination) {
    std::error_code ec;
    return std::filesystem::exists(destination, ec);
}

}  // namespace tavorel::config
