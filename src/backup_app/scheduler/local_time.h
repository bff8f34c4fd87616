#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavorel::scheduler {

// A local wall-clock date-time without zone, to the microsecond. Adding days or minutes is plain
// calendar arithmetic on the clock reading, with no daylight-saving adjustment.
using LocalDateTime = std::chrono::local_time<std::chrono::microseconds>;

// The current local time of this computer.
LocalDateTime now_local();

LocalDateTime make_local(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0);

// 2024-05-31T23:59:07 (fractions dropped).
std::string format_local(LocalDateTime t);

// Reads the form above; absent when the text is not a valid date and time.
std::optional<LocalDateTime> parse_local(std::string_view text);

}  // namespace tavorel::scheduler
