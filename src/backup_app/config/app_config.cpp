/*
 * Loads and saves the settings file, a JSON object holding named backup profiles and the active
 * profile's name, or an older flat object whose fields at top level become the default profile.
 * Loading coerces leniently: fields of the wrong type keep their defaults, bad JSON gives the
 * defaults, and the report says whether the file was taken in full. Saving writes every profile
 * with the password protected, in the order for_each_field gives. When the file on disk was not
 * taken in full, a copy is kept beside it first (or the file is moved aside), and a failed write
 * moves it back.
 */
#include "backup_app/config/app_config.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backup_app/platform/atomic_file.h"
#include "backup_app/platform/file_error.h"
#include "backup_app/platform/secret_protection.h"
#include "backup_app/platform/system_errors.h"
#include "backup_app/platform/tls_fingerprint.h"
#include "backup_app/platform/local_clock.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace tavorel::config {

namespace {

// Part of the name of each kept copy; preserve looks for "<name>" followed by this mark to find
// earlier copies.
constexpr std::string_view PRESERVED_MARK = ".ilegivel-";

// File names as UTF-8 on every system (path::string() would use the Windows code page).
std::string utf8_name(const fs::path& p) {
    const std::u8string name = p.filename().u8string();
    return std::string(name.begin(), name.end());
}

fs::path from_utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// Calls f(name, field) for the 30 fields in declared order; `Cfg` is BackupConfig or const BackupConfig.
template <class Cfg, class F>
void for_each_field(Cfg& c, F&& f) {
    // Both coerce and _settings_object walk this list, so a field added here is read and written
    // alike, and this order is the key order of the saved file.
    f("source_dir", c.source_dir);
    f("destination_dir", c.destination_dir);
    f("compress_zip", c.compress_zip);
    f("include_timestamp", c.include_timestamp);
    f("autostart", c.autostart);
    f("local_enabled", c.local_enabled);
    f("ftp_enabled", c.ftp_enabled);
    f("ftp_host", c.ftp_host);
    f("ftp_port", c.ftp_port);
    f("ftp_user", c.ftp_user);
    f("ftp_pass", c.ftp_pass);
    f("ftp_remote_dir", c.ftp_remote_dir);
    f("retention_enabled", c.retention_enabled);
    f("retention_keep_last", c.retention_keep_last);
    f("retention_keep_days", c.retention_keep_days);
    f("mirror_enabled", c.mirror_enabled);
    f("require_ac_power", c.require_ac_power);
    f("cpu_limit_enabled", c.cpu_limit_enabled);
    f("cpu_limit_percent", c.cpu_limit_percent);
    f("sha256_enabled", c.sha256_enabled);
    f("encrypt_enabled", c.encrypt_enabled);
    f("incremental_enabled", c.incremental_enabled);
    f("schedule_type", c.schedule_type);
    f("interval_minutes", c.interval_minutes);
    f("daily_time_hhmm", c.daily_time_hhmm);
    f("weekly_days", c.weekly_days);
    f("monthly_day", c.monthly_day);
    f("schedule_enabled", c.schedule_enabled);
    f("ftp_tls", c.ftp_tls);
    f("ftp_tls_fingerprint", c.ftp_tls_fingerprint);
    f("ftp_retention", c.ftp_retention);
}

// Strict coercion fails at the first problem; lenient coercion keeps the default and notes that
// the object was not taken in full.
struct Coercion {
    // When true, problem() throws at the first problem instead of recording it.
    bool strict = false;
    // Ends false after any problem or loss; load_impl passes this on as the report's completeness,
    // which decides whether a save keeps the old file.
    bool complete = true;

    void problem(const std::string& message) {
        if (strict) throw ConfigError(message);
        complete = false;
    }
    // Something was left out that does not make the object unusable.
    void loss() { complete = false; }
};

std::string wrong_type(std::string_view field) {
    return "Valor de tipo inesperado no campo \"" + std::string(field) + "\" das configurações.";
}

// Only JSON integers that fit an int pass; 3000000000 or any float gives nullopt, leaving floats
// to the caller.
std::optional<int> whole_number(const ordered_json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
        return std::nullopt;
    }
    return std::nullopt;
}

