#pragma once

#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "backup_app/config/backup_config.h"

// The warning a save of the window shows about the record it stores (job/destination_warning.h).
namespace tavorel::gui_logic {

// Says each warning once: "Salvar" and every dialog's OK save the whole profile, and repeating the
// same box at each of them would teach the user to click it away.
class SaveWarnings {
  public:
    // The warning to show after `cfg` was stored as `profile`: the first time this window stores
    // that profile with its destination inside its source under these two folders; nothing when
    // it already said so, or when there is nothing to say.
    std::optional<std::string> after_save(const std::string& profile,
                                          const config::BackupConfig& cfg);

  private:
    std::set<std::tuple<std::string, std::string, std::string>> said_;
};

}  // namespace tavorel::gui_logic
