#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backup_app/backup_engine/progress.h"

namespace tavorel::gui_logic {

// "512 B", "1.5 KB", "1024.0 TB"; negative counts show as 0 B.
std::string _fmt_bytes(std::int64_t n);

// "01:01:01"; hours are not capped; absent or negative gives "--:--:--".
std::string _fmt_eta(std::optional<double> seconds);

// A percentage brought into 0..100 (what the progress bars show).
double clamp_percent(double percent);

// Nearest whole number, an exact half going to the even neighbour.
long long round_half_even(double value);

// "45.7% • 1.5 KB / 1.0 MB • ETA 01:01:01".
std::string progress_label_text(const backup_engine::ProgressInfo& p);

// "Copiando: {last component of current_file}", or absent when the record names no file.
std::optional<std::string> progress_status_text(const backup_engine::ProgressInfo& p);

// "15%" for a reading of 14.6, "--%" when absent; not limited to 100.
std::string readout_text(std::optional<double> percent);

// The last component of a path written with "/" or "\" separators.
std::string last_path_component(const std::string& path);

}  // namespace tavorel::gui_logic