// A fractional or out-of-range number is no valid value of a whole-number field; 21.0 is 21.
std::optional<int> exact_whole_number(const ordered_json& v) {
    if (auto n = whole_number(v)) return n;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The whole-value test rejects 21.5, and the range test comes before the cast because
        // converting an out-of-range double to int is undefined.
        if (std::isfinite(d) && d == std::trunc(d) && d >= std::numeric_limits<int>::min() &&
            d <= std::numeric_limits<int>::max())
            return static_cast<int>(d);
    }
    return std::nullopt;
}

void assign(std::string_view name, std::string& field, const ordered_json& v, Coercion& c) {
    if (!v.is_string()) return c.problem(wrong_type(name));
    field = v.get<std::string>();
    // An unrecognised fingerprint stays as typed.
    if (name == "ftp_tls_fingerprint") {
        // Typed by hand it may carry colons and capitals; anything else is left for validate().
        if (auto hex = platform::normalize_sha256_fingerprint(field)) field = std::move(*hex);
    }
    // The password is stored protected (see _settings_object) and turned back into plain text
    // here.
    if (name == "ftp_pass") {
        auto plain = platform::unprotect_secret(field);
        if (!plain) {
            // Another user's or machine's value: unusable here, but the rest of the profile is fine.
            field.clear();
            c.loss();
        } else {
            field = std::move(*plain);
        }
    }
}

void assign(std::string_view name, bool& field, const ordered_json& v, Coercion& c) {
    if (!v.is_boolean()) return c.problem(wrong_type(name));
    field = v.get<bool>();
}

void assign(std::string_view name, int& field, const ordered_json& v, Coercion& c) {
    auto n = exact_whole_number(v);
    if (!n) return c.problem(wrong_type(name));
    field = *n;
}

void assign(std::string_view name, std::optional<std::vector<int>>& field, const ordered_json& v, Coercion& c) {
    // Null resets the list; coerce then replaces the reset value with an empty list.
    if (v.is_null()) {
        field.reset();
        return;
    }
    if (!v.is_array()) return c.problem(wrong_type(name));
    std::vector<int> days;
    // Elements are taken one by one, so [1, 2.7, 9999999999, "x"] gives [1, 2]: 2.7 is cut to 2,
    // the too-large integer is dropped silently, and only the string counts as a problem.
    for (const auto& e : v) {
        if (auto n = whole_number(e)) {
            days.push_back(*n);
        } else if (e.is_number_float()) {
            // A fractional day is cut toward zero; one beyond any int is no week day either way.
            const double d = std::trunc(e.get<double>());
            if (std::isfinite(d) && d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max())
                days.push_back(static_cast<int>(d));
        } else if (!e.is_number()) {
            c.problem(wrong_type(name));
        }
    }
    field = std::move(days);
}

// Each key of the object is matched against the field names; fields absent from the object keep
// BackupConfig's defaults.
BackupConfig coerce(const ordered_json& raw, Coercion& c) {
    BackupConfig cfg;
    for (const auto& [key, value] : raw.items()) {
        bool known = false;
        for_each_field(cfg, [&](std::string_view name, auto& field) {
            if (!known && name == key) {
                known = true;
                assign(name, field, value, c);
            }
        });
        if (!known) c.problem("Campo desconhecido nas configurações: \"" + key + "\".");
    }
    // Callers always see a list of week days, possibly empty, never an empty optional.
    if (!cfg.weekly_days) cfg.weekly_days.emplace();
    return cfg;
}

// Python-like falsiness, which an empty `profiles` member may be written with.
bool is_empty_value(const ordered_json& v) {
    // So `"profiles": 0`, `""`, `false` or `[]` count as no profiles without marking the file
    // incomplete, while `"profiles": [1]` does mark it.
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return v.empty();
    return false;
}

struct Loaded {
    AppConfig app;
    ConfigLoadReport report;
    std::optional<std::string> text;  // the file's bytes when it could be read
    bool regular_file = false;
};

