/*
 * Formats byte counts, durations and time left without regard to the C locale; to_chars gives a
 * dot decimal, which size_text and duration_text turn into a comma.
 */
#include "backup_app/job/number_text.h"

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tavorel::job {

// The toolkit sets the C locale from the environment; the program's texts must not follow it.
std::string one_decimal(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    return ec == std::errc{} ? std::string(buf, end) : std::string("0.0");
}

std::string _fmt_bytes(std::int64_t n) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = n > 0 ? static_cast<double>(n) : 0.0;
    for (int i = 0;; ++i) {
        // Divides by 1024 until the value is below 1024, stopping at TB. For example, 37958042
        // bytes gives 37068.4 KB, then 36.2 MB. Whole bytes show no decimal, and negative counts
        // show as 0 B.
        if (value < 1024 || i == 4) {
            if (i == 0) return std::to_string(static_cast<long long>(value)) + " B";
            return one_decimal(value) + " " + units[i];
        }
        value /= 1024;
    }
}

std::string _fmt_eta(std::optional<double> seconds) {
    // Missing, negative or NaN values give dashes; any other value is truncated to whole seconds.
    if (!seconds || *seconds < 0 || std::isnan(*seconds)) return "--:--:--";
    const long long s = static_cast<long long>(*seconds);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
    return buf;
}

std::string size_text(std::int64_t n) {
    std::string text = _fmt_bytes(n);
    if (const auto dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
    return text;
}

std::string duration_text(double seconds) {
    if (!(seconds >= 0)) seconds = 0;
    // Negative and NaN values became 0 above. At 59.95 or more, one decimal would read "60.0 s",
    // so whole seconds are used instead: 125.4 gives 125, shown as "2 min 05 s".
    if (seconds < 59.95) {
        std::string text = one_decimal(seconds);
        text[text.find('.')] = ',';
        return text + " s";
    }
    const auto whole = static_cast<long long>(std::llround(seconds));
    char buf[64];
    if (whole < 3600)
        std::snprintf(buf, sizeof buf, "%lld min %02lld s", whole / 60, whole % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld h %02lld min", whole / 3600, (whole % 3600) / 60);
    return buf;
}

long long round_half_even(double value) {
    // nearbyint rounds in the current mode, which is to-nearest-even unless someone changed it.
    const int saved = std::fegetround();
    // Forces to-nearest, so 2.5 gives 2 and 3.5 gives 4, then restores the caller's mode.
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(value);
    std::fesetround(saved);
    return static_cast<long long>(r);
}

}  // namespace tavorel::job
