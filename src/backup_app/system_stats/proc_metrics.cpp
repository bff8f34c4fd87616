// Readings from the Linux /proc and /sys trees. Plain file parsing, so it builds everywhere.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "backup_app/system_stats/metrics.h"

namespace tavorel::system_stats {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. Gives nullopt when the file cannot be opened or a read error
// occurs, so a missing /proc or /sys entry reads as absent instead of throwing.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buf).str();
}

// /sys attributes end in a newline, so "Battery\n" must become "Battery" before any comparison
// with a literal.
std::string trimmed(std::string s) {
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
    s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
    return s;
}

std::string lower(std::string s) {
    // Casting through unsigned char keeps bytes above 127 valid arguments to std::tolower.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A missing attribute gives nullopt, and callers turn that into a default with value_or.
std::optional<std::string> read_attribute(const fs::path& path) {
    auto text = read_text(path);
    if (!text) return std::nullopt;
    return trimmed(std::move(*text));
}

}  // namespace

// Only the aggregate line labelled exactly "cpu" counts; the per-core lines have longer labels and
// are skipped. Gives nullopt when the file is missing, has no such line, or that line has fewer
// than four numbers.
std::optional<CpuSample> read_proc_stat(const fs::path& proc_root) {
    const auto text = read_text(proc_root / "stat");
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string label;
        fields >> label;
        if (label != "cpu") continue;
        // user nice system idle iowait irq softirq steal guest guest_nice; guest time is
        // already counted in user and nice.
        std::vector<std::uint64_t> v;
        std::uint64_t n = 0;
        while (v.size() < 8 && fields >> n) v.push_back(n);
        // Fewer than four fields leaves no idle column to subtract.
        if (v.size() < 4) return std::nullopt;
        CpuSample sample;
        for (auto x : v) sample.total += x;
        // At most eight fields are summed, and iowait counts as idle when present. Example: 10 2 5
        // 80 3 0 0 0 gives total 100, idle 80+3 = 83 and busy 17.
        const std::uint64_t idle = v[3] + (v.size() > 4 ? v[4] : 0);
        sample.busy = sample.total - idle;
        return sample;
    }
    return std::nullopt;
}

// Maps each "Key:" to the first number after the colon, then works out used memory as a share of
// MemTotal.
std::optional<double> read_meminfo_percent(const fs::path& proc_root) {
    const auto text = read_text(proc_root / "meminfo");
    if (!text) return std::nullopt;
    std::map<std::string, double> kib;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream value(line.substr(colon + 1));
        double v = 0;
        // A line whose value does not start with a number is dropped, and a repeated key keeps its
        // last value.
        if (value >> v) kib[line.substr(0, colon)] = v;
    }
    auto get = [&](const char* key) -> std::optional<double> {
        auto it = kib.find(key);
        if (it == kib.end()) return std::nullopt;
        return it->second;
    };
    const auto total = get("MemTotal");
    // A missing or zero total would make the division below meaningless.
    if (!total || *total <= 0) return std::nullopt;
    auto available = get("MemAvailable");
    if (!available) {
        // Kernels before 3.14 do not report it; free memory plus caches comes close.
        const auto free = get("MemFree");
        if (!free) return std::nullopt;
        available = *free + get("Buffers").value_or(0) + get("Cached").value_or(0);
    }
    // The clamp keeps the result within 0..100 when the fallback sum exceeds the total. Example:
    // total 8000 with free+buffers+cached 8200 gives used 0, not -200.
    const double used = std::clamp(*total - *available, 0.0, *total);
    return used / *total * 100.0;
}

PowerSource read_power_supply(const fs::path& sys_root) {
    // Each entry is classed by its "type" attribute, or by a "BAT" name prefix when type cannot be
    // read. A missing directory means no battery.
    const fs::path dir = sys_root / "class" / "power_supply";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return PowerSource::no_battery;

    bool battery_found = false;
    bool discharging = false, charging = false;
    bool mains_reported = false, mains_online = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An iteration error ends the scan and keeps whatever was found so far.
        if (ec) break;
        const fs::path entry = it->path();
        const std::string name = entry.filename().string();
        const auto type = read_attribute(entry / "type");
        const bool is_battery = type ? *type == "Battery" : name.rfind("BAT", 0) == 0;
        if (is_battery) {
            // Batteries of a mouse or a headset do not power the computer.
            if (read_attribute(entry / "scope").value_or("") == "Device") continue;
            // Only an explicit "0" skips an empty bay; a missing present file counts as present.
            if (read_attribute(entry / "present").value_or("1") == "0") continue;
            battery_found = true;
            const std::string status = lower(read_attribute(entry / "status").value_or(""));
            if (status == "discharging") discharging = true;
            // "Not charging": on mains power, held below full by a charge threshold.
            else if (status == "charging" || status == "full" || status == "not charging") charging = true;
        } else if (type && *type == "Mains") {
            const auto online = read_attribute(entry / "online");
            // Only the exact values "0" and "1" count. Any mains entry online makes mains_online
            // true.
            if (online == "0" || online == "1") {
                mains_reported = true;
                mains_online = mains_online || *online == "1";
            }
        }
    }
    if (!battery_found) return PowerSource::no_battery;
    // A reported mains state overrides battery statuses. Without one, discharging wins: one
    // battery "Charging" and another "Discharging" gives battery.
    if (mains_reported) return mains_online ? PowerSource::mains : PowerSource::battery;
    if (discharging) return PowerSource::battery;
    if (charging) return PowerSource::mains;
    return PowerSource::undetermined;
}

}  // namespace tavorel::system_stats
