#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/platform/system_errors.h"
#include "support/archive_readers.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "zip_test_run.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::core;
using namespace tavorel::test;

namespace {

constexpr std::uint32_t ATTRIBUTES = 0x01800000;
constexpr std::size_t MiB = 1024 * 1024;

[[maybe_unused]] std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}
constexpr int ZIP64_EXTRA = 0x0001;

bool has_id(const std::vector<int>& ids, int id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

std::set<std::string> entry_names(const ZipFacts& facts) {
    std::set<std::string> names;
    for (const auto& e : facts.entries) names.insert(e.name);
    return names;
}

std::time_t entry_time(const ZipEntryFacts& e) {
    std::tm t{};
    t.tm_year = e.date_time[0] - 1900;
    t.tm_mon = e.date_time[1] - 1;
    t.tm_mday = e.date_time[2];
    t.tm_hour = e.date_time[3];
    t.tm_min = e.date_time[4];
    t.tm_sec = e.date_time[5];
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Every file's entry as the archive format is asked for: Unix permissions 0600 and nothing else, a
// ZIP64 field in the local and the central header, the UTF-8 flag exactly on non-ASCII names.
// (Folder entries are checked in test_zip_empty_folders.cpp.)
void expect_entry_format(const ZipFacts& facts) {
    for (const auto& e : facts.entries) {
        if (e.name.ends_with('/'))
            continue;
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.external_attr, ATTRIBUTES);
        EXPECT_EQ(e.create_system, 3);
        EXPECT_TRUE(has_id(e.central_extra_ids, ZIP64_EXTRA));
        EXPECT_TRUE(has_id(e.local_extra_ids, ZIP64_EXTRA));
        ASSERT_TRUE(e.local_zip64_uncompressed.has_value());
        EXPECT_EQ(*e.local_zip64_uncompressed, e.file_size);
        EXPECT_EQ(*e.local_zip64_compressed, e.compress_size);
        bool ascii = std::all_of(e.name.begin(), e.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        EXPECT_EQ((e.flag_bits & 0x800) != 0, !ascii);
    }
}

class ZipMode : public ZipRunFixture {};

}  // namespace

TEST_F(ZipMode, ArchivesEveryFileForEveryReaderWithChecksum) {
    write_file(src / "a.txt", "alpha\n");
    write_file(src / "sub/b.txt", "beta\n");
    set_file_times(src / "a.txt", 978307200, 978307200);  // 2001-01-01 00:00:00 UTC
    set_file_times(src / "sub/b.txt", 1709647630, 1709647630);  // 2024-03-05 14:07:10 UTC
    fs::create_directories(src / "vazia");

    ZipRun run = run_zip(args());
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.out, dst / "Backup_Docs.zip");

    ZipFacts facts = python_zip_facts(run.out);
    ASSERT_TRUE(facts.opened) << facts.error;
    EXPECT_EQ(entry_names(facts), (std::set<std::string>{"a.txt", "sub/b.txt", "vazia/"}));
    EXPECT_FALSE(facts.bad_entry);
    EXPECT_FALSE(facts.zip64_end_record);
    expect_entry_format(facts);
    // Each entry carries its file's own time, in local time (MS-DOS fields) and in UTC (0x5455).
    for (const auto& e : facts.entries) {
        if (e.name == "vazia/")
            continue;
        EXPECT_EQ(e.compress_type, 8);
        EXPECT_EQ(entry_time(e), e.name == "a.txt" ? 978307200 : 1709647630) << e.name;
        EXPECT_TRUE(has_id(e.central_extra_ids, 0x5455));
        EXPECT_TRUE(has_id(e.local_extra_ids, 0x5455));
    }
    expect_readers_accept(run.out);
    fs::path out = dir / "x";
    ASSERT_EQ(seven_zip_extract(run.out, out).exit_code, 0);
    EXPECT_EQ(read_file(out / "a.txt"), "alpha\n");
    EXPECT_EQ(read_file(out / "sub/b.txt"), "beta\n");
    EXPECT_TRUE(fs::is_directory(out / "vazia"));

    // The checksum file: one line, 64 hex digits, two spaces, the archive's bare name, a line feed.
    std::string line = read_file(dst / "Backup_Docs.zip.sha256");
    ASSERT_EQ(line.size(), 64 + 2 + std::string("Backup_Docs.zip").size() + 1);
    EXPECT_EQ(line.substr(64), "  Backup_Docs.zip\n");
    EXPECT_TRUE(run.has_message("SHA-256: " + line.substr(0, 64)));
    auto check = run_command({"sha256sum", "-c", "Backup_Docs.zip.sha256"}, {}, {}, dst);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

    // The closing report follows the archive's close; no skip summary.
    ASSERT_GE(run.reports.size(), 2u);
    EXPECT_EQ(run.reports.back().current_file, "");
    EXPECT_EQ(run.reports.back().files_done, 2);
    EXPECT_TRUE(run.messages_starting("Backup concluído com").empty());

    // A second run without timestamp gets the next name, and its own checksum file names it.
    ZipRun second = run_zip(args());
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(second.out, dst / "Backup_Docs_2.zip");
    EXPECT_TRUE(read_file(dst / "Backup_Docs_2.zip.sha256").ends_with("  Backup_Docs_2.zip\n"));
    check = run_command({"sha256sum", "-c", "Backup_Docs_2.zip.sha256"}, {}, {}, dst);
    EXPECT_EQ(check.exit_code, 0) << check.out;
}

