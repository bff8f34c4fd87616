/*
 * Turns progress records and percentage readings into the strings the progress area shows.
 */
#include "backup_app/gui_logic/formatting.h"

#include <cmath>

#include "backup_app/job/number_text.h"

namespace tavorel::gui_logic {

using job::_fmt_bytes;
using job::_fmt_eta;
using job::one_decimal;
using job::round_half_even;

double clamp_percent(double percent) {
    // Comparisons with NaN are always false, so without this check NaN would fall through both
    // tests and be returned.
    if (std::isnan(percent)) return 0.0;
    return percent < 0 ? 0.0 : (percent > 100 ? 100.0 : percent);
}

std::string progress_label_text(const core::ProgressInfo& p) {
    return one_decimal(clamp_percent(p.percent)) + "% • " + _fmt_bytes(p.transferred_bytes) + " / " + _fmt_bytes(p.total_bytes) +
           " • ETA " + _fmt_eta(p.eta_seconds);
}

std::string last_path_component(const std::string& path) {
    // Both separators are searched. A path ending in a separator yields an empty name, and a path
    // with none is returned whole.
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::optional<std::string> progress_status_text(const core::ProgressInfo& p) {
    if (p.current_file.empty()) return std::nullopt;
    return "Copiando: " + last_path_component(p.current_file);
}

std::string readout_text(std::optional<double> percent) {
    // NaN shows as "--%", the same as no reading. The value is rounded half to even but is not
    // clamped.
    if (!percent || std::isnan(*percent)) return "--%";
    return std::to_string(round_half_even(*percent)) + "%";
}

}  // namespace tavorel::gui_logic
