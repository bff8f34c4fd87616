/*
 * Tests for the settings file that holds several backup profiles: load_app_config always returns
 * at least the default profile "Padrão" and reports through ConfigLoadReport whether a file was
 * found and whether it was read completely, while save_app_config writes a fixed layout with
 * passwords in protected form. When the file on disk was not read completely, the next save first
 * keeps its bytes in a copy whose name matches PRESERVED_NAME. The SettingsFile fixture gives each
 * test its own temporary folder and points the key folder there through XDG_CONFIG_HOME, so which
 * folder is active decides whether a stored password can be opened. Several tests hook
 * platform::_testing::before_rename to fail or kill a save just before the replacing rename and
 * then check that the old file is still there. ProfileMap is checked for insertion order,
 * replacement in place and lookups.
 */
#include "backup_app/config/app_config.h"

#ifdef _WIN32
#include "backup_app/platform/windows_api.h"
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup_app/platform/atomic_file.h"
#include "backup_app/platform/file_error.h"
#include "backup_app/platform/secret_protection.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tavorel::test::read_file;
using tavorel::test::TempDir;
using tavorel::test::write_file;

namespace tavorel::config {
namespace {

// A preserved copy is named after the settings file, then the date and time in fixed digit widths,
// with an optional numeric suffix after the time; preserved_copies counts only names that match
// all of this.
const std::regex PRESERVED_NAME(R"(config\.json\.ilegivel-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(_\d+)?)");

// Each test gets its own key folder through the environment the program reads.
class SettingsFile : public ::testing::Test {
protected:
    // Runs before every test, so each one starts from the "xdg" key folder inside its own
    // temporary directory and a key made by one test is never seen by another.
    void SetUp() override { use_key_folder("xdg"); }
    // Pointing the key folder somewhere else mid-test makes the program look for its key there,
    // which is how PasswordOfAnotherUserIsEmptyAndTheRestLoads stands for a second user; overwrite
    // 1 replaces the earlier value, and on Windows the call does nothing.
    void use_key_folder(const std::string& name) {
#ifdef _WIN32
        // The protection service keeps the key of the Windows user; there is no key folder.
        (void)name;
#else
        ::setenv("XDG_CONFIG_HOME", (tmp / name).c_str(), 1);
#endif
    }

