/*
 * Prepares the history box lines, the file name of an exported log, and text converted to a chosen
 * line ending.
 */
#include "backup_app/gui_logic/history_view.h"

#include <algorithm>

#include "backup_app/job/history_text.h"

namespace tavorel::gui_logic {

std::vector<std::string> history_view_lines(const std::vector<history::Record>& records) {
    std::vector<std::string> lines;
    // The records are walked from the end, so the newest record's lines come first, in the order
    // each record lists them.
    for (auto r = records.rbegin(); r != records.rend(); ++r)
        for (std::string& line : job::history_record_lines(*r)) lines.push_back(std::move(line));
    return lines;
}

std::string export_log_name(scheduler::LocalDateTime now) {
    std::string stamp = scheduler::format_local(now);  // 2024-03-05T14:07:09
    // The date/time separator and the colons are replaced because colons are not allowed in
    // Windows file names.
    std::replace(stamp.begin(), stamp.end(), 'T', '_');
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    return "log_" + stamp + ".txt";
}

std::string with_line_ends(std::string_view text, std::string_view newline) {
    std::string out;
    // The output is at least as long as the input, since each "\n" becomes a newline of one or
    // more chars.
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += newline;
        else
            out += c;
    }
    return out;
}

}  // namespace tavorel::gui_logic