AppConfig from_json(const ordered_json& root, bool& complete) {
    if (!root.is_object()) {
        complete = false;
        return default_app_config();
    }
    Coercion c;
    AppConfig app;
    // The flat format: the whole object is one profile's settings.
    if (!root.contains("profiles")) {
        app.profiles.insert_or_assign(std::string(DEFAULT_PROFILE_NAME), coerce(root, c));
        app.active_profile = DEFAULT_PROFILE_NAME;
        complete = c.complete;
        return app;
    }

    const ordered_json& profiles = root["profiles"];
    if (profiles.is_object()) {
        for (const auto& [name, value] : profiles.items()) {
            // A profile that is no object is dropped, and the file counts as not taken in full.
            if (value.is_object())
                app.profiles.insert_or_assign(name, coerce(value, c));
            else
                c.complete = false;
        }
    } else if (!is_empty_value(profiles)) {
        c.complete = false;
    }
    // Any other top-level key is lost on the next save, so it marks the file incomplete and gets
    // it kept.
    for (const auto& [key, value] : root.items())
        if (key != "active_profile" && key != "profiles") c.complete = false;

    // With no usable profile the defaults take over, but completeness still reflects what was
    // dropped.
    if (app.profiles.empty()) {
        app = default_app_config();
    } else {
        const auto active = root.find("active_profile");
        if (active != root.end() && active->is_string() && !active->get_ref<const std::string&>().empty())
            app.active_profile = active->get<std::string>();
        // A missing, empty or unknown active name falls back to the first profile kept.
        if (!app.profiles.contains(app.active_profile)) app.active_profile = app.profiles.front().first;
    }
    complete = c.complete;
    return app;
}

// The status is read with an error code, so a path that cannot be inspected counts as absent.
Loaded load_impl(const fs::path& config_path) {
    Loaded out;
    std::error_code ec;
    const fs::file_status st = fs::status(config_path, ec);
    out.report.file_found = fs::exists(st);
    out.regular_file = fs::is_regular_file(st);
    if (!out.report.file_found) {
        out.app = default_app_config();
        return out;
    }

    std::ifstream in(config_path, std::ios::binary);
    std::string text;
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // An unreadable file leaves text unset, which makes preserve move it aside rather than copy
    // it.
    if (!in || in.bad()) {
        out.report.complete = false;
        out.app = default_app_config();
        return out;
    }
    out.text = text;

    std::string_view body = text;
    // A UTF-8 byte order mark is skipped before parsing.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    // Parsing with exceptions off gives a discarded value on a syntax error instead of throwing.
    const ordered_json root = ordered_json::parse(body.begin(), body.end(), nullptr, false);
    if (root.is_discarded()) {
        out.report.complete = false;
        out.app = default_app_config();
        return out;
    }
    out.app = from_json(root, out.report.complete);
    return out;
}

std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    const std::tm tm = tavorel::platform::local_tm(now);
    char buf[32];
    // This layout has no colons, so it is valid in file names on every system, and the names sort
    // by time.
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
}

// Tries base, then base_2 up to base_9999: with "x" and "x_2" present it returns "x_3"; when all
// are taken it throws an already-exists error.
fs::path unique_sibling(const fs::path& base) {
    std::error_code ec;
    if (!fs::exists(base, ec)) return base;
    for (int n = 2; n <= 9999; ++n) {
        fs::path candidate = base;
        candidate += "_" + std::to_string(n);
        if (!fs::exists(candidate, ec)) return candidate;
    }
    throw platform::FileError(platform::already_exists_code(), base);
}

bool same_content(const fs::path& file, const std::string& content) {
    std::error_code ec;
    // A size mismatch or a size that cannot be read answers without reading the file.
    if (fs::file_size(file, ec) != content.size() || ec) return false;
    std::ifstream in(file, std::ios::binary);
    std::string other((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read that failed before the end counts as different content.
    return in.good() || in.eof() ? other == content : false;
}

// Keeps a settings file that could not be loaded in full beside it, under the name
// "<name>.ilegivel-<local time>": a copy when it could be read (none when an identical copy was
// kept before), the file itself moved aside when it could not. Returns where a file was moved.
std::optional<fs::path> preserve(const fs::path& target, const Loaded& existing) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string prefix = utf8_name(target) + std::string(PRESERVED_MARK);
    if (existing.text) {
        std::error_code ec;
        // A folder that cannot be listed ends the search quietly, and a new copy is written.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = utf8_name(it->path());
            // Names containing ".tmp-" are not counted as kept copies.
            if (name.starts_with(prefix) && name.find(".tmp-") == std::string::npos &&
                same_content(it->path(), *existing.text))
                return std::nullopt;
        }
        platform::write_file_atomically(unique_sibling(folder / from_utf8(prefix + local_stamp())), *existing.text);
        return std::nullopt;
    }
    if (!existing.regular_file) return std::nullopt;  // a folder or device there makes the write itself fail
    const fs::path aside = unique_sibling(folder / from_utf8(prefix + local_stamp()));
    std::error_code ec;
    // The returned path lets save_app_config move the file back if the new write fails.
    fs::rename(target, aside, ec);
    if (ec) throw platform::FileError(ec, target);
    return aside;
}

}  // namespace