    // Lists the files in the temporary folder whose whole name matches PRESERVED_NAME; regex_match
    // needs the full name to match, so config.json itself is left out, and sorting gives tests a
    // stable order to index.
    std::vector<fs::path> preserved_copies() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (std::regex_match(e.path().filename().string(), PRESERVED_NAME)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Removed with its contents when the fixture ends, so key folders, copies and settings files
    // do not outlive the test.
    TempDir tmp;
    // The settings file every test loads and saves; it does not exist until a test writes it.
    fs::path path = tmp / "config.json";
};

// Loading always gives weekly_days a list (checked in LoaderFallbacks), while a default
// BackupConfig holds none, so expected values pass through here before comparing; a list that is
// already there is kept as it is.
BackupConfig with_list(BackupConfig c) {
    if (!c.weekly_days) c.weekly_days.emplace();
    return c;
}

// One input to load_app_config and what it must give: names is the expected profile order, active
// the expected active profile, complete the expected report flag, and check holds extra assertions
// when set.
struct LoadCase {
    const char* label;
    std::optional<std::string> file;  // nullopt: no file
    std::vector<std::string> names;
    std::string active;
    bool complete;
    std::function<void(const AppConfig&)> check = nullptr;
};

TEST_F(SettingsFile, LoaderFallbacks) {
    const std::vector<std::string> padrao = {"Padrão"};
    // The cases show the rules: a profiles member that is empty, null, false, 0 or "" gives the
    // default profile and still counts as complete, while a non-empty array does not; an object
    // with no profiles member is read as one legacy profile named Padrão; an active name that is
    // missing, empty, null or unknown falls to the first profile in file order, and "alfa" does
    // not match "Alfa".
    const std::vector<LoadCase> cases = {
        {"no file", std::nullopt, padrao, "Padrão", true,
         [](const AppConfig& a) { EXPECT_EQ(a.profiles.at("Padrão"), with_list(BackupConfig{})); }},
        {"profiles empty object", R"({"active_profile": "Outro", "profiles": {}})", padrao, "Padrão", true},
        {"profiles null", R"({"active_profile": "Outro", "profiles": null})", padrao, "Padrão", true},
        {"profiles false", R"({"profiles": false})", padrao, "Padrão", true},
        {"profiles 0", R"({"profiles": 0})", padrao, "Padrão", true},
        {"profiles empty string", R"({"profiles": ""})", padrao, "Padrão", true},
        {"profiles empty array", R"({"profiles": []})", padrao, "Padrão", true},
        {"non-object profile dropped, active falls to the first",
         R"({"active_profile": "B", "profiles": {"A": {}, "B": 5, "C": {"ftp_port": 2}}})", {"A", "C"}, "A", false,
         [](const AppConfig& a) { EXPECT_EQ(a.profiles.at("C").ftp_port, 2); }},
        {"active missing: first in file order", R"({"profiles": {"Zeta": {}, "Alfa": {}}})", {"Zeta", "Alfa"}, "Zeta",
         true},
        {"active empty", R"({"active_profile": "", "profiles": {"Zeta": {}, "Alfa": {}}})", {"Zeta", "Alfa"}, "Zeta",
         true},
        {"active null", R"({"active_profile": null, "profiles": {"Zeta": {}, "Alfa": {}}})", {"Zeta", "Alfa"}, "Zeta",
         true},
        {"active unknown", R"({"active_profile": "alfa", "profiles": {"Zeta": {}, "Alfa": {}}})", {"Zeta", "Alfa"},
         "Zeta", true},
        {"active named", R"({"active_profile": "Alfa", "profiles": {"Zeta": {}, "Alfa": {}}})", {"Zeta", "Alfa"},
         "Alfa", true},
        {"partial object takes defaults", R"({"profiles": {"A": {"source_dir": "D:\\x", "ftp_port": 2121}}})", {"A"},
         "A", true,
         [](const AppConfig& a) {
             // Built from the defaults plus only the two members the file gives, so a change to
             // any other field on load fails the comparison.
             BackupConfig expected = with_list({});
             expected.source_dir = "D:\\x";
             expected.ftp_port = 2121;
             EXPECT_EQ(a.profiles.at("A"), expected);
         }},
        {"weekly_days null", R"({"profiles": {"A": {"weekly_days": null}}})", {"A"}, "A", true,
         [](const AppConfig& a) { EXPECT_EQ(a.profiles.at("A").weekly_days, std::vector<int>{}); }},
        {"legacy single profile", R"({"source_dir": "C:\\Fotos", "ftp_port": 2121, "weekly_days": [6, 1.9]})", padrao,
         "Padrão", true,
         [](const AppConfig& a) {
             // In the legacy form the top-level object itself is the profile; the week day 1.9 is
             // cut down to 1.
             EXPECT_EQ(a.profiles.at("Padrão").source_dir, "C:\\Fotos");
             EXPECT_EQ(a.profiles.at("Padrão").ftp_port, 2121);
             EXPECT_EQ(a.profiles.at("Padrão").weekly_days, (std::vector<int>{6, 1}));
         }},
        {"legacy with empty object", "{}", padrao, "Padrão", true},
        {"top level array", "[1, 2]", padrao, "Padrão", false},
        {"top level string", R"("texto")", padrao, "Padrão", false},
        {"top level null", "null", padrao, "Padrão", false},
        {"syntax error", R"({"profiles": {"A": {})", padrao, "Padrão", false},
        {"empty file", "", padrao, "Padrão", false},
        {"invalid UTF-8", "{\"profiles\": {\"A\": {\"source_dir\": \"\xff\xfe\"}}}", padrao, "Padrão", false},
        {"byte-order mark is skipped", "\xEF\xBB\xBF{\"profiles\": {\"A\": {\"ftp_port\": 3}}}", {"A"}, "A", true,
         [](const AppConfig& a) { EXPECT_EQ(a.profiles.at("A").ftp_port, 3); }},
        {"member naming no field is ignored, the profile kept",
         R"({"profiles": {"A": {"source_dri": "x", "ftp_port": 4}, "B": {}}})", {"A", "B"}, "A", false,
         [](const AppConfig& a) {
             // A member that names no field leaves the profile in place but marks the load
             // incomplete, and its value is not copied into the field it resembles.
             EXPECT_EQ(a.profiles.at("A").ftp_port, 4);
             EXPECT_EQ(a.profiles.at("A").source_dir, "");
         }},
        {"wrong types take the defaults",
         R"({"profiles": {"A": {"ftp_port": "2121", "compress_zip": 0, "source_dir": "s", "ftp_host": 7,
             "monthly_day": 2.5, "interval_minutes": 99999999999, "weekly_days": "1"}}})",
         {"A"}, "A", false,
         [](const AppConfig& a) {
             // Every wrongly typed member falls back to its default, including the fraction 2.5
             // for monthly_day and a number too large for interval_minutes, so only source_dir
             // differs from the defaults.
             BackupConfig expected = with_list({});
             expected.source_dir = "s";
             EXPECT_EQ(a.profiles.at("A"), expected);
         }},
        {"whole number written as a fraction", R"({"profiles": {"A": {"ftp_port": 2121.0}}})", {"A"}, "A", true,
         [](const AppConfig& a) { EXPECT_EQ(a.profiles.at("A").ftp_port, 2121); }},
        {"week-day elements that are not numbers", R"({"profiles": {"A": {"weekly_days": [1.7, "x", 3, -2.5]}}})",
         {"A"}, "A", false,
         [](const AppConfig& a) { EXPECT_EQ(a.profiles.at("A").weekly_days, (std::vector<int>{1, 3, -2})); }},
        {"profiles neither object nor empty", R"({"active_profile": "A", "profiles": [{"source_dir": "x"}]})", padrao,
         "Padrão", false},
        {"legacy object with the active name", R"({"active_profile": "A", "source_dir": "x"})", padrao, "Padrão",
         false, [](const AppConfig& a) { EXPECT_EQ(a.profiles.at("Padrão").source_dir, "x"); }},
        {"unknown top-level member beside profiles", R"({"profiles": {"A": {}}, "versao": 2})", {"A"}, "A", false},
        {"plain password taken as it stands", R"({"profiles": {"A": {"ftp_pass": "aberta"}}})", {"A"}, "A", true,
         [](const AppConfig& a) { EXPECT_EQ(a.profiles.at("A").ftp_pass, "aberta"); }},
        {"duplicate member: the last wins", R"({"profiles": {"A": {"ftp_port": 1, "ftp_port": 2}}})", {"A"}, "A",
         true, [](const AppConfig& a) { EXPECT_EQ(a.profiles.at("A").ftp_port, 2); }},
    };
    // Each case removes the file first and writes its own text only when it has one, so no case
    // reads what an earlier case left.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        fs::remove(path);
        if (tc.file) write_file(path, *tc.file);
        ConfigLoadReport report;
        const AppConfig app = load_app_config(path, report);
        EXPECT_EQ(app.profiles.names(), tc.names);
        EXPECT_EQ(app.active_profile, tc.active);
        // file_found follows only whether a file existed, even when nothing in it could be read.
        EXPECT_EQ(report.file_found, tc.file.has_value());
        EXPECT_EQ(report.complete, tc.complete);
        // Every loaded profile has a list, including ones written with weekly_days null or without
        // it.
        for (const auto& [name, cfg] : app.profiles) EXPECT_TRUE(cfg.weekly_days.has_value()) << name;
        if (tc.check) tc.check(app);
        // Loading alone never writes anything.
        EXPECT_TRUE(preserved_copies().empty());
    }
}

