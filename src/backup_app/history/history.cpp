/*
 * Writes and reads the run history as JSON Lines: one object per line, appended, then trimmed by
 * rewriting the file to its newest lines. Records are serialized by hand so that items are
 * separated by ", " and ": " and keys keep insertion order. Appending and reading both go through
 * read_whole, is_valid_utf8 and split_lines, and both swallow every exception.
 */
#include "backup_app/history/history.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "backup_app/history/history_lines.h"
#include "backup_app/platform/atomic_file.h"
#include "backup_app/platform/local_clock.h"

namespace tavorel::history {
namespace {

namespace fs = std::filesystem;

// Recurses through objects and arrays itself because a compact dump joins items with "," and ":"
// and no spaces; only keys and scalar values go through dump.
void serialize_into(const Record& value, std::string& out) {
    switch (value.type()) {
        case Record::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                // The key is wrapped as a JSON string so it gets the same quoting, escaping and
                // byte replacement as a value.
                out += Record(key).dump(-1, ' ', false, Record::error_handler_t::replace);
                out += ": ";
                serialize_into(member, out);
            }
            out += '}';
            break;
        }
        case Record::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                serialize_into(element, out);
            }
            out += ']';
            break;
        }
        default:
            // A text that is not valid UTF-8 gets U+FFFD in place of the bad bytes rather than losing the record.
            out += value.dump(-1, ' ', false, Record::error_handler_t::replace);
    }
}

std::optional<std::string> read_whole(const fs::path& path) {
    // Opened at the end so tellg gives the size for a single reservation; reading then restarts
    // from byte 0.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    std::string text;
    const std::streamoff size = in.tellg();
    if (size > 0) text.reserve(static_cast<std::size_t>(size));
    in.seekg(0);
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Only a hard read error counts as failure; the end-of-file state the loop stops on is
    // expected.
    if (in.bad()) return std::nullopt;
    return text;
}

// True when the file is empty or its last byte ends a line.
bool ends_with_line_end(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // A missing or unreadable file counts as ending cleanly, so the first record gets no leading
    // line break.
    if (!in) return true;
    const auto size = static_cast<std::streamoff>(in.tellg());
    if (size <= 0) return true;
    in.seekg(size - 1);
    char last = '\n';
    in.get(last);
    // A trailing CR counts as well, because split_lines treats a lone CR as a line end.
    return last == '\n' || last == '\r';
}

// Replaces the file with `lines`, each ending in LF. The replacement is atomic, so a failed or
// interrupted rewrite leaves the old history intact.
void rewrite(const fs::path& path, const std::vector<std::string_view>& lines, std::size_t first) {
    // Lines before `first` are dropped, and CR LF or lone CR endings from the old file all come
    // out as LF.
    std::string content;
    for (std::size_t i = first; i < lines.size(); ++i) {
        content += lines[i];
        content += '\n';
    }
    platform::write_file_atomically(path, content);
}

// Milliseconds are as fine as a job's time is worth keeping: 1.234, not 1.2339999999999999.
double seconds_value(double seconds) {
    // Negative values and NaN become 0, and NaN is caught because !(x >= 0) is true for it. For
    // example, 1.23449 becomes 1234.49, which rounds to 1234 and gives 1.234.
    if (!(seconds >= 0)) return 0;
    return std::round(seconds * 1000) / 1000;
}

}  // namespace

Record to_record(const SuccessRecord& r) {
    Record j = Record::object();
    // Members are set in this order because ordered_json keeps insertion order, and that is the
    // order written to the file.
    j["started_at"] = r.started_at;
    j["ended_at"] = r.ended_at;
    j["success"] = true;
    j["profile"] = r.profile;
    j["local_output"] = r.local_output;
    j["ftp_output"] = r.ftp_output;
    j["skipped"] = r.skipped;
    j["zip"] = r.zip;
    j["incremental"] = r.incremental;
    j["sha256"] = r.sha256;
    j["encrypted"] = r.encrypted;
    j["files"] = r.files;
    j["bytes"] = r.bytes;
    j["duration_s"] = seconds_value(r.duration_s);
    return j;
}

Record to_record(const FailureRecord& r) {
    Record j = Record::object();
    j["started_at"] = r.started_at;
    j["ended_at"] = r.ended_at;
    j["success"] = false;
    j["profile"] = r.profile;
    j["error"] = r.error;
    return j;
}

std::string history_time_text(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    const std::tm tm = tavorel::platform::local_tm(secs);
    char buf[80];
    // tm_year counts from 1900 and tm_mon from 0, hence the adjustments; there is no zone suffix,
    // so the text is local wall-clock time.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string serialize_history_line(const Record& entry) {
    std::string out;
    serialize_into(entry, out);
    return out;
}

void append_history(const AppendHistoryArgs& args) {
    try {
        // A limit of zero or below is raised to 1, so the record just added always survives a
        // trim.
        const std::size_t limit = static_cast<std::size_t>(std::max(args.limit, 1));
        std::error_code ec;
        if (args.path.has_parent_path()) {
            // Creates missing parent folders; if that fails, nothing is written.
            fs::create_directories(args.path.parent_path(), ec);
            if (ec) return;
        }

        std::string line = serialize_history_line(args.entry);
        // A last line cut short (an interrupted write) must not swallow this record.
        if (!ends_with_line_end(args.path)) line.insert(line.begin(), '\n');
        line += '\n';
        {
            // Opened in binary append mode, so the line ends in LF on every platform and earlier
            // lines are left untouched.
            std::ofstream out(args.path, std::ios::binary | std::ios::app);
            if (!out) return;
            out.write(line.data(), static_cast<std::streamsize>(line.size()));
            out.flush();
            if (!out) return;
        }

        // The file is read back after the append only to count lines. A file that is not valid
        // UTF-8 is left untrimmed rather than rewritten.
        const auto text = read_whole(args.path);
        if (!text || !is_valid_utf8(*text)) return;
        const auto lines = split_lines(*text);
        // With limit 1000 and 1001 lines after the append, the rewrite starts at index 1, which
        // drops only the oldest line.
        if (lines.size() <= limit) return;
        rewrite(args.path, lines, lines.size() - limit);
    } catch (...) {
        // History never stops or changes a job.
    }
}

std::vector<Record> read_history(const ReadHistoryArgs& args) {
    std::vector<Record> records;
    try {
        const std::size_t limit = static_cast<std::size_t>(std::max(args.limit, 1));
        const auto text = read_whole(args.path);
        if (!text || !is_valid_utf8(*text)) return {};
        const auto lines = split_lines(*text);
        // Only the last `limit` lines are parsed: 250 lines with limit 200 start at index 50.
        const std::size_t first = lines.size() > limit ? lines.size() - limit : 0;
        for (std::size_t i = first; i < lines.size(); ++i) {
            // With exceptions off, bad input parses to a discarded value, which is not an object
            // and is skipped. Valid non-object lines, such as a bare number, are skipped the same
            // way.
            Record value = Record::parse(lines[i], nullptr, false);
            if (value.is_object()) records.push_back(std::move(value));
        }
    } catch (...) {
        // Any exception drops every record gathered so far, not just the line that caused it.
        return {};
    }
    return records;
}

}  // namespace tavorel::history
