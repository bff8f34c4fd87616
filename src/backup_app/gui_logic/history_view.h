#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup_app/history/history.h"
#include "backup_app/scheduler/local_time.h"

namespace tavorel::gui_logic {

// How many of the history file's last lines the history box reads.
inline constexpr int HISTORY_VIEW_LINES = 30;

// The lines of the history box for records in file order (oldest first): newest first, each
// record's lines as job::history_record_lines gives them.
std::vector<std::string> history_view_lines(const std::vector<history::Record>& records);

// "log_2024-03-05_14-07-09.txt".
std::string export_log_name(scheduler::LocalDateTime now);

// `text` with every "\n" replaced by `newline`.
std::string with_line_ends(std::string_view text, std::string_view newline);

}  // namespace tavorel::gui_logic
