#include "backup_app/job/history_text.h"

#include <cstdint>
#include <optional>

#include "backup_app/job/number_text.h"

namespace tavorel::job {
namespace {

// A member as text: missing, null and "" give "", other strings themselves, anything else its
// JSON form (numbers as plain decimals).
std::string member_text(const history::Record& r, const char* key) {
    if (!r.is_object()) return {};
    const auto it = r.find(key);
    if (it == r.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// A member that holds a number, or nothing (missing, or a text or value of another kind).
std::optional<double> member_number(const history::Record& r, const char* key) {
    if (!r.is_object()) return std::nullopt;
    const auto it = r.find(key);
    if (it == r.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

}  // namespace

std::vector<std::string> history_record_lines(const history::Record& r) {
    std::string ts = member_text(r, "ended_at");
    if (ts.empty()) ts = member_text(r, "started_at");
    bool ok = false;
    if (r.is_object()) {
        const auto it = r.find("success");
        ok = it != r.end() && it->is_boolean() && it->get<bool>();
    }
    std::string skipped = member_text(r, "skipped");
    if (skipped.empty()) skipped = "0";

    std::string line = ts + " • " + (ok ? "OK" : "ERRO") + " • " + member_text(r, "profile");
    if (member_number(r, "files")) line += " • " + member_text(r, "files") + " arquivo(s)";
    if (auto bytes = member_number(r, "bytes")) line += " • " + size_text(static_cast<std::int64_t>(*bytes));
    if (auto seconds = member_number(r, "duration_s")) line += " • " + duration_text(*seconds);
    line += " • ignorados " + skipped;

    std::vector<std::string> lines{line};
    if (std::string dst = member_text(r, "local_output"); !dst.empty()) lines.push_back("  Local: " + dst);
    if (std::string ftp = member_text(r, "ftp_output"); !ftp.empty()) lines.push_back("  FTP: " + ftp);
    return lines;
}

}  // namespace tavorel::job