TEST_F(ZipMode, EmptyFileAndAccentedNames) {
    write_file(src / "vazio.txt", "");
    // Paths from UTF-8 text: a plain char literal goes through the ANSI code page on Windows.
    write_file(src / fs::path(u8"ação.txt"), "acento\n");
    write_file(src / fs::path(u8"pasta ç/b.txt"), "b\n");

    ZipRun run = run_zip(args());
    ASSERT_EQ(run.error, "");
    ZipFacts facts = python_zip_facts(run.out);
    ASSERT_TRUE(facts.opened) << facts.error;
    EXPECT_EQ(entry_names(facts), (std::set<std::string>{"vazio.txt", "ação.txt", "pasta ç/b.txt"}));
    expect_entry_format(facts);
    expect_readers_accept(run.out);
    for (const auto& e : facts.entries) {
        if (e.name == "vazio.txt") {
            EXPECT_EQ(e.file_size, 0u);
        }
    }

    // The empty file is reported once, after it was written; the others once per block.
    const std::string empty_path = (src / "vazio.txt").string();
    auto reports_of = [&](const std::string& path) {
        return std::count_if(run.reports.begin(), run.reports.end(),
                             [&](const ProgressInfo& p) { return p.current_file == path; });
    };
    EXPECT_EQ(reports_of(empty_path), 1);
    EXPECT_EQ(reports_of((src / fs::path(u8"ação.txt")).string()), 1);

    fs::path out = dir / "x";
    ASSERT_EQ(seven_zip_extract(run.out, out).exit_code, 0);
    EXPECT_EQ(read_file(out / fs::path(u8"ação.txt")), "acento\n");
    EXPECT_EQ(read_file(out / fs::path(u8"pasta ç/b.txt")), "b\n");
    EXPECT_TRUE(fs::exists(out / "vazio.txt"));
}

TEST_F(ZipMode, EncryptionNeedsThePasswordForContentsButNotForNames) {
    write_file(src / "a.txt", "segredo\n");
    write_pattern_file(src / "sub/grande.bin", 3 * 1024 * 1024 + 11);
    auto a = args();
    a.encrypt_enabled = true;
    a.encrypt_password = "c0rreta";
    ZipRun run = run_zip(a);
    ASSERT_EQ(run.error, "");

    auto names = seven_zip_names(run.out);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"a.txt", "sub/grande.bin"}));
    EXPECT_EQ(seven_zip_test(run.out, "c0rreta").exit_code, 0);
    EXPECT_NE(seven_zip_test(run.out, "errada").exit_code, 0);
    ZipFacts facts = python_zip_facts(run.out);
    ASSERT_TRUE(facts.opened) << facts.error;
    expect_entry_format(facts);
    for (const auto& e : facts.entries) EXPECT_EQ(e.compress_type, 99) << e.name;

    fs::path out = dir / "x";
    ASSERT_EQ(seven_zip_extract(run.out, out, "c0rreta").exit_code, 0);
    EXPECT_EQ(read_file(out / "a.txt"), "segredo\n");
    EXPECT_EQ(read_file(out / "sub/grande.bin"), read_file(src / "sub/grande.bin"));
    auto check = run_command({"sha256sum", "-c", "Backup_Docs.zip.sha256"}, {}, {}, dst);
    EXPECT_EQ(check.exit_code, 0) << check.out;
}

TEST_F(ZipMode, EmptyPasswordFailsBeforeAnyArchiveExists) {
    write_file(src / "a.txt", "a");
    auto a = args();
    a.destination_dir = dst / "novo";
    a.encrypt_enabled = true;
    ZipRun run = run_zip(a);
    EXPECT_EQ(run.error, "Criptografia ativada, mas a senha está vazia.");
    EXPECT_TRUE(fs::is_directory(dst / "novo"));
    EXPECT_TRUE(file_names(dst / "novo").empty());
    ASSERT_EQ(run.reports.size(), 1u);  // the opening report only
}

