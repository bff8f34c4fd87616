/*
 * Converts between the system clock and zone-less local wall-clock date-times, builds them from
 * calendar fields, and writes and reads the fixed YYYY-MM-DDTHH:MM:SS text. now_local sends whole
 * seconds through the platform's local_tm and adds the sub-second remainder back afterwards.
 * format_local and parse_local match each other at whole-second precision.
 */
#include "backup_app/scheduler/local_time.h"

#include <cstdio>
#include <ctime>

#include "backup_app/platform/local_clock.h"

namespace tavorel::scheduler {

using namespace std::chrono;

LocalDateTime now_local() {
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const std::tm tm = tavorel::platform::local_tm(secs);
    // to_time_t may round instead of truncate, so this remainder can come out negative; it is then
    // taken as 0.
    const auto fraction = duration_cast<microseconds>(now - system_clock::from_time_t(secs));
    // tm_year counts from 1900 and tm_mon from 0.
    return make_local(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                      tm.tm_hour, tm.tm_min, tm.tm_sec) +
           (fraction < 0us ? 0us : fraction);
}

LocalDateTime make_local(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    const local_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    // Nothing is range-checked: an hour of 25 rolls into the next day.
    return LocalDateTime{date} + hours{hour} + minutes{minute} + seconds{second};
}

std::string format_local(LocalDateTime t) {
    const auto date = floor<days>(t);
    const year_month_day ymd{date};
    // The time since midnight is split into fields; its microseconds are not printed.
    const hh_mm_ss<microseconds> tod{t - date};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()));
    return buf;
}

std::optional<LocalDateTime> parse_local(std::string_view text) {
    // Exactly YYYY-MM-DDTHH:MM:SS, digits where digits belong.
    if (text.size() != 19) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Positions 4 and 7 hold '-', 10 holds 'T', 13 and 16 hold ':'; '0' marks a digit slot.
        const char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '0';
        if (expected == '0' ? (c < '0' || c > '9') : c != expected) return std::nullopt;
    }
    auto number = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    const year_month_day ymd{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                             day{static_cast<unsigned>(number(8, 2))}};
    const int h = number(11, 2), m = number(14, 2), s = number(17, 2);
    // ok() rejects dates that do not exist, so 2023-02-29 gives absent.
    if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
    return LocalDateTime{local_days{ymd}} + hours{h} + minutes{m} + seconds{s};
}

}  // namespace tavorel::scheduler
