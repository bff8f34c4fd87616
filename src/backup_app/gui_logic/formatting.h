#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backup_app/core/progress.h"

namespace tavorel::gui_logic {

// A percentage brought into 0..100 (what the progress bars show).
double clamp_percent(double percent);

// "45.7% • 1.5 KB / 1.0 MB • ETA 01:01:01".
std::string progress_label_text(const core::ProgressInfo& p);

// "Copiando: {last component of current_file}", or absent when the record names no file.
std::optional<std::string> progress_status_text(const core::ProgressInfo& p);

// "15%" for a reading of 14.6, "--%" when absent; not limited to 100.
std::string readout_text(std::optional<double> percent);

// The last component of a path written with "/" or "\" separators.
std::string last_path_component(const std::string& path);

}  // namespace tavorel::gui_logic
