/*
 * Turns the lines of an FTP listing into items with a kind, a size and a time, and decides which
 * names may be used. Each line goes to one parser: MLSD fact lines, Unix-style LIST lines, or
 * DOS-style LIST lines chosen by a leading digit. FtpListingBuilder::add_line strips the CR,
 * parses the line by the builder's format, and counts ignored, unreadable and unsafe lines. It
 * then indexes the kept items by name. finish() takes the listing out once all lines are added,
 * without the names that were listed as two kinds. The date helpers turn civil dates in UTC into
 * seconds since the Unix epoch, and the current time supplies the year that yearless Unix dates
 * leave out.
 */
#include "backup_app/ftp/ftp_listing.h"

#include <array>
#include <cctype>
#include <utility>

namespace tavorel::ftp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The byte goes through unsigned char because passing a negative char, as bytes of UTF-8 names
// are, to std::tolower is undefined behaviour.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Sizes must match before the bytes are compared, so "Jan" matches "jan" but not "janu".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && equals_ignoring_case(text.substr(0, start.size()), start);
}

// Empty text is not all digits, so a missing field fails every check that uses this.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit(c)) return false;
    return true;
}

// A whole number of at most 18 digits (so it fits), else nothing.
std::optional<std::int64_t> read_count(std::string_view text) {
    // Eighteen nines still fit in int64_t (nineteen may not), so a longer size gives nothing
    // instead of wrapping.
    if (!all_digits(text) || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

// Does not check its input: every caller here passes digits it has already checked, at most four
// of them, so "07" gives 7.
int read_int(std::string_view text) {
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must lie in 1..12; to_epoch tests the month before calling this, so the table is never indexed
// out of range.
int days_in_month(std::int64_t y, int m) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : days[static_cast<std::size_t>(m - 1)];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // Counts years from March, so a leap day falls at the end of the year. 400-year eras of 146097
    // days work for negative years too, and 719468 is the count of days from 0000-03-01 to
    // 1970-01-01. Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080,
    // 4*146097+135080-719468=0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The year of a time in seconds since the epoch, UTC.
std::int64_t year_of(std::int64_t seconds) {
    // Rounds down for times before the epoch: -1 second gives day -1, not 0.
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // The computed year starts in March, so January and February belong to the next civil year.
    return yoe + era * 400 + (month <= 2);
}

std::optional<std::int64_t> to_epoch(std::int64_t y, int mon, int d, int h, int min, int s) {
    // Only upper bounds are tested because every caller derives the fields from digits. A second
    // of 60 allows a leap second, and 2023-02-29 gives nothing.
    if (mon < 1 || mon > 12 || d < 1 || d > days_in_month(y, mon) || h > 23 || min > 59 || s > 60)
        return std::nullopt;
    return days_from_civil(y, mon, d) * 86400 + h * 3600 + min * 60 + s;
}

// The words of a line with where each one ends, so the rest of the line can be taken from there.
struct Word {
    std::string_view text;
    std::size_t end;
};

// Stops after max_words so that a name with blanks at the end of the line stays whole. Each end
// offset lets a caller take the rest of the line from there instead of from the split words.
std::vector<Word> words_of(std::string_view line, std::size_t max_words) {
    std::vector<Word> words;
    std::size_t pos = 0;
    while (words.size() < max_words) {
        while (pos < line.size() && is_blank(line[pos])) ++pos;
        if (pos == line.size()) break;
        const std::size_t start = pos;
        while (pos < line.size() && !is_blank(line[pos])) ++pos;
        words.push_back({line.substr(start, pos - start), pos});
    }
    return words;
}

// 0 for any other word, which the Unix parser uses to pass over owner or group names.
int month_number(std::string_view word) {
    static constexpr std::array<std::string_view, 12> months{"jan", "feb", "mar", "apr", "may", "jun",
                                                             "jul", "aug", "sep", "oct", "nov", "dec"};
    for (std::size_t i = 0; i < months.size(); ++i)
        if (equals_ignoring_case(word, months[i])) return static_cast<int>(i) + 1;
    return 0;
}

// "HH:MM" (one or two digits for the hour).
bool read_clock(std::string_view text, int& hour, int& minute) {
    const std::size_t colon = text.find(':');
    // The colon must be at position 1 or 2 and be followed by exactly two digits: "9:05" and
    // "09:05" pass, while "123:00" and "9:5" fail.
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3) return false;
    if (!all_digits(text.substr(0, colon)) || !all_digits(text.substr(colon + 1))) return false;
    hour = read_int(text.substr(0, colon));
    minute = read_int(text.substr(colon + 1));
    return hour <= 23 && minute <= 59;
}

// add_line drops ignored lines without a trace but counts unparsed ones.
FtpParsedLine ignored() { return {FtpLineStatus::ignored, {}}; }
FtpParsedLine unparsed() { return {FtpLineStatus::unparsed, {}}; }

FtpParsedLine item_or_ignored(FtpListItem item) {
    // "." and ".." are dropped here, so they are never counted as unsafe names.
    if (item.name == "." || item.name == "..") return ignored();
    return {FtpLineStatus::item, std::move(item)};
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The lead byte at i and its extra continuation bytes must all lie inside the text.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            code = (code << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
        static constexpr std::array<std::uint32_t, 4> least{0, 0x80, 0x800, 0x10000};
        // least is indexed by the continuation count: C0 80 decodes to 0, below 0x80, and is
        // refused as overlong.
        if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::optional<std::int64_t> parse_ftp_timestamp(std::string_view text) {
    // The first 14 digits are read as YYYYMMDDHHMMSS. A fraction after "." must be digits but is
    // dropped, so "20240131235959.5" gives 2024-01-31 23:59:59, while a lone trailing "." gives
    // nothing.
    if (text.size() < 14 || !all_digits(text.substr(0, 14))) return std::nullopt;
    if (text.size() > 14 && (text[14] != '.' || !all_digits(text.substr(15)))) return std::nullopt;
    return to_epoch(read_int(text.substr(0, 4)), read_int(text.substr(4, 2)), read_int(text.substr(6, 2)),
                    read_int(text.substr(8, 2)), read_int(text.substr(10, 2)), read_int(text.substr(12, 2)));
}

bool is_safe_ftp_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The length of 3 keeps the NUL byte, which a plain literal would end at, so names with a
    // separator or a NUL are refused.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    return valid_utf8(name);
}

FtpParsedLine parse_mlsd_line(std::string_view line) {
    if (line.empty()) return ignored();
    FtpListItem item;
    std::optional<std::string_view> type;
    std::optional<std::string_view> size;
    std::size_t pos = 0;
    // Facts run up to the first space that follows a ";" (or begins the line); the name is all
    // that comes after that one space, spaces and semicolons included.
    while (pos < line.size() && line[pos] != ' ') {
        const std::size_t semicolon = line.find(';', pos);
        if (semicolon == std::string_view::npos) return unparsed();
        const std::string_view fact = line.substr(pos, semicolon - pos);
        const std::size_t equals = fact.find('=');
        if (equals == std::string_view::npos || equals == 0) return unparsed();
        const std::string_view name = fact.substr(0, equals);
        const std::string_view value = fact.substr(equals + 1);
        if (equals_ignoring_case(name, "type"))
            type = value;
        else if (equals_ignoring_case(name, "size"))
            size = value;
        else if (equals_ignoring_case(name, "modify"))
            item.modify = parse_ftp_timestamp(value);
        pos = semicolon + 1;
    }
    // A line with no space after its facts has no name.
    if (pos >= line.size()) return unparsed();
    item.name = std::string(line.substr(pos + 1));
    if (type) {
        // cdir and pdir are the listed folder and its parent.
        if (equals_ignoring_case(*type, "cdir") || equals_ignoring_case(*type, "pdir")) return ignored();
        if (equals_ignoring_case(*type, "file"))
            item.kind = FtpItemKind::file;
        else if (equals_ignoring_case(*type, "dir"))
            item.kind = FtpItemKind::folder;
        else if (starts_with_ignoring_case(*type, "os.unix=slink") || starts_with_ignoring_case(*type, "os.unix=symlink"))
            item.kind = FtpItemKind::link;
    }
    // A size is kept only for files.
    if (item.kind == FtpItemKind::file && size) item.size = read_count(*size);
    return item_or_ignored(std::move(item));
}

FtpParsedLine parse_unix_list_line(std::string_view line, std::int64_t now) {
    const std::vector<Word> words = words_of(line, 9);
    if (words.empty()) return ignored();
    // The "total N" header line of ls.
    if (words.size() == 2 && equals_ignoring_case(words[0].text, "total") && all_digits(words[1].text))
        return ignored();
    // The mode: a type letter and nine permission letters, perhaps followed by "+", "@" or ".".
    const std::string_view mode = words[0].text;
    // Only the nine permission letters are checked; the type letter at position 0 decides the kind
    // below.
    if (mode.size() < 10 || mode.size() > 11) return unparsed();
    for (std::size_t i = 1; i < 10; ++i)
        if (std::string_view("rwxsStTl-").find(mode[i]) == std::string_view::npos) return unparsed();

    // The date is the first month name followed by a day and a time or a year, with the size
    // before it; owner and group (or only the owner) lie between the link count and the size.
    for (std::size_t i = 3; i + 2 < words.size(); ++i) {
        const int month = month_number(words[i].text);
        if (month == 0 || !all_digits(words[i - 1].text) || !all_digits(words[i + 1].text) ||
            words[i + 1].text.size() > 2 || !all_digits(words[1].text))
            continue;
        const int day = read_int(words[i + 1].text);
        const std::string_view when = words[i + 2].text;
        std::optional<std::int64_t> time;
        int hour = 0, minute = 0;
        if (when.size() == 4 && all_digits(when)) {
            time = to_epoch(read_int(when), month, day, 0, 0, 0);
        } else if (read_clock(when, hour, minute)) {
            // With now in 2024, "Dec 5 10:00" would be more than a day ahead and becomes
            // 2023-12-05. With now in 2025, "Feb 29" is invalid in 2025 and falls back to 2024.
            const std::int64_t year = year_of(now);
            time = to_epoch(year, month, day, hour, minute, 0);
            // Without a year the date is within the last months: one that would lie ahead is of
            // the year before (a day of slack for the server's clock and time zone).
            if (!time || *time > now + 86400) time = to_epoch(year - 1, month, day, hour, minute, 0);
        } else {
            continue;
        }
        if (!time) return unparsed();
        // Only the one blank after the time or year is skipped, so further leading blanks stay in
        // the name. A line ending at the time gives no name and is unparsed.
        const std::size_t name_start = words[i + 2].end + 1;
        if (name_start > line.size()) return unparsed();
        FtpListItem item;
        item.name = std::string(line.substr(name_start));
        // Stored as a hint rather than as modify: LIST gives no seconds.
        item.modify_hint = time;
        switch (mode[0]) {
            case '-':
                item.kind = FtpItemKind::file;
                item.size = read_count(words[i - 1].text);
                break;
            case 'd':
                item.kind = FtpItemKind::folder;
                break;
            case 'l': {
                item.kind = FtpItemKind::link;
                const std::size_t arrow = item.name.find(" -> ");
                // Cuts the " -> target" part of a link line.
                if (arrow != std::string::npos) item.name.resize(arrow);
                break;
            }
            default:
                item.kind = FtpItemKind::other;
        }
        return item_or_ignored(std::move(item));
    }
    return unparsed();
}

FtpParsedLine parse_dos_list_line(std::string_view line) {
    // Expects lines such as "01-31-24  09:05PM  <DIR>  name".
    const std::vector<Word> words = words_of(line, 4);
    if (words.empty()) return ignored();
    if (words.size() < 3) return unparsed();
    // MM-DD-YY or MM-DD-YYYY.
    const std::string_view date = words[0].text;
    if ((date.size() != 8 && date.size() != 10) || date[2] != '-' || date[5] != '-' ||
        !all_digits(date.substr(0, 2)) || !all_digits(date.substr(3, 2)) || !all_digits(date.substr(6)))
        return unparsed();
    std::int64_t year = read_int(date.substr(6));
    // Two-digit years pivot at 70: 69 gives 2069, 70 gives 1970.
    if (date.size() == 8) year += year < 70 ? 2000 : 1900;

    // HH:MM, then AM or PM joined to it or as a word of its own, or neither (24 hours).
    std::size_t next = 2;
    std::string_view clock = words[1].text;
    std::string_view half;
    if (clock.size() > 2 && (equals_ignoring_case(clock.substr(clock.size() - 2), "am") ||
                             equals_ignoring_case(clock.substr(clock.size() - 2), "pm"))) {
        half = clock.substr(clock.size() - 2);
        clock.remove_suffix(2);
    } else if (equals_ignoring_case(words[2].text, "am") || equals_ignoring_case(words[2].text, "pm")) {
        half = words[2].text;
        next = 3;
    }
    int hour = 0, minute = 0;
    if (!read_clock(clock, hour, minute)) return unparsed();
    if (!half.empty()) {
        if (hour < 1 || hour > 12) return unparsed();
        // 12AM gives 0, 12PM gives 12, 9PM gives 21.
        hour = hour % 12 + (equals_ignoring_case(half, "pm") ? 12 : 0);
    }
    const std::optional<std::int64_t> time =
        to_epoch(year, read_int(date.substr(0, 2)), read_int(date.substr(3, 2)), hour, minute, 0);
    if (!time) return unparsed();

    // The name is what follows the size or <DIR> and the blanks after it.
    const std::vector<Word> rest = words_of(line, next + 1);
    if (rest.size() <= next) return unparsed();
    std::size_t name_start = rest[next].end;
    while (name_start < line.size() && is_blank(line[name_start])) ++name_start;
    if (name_start == line.size()) return unparsed();
    FtpListItem item;
    item.name = std::string(line.substr(name_start));
    item.modify_hint = time;
    if (equals_ignoring_case(rest[next].text, "<dir>")) {
        item.kind = FtpItemKind::folder;
    } else if (auto size = read_count(rest[next].text)) {
        item.kind = FtpItemKind::file;
        item.size = size;
    } else {
        return unparsed();
    }
    return item_or_ignored(std::move(item));
}

FtpParsedLine parse_list_line(std::string_view line, std::int64_t now) {
    // A Unix mode starts with a letter or "-", so a leading digit marks a DOS date.
    if (!line.empty() && is_digit(line[0])) return parse_dos_list_line(line);
    return parse_unix_list_line(line, now);
}

void FtpListingBuilder::add_line(std::string_view line) {
    // Listings sent with CRLF line ends leave the CR on each line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    FtpParsedLine parsed = format_ == Format::mlsd ? parse_mlsd_line(line) : parse_list_line(line, now_);
    if (parsed.status == FtpLineStatus::ignored) return;
    if (parsed.status == FtpLineStatus::unparsed) {
        ++listing_.unparsed_lines;
        return;
    }
    if (!is_safe_ftp_name(parsed.item.name)) {
        ++listing_.unsafe_names;
        return;
    }
    // The first line of a name keeps its place. A repeat of the same kind is dropped silently,
    // while a repeat of another kind marks the name once, so it counts as one conflicting name
    // however often it recurs.
    auto [it, inserted] = index_.try_emplace(parsed.item.name, listing_.items.size());
    if (inserted) {
        listing_.items.push_back(std::move(parsed.item));
        conflicting_.push_back(false);
    } else if (listing_.items[it->second].kind != parsed.item.kind && !conflicting_[it->second]) {
        conflicting_[it->second] = true;
        ++listing_.conflicting_names;
    }
}

// Compacts the items in place, keeping their order and dropping each conflicting one. Being
// &&-qualified, it runs on an expiring builder and moves the listing out.
FtpListing FtpListingBuilder::finish() && {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < listing_.items.size(); ++i)
        if (!conflicting_[i]) {
            if (kept != i) listing_.items[kept] = std::move(listing_.items[i]);
            ++kept;
        }
    listing_.items.resize(kept);
    return std::move(listing_);
}

}  // namespace tavorel::ftp
