// `tavorel-cli restore|verify` of a backup kept in a destination: an ftp:// address or
// --from local|ftp NAME of a profile, on ProFTPD and pyftpdlib, in clear text and over TLS.
#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup_app/config/app_config.h"
#include "support/ftp_servers.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace fs = std::filesystem;
using tavorel::test::cli_path;
using tavorel::test::files_below;
using tavorel::test::run_command;
using tavorel::test::TempDir;
using tavorel::test::write_file;
using testing::HasSubstr;

namespace {

// Password for the --encrypt backup, passed to the CLI through TAVOREL_ZIP_PASSWORD.
const std::string ZIP_PASSWORD = "senha do zip";

using Tree = std::map<std::string, std::string>;

// Sorted entry names of the folder, or none when it does not exist; the sorting lets make_backups
// use binary_search on an earlier listing.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder))
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The backups of one source folder "Docs" made by the program in `made`: a ZIP, an encrypted ZIP, a
// folder backup and an incremental chain of three, each with what it gives back.
struct MadeBackups {
    std::map<std::string, Tree> expected;  // by backup name
    std::string newest_member;
    std::vector<std::string> chain;  // oldest first
};

// Runs six backups of dir/Docs into dir/made and records the source tree each one saw. The three
// chain runs share one manifest and change the source between runs, so each chain member expects a
// different tree.
MadeBackups make_backups(const fs::path& dir) {
    const fs::path src = dir / "Docs", made = dir / "made";
    MadeBackups out;
    auto backup = [&](std::vector<std::string> extra, const std::map<std::string, std::string>& env = {}) {
        // The new backup's name is the one entry of made that was absent before the run, with
        // checksum files left out.
        const auto before = names_in(made);
        std::vector<std::string> argv{cli_path(), "backup", "--source", src.string(), "--dest", made.string(),
                                      "--create-dest"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto r = run_command(argv, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string name;
        for (const auto& n : names_in(made))
            if (!std::binary_search(before.begin(), before.end(), n) && !n.ends_with(".sha256")) name = n;
        // The tree is taken right after the run, so it is exactly what restoring this backup must
        // give back.
        out.expected[name] = files_below(src);
        return name;
    };
    // A 200 000-byte file, plus a non-ASCII name in a subfolder.
    write_file(src / "a.txt", std::string(200'000, 'a'));
    write_file(src / "sub/ç b.txt", "bê");
    backup({"--zip"});
    backup({"--zip", "--encrypt"}, {{"TAVOREL_ZIP_PASSWORD", ZIP_PASSWORD}});
    backup({});
    // --timestamp gives each chain member its own name; the shared manifest makes the second and
    // third runs incremental.
    const std::vector<std::string> chain{"--zip", "--timestamp", "--manifest", (dir / "manifest.json").string()};
    out.chain.push_back(backup(chain));
    write_file(src / "c.txt", "novo");
    out.chain.push_back(backup(chain));
    fs::remove(src / "sub/ç b.txt");
    write_file(src / "a.txt", "mudou");
    out.chain.push_back(backup(chain));
    // The third chain member is the newest; restoring it needs the earlier two.
    out.newest_member = out.chain.back();
    return out;
}

// Saves an app config whose only profile, Casa, is active. Its source is a folder named Docs
// beside the config file, and change fills in the rest.
fs::path write_config(const fs::path& path, const std::function<void(tavorel::config::BackupConfig&)>& change) {
    tavorel::config::BackupConfig cfg;
    cfg.source_dir = (path.parent_path() / "Docs").string();
    change(cfg);
    tavorel::config::AppConfig app{.active_profile = "Casa"};
    app.profiles.insert_or_assign("Casa", cfg);
    fs::create_directories(path.parent_path());
    tavorel::config::save_app_config(path, app);
    return path;
}

}  // namespace

TEST(CliRestoreFrom, LocalDestinationByNameAndRefusedNames) {
    TempDir dir;
    const MadeBackups made = make_backups(dir.path());
    const fs::path config = write_config(dir / "app/config.json", [&](auto& cfg) {
        cfg.destination_dir = (dir / "made").string();
    });
    // TMPDIR points into dir, so any temporary folder left behind by restore or verify would show
    // up in dir/tmp.
    const std::map<std::string, std::string> env{{"TAVOREL_ZIP_PASSWORD", ZIP_PASSWORD}, {"TMPDIR", (dir / "tmp").string()}};
    fs::create_directories(dir / "tmp");
    int i = 0;
    for (const auto& [name, tree] : made.expected) {
        const fs::path out = dir / "outs" / std::to_string(++i);
        // Each backup is restored by name from the profile's local destination into its own folder
        // and must give back exactly its tree; verify with --chain must pass too.
        const auto r = run_command({cli_path(), "restore", "--config", config.string(), "--from", "local", name, "--to", out.string()}, env);
        EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
        EXPECT_EQ(files_below(out), tree) << name;
        const auto v = run_command({cli_path(), "verify", "--from", "local", name, "--chain", "--config", config.string()}, env);
        EXPECT_EQ(v.exit_code, 0) << name << ": " << v.out << v.err;
    }
    EXPECT_EQ(names_in(dir / "outs").size(), made.expected.size());  // no temporary folder left
    EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{});

    // Names with path parts are refused as invalid, and names of another source or of a checksum
    // file as not backups of Docs. A well-formed but absent name is refused as not found. Each of
    // these exits 1.
    const std::pair<std::string, std::string> refused[] = {
        {"../made/" + made.newest_member, "Nome de backup inválido"},
        {"sub/Backup_Docs.zip", "Nome de backup inválido"},
        {"..", "Nome de backup inválido"},
        {"Backup_Outro.zip", "não é um backup de Docs"},
        {"Backup_Docs.zip.sha256", "não é um backup de Docs"},
        {"Backup_Docs_9.zip", "Backup não encontrado"},
    };
    for (const auto& [name, message] : refused) {
        const auto r = run_command({cli_path(), "restore", "--config", config.string(), "--from", "local", name, "--to",
                                    (dir / "refused").string()});
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_THAT(r.err, HasSubstr(message)) << name;
    }
    // No refused restore may create its target folder.
    EXPECT_FALSE(fs::exists(dir / "refused"));
    const auto no_ftp = run_command({cli_path(), "restore", "--config", config.string(), "--from", "ftp",
                                     made.newest_member, "--to", (dir / "refused").string()});
    EXPECT_EQ(no_ftp.exit_code, 1);
    EXPECT_THAT(no_ftp.err, HasSubstr("O servidor FTP não está em uso neste perfil."));
    // An unknown --from value and a port above 65535 are usage errors, exit 2.
    const auto bad_where = run_command({cli_path(), "restore", "--from", "s3", "x", "--to", "y"});
    EXPECT_EQ(bad_where.exit_code, 2);
    const auto bad_address = run_command({cli_path(), "restore", "ftp://127.0.0.1:99999/Backup_Docs.zip", "--to", "y"});
    EXPECT_EQ(bad_address.exit_code, 2);
}

namespace {

enum class Kind { proftpd, pyftpdlib };
struct ServerCase {
    Kind kind;
    bool tls;
};

// Test name suffix for a case, such as pyftpdlib_tls.
std::string case_name(const testing::TestParamInfo<ServerCase>& info) {
    return std::string(info.param.kind == Kind::proftpd ? "proftpd" : "pyftpdlib") + (info.param.tls ? "_tls" : "");
}

class CliRestoreFromFtp : public testing::TestWithParam<ServerCase> {
protected:
    // Skips when the chosen server, or its TLS support, is unavailable. Otherwise it starts the
    // server; in TLS mode TLS is required with a self-signed certificate, whose SHA-256
    // fingerprint the CLI gets through --tls-fingerprint.
    void SetUp() override {
        const ServerCase c = GetParam();
        const std::string why = c.kind == Kind::proftpd ? tavorel::test::proftpd_unavailable()
                                : c.tls                 ? tavorel::test::pyftpdlib_tls_unavailable()
                                                        : tavorel::test::pyftpdlib_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        if (c.tls) {
#ifdef _WIN32
            GTEST_SKIP() << "no certificates are made on Windows";
#else
            certs = tavorel::test::make_test_certificates(dir / "certs");
            const tavorel::test::FtpServerTls tls{.cert_file = certs.self_signed.cert_file,
                                                  .key_file = certs.self_signed.key_file,
                                                  .required = true};
            server = c.kind == Kind::proftpd ? tavorel::test::start_proftpd_tls(tls)
                                             : tavorel::test::start_pyftpdlib_tls(tls);
            tls_args = {"--tls-fingerprint", certs.self_signed.sha256};
#endif
        } else {
            server = c.kind == Kind::proftpd ? tavorel::test::start_proftpd() : tavorel::test::start_pyftpdlib();
        }
        // The FTP and ZIP passwords reach the CLI through the environment; the user is part of the
        // address.
        env = {{"TAVOREL_FTP_PASSWORD", server->password()},
               {"TAVOREL_ZIP_PASSWORD", ZIP_PASSWORD},
               {"TMPDIR", (dir / "tmp").string()}};
        fs::create_directories(dir / "tmp");
    }

    std::string address(const std::string& name) const {
        return "ftp://" + server->user() + "@127.0.0.1:" + std::to_string(server->port()) + "/pasta bk/" + name;
    }

    std::vector<std::string> with_tls(std::vector<std::string> argv) const {
        argv.insert(argv.end(), tls_args.begin(), tls_args.end());
        return argv;
    }

    TempDir dir;
    tavorel::test::TestCertificates certs;
    std::unique_ptr<tavorel::test::FtpServerProcess> server;
    std::vector<std::string> tls_args;
    std::map<std::string, std::string> env;
};

}  // namespace

TEST_P(CliRestoreFromFtp, RestoresAndVerifiesEveryKindFromTheServer) {
    const MadeBackups made = make_backups(dir.path());
    // The server offers the same six backups, under pasta bk in its root.
    fs::copy(dir / "made", server->root() / "pasta bk", fs::copy_options::recursive);

    int i = 0;
    for (const auto& [name, tree] : made.expected) {
        const fs::path out = dir / "outs" / std::to_string(++i);
        const auto r = run_command(with_tls({cli_path(), "restore", address(name), "--to", out.string()}), env);
        EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err << server->log();
        EXPECT_EQ(files_below(out), tree) << name;
        const auto v = run_command(with_tls({cli_path(), "verify", address(name), "--chain"}), env);
        EXPECT_EQ(v.exit_code, 0) << name << ": " << v.out << v.err;
        EXPECT_THAT(v.out, HasSubstr(" 0 problema(s).")) << name;
    }
    // The temporary copies went with each run.
    EXPECT_EQ(names_in(dir / "outs").size(), made.expected.size());
    EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{});

    // The same through a profile: its server, user, password and TLS; and its listing.
    const fs::path config = write_config(dir / "app/config.json", [&](auto& cfg) {
        // The profile's only destination is the server, so --from ftp takes host, port, user,
        // password and TLS settings from the profile; only the ZIP password comes from the
        // environment.
        cfg.local_enabled = false;
        cfg.ftp_enabled = true;
        cfg.ftp_host = "127.0.0.1";
        cfg.ftp_port = server->port();
        cfg.ftp_user = server->user();
        cfg.ftp_pass = server->password();
        cfg.ftp_remote_dir = "/pasta bk";
        cfg.ftp_tls = GetParam().tls;
        cfg.ftp_tls_fingerprint = GetParam().tls ? certs.self_signed.sha256 : "";
    });
    const auto r = run_command({cli_path(), "restore", "--config", config.string(), "--from", "ftp",
                                made.newest_member, "--to", (dir / "perfil").string()},
                               {{"TAVOREL_ZIP_PASSWORD", ZIP_PASSWORD}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(files_below(dir / "perfil"), made.expected.at(made.newest_member));
    const auto listed = run_command({cli_path(), "backups", "--config", config.string(), "--where", "ftp"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    // The profile's FTP listing must have a line starting with each of the six backup names.
    for (const auto& [name, tree] : made.expected) EXPECT_THAT(listed.out, HasSubstr(name + "\t")) << listed.out;

    // An earlier member missing on the server: the restore names it, and leaves nothing behind.
    fs::remove(server->root() / "pasta bk" / made.chain[1]);
    const auto missing = run_command(
        with_tls({cli_path(), "restore", address(made.newest_member), "--to", (dir / "faltando").string()}), env);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_THAT(missing.err, HasSubstr("Cadeia incremental incompleta em ftp://127.0.0.1:" +
                                       std::to_string(server->port()) + "/pasta bk: falta(m) o(s) arquivo(s) de "
                                       "sequência 2 da cadeia de " + made.newest_member + "."));
    // Nothing may be restored, and no .tavorel-fetch working folder may be left in dir.
    EXPECT_TRUE(files_below(dir / "faltando").empty());
    for (const auto& name : names_in(dir.path())) EXPECT_FALSE(name.starts_with(".tavorel-fetch")) << name;
}

// Each server runs once in clear text and once with TLS, four cases in all.
INSTANTIATE_TEST_SUITE_P(Servers, CliRestoreFromFtp,
                         testing::Values(ServerCase{Kind::proftpd, false}, ServerCase{Kind::pyftpdlib, false},
                                         ServerCase{Kind::proftpd, true}, ServerCase{Kind::pyftpdlib, true}),
                         case_name);