TEST_F(SettingsFile, LayoutByteForByte) {
    AppConfig app;
    BackupConfig first;
    first.source_dir = "C:\\Usuários\\Zé\\Fotos";
    first.ftp_user = "a\tb\"c";
    first.schedule_type = "weekly";
    first.weekly_days = std::vector<int>{0, 2};
    first.schedule_enabled = true;
    first.ftp_tls = true;
    first.ftp_tls_fingerprint = std::string(64, 'a');
    first.ftp_retention = true;
    app.profiles.insert_or_assign("Padrão", first);
    BackupConfig second;
    second.weekly_days = std::vector<int>{};
    second.ftp_port = 2121;
    app.profiles.insert_or_assign("Noturno", second);
    app.active_profile = "Noturno";

    // The exact text save must produce: members in a fixed order, two-space indents, one array
    // element per line and an empty list as [], tab and quote escaped while accented letters stay
    // raw; both passwords are empty, so no protected value appears.
    const std::string expected = R"({
  "active_profile": "Noturno",
  "profiles": {
    "Padrão": {
      "source_dir": "C:\\Usuários\\Zé\\Fotos",
      "destination_dir": "",
      "compress_zip": true,
      "include_timestamp": true,
      "autostart": false,
      "local_enabled": true,
      "ftp_enabled": false,
      "ftp_host": "",
      "ftp_port": 21,
      "ftp_user": "a\tb\"c",
      "ftp_pass": "",
      "ftp_remote_dir": "/",
      "retention_enabled": false,
      "retention_keep_last": 10,
      "retention_keep_days": 0,
      "mirror_enabled": false,
      "require_ac_power": false,
      "cpu_limit_enabled": false,
      "cpu_limit_percent": 70,
      "sha256_enabled": true,
      "encrypt_enabled": false,
      "incremental_enabled": false,
      "schedule_type": "weekly",
      "interval_minutes": 60,
      "daily_time_hhmm": "09:00",
      "weekly_days": [
        0,
        2
      ],
      "monthly_day": 1,
      "schedule_enabled": true,
      "ftp_tls": true,
      "ftp_tls_fingerprint": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "ftp_retention": true
    },
    "Noturno": {
      "source_dir": "",
      "destination_dir": "",
      "compress_zip": true,
      "include_timestamp": true,
      "autostart": false,
      "local_enabled": true,
      "ftp_enabled": false,
      "ftp_host": "",
      "ftp_port": 2121,
      "ftp_user": "",
      "ftp_pass": "",
      "ftp_remote_dir": "/",
      "retention_enabled": false,
      "retention_keep_last": 10,
      "retention_keep_days": 0,
      "mirror_enabled": false,
      "require_ac_power": false,
      "cpu_limit_enabled": false,
      "cpu_limit_percent": 70,
      "sha256_enabled": true,
      "encrypt_enabled": false,
      "incremental_enabled": false,
      "schedule_type": "manual",
      "interval_minutes": 60,
      "daily_time_hhmm": "09:00",
      "weekly_days": [],
      "monthly_day": 1,
      "schedule_enabled": false,
      "ftp_tls": false,
      "ftp_tls_fingerprint": "",
      "ftp_retention": false
    }
  }
})";
    // Builds the CRLF form by turning each \n into \r\n; the raw string holds no \r, so no line
    // end is doubled.
    std::string crlf;
    for (char c : expected) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    save_app_config(path, app);
    // The file takes the platform's line ends.