TEST_F(ZipMode, ChecksumCanBeTurnedOff) {
    write_file(src / "a.txt", "a");
    auto a = args();
    a.sha256_enabled = false;
    ZipRun run = run_zip(a);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(file_names(dst), std::vector<std::string>{"Backup_Docs.zip"});
    EXPECT_TRUE(run.messages_starting("SHA-256").empty());
}

// A file that vanishes before it is opened and one whose reading fails after its entry was opened
// are both skipped with their error text; neither leaves an entry behind.
TEST_F(ZipMode, FilesThatVanishOrFailMidReadAreSkipped) {
    write_pattern_file(src / "um.bin", 2 * 1024 * 1024);
    write_file(src / "dois.txt", "dois");
    write_file(src / "tres.txt", "tres");
#ifdef _WIN32
    // Windows has no file that opens and then fails to read; one that another program holds
    // locked fails at the opening instead.
    write_file(src / "memoria", "travado");
    Unreadable locked(src / "memoria");
#else
    // Reading /proc/self/mem from offset 0 fails with an I/O error although opening it works.
    fs::create_symlink("/proc/self/mem", src / "memoria");
#endif

    bool removed = false;
    ZipRun run = run_zip(args(), [&](const ProgressInfo&, CancelEvent&) {
        // The opening report comes after the file list was taken and before any file is read
        // (small files are read ahead of the writer, so a later removal may come too late).
        if (!removed) removed = fs::remove(src / "dois.txt");
    });
    ASSERT_EQ(run.error, "");
    ASSERT_TRUE(removed);
    auto skips = run.messages_starting("Arquivo ignorado (ZIP): ");
    ASSERT_EQ(skips.size(), 2u);
    for (const auto& s : skips) {
        EXPECT_TRUE(s.ends_with(")")) << s;
        EXPECT_NE(s.find(" ("), std::string::npos) << s;
    }
    bool mem_line = false;
    for (const auto& s : skips)
        mem_line |= s.starts_with("Arquivo ignorado (ZIP): " + (src / "memoria").string() + " (");
    EXPECT_TRUE(mem_line);
    EXPECT_TRUE(run.has_message("Backup concluído com 2 arquivo(s) ignorado(s)."));
    EXPECT_TRUE(run.has_message("Exemplos (até 20):"));
    EXPECT_TRUE(run.has_message((src / "memoria").string()));

    ZipFacts facts = python_zip_facts(run.out);
    ASSERT_TRUE(facts.opened) << facts.error;
    EXPECT_EQ(facts.entries.size(), 2u);
    EXPECT_FALSE(entry_names(facts).count("memoria"));
    EXPECT_TRUE(entry_names(facts).count("um.bin"));
    EXPECT_FALSE(facts.bad_entry);
    expect_readers_accept(run.out);
    EXPECT_EQ(run.reports.back().files_done, 2);
}

TEST_F(ZipMode, UnreadableFileAmongFiveIsSkipped) {
    TAVOREL_REQUIRE_PERMISSIONS();
    for (int i = 1; i <= 5; ++i) write_file(src / ("f" + std::to_string(i) + ".txt"), "conteudo " + std::to_string(i));
    Unreadable locked(src / "f3.txt");
    ZipRun run = run_zip(args());
    ASSERT_EQ(run.error, "");
    auto skips = run.messages_starting("Arquivo ignorado (ZIP): ");
    ASSERT_EQ(skips.size(), 1u);
    EXPECT_TRUE(skips[0].starts_with("Arquivo ignorado (ZIP): " + (src / "f3.txt").string() + " ("));
#ifdef _WIN32
    // Locked by another program: the sharing violation's own text.
    EXPECT_NE(skips[0].find(tavorel::platform::system_error_text(32)), std::string::npos) << skips[0];
#else
    EXPECT_NE(skips[0].find("Permission denied"), std::string::npos) << skips[0];
#endif
    EXPECT_TRUE(run.has_message("Backup concluído com 1 arquivo(s) ignorado(s)."));
    ZipFacts facts = python_zip_facts(run.out);
    EXPECT_EQ(entry_names(facts), (std::set<std::string>{"f1.txt", "f2.txt", "f4.txt", "f5.txt"}));
}

