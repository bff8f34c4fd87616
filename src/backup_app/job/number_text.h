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

// Nearest whole number, an exact half going to the even neighbour.
long long round_half_even(double value);

}  // namespace tavorel::job