#ifdef _WIN32
    EXPECT_EQ(read_file(path), crlf);
#else
    EXPECT_EQ(read_file(path), expected);
#endif
    // _settings_file_text takes the line end as an argument, so the CRLF layout is checked on
    // every platform, not only on Windows.
    EXPECT_EQ(_settings_file_text(app, "\r\n"), crlf);

    // A record built with no arguments holds no list, written as null.
    app.profiles.insert_or_assign("Noturno", BackupConfig{});
    // The search includes the six-space indent and both line ends, so it matches only the whole
    // weekly_days line of a profile.
    EXPECT_NE(_settings_file_text(app, "\n").find("\n      \"weekly_days\": null,\n"), std::string::npos);
}

// Files written before FTP over TLS existed load with it off; a fingerprint typed by hand in the
// file, with colons and capitals, loads as the 64 lowercase digits the client compares.
TEST_F(SettingsFile, FtpTlsFieldsDefaultAndFingerprintIsNormalized) {
    // Profile A has no TLS members at all, B has a fingerprint with surrounding spaces, colons and
    // capitals, and C one that is not hexadecimal.
    write_file(path, R"({"active_profile": "A", "profiles": {
        "A": {"ftp_enabled": true, "ftp_host": "h"},
        "B": {"ftp_tls": true, "ftp_tls_fingerprint": " AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89 "},
        "C": {"ftp_tls": true, "ftp_tls_fingerprint": "não é hex"}}})");
    ConfigLoadReport report;
    const AppConfig app = load_app_config(path, report);
    // Absent TLS members and a fingerprint that is not hexadecimal do not count as damage, so the
    // load stays complete.
    EXPECT_TRUE(report.complete);
    const BackupConfig* a = app.profiles.find("A");
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->ftp_tls);
    EXPECT_EQ(a->ftp_tls_fingerprint, "");
    // Nor did the server's retention: older files leave the server's backups alone.
    EXPECT_FALSE(a->ftp_retention);
    // Spaces and colons are dropped and letters lowered: 32 two-digit groups give the 64 digits.
    EXPECT_EQ(app.profiles.find("B")->ftp_tls_fingerprint,
              "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    // Kept as written, for validate() to refuse with its message.
    BackupConfig c = *app.profiles.find("C");
    EXPECT_EQ(c.ftp_tls_fingerprint, "não é hex");
    // The other fields are set so that the fingerprint is the only check left to fail: FTP on with
    // a host, an existing source folder and local off.
    c.ftp_enabled = true;
    c.ftp_host = "h";
    c.source_dir = tmp.path().string();
    c.local_enabled = false;
    EXPECT_EQ(c.validate(), (std::pair<bool, std::string>{
                                false, "A impressão digital do certificado do FTP deve ter 64 dígitos hexadecimais."}));
    // 63 zeros plus ":0" gives 64 digits once the colon goes, so validate accepts it.
    c.ftp_tls_fingerprint = std::string(63, '0') + ":0";
    EXPECT_TRUE(c.validate().first) << c.validate().second;
}

