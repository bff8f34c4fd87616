#pragma once

#include <ctime>

namespace tavorel::platform {

// The calendar fields of `t` in the user's local time zone.
inline std::tm local_tm(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

}  // namespace tavorel::platform
