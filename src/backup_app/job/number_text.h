#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Sizes, times and rounding as every text of the program writes them, in the window and on the
// command line alike.
namespace tavorel::job {

// One decimal place, always with a point, whatever the process locale.
std::string one_decimal(double value);

// "512 B", "1.5 KB", "1024.0 TB"; negative counts show as 0 B.
std::string _fmt_bytes(std::int64_t n);

// "01:01:01"; hours are not capped; absent or negative gives "--:--:--".
std::string _fmt_eta(std::optional<double> seconds);

// The texts that close a backup and fill the history box write decimals the Brazilian way.
// "36,2 MB": _fmt_bytes with a decimal comma.
std::string size_text(std::int64_t n);

// How long something took: "1,2 s" under a minute, "2 min 05 s" under an hour, "1 h 02 min" beyond;
// negative or not a number gives "0,0 s".
std::string duration_text(double seconds);

// Nearest whole number, an exact half going to the even neighbour.
long long round_half_even(double value);

}  // namespace tavorel::job