TEST_F(SettingsFile, RoundTripKeepsOrderAccentsPathsAndPassword) {
    AppConfig app;
    BackupConfig a;
    a.source_dir = "C:\\Users\\José\\Documents";
    a.destination_dir = "\\\\servidor\\compartilhado\\backups";
    a.ftp_enabled = true;
    a.ftp_host = "ftp.exemplo.com.br";
    a.ftp_user = "joão";
    a.ftp_pass = "s3nh@ com ção \"aspas\" \\ barra";
    a.weekly_days = std::vector<int>{4, 1};
    BackupConfig b;
    b.weekly_days = std::vector<int>{};
    b.schedule_type = "hourly";
    b.retention_keep_days = -3;
    // Inserted as Zeta, Cópia ÇÃO, Alfa, an order that is not alphabetical, so equality after
    // loading shows file order is kept; retention_keep_days -3 also comes back as written.
    app.profiles.insert_or_assign("Zeta", b);
    app.profiles.insert_or_assign("Cópia ÇÃO", a);
    app.profiles.insert_or_assign("Alfa", with_list({}));
    app.active_profile = "Cópia ÇÃO";

    save_app_config(path, app);
    ConfigLoadReport report;
    // The whole AppConfig compares equal, clear password included, so load opens what save
    // protected with the same key folder.
    EXPECT_EQ(load_app_config(path, report), app);
    EXPECT_TRUE(report.complete);

    const std::string text = read_file(path);
    // The clear password never appears in the file text.
    EXPECT_EQ(text.find("s3nh@"), std::string::npos);
    EXPECT_EQ(text.find("\\u"), std::string::npos) << "non-ASCII must be written unescaped";
    EXPECT_NE(text.find("\"Cópia ÇÃO\": {"), std::string::npos);
    EXPECT_NE(text.find(R"("source_dir": "C:\\Users\\José\\Documents")"), std::string::npos);
    // A network path: JSON escaping doubles each backslash once, so the two leading ones become
    // four.
    EXPECT_NE(text.find(R"("destination_dir": "\\\\servidor\\compartilhado\\backups")"), std::string::npos);
    const ordered_json parsed = ordered_json::parse(text);
    // The written value is recognized as protected, while an empty password is written as an empty
    // string.
    EXPECT_TRUE(platform::is_protected_secret(parsed["profiles"]["Cópia ÇÃO"]["ftp_pass"].get<std::string>()));
    EXPECT_EQ(parsed["profiles"]["Zeta"]["ftp_pass"], "");
    // A complete load followed by a save keeps no copy.
    EXPECT_TRUE(preserved_copies().empty());
}

TEST_F(SettingsFile, LegacyFileIsWrittenBackAsProfiles) {
    write_file(path, R"({"source_dir": "C:\\x", "ftp_pass": "antiga"})");
    AppConfig app = load_app_config(path);
    save_app_config(path, app);
    const ordered_json parsed = ordered_json::parse(read_file(path));
    EXPECT_EQ(parsed["active_profile"], "Padrão");
    EXPECT_EQ(parsed["profiles"]["Padrão"]["source_dir"], "C:\\x");
    // The plain password of the legacy file is written in protected form, yet loading again still
    // gives back the same AppConfig with "antiga".
    EXPECT_NE(parsed["profiles"]["Padrão"]["ftp_pass"], "antiga");
    EXPECT_EQ(load_app_config(path), app);
    EXPECT_TRUE(preserved_copies().empty()) << "a legacy file loads in full";
}

