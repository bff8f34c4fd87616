#include "backup_app/gui_logic/history_view.h"

#include <algorithm>

namespace tavorel::gui_logic {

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

}  // namespace

std::vector<std::string> history_view_lines(const std::vector<history::Record>& records) {
    std::vector<std::string> lines;
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        std::string ts = member_text(*r, "ended_at");
        if (ts.empty()) ts = member_text(*r, "started_at");
        bool ok = false;
        if (r->is_object()) {
            const auto it = r->find("success");
            ok = it != r->end() && it->is_boolean() && it->get<bool>();
        }
        std::string skipped = member_text(*r, "skipped");
        if (skipped.empty()) skipped = "0";
        lines.push_back(ts + " • " + (ok ? "OK" : "ERRO") + " • " + member_text(*r, "profile") + " • ignorados " +
                        skipped);
        if (std::string dst = member_text(*r, "local_output"); !dst.empty()) lines.push_back("  Local: " + dst);
        if (std::string ftp = member_text(*r, "ftp_output"); !ftp.empty()) lines.push_back("  FTP: " + ftp);
    }
    return lines;
}

std::string export_log_name(scheduler::LocalDateTime now) {
    std::string stamp = scheduler::format_local(now);  // 2024-03-05T14:07:09
    std::replace(stamp.begin(), stamp.end(), 'T', '_');
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    return "log_" + stamp + ".txt";
}

std::string with_line_ends(std::string_view text, std::string_view newline) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += newline;
        else
            out += c;
    }
    return out;
}

}  // namespace tavorel::gui_logic
