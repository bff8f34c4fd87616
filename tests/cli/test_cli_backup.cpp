/*
 * Drives the built tavorel-cli program as a child process and checks what a backup run prints and
 * leaves on disk. It covers the output path as the last stdout line with the summary just before
 * it, exit code 1 for a failed run and 2 for usage errors, and refusal of a missing destination.
 * It also covers checksum permissions, byte-exact non-ASCII paths, and cleanup after SIGINT or
 * SIGTERM. Each test builds its own source and destination in a TempDir, so tests share no state;
 * within a test, later runs depend on what earlier ones left in the destination.
 */
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tavorel::test::cli_path;
using tavorel::test::read_file;
using tavorel::test::lines_of;
using tavorel::test::run_command;
using tavorel::test::TempDir;
using tavorel::test::write_file;

namespace {
// Returns the path's UTF-8 bytes in a plain std::string. path::string() uses the native narrow
// encoding, which on Windows need not be UTF-8, while the CLI is checked to take and print UTF-8.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// Last non-empty line of the output: trailing newlines are dropped first, so "x\ny\n" gives "y",
// and text with no newline at all comes back whole.
std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    auto pos = t.rfind('\n');
    return pos == std::string::npos ? t : t.substr(pos + 1);
}
}  // namespace

TEST(CliBackup, SuccessPrintsOutputPathLast) {
    TempDir dir;
    write_file(dir / "Docs/a.txt", "a");
    write_file(dir / "Docs/sub/b.txt", "b");
    fs::create_directories(dir / "d");
    // Without --timestamp the backup folder is Backup_ followed by the source folder's name.
    auto r = run_command({cli_path(), "backup", "--source", (dir / "Docs").string(), "--dest",
                          (dir / "d").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(last_line(r.out), (dir / "d/Backup_Docs").string());
    EXPECT_EQ(read_file(dir / "d/Backup_Docs/sub/b.txt"), "b");
    EXPECT_EQ(r.err, "");  // stderr is not a terminal: no progress line

    // The second run goes into the same destination; with --timestamp its name carries the run's
    // time and must not be Backup_Docs_2.
    auto stamped = run_command({cli_path(), "backup", "--source", (dir / "Docs").string(), "--dest",
                                (dir / "d").string(), "--timestamp"});
    EXPECT_EQ(stamped.exit_code, 0);
    EXPECT_NE(last_line(stamped.out), (dir / "d/Backup_Docs_2").string());
    // Only the length is compared, because the time varies: Backup_Docs_ followed by a fixed-width
    // date and time in the sample's layout.
    EXPECT_EQ(fs::path(last_line(stamped.out)).filename().string().size(),
              std::string("Backup_Docs_2024-03-05_14-07-09").size());
}

// The summary is the line just before the path, which stays last; only its time varies. An
// incremental profile's first archive is complete, the next one names what changed and went.
TEST(CliBackup, SummaryLineComesJustBeforeThePath) {
    TempDir dir;
    write_file(dir / "Docs/a.txt", "a");
    write_file(dir / "Docs/sub/b.txt", "bb");
    fs::create_directories(dir / "d");
    const std::string source = (dir / "Docs").string(), manifest = (dir / "m.json").string();
    // The cases run in order against one source and one manifest. The third run starts the
    // incremental chain as a complete archive. The fourth run's before step deletes b.txt and adds
    // c.txt, so it reports one changed file, one removed file and 4 B, the size of c.txt. The 3 B
    // in the first cases is a.txt (1) plus b.txt (2).
    const struct {
        std::vector<std::string> extra;
        std::function<void()> before;
        std::string start, end;
    } cases[] = {
        {{}, {}, "Backup concluído: 2 arquivo(s), 3 B em ", " s; 0 ignorado(s)."},
        {{"--zip"}, {}, "Backup concluído: 2 arquivo(s), 3 B em ", " s; 0 ignorado(s)."},
        {{"--zip", "--manifest", manifest}, {}, "Backup concluído (completo): 2 arquivo(s), 3 B em ",
         " s; 0 ignorado(s)."},
        {{"--zip", "--manifest", manifest},
         [&] {
             fs::remove(dir / "Docs/sub/b.txt");
             write_file(dir / "Docs/c.txt", "cccc");
         },
         "Backup concluído (incremental): 1 arquivo(s) alterado(s), 1 removido(s), 4 B em ", " s; 0 ignorado(s)."},
    };
    for (const auto& c : cases) {
        if (c.before) c.before();
        std::vector<std::string> argv{cli_path(), "backup", "--source", source, "--dest", (dir / "d").string(),
                                      "--timestamp"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        auto r = run_command(argv);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto lines = lines_of(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        // The last line must name something that exists: the backup just made.
        EXPECT_TRUE(fs::exists(fs::path(lines.back()))) << r.out;
        const std::string& summary = lines[lines.size() - 2];
        EXPECT_TRUE(summary.starts_with(c.start) && summary.ends_with(c.end)) << summary;
        // The text between the fixed start and end is the elapsed time; requiring a comma in it
        // checks that seconds are written with a decimal comma.
        const std::string time = summary.substr(c.start.size(), summary.size() - c.start.size() - c.end.size());
        EXPECT_NE(time.find(','), std::string::npos) << summary;
    }
}

TEST(CliBackup, FailureAndUsageExitCodes) {
    TempDir dir;
    fs::create_directories(dir / "d");
    auto missing = run_command({cli_path(), "backup", "--source", (dir / "nope").string(), "--dest",
                                (dir / "d").string()});
    // A missing source is a failed run, exit 1, with a single stderr line naming the path as
    // given.
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "A pasta de origem não existe: " + (dir / "nope").string() + "\n");

    // Each case is a usage error: no --dest, an unknown option, an option without its value, an
    // unknown command, or no arguments at all. Each must exit 2 and print the usage text.
    struct Case {
        std::vector<std::string> args;
    } usage_cases[] = {
        {{"backup", "--source", "x"}},
        {{"backup", "--source", "x", "--dest", "y", "--bogus"}},
        {{"backup", "--dest"}},
        {{"no-such-command"}},
        {{}},
    };
    for (const auto& c : usage_cases) {
        std::vector<std::string> argv{cli_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_command(argv);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("Uso: tavorel-cli"), std::string::npos) << r.err;
    }
    // --help is not an error: it exits 0 with the usage on stdout.
    auto help = run_command({cli_path(), "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("backup --source PASTA --dest PASTA [--create-dest] [--timestamp]"), std::string::npos)
        << help.out;
}

// A missing destination is usually a disk that is not connected: created, it would be an empty
// mount point taking the backup onto the internal disk. It is refused before anything is written,
// named as typed, unless --create-dest asks for it.
TEST(CliBackup, MissingDestinationIsRefusedUnlessAskedToCreateIt) {
    TempDir dir;
    write_file(dir / "Docs/a.txt", "a");
    fs::create_directories(dir / "mnt");  // the mount point's parent is there, the disk's folder not
    // The destination is relative and non-ASCII, and each run uses dir as its working directory,
    // so the refusal must repeat it exactly as typed, not as an absolute path.
    const std::string dest = utf8(fs::path("mnt") / fs::path(u8"Cópias"));
    const fs::path made = dir / "mnt" / fs::path(u8"Cópias");
    // Folder mode and ZIP mode must both refuse, and neither may create anything inside mnt.
    for (const bool zip : {false, true}) {
        SCOPED_TRACE(zip);
        std::vector<std::string> argv{cli_path(), "backup", "--source", (dir / "Docs").string(), "--dest", dest};
        if (zip) argv.push_back("--zip");
        auto refused = run_command(argv, {}, {}, dir.path());
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err, "A pasta de destino não existe: " + dest + ". Conecte o disco ou crie a pasta.\n");
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(fs::is_empty(dir / "mnt"));
    }

    // With --create-dest the missing mnt/Cópias is made and the ZIP is written inside it.
    auto created = run_command({cli_path(), "backup", "--source", (dir / "Docs").string(), "--dest", dest,
                                "--create-dest", "--zip"},
                               {}, {}, dir.path());
    ASSERT_EQ(created.exit_code, 0) << created.err;
    EXPECT_EQ(fs::path(last_line(created.out)).filename(), "Backup_Docs.zip");
    EXPECT_TRUE(fs::is_regular_file(made / "Backup_Docs.zip"));
    // An existing destination needs no option.
    auto again = run_command({cli_path(), "backup", "--source", (dir / "Docs").string(), "--dest", dest},
                             {}, {}, dir.path());
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(read_file(made / "Backup_Docs/a.txt"), "a");
}

// The checksum file goes wherever the archive goes, so whoever may read the archive may check it.
TEST(CliBackup, ChecksumFileTakesTheArchivesPermissions) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no permission bits: both files take their folder's access rules";
#else
    TempDir dir;
    write_file(dir / "Docs/a.txt", "a");
    fs::create_directories(dir / "d");
    // A umask of 022 makes files created with mode 0666 come out as 0644, so the expected mode
    // does not depend on the runner's umask. The previous mask is restored right after the run.
    const mode_t mask = ::umask(022);
    auto r = run_command({cli_path(), "backup", "--source", (dir / "Docs").string(), "--dest",
                          (dir / "d").string(), "--zip"});
    ::umask(mask);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat archive {}, checksum {};
    ASSERT_EQ(::stat((dir / "d/Backup_Docs.zip").c_str(), &archive), 0);
    ASSERT_EQ(::stat((dir / "d/Backup_Docs.zip.sha256").c_str(), &checksum), 0);
    EXPECT_EQ(archive.st_mode & 07777, 0644u);
    // The 07777 mask compares the permission bits together with setuid, setgid and sticky; the
    // checksum file must match the archive exactly.
    EXPECT_EQ(checksum.st_mode & 07777, archive.st_mode & 07777);
#endif
}

// Arguments reach the engine as UTF-8 and the output goes out byte for byte: on Windows the
// arguments must be read in UTF-16 and stdout must not turn "\n" into "\r\n".
TEST(CliBackup, NonAsciiPathsInAndOutUnchanged) {
    TempDir dir;
    const fs::path source = dir / fs::path(u8"Relatórios ação");
    write_file(source / fs::path(u8"número ñ.txt"), "n");
    fs::create_directories(dir / "d");
    // Both paths go in as UTF-8 bytes, and the made folder's path must come back in the same
    // bytes.
    auto r = run_command({cli_path(), "backup", "--source", utf8(source), "--dest", utf8(dir / "d")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path made = dir / "d" / fs::path(u8"Backup_Relatórios ação");
    const std::string summary = "Backup concluído: 1 arquivo(s), 1 B em ";
    EXPECT_TRUE(r.out.starts_with(summary)) << r.out;
    // The summary line comes first, then the made folder's path, each ending in a bare "\n".
    EXPECT_TRUE(r.out.ends_with(" s; 0 ignorado(s).\n" + utf8(made) + "\n")) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(read_file(made / fs::path(u8"número ñ.txt")), "n");

    // A missing non-ASCII source is named byte for byte in the error line.
    auto missing = run_command({cli_path(), "backup", "--source", utf8(dir / fs::path(u8"não há")), "--dest",
                                utf8(dir / "d")});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "A pasta de origem não existe: " + utf8(dir / fs::path(u8"não há")) + "\n");
}

// Ctrl-C, or a service manager's SIGTERM, cancels; the copy made so far is removed as a whole, so
// nothing passes for a backup.
TEST(CliBackup, InterruptCancelsAndLeavesNothingBehind) {
#ifdef _WIN32
    GTEST_SKIP() << "sends SIGINT/SIGTERM to a forked child; on Windows Ctrl-C arrives through the console "
                    "handler, which needs a console shared with the test (GenerateConsoleCtrlEvent)";
#else
    // Each signal gets a fresh folder and a fresh child process.
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        TempDir dir;
        // Large enough that the copy is still running when the interrupt arrives.
        for (int i = 0; i < 40; ++i)
            tavorel::test::write_pattern_file(dir / "src" / ("f" + std::to_string(i)), 8 << 20);
        fs::create_directories(dir / "d");
        // The child's stdout and stderr go to pipes; only stderr is read, after the child has
        // exited.
        int out_pipe[2];
        ASSERT_EQ(::pipe(out_pipe), 0);
        int err_pipe[2];
        ASSERT_EQ(::pipe(err_pipe), 0);
        std::string cli = cli_path(), src = (dir / "src").string(), dst = (dir / "d").string();
        // fork plus execl runs the CLI directly, with no shell in between, so the signal reaches
        // the CLI process itself.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out_pipe[1], 1);
            ::dup2(err_pipe[1], 2);
            ::execl(cli.c_str(), cli.c_str(), "backup", "--source", src.c_str(), "--dest",
                    dst.c_str(), nullptr);
            // If execl fails, _exit leaves the child at once, without running the parent's atexit
            // handlers or any further test code.
            _exit(127);
        }
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        // Wait until the copy is under way: a working folder with a file in it.
        auto copying = [&] {
            // Listing errors, such as the folder changing while it is read, count as "not copying
            // yet" instead of failing the test.
            std::error_code ec;
            for (fs::directory_iterator it(dir / "d", ec), end; !ec && it != end; it.increment(ec))
                if (it->is_directory(ec) && !fs::is_empty(it->path(), ec))
                    return true;
            return false;
        };
        // Polls every 200 µs for up to 20 s. If the copy never shows up, the signal is sent anyway
        // and the exit-status checks below report what happened.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && !copying())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::kill(pid, signal_number);
        // The child is reaped before stderr is read, so every write end is closed and the read
        // loop ends at end of file.
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::string err;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(err_pipe[0], buf, sizeof buf)) > 0)
            err.append(buf, static_cast<std::size_t>(n));
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);

        // The child must exit normally with 1, which means the CLI caught the signal and was not
        // killed by it. Exit 0 would mean the backup finished before the signal arrived.
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 1) << "the run finished before the interrupt arrived";
        EXPECT_EQ(err, "Backup cancelado.\n");
        // The partly copied working folder must be removed, leaving the destination empty.
        EXPECT_TRUE(fs::is_empty(dir / "d"));
    }
#endif
}