TEST_F(SettingsFile, SaveConfigReplacesOnlyTheActiveProfile) {
    write_file(path, R"({"active_profile": "B", "profiles": {"A": {"ftp_port": 1}, "B": {"ftp_port": 2}, "C": {}}})");
    // load_config returns the active profile, here B.
    EXPECT_EQ(load_config(path).ftp_port, 2);
    BackupConfig cfg = with_list({});
    cfg.ftp_port = 99;
    // save_config replaces only the active profile; the others and their order stay as they were
    // in the file.
    save_config(path, cfg);
    const AppConfig app = load_app_config(path);
    EXPECT_EQ(app.profiles.names(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(app.active_profile, "B");
    EXPECT_EQ(app.profiles.at("A").ftp_port, 1);
    EXPECT_EQ(app.profiles.at("B"), cfg);

    fs::remove(path);
    // With no file, save_config creates one holding only Padrão, which is then active.
    save_config(path, cfg);
    EXPECT_EQ(load_app_config(path).profiles.names(), std::vector<std::string>{"Padrão"});
    EXPECT_EQ(load_config(path), cfg);
}

TEST_F(SettingsFile, CoerceCfgIsStrict) {
    // _coerce_cfg throws ConfigError on an unknown member, a wrongly typed member or a value that
    // is not an object, where load_app_config falls back instead.
    EXPECT_THROW((void)_coerce_cfg(ordered_json::parse(R"({"source_dri": "x"})")), ConfigError);
    EXPECT_THROW((void)_coerce_cfg(ordered_json::parse(R"({"ftp_port": "21"})")), ConfigError);
    EXPECT_THROW((void)_coerce_cfg(ordered_json::parse("[]")), ConfigError);
    // A null list becomes empty, and daily_time_hhmm is taken without checking its form.
    const BackupConfig c = _coerce_cfg(ordered_json::parse(R"({"weekly_days": null, "daily_time_hhmm": "x"})"));
    EXPECT_EQ(c.weekly_days, std::vector<int>{});
    EXPECT_EQ(c.daily_time_hhmm, "x");
    const BackupConfig other =
        _coerce_cfg(ordered_json{{"ftp_pass", "tavorel:aes256gcm:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}});
    EXPECT_EQ(other.ftp_pass, "");
}

TEST_F(SettingsFile, UnparseableFileIsKeptBeforeTheFirstSave) {
    // The comma before the closing brace makes the whole text a syntax error.
    const std::string broken = "{\"profiles\": {\"Meu perfil\": {\"source_dir\": \"C:\\\\x\",}}}";
    write_file(path, broken);
    ConfigLoadReport report;
    AppConfig app = load_app_config(path, report);
    EXPECT_FALSE(report.complete);
    // Loading gives exactly the defaults and writes nothing yet.
    EXPECT_EQ(app, default_app_config());
    EXPECT_TRUE(preserved_copies().empty());

    // The first save keeps the broken bytes unchanged in a copy, then writes the new file.
    save_app_config(path, app);
    auto copies = preserved_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), broken);
    EXPECT_EQ(load_app_config(path), app);

    // The file is whole now: later saves keep no further copies.
    save_app_config(path, app);
    EXPECT_EQ(preserved_copies().size(), 1u);

    // The same damage again is not kept twice; a different one is.
    write_file(path, broken);
    // The same broken text is written again; an identical copy already exists, so none is added.
    save_app_config(path, app);
    EXPECT_EQ(preserved_copies().size(), 1u);
    write_file(path, "[\"outro\"]");
    save_app_config(path, app);
    copies = preserved_copies();
    ASSERT_EQ(copies.size(), 2u);
    // Copies are sorted by name, not content, so the new one may be either of the two.
    EXPECT_TRUE(read_file(copies[0]) == "[\"outro\"]" || read_file(copies[1]) == "[\"outro\"]");
}

TEST_F(SettingsFile, PartlyReadableFileKeepsItsProfilesAndACopy) {
    const std::string text =
        R"({"active_profile": "B", "profiles": {"A": {"source_dir": "C:\\a", "retencao": 5}, "B": {"ftp_port": "x"}}})";
    write_file(path, text);
    AppConfig app = load_app_config(path);
    EXPECT_EQ(app.profiles.names(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(app.active_profile, "B");
    EXPECT_EQ(app.profiles.at("A").source_dir, "C:\\a");
    EXPECT_EQ(app.profiles.at("B").ftp_port, 21);

    save_app_config(path, app);
    const auto copies = preserved_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), text);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    // Masking with 077 checks that group and others have no access to the copy.
    EXPECT_EQ(st.st_mode & 077, 0u) << "the copy may hold a password written by hand";
#endif
    EXPECT_EQ(load_app_config(path), app);
}

TEST_F(SettingsFile, UnreadableFileIsMovedAsideBeforeTheSave) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no permission bits that make a file unreadable yet renameable (wine does not "
                    "enforce ACLs), and a file locked against reading cannot be moved aside either";
#endif
    TAVOREL_REQUIRE_PERMISSIONS();
    const std::string original = R"({"active_profile": "Meu", "profiles": {"Meu": {"source_dir": "C:\\x"}}})";
    write_file(path, original);
#ifndef _WIN32
    ::chmod(path.c_str(), 0);
#endif

    ConfigLoadReport report;
    // The file exists but cannot be read, so file_found is true and the defaults are returned.
    const AppConfig app = load_app_config(path, report);
    EXPECT_TRUE(report.file_found);
    EXPECT_FALSE(report.complete);
    EXPECT_EQ(app, default_app_config());

    // A save that fails after moving the file aside puts it back.
    platform::_testing::before_rename = [](const fs::path&) { throw std::runtime_error("disco cheio"); };
    EXPECT_THROW(save_app_config(path, app), std::runtime_error);
    platform::_testing::before_rename = nullptr;
    EXPECT_TRUE(preserved_copies().empty());
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), original.size());

    // With the hook cleared, this save moves the unreadable file aside as the one copy.
    save_app_config(path, app);
    const auto copies = preserved_copies();
    ASSERT_EQ(copies.size(), 1u);
#ifndef _WIN32
    ::chmod(copies[0].c_str(), 0600);
#endif
    EXPECT_EQ(read_file(copies[0]), original);
    EXPECT_EQ(load_app_config(path), app);
}

TEST_F(SettingsFile, InterruptedSaveLeavesTheOldFile) {
    AppConfig old_app = default_app_config();
    old_app.profiles.at("Padrão").source_dir = "C:\\antigo";
    old_app.profiles.at("Padrão").ftp_pass = "senha antiga";
    save_app_config(path, old_app);
    const std::string old_text = read_file(path);

    AppConfig new_app = old_app;
    new_app.profiles.insert_or_assign("Novo", with_list({}));
    new_app.active_profile = "Novo";
#ifdef _WIN32
    // The writer is a child process that ends abruptly just before the rename, like a power cut.
    EXPECT_EXIT(
        {
            platform::_testing::before_rename = [](const fs::path&) { ::TerminateProcess(::GetCurrentProcess(), 77); };
            save_app_config(path, new_app);
            ::ExitProcess(0);
        },
        ::testing::ExitedWithCode(77), "");
#else
    // The child runs the save and kills itself with SIGKILL from the hook just before the rename,
    // so no cleanup runs, as in a power cut; the parent checks the signal to know the hook was
    // reached.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        platform::_testing::before_rename = [](const fs::path&) { ::kill(::getpid(), SIGKILL); };
        save_app_config(path, new_app);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer was not stopped before the rename";
#endif

    // The old file is left byte for byte and still loads in full.
    EXPECT_EQ(read_file(path), old_text);
    ConfigLoadReport report;
    EXPECT_EQ(load_app_config(path, report), old_app);
    EXPECT_TRUE(report.complete);
}

TEST_F(SettingsFile, SaveIntoAMissingFolderFails) {
    // Save does not create the missing folder; it throws FileError.
    EXPECT_THROW(save_app_config(tmp / "nao-existe" / "config.json", default_app_config()), platform::FileError);
}

TEST_F(SettingsFile, PasswordOfAnotherUserIsEmptyAndTheRestLoads) {
    AppConfig app = default_app_config();
    app.profiles.at("Padrão").ftp_pass = "segredo";
    app.profiles.at("Padrão").ftp_host = "ftp.exemplo";
    save_app_config(path, app);
    const std::string text = read_file(path);

#ifdef _WIN32
    // Another Windows user's protected value cannot be made here; a damaged one fails the same way.
    const std::string marker = "tavorel:dpapi:v1:";
    // Overwrites 8 characters right after the marker so the protected value no longer opens.
    const std::size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos);
    std::string other = text;
    other.replace(at + marker.size(), 8, "QUJDREVG");
    write_file(path, other);
#else
    // The new key folder holds no key for the stored value, so its password cannot be opened.
    use_key_folder("another-user");
#endif
    ConfigLoadReport report;
    const AppConfig loaded = load_app_config(path, report);
    // Only the password is lost: the load is marked incomplete and every other field loads.
    EXPECT_FALSE(report.complete);
    EXPECT_EQ(loaded.profiles.at("Padrão").ftp_pass, "");
    EXPECT_EQ(loaded.profiles.at("Padrão").ftp_host, "ftp.exemplo");

    // Saving under the other key keeps the original beside it, so the password is not gone for good.
    save_app_config(path, loaded);
    const auto copies = preserved_copies();
    ASSERT_EQ(copies.size(), 1u);
#ifdef _WIN32
    EXPECT_EQ(read_file(copies[0]), other);
#else
    EXPECT_EQ(read_file(copies[0]), text);
    // Back under the first key folder, the copy still opens to the original password.
    use_key_folder("xdg");
    EXPECT_EQ(load_app_config(copies[0]).profiles.at("Padrão").ftp_pass, "segredo");
#endif
}

