/*
 * Builds timestamped log entries and works out how many lines to drop from the start of the log
 * view as entries arrive.
 */
#include "backup_app/gui_logic/activity_log.h"

#include <chrono>
#include <cstdio>

namespace tavorel::gui_logic {

std::string log_entry_text(scheduler::LocalDateTime now, const std::string& msg) {
    using namespace std::chrono;
    // Subtracting the start of the day leaves the time of day. Its hours, minutes and seconds fill
    // the "[HH:MM:SS] " prefix.
    const auto day = floor<days>(now);
    const hh_mm_ss<seconds> t(floor<seconds>(now - day));
    char ts[16];
    std::snprintf(ts, sizeof ts, "%02d:%02d:%02d", static_cast<int>(t.hours().count()),
                  static_cast<int>(t.minutes().count()), static_cast<int>(t.seconds().count()));
    std::string line = "[";
    line.append(ts).append("] ").append(msg);
    return line;
}

// Example with 298 lines and entries {1, 1}: the first entry brings 299 lines and drops nothing.
// The second brings 300, drops 100 and leaves 200, so 100 is returned.
int log_lines_to_trim(int line_count, const std::vector<int>& entry_lines) {
    int dropped = 0;
    for (int added : entry_lines) {
        line_count += added;
        const int drop = log_lines_to_trim(line_count);
        line_count -= drop;
        dropped += drop;
    }
    return dropped;
}

int log_entry_line_count(const std::string& entry) {
    int lines = 1;
    for (char c : entry) lines += c == '\n';
    return lines;
}

}  // namespace tavorel::gui_logic
