#pragma once

#include <string>
#include <vector>

#include "backup_app/scheduler/local_time.h"

namespace tavorel::gui_logic {

// The log view holds at most LOG_MAX_LINES - 1 lines: an append that brings it to LOG_MAX_LINES
// removes the oldest LOG_TRIM_LINES.
inline constexpr int LOG_MAX_LINES = 300;
inline constexpr int LOG_TRIM_LINES = 100;

// "[14:07:09] {msg}" (local hours on the 24-hour clock).
std::string log_entry_text(scheduler::LocalDateTime now, const std::string& msg);

// How many lines to delete from the start of a log that holds `line_count` lines after an append.
inline int log_lines_to_trim(int line_count) { return line_count >= LOG_MAX_LINES ? LOG_TRIM_LINES : 0; }

// Appending entries of the given line counts one by one to a log of `line_count` lines, trimming
// after each: how many lines in all go from the start of the old lines followed by the new ones.
// Lets a burst of entries be written at once with exactly the result of appending each in turn.
int log_lines_to_trim(int line_count, const std::vector<int>& entry_lines);

// The number of text lines an entry occupies (its line breaks plus one).
int log_entry_line_count(const std::string& entry);

}  // namespace tavorel::gui_logic
