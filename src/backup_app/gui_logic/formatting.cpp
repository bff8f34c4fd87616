#include "backup_app/gui_logic/formatting.h"

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tavorel::gui_logic {

namespace {

// One decimal place, always with a point: the program's texts must not follow the C locale that
// the toolkit sets from the environment.
std::string one_decimal(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    return ec == std::errc{} ? std::string(buf, end) : std::string("0.0");
}

}  // namespace

std::string _fmt_bytes(std::int64_t n) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = n > 0 ? static_cast<double>(n) : 0.0;
    for (int i = 0;; ++i) {
        if (value < 1024 || i == 4) {
            if (i == 0) return std::to_string(static_cast<long long>(value)) + " B";
            return one_decimal(value) + " " + units[i];
        }
        value /= 1024;
    }
}

std::string _fmt_eta(std::optional<double> seconds) {
    if (!seconds || *seconds < 0 || std::isnan(*seconds)) return "--:--:--";
    const long long s = static_cast<long long>(*seconds);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
    return buf;
}

double clamp_percent(double percent) {
    if (std::isnan(percent)) return 0.0;
    return percent < 0 ? 0.0 : (percent > 100 ? 100.0 : percent);
}

long long round_half_even(double value) {
    // nearbyint rounds in the current mode, which is to-nearest-even unless someone changed it.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(value);
    std::fesetround(saved);
    return static_cast<long long>(r);
}

std::string progress_label_text(const backup_engine::ProgressInfo& p) {
    return one_decimal(clamp_percent(p.percent)) + "% • " + _fmt_bytes(p.transferred_bytes) + " / " + _fmt_bytes(p.total_bytes) +
           " • ETA " + _fmt_eta(p.eta_seconds);
}

std::string last_path_component(const std::string& path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::optional<std::string> progress_status_text(const backup_engine::ProgressInfo& p) {
    if (p.current_file.empty()) return std::nullopt;
    return "Copiando: " + last_path_component(p.current_file);
}

std::string readout_text(std::optional<double> percent) {
    if (!percent || std::isnan(*percent)) return "--%";
    return std::to_string(round_half_even(*percent)) + "%";
}

}  // namespace tavorel::gui_logic
