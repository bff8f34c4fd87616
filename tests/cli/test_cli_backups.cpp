// `tavorel-cli backups`: a profile's backups in its destination, one line each.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup_app/zip/chain_record.h"
#include "backup_app/zip/zip_writer.h"
#include "backup_app/config/app_config.h"
#include "backup_app/history/history.h"
#include "backup_app/job/number_text.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tavorel::zip::format_chain_comment;
using tavorel::zip::ZipWriter;
using tavorel::test::cli_path;
using tavorel::test::lines_of;
using tavorel::test::run_command;
using tavorel::test::set_file_times;
using tavorel::test::TempDir;
using tavorel::test::write_file;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Fixed reference time in seconds since the epoch. File times are set relative to it, so the list
// order and time columns are known in advance.
constexpr double NOW = 1'700'000'000.0;

// Writes a one-entry ZIP, optionally password-protected and with a comment, then sets its access
// and modification times to mtime. The inner block ends the writer before the times are set.
void make_archive(const fs::path& path, double mtime, const std::string& comment, bool encrypted = false) {
    {
        ZipWriter zip(path);
        if (encrypted) zip.set_password("segredo");
        zip.open_entry({.name = "a.txt"});
        zip.write("alpha", 5);
        zip.close_entry();
        if (!comment.empty()) zip.set_comment(comment);
        zip.close();
    }
    set_file_times(path, mtime, mtime);
}

// Comment marking an archive as member seq of one incremental chain; only sequence 1 is marked
// full.
std::string chain(std::uint64_t seq) {
    return format_chain_comment(
        {.chain_id = std::string(32, 'e'), .sequence = seq, .full = seq == 1, .source = "/s/Docs"});
}

// Expected time column, built from whole seconds with the history's own time format.
std::string time_text(double t) {
    return tavorel::history::history_time_text(std::chrono::system_clock::time_point(std::chrono::seconds(
        static_cast<long long>(t))));
}

// Expected size column for an archive, from its real size on disk.
std::string size_of(const fs::path& p) { return tavorel::job::size_text(static_cast<std::int64_t>(fs::file_size(p))); }

}  // namespace

TEST(CliBackups, ListsTheProfilesBackupsNewestFirstWithTheirColumns) {
    TempDir dir;
    const fs::path dest = dir / "dest";
    fs::create_directories(dir / "Docs");
    fs::create_directories(dest);
    // b1 is the full start of a chain, b2 its second member, b3 a folder backup, and b4 an
    // encrypted ZIP with no chain comment.
    make_archive(dest / "Backup_Docs_2024-01-01_10-00-00.zip", NOW - 400, chain(1));
    write_file(dest / "Backup_Docs_2024-01-01_10-00-00.zip.sha256", "sum");
    make_archive(dest / "Backup_Docs_2024-01-02_10-00-00.zip", NOW - 300, chain(2));
    write_file(dest / "Backup_Docs_2024-01-03_10-00-00/a.txt", "12345");
    write_file(dest / "Backup_Docs_2024-01-03_10-00-00/sub/b.txt", "67890");
    set_file_times(dest / "Backup_Docs_2024-01-03_10-00-00", NOW - 200, NOW - 200);
    make_archive(dest / "Backup_Docs_2024-01-04_10-00-00.zip", NOW - 100, "", /*encrypted=*/true);
    // A checksum whose archive is missing and an archive of another source: neither may get a
    // line, and b1's checksum gets none of its own either.
    write_file(dest / "Backup_Docs_2024-01-00_10-00-00.zip.sha256", "archive gone");
    write_file(dest / "Backup_Other.zip", "another source");

    tavorel::config::BackupConfig cfg;
    cfg.source_dir = (dir / "Docs").string();
    cfg.destination_dir = dest.string();
    tavorel::config::AppConfig app{.active_profile = "Casa"};
    app.profiles.insert_or_assign("Casa", cfg);
    // Vazio has the same source but a destination that does not exist.
    cfg.destination_dir = (dir / "elsewhere").string();
    app.profiles.insert_or_assign("Vazio", cfg);
    const fs::path config = dir / "app/config.json";
    fs::create_directories(config.parent_path());
    tavorel::config::save_app_config(config, app);

    const auto listed = run_command({cli_path(), "backups", "--config", config.string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const std::string b4 = "Backup_Docs_2024-01-04_10-00-00.zip", b3 = "Backup_Docs_2024-01-03_10-00-00",
                      b2 = "Backup_Docs_2024-01-02_10-00-00.zip", b1 = "Backup_Docs_2024-01-01_10-00-00.zip";
    // Columns are tab-separated: name, time, kind, size, encrypted and where, newest first by
    // modification time. The folder's size is 10, the sum of its two 5-byte files.
    EXPECT_THAT(lines_of(listed.out),
                ElementsAre(b4 + "\t" + time_text(NOW - 100) + "\tzip\t" + size_of(dest / b4) + "\tsim\tlocal",
                            b3 + "\t" + time_text(NOW - 200) + "\tpasta\t" + tavorel::job::size_text(10) + "\tnão\tlocal",
                            b2 + "\t" + time_text(NOW - 300) + "\tzip incremental 2\t" + size_of(dest / b2) +
                                "\tnão\tlocal",
                            b1 + "\t" + time_text(NOW - 400) + "\tzip\t" + size_of(dest / b1) + "\tnão\tlocal"));

    const auto local = run_command({cli_path(), "backups", "--config", config.string(), "--where", "local"});
    EXPECT_EQ(local.out, listed.out);
    // A profile whose destination does not exist lists nothing and still exits 0.
    const auto empty = run_command({cli_path(), "backups", "--config", config.string(), "--profile", "Vazio"});
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out, "");

    // --where ftp on a profile without FTP fails with 1; an unknown --where value is a usage error
    // with 2.
    const auto ftp = run_command({cli_path(), "backups", "--config", config.string(), "--where", "ftp"});
    EXPECT_EQ(ftp.exit_code, 1);
    EXPECT_THAT(ftp.err, HasSubstr("FTP"));
    const auto bad = run_command({cli_path(), "backups", "--config", config.string(), "--where", "s3"});
    EXPECT_EQ(bad.exit_code, 2);
    const auto unknown = run_command({cli_path(), "backups", "--config", config.string(), "--profile", "Nenhum"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_THAT(unknown.err, HasSubstr("Perfil não encontrado: Nenhum"));
}
