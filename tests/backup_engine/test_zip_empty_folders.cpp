// Empty folders of the source travel in archives as folder entries: the peers see them, restores
// (of one archive and of a point in a chain) give them back, and verify takes them as folders.
#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/backup_engine/restore.h"
#include "backup_app/backup_engine/verify.h"
#include "backup_app/zip/chain_record.h"
#include "restore_test_helpers.h"
#include "support/archive_readers.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::zip;
using namespace tavorel::core;
using namespace tavorel::test;

namespace {

using Tree = std::map<std::string, std::string>;

// Every entry below `root` by relative path: files with their bytes, folders with a slash.
Tree tree(const fs::path& root) {
    Tree out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).generic_string();
        if (e.is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = read_file(e.path());
    }
    return out;
}

RunBackupArgs zip_args(const fs::path& src, const fs::path& dst, const std::string& password = {}) {
    return {.source_dir = src,
            .destination_dir = dst,
            .compress_zip = true,
            .include_timestamp = false,
            .encrypt_enabled = !password.empty(),
            .encrypt_password = password,
            .on_progress = [](const ProgressInfo&) {}};
}

RestoreResult restore(const fs::path& backup, const fs::path& to, std::vector<std::string>* failures = nullptr,
                      const std::string& password = {}, bool overwrite = false) {
    return restore_backup({.backup = backup,
                           .destination_dir = to,
                           .overwrite = overwrite,
                           .password = password,
                           .on_progress = [](const ProgressInfo&) {},
                           .on_failure = [failures](const std::string& line) {
                               if (failures)
                                   failures->push_back(line);
                           }});
}

// Seconds since 1970 of a folder's modification time.
std::int64_t mtime_seconds(const fs::path& p) {
    const auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(p));
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// The "Folder" and "Attributes" lines 7-Zip's technical listing gives each path.
std::map<std::string, std::string> seven_zip_kinds(const fs::path& archive) {
    const CommandResult r = run_command({seven_zip(), "l", "-slt", "-y", archive.string()});
    std::map<std::string, std::string> out;
    std::string path;
    bool in_entries = false;
    for (const auto& line : lines_of(r.out)) {
        if (line == "----------")
            in_entries = true;
        if (!in_entries)
            continue;
        if (line.starts_with("Path = "))
            path = line.substr(7);
        else if (line.starts_with("Folder = ") || line.starts_with("Attributes = "))
            out[path] += line + ";";
    }
    return out;
}