#ifndef _WIN32
// The key file exists only where no user-scoped protection service does.
TEST_F(SettingsFile, KeyFileOthersCanReadStopsTheSave) {
    AppConfig app = default_app_config();
    app.profiles.at("Padrão").ftp_pass = "primeira";
    save_app_config(path, app);
    const std::string before = read_file(path);
    // Makes the key file readable by group and others.
    ASSERT_EQ(::chmod((tmp / "xdg" / "tavorel" / "secret.key").c_str(), 0644), 0);

    app.profiles.at("Padrão").ftp_pass = "segunda-senha";
    try {
        save_app_config(path, app);
        ADD_FAILURE() << "saved with a key others can read";
    } catch (const platform::SecretError& e) {
        // The save refuses with SecretError, and its message names neither the new nor the old
        // password.
        EXPECT_EQ(std::string(e.what()).find("senha-"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("primeira"), std::string::npos);
    }
    EXPECT_EQ(read_file(path), before);

    // Without a password nothing needs the key.
    app.profiles.at("Padrão").ftp_pass.clear();
    // With every password empty, save does not need the key and succeeds despite its mode.
    save_app_config(path, app);
    EXPECT_EQ(load_app_config(path), app);
}

#endif

TEST_F(SettingsFile, SaveThroughALinkReplacesTheLinkedFile) {
    fs::create_directory(tmp / "real");
    write_file(tmp / "real" / "config.json", "{}");
    std::error_code ec;
    fs::create_symlink(tmp / "real" / "config.json", path, ec);
#ifdef _WIN32
    if (ec) GTEST_SKIP() << "this Windows does not let the user create symbolic links: " << ec.message();
#endif
    ASSERT_FALSE(ec) << ec.message();
    AppConfig app = default_app_config();
    app.profiles.at("Padrão").ftp_port = 2222;
    // The save writes the file the link points to and leaves the link in place.
    save_app_config(path, app);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(load_app_config(tmp / "real" / "config.json"), app);
}

TEST(ProfileMap, KeepsInsertionOrder) {
    ProfileMap map;
    map.insert_or_assign("b", BackupConfig{});
    map.insert_or_assign("a", BackupConfig{});
    BackupConfig changed;
    changed.ftp_port = 1;
    map.insert_or_assign("b", changed);  // replaced in place
    map.insert_or_assign("c", BackupConfig{});
    EXPECT_EQ(map.names(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(map.at("b").ftp_port, 1);
    // erase returns true for a name it removed and false once the name is gone.
    EXPECT_TRUE(map.erase("a"));
    EXPECT_FALSE(map.erase("a"));
    // Lookups compare names exactly, so case matters.
    EXPECT_FALSE(map.contains("B"));
    EXPECT_EQ(map.names(), (std::vector<std::string>{"b", "c"}));
    // at throws std::out_of_range for a name that is not in the map.
    EXPECT_THROW((void)map.at("a"), std::out_of_range);
}

}  // namespace
}  // namespace tavorel::config