AppConfig default_app_config() {
    AppConfig app;
    BackupConfig cfg;
    cfg.weekly_days.emplace();
    app.profiles.insert_or_assign(std::string(DEFAULT_PROFILE_NAME), std::move(cfg));
    app.active_profile = DEFAULT_PROFILE_NAME;
    return app;
}

BackupConfig _coerce_cfg(const ordered_json& raw) {
    if (!raw.is_object()) throw ConfigError("As configurações de um perfil devem ser um objeto JSON.");
    // Strict: a wrong type or unknown field throws ConfigError instead of being skipped.
    Coercion c{.strict = true};
    return coerce(raw, c);
}

ordered_json _settings_object(const BackupConfig& cfg) {
    ordered_json obj = ordered_json::object();
    for_each_field(cfg, [&](std::string_view name, const auto& field) {
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::optional<std::vector<int>>>) {
            // An unset week-day list is written as null, which assign reads back as unset.
            obj[std::string(name)] = field ? ordered_json(*field) : ordered_json(nullptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
            obj[std::string(name)] = name == "ftp_pass" ? platform::protect_secret(field) : field;
        } else {
            obj[std::string(name)] = field;
        }
    });
    return obj;
}

std::string _settings_file_text(const AppConfig& app, std::string_view newline) {
    ordered_json root = ordered_json::object();
    root["active_profile"] = app.active_profile;
    ordered_json profiles = ordered_json::object();
    for (const auto& [name, cfg] : app.profiles) profiles[name] = _settings_object(cfg);
    root["profiles"] = std::move(profiles);

    std::string text;
    try {
        // The strict handler throws on invalid UTF-8 instead of replacing it, so nothing partly
        // garbled is saved.
        text = root.dump(2, ' ', false, ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        throw ConfigError("As configurações contêm texto que não é UTF-8 válido; nada foi salvo.");
    }
    if (newline == "\n") return text;
    // Line breaks inside strings are escaped, so every "\n" left is a line end of the layout.
    std::string out;
    // Room for roughly one extra byte per 16, enough for "\r\n" line ends without repeated growth.
    out.reserve(text.size() + text.size() / 16);
    for (char ch : text) {
        if (ch == '\n')
            out += newline;
        else
            out += ch;
    }
    return out;
}

AppConfig load_app_config(const fs::path& config_path) {
    ConfigLoadReport ignored;
    return load_app_config(config_path, ignored);
}

AppConfig load_app_config(const fs::path& config_path, ConfigLoadReport& report) {
    Loaded loaded = load_impl(config_path);
    report = loaded.report;
    return std::move(loaded.app);
}

void save_app_config(const fs::path& config_path, const AppConfig& app) {
    // The text is built before the disk is touched, so a ConfigError here leaves the file as it
    // was.
    const std::string text = _settings_file_text(app, PLATFORM_NEWLINE);

    // Writing through a link keeps the link and replaces the file it points to.
    fs::path target = config_path;
    std::error_code ec;
    // A link that cannot be resolved is written over as the path itself.
    if (fs::is_symlink(fs::symlink_status(config_path, ec))) {
        const fs::path real = fs::canonical(config_path, ec);
        if (!ec) target = real;
    }

    // The current file is loaded again only to learn whether it was taken in full and must be
    // kept.
    const Loaded existing = load_impl(target);
    std::optional<fs::path> moved_aside;
    if (existing.report.file_found && !existing.report.complete) moved_aside = preserve(target, existing);
    try {
        platform::write_file_atomically(target, text);
    } catch (...) {
        // Nothing was written: the unreadable file goes back where the user had it.
        if (moved_aside) fs::rename(*moved_aside, target, ec);
        throw;
    }
}

BackupConfig load_config(const fs::path& config_path) {
    AppConfig app = load_app_config(config_path);
    // load_app_config always returns at least one profile, so front() has an element.
    if (const BackupConfig* cfg = app.profiles.find(app.active_profile)) return *cfg;
    return app.profiles.front().second;
}

void save_config(const fs::path& config_path, const BackupConfig& cfg) {
    // The whole file is loaded so that profiles other than the active one are saved unchanged.
    AppConfig app = load_app_config(config_path);
    app.profiles.insert_or_assign(app.active_profile, cfg);
    save_app_config(config_path, app);
}

}  // namespace tavorel::config