// Python zipfile's is_dir() of every entry, as "name:0|1".
std::vector<std::string> python_is_dir(const fs::path& archive) {
    const CommandResult r = run_command(
        {"python3", "-c",
         "import sys, zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): print('%s:%d' % (i.filename, "
         "i.is_dir()))",
         archive.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return lines_of(r.out);
}

bool has_line_with(const std::string& text, const std::string& a, const std::string& b) {
    for (const auto& line : lines_of(text))
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// An archive of a source with empty folders, plain and encrypted: each empty folder is one entry
// that every peer lists as a folder, with the folder's own time; the tests of 7-Zip and unzip
// pass, and extracting with 7-Zip and bsdtar gives the tree back, empty folders included.
TEST(ZipEmptyFolders, PeersListTestAndExtractFolderEntries) {
    for (const char* tool : {"python3", "unzip", "bsdtar"})
        if (!have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
    if (seven_zip().empty())
        GTEST_SKIP() << "7-Zip (7zz) is not installed";
    TempDir dir;
    const fs::path src = dir / "Docs";
    write_file(src / "a.txt", "a");
    fs::create_directories(src / "Pasta Vazia");
    fs::create_directories(src / "a/b/vazia");
    const std::int64_t folder_time = 1600000000;  // an even second, so even the MS-DOS fields hold it
    set_file_times(src / "Pasta Vazia", folder_time, folder_time);
    set_file_times(src / "a/b/vazia", folder_time + 86400, folder_time + 86400);
    const Tree source = tree(src);

    for (const std::string password : {"", "segredo"}) {
        SCOPED_TRACE("password=" + password);
        const fs::path dst = dir / ("dest" + password);
        const fs::path archive = run_backup(zip_args(src, dst, password));

        const ZipFacts facts = python_zip_facts(archive, password.empty());
        ASSERT_TRUE(facts.opened) << facts.error;
        std::vector<std::string> names;
        for (const auto& e : facts.entries) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Pasta Vazia/", "a.txt", "a/b/vazia/"}));
        for (const auto& e : facts.entries) {
            if (e.name.back() != '/')
                continue;
            SCOPED_TRACE(e.name);
            EXPECT_EQ(e.external_attr, 0x41ED0010u);  // drwxr-xr-x above, the MS-DOS folder bit below
            EXPECT_EQ(e.create_system, 3);
            EXPECT_EQ(e.compress_type, 0);
            EXPECT_EQ(e.file_size, 0u);
            EXPECT_EQ(e.compress_size, 0u);
            EXPECT_EQ(e.flag_bits & 1, 0);  // never encrypted
            EXPECT_EQ(e.local_crc, 0u);
            EXPECT_NE(std::find(e.central_extra_ids.begin(), e.central_extra_ids.end(), 0x5455),
                      e.central_extra_ids.end());
            const std::int64_t t = e.name == "Pasta Vazia/" ? folder_time : folder_time + 86400;
            const std::time_t tt = static_cast<std::time_t>(t);
            const std::tm local = *std::localtime(&tt);
            EXPECT_EQ(e.date_time, (std::vector<int>{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                                     local.tm_hour, local.tm_min, local.tm_sec}));
        }
        const std::vector<std::string> is_dir = python_is_dir(archive);
        EXPECT_NE(std::find(is_dir.begin(), is_dir.end(), "Pasta Vazia/:1"), is_dir.end());
        EXPECT_NE(std::find(is_dir.begin(), is_dir.end(), "a/b/vazia/:1"), is_dir.end());
        EXPECT_NE(std::find(is_dir.begin(), is_dir.end(), "a.txt:0"), is_dir.end());

        const auto kinds = seven_zip_kinds(archive);
        ASSERT_TRUE(kinds.count("Pasta Vazia") && kinds.count("a/b/vazia")) << ::testing::PrintToString(kinds);
        EXPECT_NE(kinds.at("Pasta Vazia").find("Folder = +"), std::string::npos) << kinds.at("Pasta Vazia");
        EXPECT_NE(kinds.at("a/b/vazia").find("Attributes = D"), std::string::npos) << kinds.at("a/b/vazia");
        const CommandResult t = seven_zip_test(archive, password);
        EXPECT_EQ(t.exit_code, 0) << t.out << t.err;

        const CommandResult l = run_command({"unzip", "-l", archive.string()});
        EXPECT_EQ(l.exit_code, 0) << l.err;
        EXPECT_NE(l.out.find("Pasta Vazia/"), std::string::npos) << l.out;
        EXPECT_NE(l.out.find("a/b/vazia/"), std::string::npos) << l.out;
        const CommandResult b = run_command({"bsdtar", "-tvf", archive.string()});
        EXPECT_EQ(b.exit_code, 0) << b.err;
        EXPECT_TRUE(has_line_with(b.out, "drwxr-xr-x", "Pasta Vazia")) << b.out;
        EXPECT_TRUE(has_line_with(b.out, "drwxr-xr-x", "a/b/vazia")) << b.out;

        const fs::path by_7z = dir / ("7z" + password);
        ASSERT_EQ(seven_zip_extract(archive, by_7z, password).exit_code, 0);
        EXPECT_EQ(tree(by_7z), source);
        EXPECT_EQ(mtime_seconds(by_7z / "Pasta Vazia"), folder_time);
        if (password.empty()) {
            // unzip and bsdtar cannot read WinZip AES data.
            const CommandResult u = run_command({"unzip", "-t", archive.string()});
            EXPECT_EQ(u.exit_code, 0) << u.out << u.err;
            const fs::path by_bsdtar = dir / "bsdtar";
            ASSERT_EQ(bsdtar_extract(archive, by_bsdtar).exit_code, 0);
            EXPECT_EQ(tree(by_bsdtar), source);
            EXPECT_EQ(mtime_seconds(by_bsdtar / "a/b/vazia"), folder_time + 86400);
        }

        // Our own restore gives them back too, and counts files only.
        const fs::path ours = dir / ("ours" + password);
        EXPECT_EQ(restore(archive, ours, nullptr, password).restored, 1);
        EXPECT_EQ(tree(ours), source);
    }
}

// Each member of a chain holds every empty folder of its time: the first folder, empty in the full
// archive, got a file; another lost its only file; a third stayed empty. Restoring either point
// gives the tree of its time, and the change manifest still lists files only.
TEST(ZipEmptyFolders, ChainMembersHoldTheEmptyFoldersOfTheirTime) {
    if (!have_tool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    const fs::path src = dir / "src";
    write_file(src / "fica.txt", "fica");
    fs::create_directories(src / "Pasta Vazia");
    write_file(src / "outra/f.txt", "f");
    fs::create_directories(src / "sempre vazia");
    RunBackupArgs args = zip_args(src, dir / "dest");
    args.incremental_enabled = true;
    args.incremental_manifest_path = dir / "manifest.json";
    const fs::path full = run_backup(args);
    const Tree first = tree(src);

    write_file(src / "Pasta Vazia/novo.txt", "novo");
    fs::remove(src / "outra/f.txt");
    const fs::path second = run_backup(args);
    const Tree now = tree(src);
    ASSERT_EQ(read_chain_record(second)->sequence, 2u);

    std::vector<std::string> names;
    for (const auto& e : python_zip_facts(second).entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Pasta Vazia/novo.txt", "outra/", "sempre vazia/"}));
    const std::string manifest = read_file(dir / "manifest.json");
    EXPECT_NE(manifest.find("\"Pasta Vazia/novo.txt\""), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("vazia/\""), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("\"outra/\""), std::string::npos) << manifest;

    restore(second, dir / "ponto2");
    EXPECT_EQ(tree(dir / "ponto2"), now);
    restore(full, dir / "ponto1");
    EXPECT_EQ(tree(dir / "ponto1"), first);

    const VerifyResult v = verify_backup({.backup = second, .chain = true, .source_dir = src});
    EXPECT_EQ(v.problems, 0);
    EXPECT_EQ(v.files, 3);  // fica.txt and outra/f.txt of the full archive, novo.txt
}

// Peers write folder entries for every folder, and some Windows tools mark a folder only by its
// MS-DOS attribute: all of them come back as folders, and are not counted as files.
TEST(ZipEmptyFolders, PeerFolderEntriesRestoreAsFolders) {
    if (!have_tool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    write_python_archive(dir / "py.zip", {{"vazia/", ""}, {"a/", ""}, {"a/b/", ""}, {"a/x.txt", "x"}});
    EXPECT_EQ(restore(dir / "py.zip", dir / "py").restored, 1);
    EXPECT_EQ(tree(dir / "py"), (Tree{{"a/", ""}, {"a/b/", ""}, {"a/x.txt", "x"}, {"vazia/", ""}}));

    write_our_archive(dir / "dos.zip", {{"Pasta DOS", "", 0x10}, {"arquivo vazio", "", 0x20}, {"com dados", "d", 0x10}});
    EXPECT_EQ(restore(dir / "dos.zip", dir / "dos").restored, 2);
    // An entry with data stays a file whatever its attributes.
    EXPECT_EQ(tree(dir / "dos"), (Tree{{"Pasta DOS/", ""}, {"arquivo vazio", ""}, {"com dados", "d"}}));
}

// A file where a folder entry goes is in the way as a file entry's would be: without overwrite
// nothing is restored; with it the folder entry alone is refused and named. An existing folder is
// taken as it is.
TEST(ZipEmptyFolders, FileInTheWayOfAFolderEntry) {
    TempDir dir;
    write_our_archive(dir / "b.zip", {{"um.txt", "1"}, {"vazia/", ""}, {"existe/", ""}});
    write_file(dir / "out/vazia", "um arquivo");
    fs::create_directories(dir / "out/existe");
    try {
        restore(dir / "b.zip", dir / "out");
        ADD_FAILURE() << "restored over a file";
    } catch (const BackupError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "A pasta de destino já contém vazia/; nada foi restaurado (use a opção de substituir para "
                  "sobrescrever).");
    }
    EXPECT_FALSE(fs::exists(dir / "out/um.txt"));

    std::vector<std::string> failures;
    const RestoreResult r = restore(dir / "b.zip", dir / "out", &failures, {}, true);
    EXPECT_EQ(r.restored, 1);
    EXPECT_EQ(r.failed, 1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].starts_with("Não restaurado: vazia/ (um arquivo ocupa o lugar da pasta ")) << failures[0];
    EXPECT_EQ(read_file(dir / "out/vazia"), "um arquivo");
    EXPECT_EQ(read_file(dir / "out/um.txt"), "1");
}

// Verify reads folder entries (their headers are checked) without counting them as files, in its
// summary and in its progress; the checksum file beside the archive is still checked.
TEST(ZipEmptyFolders, VerifyPassesWithFolderEntries) {
    TempDir dir;
    write_file(dir / "src/a.txt", "a");
    write_file(dir / "src/sub/b.txt", "b");
    fs::create_directories(dir / "src/vazia");
    fs::create_directories(dir / "src/sub/funda/vazia");
    for (const std::string password : {"", "segredo"}) {
        SCOPED_TRACE("password=" + password);
        const fs::path archive = run_backup(zip_args(dir / "src", dir / ("dest" + password), password));
        ASSERT_TRUE(fs::exists(archive.string() + ".sha256"));
        ProgressInfo last;
        std::vector<std::string> problems;
        VerifyBackupArgs args{.backup = archive,
                              .source_dir = dir / "src",
                              .password = password,
                              .on_progress = [&](const ProgressInfo& p) { last = p; },
                              .on_problem = [&](const std::string& line) { problems.push_back(line); }};
        VerifyResult v = verify_backup(args);
        EXPECT_EQ(v.problems, 0) << ::testing::PrintToString(problems);
        EXPECT_EQ(verify_summary(v), "Verificação concluída: 2 arquivo(s), 0 problema(s).");
        EXPECT_EQ(last.files_total, 2);
        EXPECT_EQ(last.files_done, 2);

        write_file(archive.string() + ".sha256", std::string(64, '0') + "  " + archive.filename().string() + "\n");
        problems.clear();
        v = verify_backup(args);
        EXPECT_EQ(v.problems, 1);
        EXPECT_EQ(problems, (std::vector<std::string>{archive.filename().string() +
                                                      ".sha256: o SHA-256 do arquivo não confere com o arquivo de soma"}));
    }
    // A peer's archive, with an entry for every folder.
    if (!have_tool("python3"))
        return;
    write_python_archive(dir / "py.zip", {{"a.txt", "a"}, {"sub/", ""}, {"sub/b.txt", "b"}, {"vazia/", ""}});
    ProgressInfo last;
    const VerifyResult v = verify_backup({.backup = dir / "py.zip",
                                          .source_dir = dir / "src",
                                          .on_progress = [&](const ProgressInfo& p) { last = p; }});
    EXPECT_EQ(verify_summary(v), "Verificação concluída: 2 arquivo(s), 0 problema(s).");
    EXPECT_EQ(last.files_total, 2);
    EXPECT_EQ(last.files_done, 2);
}