TEST_F(ZipMode, CancelDuringThirdOfFiveLeavesNoArchive) {
    for (int i = 1; i <= 5; ++i) write_pattern_file(src / ("f" + std::to_string(i) + ".bin"), 3 * 1024 * 1024);
    std::vector<std::string> started;
    ZipRun run = run_zip(args(), [&](const ProgressInfo& p, CancelEvent& cancel) {
        if (!p.current_file.empty() && (started.empty() || started.back() != p.current_file))
            started.push_back(p.current_file);
        if (started.size() == 3) cancel.set();
    });
    EXPECT_EQ(run.error, "Backup cancelado.");
    EXPECT_TRUE(fs::is_empty(dst));
    EXPECT_EQ(run.reports.back().current_file, started[2]);  // no closing report
    EXPECT_TRUE(run.messages_starting("Arquivo ignorado").empty());
}

TEST_F(ZipMode, CancelDuringDigestStillReturnsTheCompleteArchive) {
    write_pattern_file(src / "a.bin", 2 * 1024 * 1024);
    int empty_reports = 0;
    ZipRun run = run_zip(args(), [&](const ProgressInfo& p, CancelEvent& cancel) {
        if (p.current_file.empty() && ++empty_reports == 2) cancel.set();  // the closing report
    });
    ASSERT_EQ(run.error, "");
    EXPECT_TRUE(run.has_message("Falha ao gerar SHA-256: Cancelado."));
    EXPECT_TRUE(run.messages_starting("SHA-256:").empty());
    EXPECT_FALSE(fs::exists(dst / "Backup_Docs.zip.sha256"));
    ZipFacts facts = python_zip_facts(run.out);
    ASSERT_EQ(facts.entries.size(), 1u);
    EXPECT_FALSE(facts.bad_entry);
    expect_readers_accept(run.out);
}

// When the central directory cannot be written (here: a file-size limit standing in for a full
// disk) the run fails with a clear message, writes no checksum file or manifest, and removes the
// useless archive instead of leaving it to pass for a backup.
TEST_F(ZipMode, ClosingFailureFailsTheRunAndRemovesTheArchive) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a file-size limit in a forked child (setrlimit), which Windows has no counterpart for";
#else
    std::mt19937 gen(7);
    for (int i = 0; i < 40; ++i) {
        std::string data(4000 + i, '\0');
        for (auto& c : data) c = static_cast<char>(gen());  // incompressible
        write_file(src / ("arquivo_" + std::to_string(i) + ".bin"), data);
    }
    fs::create_directories(dst);
    fs::path manifest = dir / "manifest.json";
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{20000, 20000};  // all data stays in the writer's buffer until the close
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto a = args();
        a.incremental_enabled = true;
        a.incremental_manifest_path = manifest;
        ZipRun run = run_zip(a);
        std::string report = run.error + "\n" + std::to_string(run.messages_starting("SHA-256").size());
        if (::write(pipe_fds[1], report.data(), report.size()) < 0) _exit(3);
        _exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_TRUE(report.starts_with("Falha ao concluir o arquivo ZIP: ")) << report;
    EXPECT_NE(report.find("O arquivo incompleto foi removido."), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with("\n0")) << report;
    EXPECT_TRUE(file_names(dst).empty());
    EXPECT_FALSE(fs::exists(manifest));
#endif
}

// A destination that goes away part-way (a network share, a pulled drive) fails its writes with
// codes that mean nothing about the disk's room: whatever the code, the run ends with the
// destination's message, blames no source file and leaves nothing behind.
TEST_F(ZipMode, ArchiveWriteFailureOfAnyCodeEndsTheRun) {
#ifndef TAVOREL_WRITE_FAULT_LIB
    GTEST_SKIP() << "needs a library preloaded into the command (LD_PRELOAD) to make the archive's writes fail";
#else
    for (int i = 0; i < 12; ++i) write_file(src / ("grande_" + std::to_string(i) + ".bin"), random_bytes(3 * MiB, i));
    for (int i = 0; i < 200; ++i) write_file(src / "textos" / ("t" + std::to_string(i) + ".txt"), std::string(5000, 'a' + i % 26));
    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = {{"ETIMEDOUT", ETIMEDOUT}, {"ENOTCONN", ENOTCONN}, {"ESTALE", ESTALE}, {"EHOSTDOWN", EHOSTDOWN},
                          {"ENOSPC", ENOSPC}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dst);
        fs::create_directories(dst);
        auto r = run_command({cli_path(), "backup", "--source", src.string(), "--dest", dst.string(), "--zip"},
                             {{"LD_PRELOAD", TAVOREL_WRITE_FAULT_LIB},
                              {"TAVOREL_WRITE_FAULT_MATCH", ".tavorel-tmp-"},
                              {"TAVOREL_WRITE_FAULT_AFTER", std::to_string(5 * MiB)},
                              {"TAVOREL_WRITE_FAULT_ERRNO", std::to_string(c.error)}});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("Não foi possível gravar no destino " + dst.string() + ": " +
                             tavorel::platform::system_error_text(c.error)),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Arquivo ignorado"), std::string::npos) << r.out;
        EXPECT_TRUE(file_names(dst).empty());
    }
