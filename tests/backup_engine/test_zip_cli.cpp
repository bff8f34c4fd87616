/*
 * Runs the backup command-line tool in zip mode as a child process, with chosen environment
 * variables, and checks its exit codes, output and archives. The first test covers the password
 * taken from TAVOREL_ZIP_PASSWORD, the SHA-256 line, the incremental manifest and refused option
 * mixes. The other tests build a source whose files have known modification times and back it up
 * under one TZ. They then list the archive with Python, 7-Zip, unzip, zipinfo and bsdtar under
 * another TZ, and restore there. expect_dated_archive is the shared check for plain, encrypted and
 * incremental archives.
 */
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "support/archive_readers.h"
#include "support/temp_dir.h"
#include "zip_test_run.h"

namespace fs = std::filesystem;
using namespace tavorel::test;

TEST(ZipCli, BackupCommandWritesArchivesAndTakesThePasswordFromTheEnvironment) {
    // seven_zip() gives an empty path when 7zz cannot be found.
    if (seven_zip().empty()) GTEST_SKIP() << "7-Zip (7zz) is not installed";
    TempDir dir;
    write_file(dir / "src/a.txt", "a");
    const std::string src = (dir / "src").string(), dst = (dir / "dst").string();
    fs::create_directories(dst);

    // The variable is set, but empty, so the run must stop with exit code 1 before any archive is
    // written.
    auto r = run_command({cli_path(), "backup", "--source", src, "--dest", dst, "--zip", "--encrypt"},
                         {{"TAVOREL_ZIP_PASSWORD", ""}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Criptografia ativada, mas a senha está vazia: defina a senha em TAVOREL_ZIP_PASSWORD.\n");

    r = run_command({cli_path(), "backup", "--source", src, "--dest", dst, "--zip", "--encrypt"},
                    {{"TAVOREL_ZIP_PASSWORD", "s3nha"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with((dir / "dst/Backup_src.zip").string() + "\n")) << r.out;
    EXPECT_NE(r.out.find("SHA-256: "), std::string::npos);
    // The right password passing and a wrong one failing shows that the contents really are
    // encrypted.
    EXPECT_EQ(seven_zip_test(dir / "dst/Backup_src.zip", "s3nha").exit_code, 0);
    EXPECT_NE(seven_zip_test(dir / "dst/Backup_src.zip", "outra").exit_code, 0);

    const std::string manifest = (dir / "m.json").string();
    // No manifest exists yet, so the source's only file counts as changed. Backup_src.zip is
    // already taken, so this archive gets the name Backup_src_2.zip.
    r = run_command({cli_path(), "backup", "--source", src, "--dest", dst, "--zip", "--no-sha256", "--manifest", manifest});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Incremental: 1 arquivo(s) alterado(s)."), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(manifest));
    EXPECT_FALSE(fs::exists(dir / "dst/Backup_src_2.zip.sha256"));

    // Asking for encryption without --zip is refused with exit code 2.
    r = run_command({cli_path(), "backup", "--source", src, "--dest", dst, "--encrypt"});
    EXPECT_EQ(r.exit_code, 2);
}

namespace {

// Backups are made where Brazil's time is local (UTC-3) and read and restored where Japan's is
// (UTC+9), so a reader that took the local MS-DOS fields in place of the UTC field shows another
// day, and a restore that did gets another instant.
const std::map<std::string, std::string> BACKUP_ZONE{{"TZ", "America/Sao_Paulo"}};
const std::map<std::string, std::string> READER_ZONE{{"TZ", "Asia/Tokyo"}};

// A file the dated tests write, with its time and what each reader must show for it. For example,
// 1686871800 is 23:30 UTC on 2023-06-15. That gives MS-DOS fields of 20:30 on the 15th in São
// Paulo (UTC-3), and a reader in Tokyo (UTC+9) shows 08:30 on the 16th.
struct DatedFile {
    std::string name;
    std::int64_t modified;
    std::vector<int> dos_in_backup_zone;  // year, month, day, hour, minute, second
    std::string seven_zip, unzip, zipinfo, bsdtar;  // what each shows in the reader's zone
};

// A small file and one past the block size, which the archive writer reads in its own way.
const std::vector<DatedFile> DATED = {
    {"a2023.txt", 1686871800, {2023, 6, 15, 20, 30, 0},
     "Modified = 2023-06-16 08:30:00", "2023-06-16 08:30   a2023.txt", "23-Jun-16 08:30 a2023.txt", "Jun 16  2023 a2023.txt"},
    {"sub/b2024.bin", 1705788010, {2024, 1, 20, 19, 0, 10},
     "Modified = 2024-01-21 07:00:10", "2024-01-21 07:00   sub/b2024.bin", "24-Jan-21 07:00 sub/b2024.bin", "Jan 21  2024 sub/b2024.bin"},
};

void make_dated_source(const fs::path& src) {
    std::mt19937 gen(5);
    // The fixed seed makes these random bytes the same on every run, and random bytes barely
    // compress.
    std::string big(2 * 1024 * 1024 + 3, '\0');
    for (auto& c : big) c = static_cast<char>(gen());
    write_file(src / "a2023.txt", "dois mil e vinte e três\n");
    write_file(src / "sub/b2024.bin", big);
    // The times are set after every write, because writing a file would move its modification time
    // again.
    for (const auto& f : DATED)
        set_file_times(src / f.name, static_cast<double>(f.modified), static_cast<double>(f.modified));
}

// The environment holds only the time zone, plus the password when one is given, so plain runs
// never set TAVOREL_ZIP_PASSWORD.
CommandResult cli_in(const std::map<std::string, std::string>& zone, std::vector<std::string> args,
                     const std::string& password = {}) {
    std::map<std::string, std::string> env = zone;
    if (!password.empty()) env["TAVOREL_ZIP_PASSWORD"] = password;
    args.insert(args.begin(), cli_path());
    return run_command(args, env);
}

// The "7zz l -slt" block of the entry `name`.
std::string seven_zip_block(const std::string& listing, const std::string& name) {
    // Blocks are separated by blank lines. Keeping the whole block that has a matching "Path = "
    // line ties a "Modified" line to its own entry.
    std::istringstream in(listing);
    std::string line, block;
    bool found = false;
    while (std::getline(in, line)) {
        if (line.empty()) {
            if (found) return block;
            block.clear();
            continue;
        }
        block += line + "\n";
        if (line == "Path = " + name) found = true;
    }
    // This covers a last block with no blank line after it. When nothing matches, the empty result
    // makes the caller's find fail.
    return found ? block : std::string();
}

// Every reader shows the time of each file of `in_archive`, and a restore in another time zone
// (of the archive's chain) gives every dated file its own instant back.
void expect_dated_archive(const fs::path& archive, const std::vector<DatedFile>& in_archive, const fs::path& restore_to,
                          const std::string& password) {
    ZipFacts facts = python_zip_facts(archive, false);
    ASSERT_TRUE(facts.opened) << facts.error;
    const auto listed = run_command({seven_zip(), "l", "-slt", archive.string()}, READER_ZONE);
    const auto unzip = run_command({"unzip", "-l", archive.string()}, READER_ZONE);
    const auto zipinfo = run_command({"zipinfo", archive.string()}, READER_ZONE);
    const auto bsdtar = run_command({"bsdtar", "-tvf", archive.string()}, READER_ZONE);
    for (const auto& f : in_archive) {
        SCOPED_TRACE(f.name);
        auto entry = std::find_if(facts.entries.begin(), facts.entries.end(), [&](const auto& e) { return e.name == f.name; });
        ASSERT_NE(entry, facts.entries.end());
        // The MS-DOS fields stay in the backup zone's local time, whatever zone the reader is in.
        EXPECT_EQ(entry->date_time, f.dos_in_backup_zone);
        EXPECT_NE(seven_zip_block(listed.out, f.name).find(f.seven_zip), std::string::npos) << listed.out;
        EXPECT_NE(unzip.out.find(f.unzip), std::string::npos) << unzip.out;
        EXPECT_NE(zipinfo.out.find(f.zipinfo), std::string::npos) << zipinfo.out;
        EXPECT_NE(bsdtar.out.find(f.bsdtar), std::string::npos) << bsdtar.out;
    }
    auto r = cli_in(READER_ZONE, {"restore", archive.string(), "--to", restore_to.string()}, password);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Every DATED file is checked, not just those in `in_archive`: restoring a chain member brings
    // back the whole chain.
    for (const auto& f : DATED) {
        SCOPED_TRACE(f.name);
        // Turning whole seconds into the file clock lets the comparison be exact.
        const auto want = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(f.modified)));
        EXPECT_EQ(fs::last_write_time(restore_to / f.name), want);
    }
}

class ZipCliTimes : public ::testing::Test {
protected:
    // A GTEST_SKIP here also skips the test body. The source is built only once every tool is
    // known to be present.
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "the time zones are chosen through TZ, which only POSIX systems read whole";
#endif
        for (const char* tool : {"python3", "unzip", "zipinfo", "bsdtar"})
            if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (seven_zip().empty()) GTEST_SKIP() << "7-Zip (7zz) is not installed";
        make_dated_source(src);
    }
    TempDir dir;
    // `dir` is declared before `src`, so it is built first and this path can rely on it.
    fs::path src = dir / "src";
};

}  // namespace

TEST_F(ZipCliTimes, EntriesCarryTheFilesOwnTimesPlainAndEncrypted) {
    for (const std::string password : {"", "s3nha"}) {
        SCOPED_TRACE("password=" + password);
        // The password suffix keeps the plain run and the encrypted run in separate folders.
        const fs::path dst = dir / ("dst" + password);
        std::vector<std::string> args = {"backup", "--source", src.string(), "--dest", dst.string(), "--create-dest", "--zip"};
        if (!password.empty()) args.push_back("--encrypt");
        auto r = cli_in(BACKUP_ZONE, args, password);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        expect_dated_archive(dst / "Backup_src.zip", DATED, dir / ("restored" + password), password);
        if (!password.empty()) {
            EXPECT_EQ(seven_zip_test(dst / "Backup_src.zip", password).exit_code, 0);
        }
    }
}

// A changed file's entry in an incremental member carries its new time; the chain restores both.
TEST_F(ZipCliTimes, IncrementalMemberCarriesTheChangedFilesTime) {
    const std::string dst = (dir / "dst").string(), manifest = (dir / "m.json").string();
    const std::vector<std::string> backup = {"backup", "--source", src.string(), "--dest", dst, "--create-dest", "--zip", "--manifest", manifest};
    // The first run sees every file; the second only the one changed since.
    write_file(src / "a2023.txt", "antes\n");
    // The first run stores other contents at another time. The second run puts back the dated
    // contents and time, so only this file counts as changed.
    set_file_times(src / "a2023.txt", 1.6e9, 1.6e9);
    auto r = cli_in(BACKUP_ZONE, backup);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    write_file(src / "a2023.txt", "dois mil e vinte e três\n");
    set_file_times(src / "a2023.txt", static_cast<double>(DATED[0].modified), static_cast<double>(DATED[0].modified));
    r = cli_in(BACKUP_ZONE, backup);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Incremental: 1 arquivo(s) alterado(s)."), std::string::npos) << r.out;

    const fs::path member = dir / "dst/Backup_src_2.zip";
    EXPECT_EQ(python_zip_facts(member).entries.size(), 1u);
    // Only the changed file is listed, but the restore goes through the chain and must give both
    // files their times.
    expect_dated_archive(member, {DATED[0]}, dir / "restored", "");
}