#endif
}

// Without random bytes no entry can be encrypted: the run ends with that failure instead of
// skipping every file into an empty archive that passes for a backup.
TEST_F(ZipMode, FailureOfTheWholeArchiveEndsTheRun) {
#ifndef TAVOREL_RANDOM_FAULT_LIB
    GTEST_SKIP() << "needs a library preloaded into the command (LD_PRELOAD) to make the random bytes fail";
#else
    for (int i = 0; i < 5; ++i) write_file(src / ("f" + std::to_string(i) + ".txt"), "texto " + std::to_string(i));
    fs::create_directories(dst);
    auto r = run_command({cli_path(), "backup", "--source", src.string(), "--dest", dst.string(), "--zip", "--encrypt"},
                         {{"LD_PRELOAD", TAVOREL_RANDOM_FAULT_LIB}, {"TAVOREL_ZIP_PASSWORD", "s3nha"}});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Falha ao obter números aleatórios do sistema para a criptografia."), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Arquivo ignorado"), std::string::npos) << r.out;
    EXPECT_TRUE(!fs::exists(dst) || file_names(dst).empty());
#endif
}

// 70,000 entries pass the 65,535 limit of the classic end record.
TEST_F(ZipMode, SeventyThousandEmptyFilesUseZip64EndRecords) {
    if (tavorel::test::running_under_wine())
        GTEST_SKIP() << "creating 70,000 files through wine takes about 14 minutes; the same writer code is "
                        "checked by the Linux suite and on Windows itself";
    constexpr int count = 70000;
    for (int d = 0; d < 70; ++d) {
        fs::path folder = src / ("d" + std::to_string(d));
        fs::create_directories(folder);
        for (int i = 0; i < count / 70; ++i) std::ofstream(folder / ("f" + std::to_string(i)));
    }
    auto a = args();
    a.sha256_enabled = false;
    ZipRun run = run_zip(a);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.reports.back().files_done, count);
    ZipFacts facts = python_zip_facts(run.out, false);
    ASSERT_TRUE(facts.opened) << facts.error;
    EXPECT_EQ(facts.entries.size(), static_cast<std::size_t>(count));
    EXPECT_TRUE(facts.zip64_end_record);
    for (const auto& e : facts.entries) {
        ASSERT_TRUE(has_id(e.central_extra_ids, ZIP64_EXTRA)) << e.name;
        ASSERT_EQ(e.external_attr, ATTRIBUTES) << e.name;
    }
    auto t = seven_zip_test(run.out);
    EXPECT_EQ(t.exit_code, 0) << t.err;
    EXPECT_NE(t.out.find("Files: 70000"), std::string::npos) << t.out.substr(t.out.size() > 400 ? t.out.size() - 400 : 0);
}

// A 5 GiB file needs ZIP64 sizes; sparse, so it costs almost no disk space.
TEST_F(ZipMode, FiveGiBFileGetsZip64Sizes) {
    constexpr std::uint64_t size = 5ull * 1024 * 1024 * 1024;
    fs::create_directories(src);
    fs::create_directories(dst);
    std::error_code ec;
    if (fs::space(dst, ec).available < 200ull * 1024 * 1024 && !ec)
        GTEST_SKIP() << "less than 200 MiB free for the archive of the 5 GiB file";
    {
        std::ofstream f(src / "grande.img", std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size - 5));
        f.write("final", 5);
        if (!f) GTEST_SKIP() << "cannot create a 5 GiB sparse file here";
    }
    write_file(src / "depois.txt", "depois\n");
    auto a = args();
    a.sha256_enabled = false;
    ZipRun run = run_zip(a);
    ASSERT_EQ(run.error, "");
    ZipFacts facts = python_zip_facts(run.out, false);
    ASSERT_TRUE(facts.opened) << facts.error;
    ASSERT_EQ(facts.entries.size(), 2u);
    expect_entry_format(facts);
    for (const auto& e : facts.entries) {
        if (e.name == "grande.img") {
            EXPECT_EQ(e.file_size, size);
        }
    }
    EXPECT_EQ(run.reports.back().transferred_bytes, static_cast<std::int64_t>(size + 7));
    auto t = seven_zip_test(run.out);
    EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
}
