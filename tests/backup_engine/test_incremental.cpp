#include "backup_app/backup_engine/manifest.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup_app/core/file_ops.h"
#include "backup_app/core/file_walk.h"
#include "backup_app/core/source_listing.h"
#include "support/archive_readers.h"
#include "support/temp_dir.h"
#include "zip_test_run.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::core;
using namespace tavorel::test;

namespace {

std::size_t entry_count(const fs::path& archive) {
    ZipFacts facts = python_zip_facts(archive);
    EXPECT_TRUE(facts.opened) << facts.error;
    return facts.entries.size();
}

std::set<std::string> entry_names(const fs::path& archive) {
    std::set<std::string> names;
    for (const auto& e : python_zip_facts(archive).entries) names.insert(e.name);
    return names;
}

#ifndef _WIN32
// A small tmpfs on `dir` for the object's lifetime; mounted() is false where this process may not
// mount (not root, or a container without the capability).
class SmallTmpfs {
public:
    SmallTmpfs(fs::path dir, const std::string& size) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        mounted_ = run_command({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir_.string()}).exit_code == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) run_command({"umount", "-l", dir_.string()});
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path dir_;
    bool mounted_ = false;
};

// Writes `file` until its file system has no room left.
void fill_up(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}
#endif

class Incremental : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
        if (seven_zip().empty()) GTEST_SKIP() << "7-Zip (7zz) is not installed";
    }
    RunBackupArgs args() const {
        return {.source_dir = src, .destination_dir = dst, .compress_zip = true, .include_timestamp = false,
                .incremental_enabled = true, .incremental_manifest_path = manifest};
    }
    std::string member(const std::string& key) const {
        const fs::path file = src / fs::path(std::u8string(key.begin(), key.end()));
        return "  \"" + key + "\": {\n    \"s\": " + std::to_string(_stat_size(file)) + ",\n    \"m\": " +
               std::to_string(_stat_mtime_ns(file)) + "\n  }";
    }
    TempDir dir;
    fs::path src = dir / "Docs";
    fs::path dst = dir / "dest";
    fs::path manifest = dir / "app/manifest_Padrao.json";
};

}  // namespace

TEST_F(Incremental, FirstRunTakesAllThenNothingChangedGivesEmptyArchive) {
    write_file(src / "a.txt", "a");
    write_file(src / "sub/b.txt", "bb");
#ifdef _WIN32
    // Windows names cannot hold a double quote.
    const std::string odd_name = "ação x.txt", odd_key = odd_name;
#else
    const std::string odd_name = "ação \"x\".txt", odd_key = "ação \\\"x\\\".txt";
#endif
    write_file(src / fs::path(std::u8string(odd_name.begin(), odd_name.end())), "ccc");

    ZipRun first = run_zip(args());
    ASSERT_EQ(first.error, "");
    EXPECT_TRUE(first.has_message("Incremental: 3 arquivo(s) alterado(s)."));
    EXPECT_EQ(entry_count(first.out), 3u);

    // The exact text form, in walk order: keys with "/" and unescaped accents, no final line feed.
    std::string text = read_file(manifest);
    EXPECT_FALSE(text.ends_with("\n"));
    ASSERT_TRUE(text.starts_with("{\n") && text.ends_with("\n}"));
    std::vector<std::string> walk;
    for (const auto& p : list_files(src)) walk.push_back(manifest_key(src, p));
    std::string expected = "{\n";
    for (std::size_t i = 0; i < walk.size(); ++i) {
        std::string key = walk[i] == odd_name ? odd_key : walk[i];
        std::string m = member(walk[i]);
        if (walk[i] != key) m.replace(m.find(walk[i]), walk[i].size(), key);
        expected += m + (i + 1 < walk.size() ? ",\n" : "\n");
    }
    expected += "}";
    EXPECT_EQ(text, expected);

    ZipRun second = run_zip(args());
    ASSERT_EQ(second.error, "");
    EXPECT_TRUE(second.has_message("Incremental: 0 arquivo(s) alterado(s)."));
    EXPECT_EQ(entry_count(second.out), 0u);
    EXPECT_EQ(seven_zip_test(second.out).exit_code, 0);
    EXPECT_TRUE(fs::exists(second.out.string() + ".sha256"));
    EXPECT_EQ(read_file(manifest), text);
    EXPECT_EQ(second.reports.front().total_bytes, 0);
    EXPECT_EQ(second.reports.front().files_total, 0);
}

TEST_F(Incremental, ChangedSizeOrTimeAndMovedFilesAreSelected) {
    write_file(src / "same.txt", "same");
    write_file(src / "time.txt", "time");
    write_file(src / "size.txt", "size");
    write_file(src / "old/name.txt", "moved");
    ASSERT_EQ(run_zip(args()).error, "");

    FileTimes t = _stat_times(src / "size.txt");
    set_file_times(src / "time.txt", 1.5e9, 1.5e9);
    write_file(src / "size.txt", "size grew");
    set_file_times(src / "size.txt", t.atime, t.mtime);  // same time, other size
    fs::create_directories(src / "new");
    fs::rename(src / "old/name.txt", src / "new/name.txt");

    ZipRun run = run_zip(args());
    ASSERT_EQ(run.error, "");
    EXPECT_TRUE(run.has_message("Incremental: 3 arquivo(s) alterado(s)."));
    // The folder the file left is empty now, and kept as such.
    EXPECT_EQ(entry_names(run.out), (std::set<std::string>{"time.txt", "size.txt", "new/name.txt", "old/"}));
    std::string text = read_file(manifest);
    EXPECT_NE(text.find("\"new/name.txt\""), std::string::npos);
    EXPECT_EQ(text.find("\"old/name.txt\""), std::string::npos);
    EXPECT_NE(text.find(member("size.txt")), std::string::npos);
}

TEST_F(Incremental, ManifestContentsAreReadLeniently) {
    write_file(src / "a.txt", "twelve bytes");
    write_file(src / "b.txt", "b");
    const std::string m = std::to_string(_stat_mtime_ns(src / "a.txt"));
    const std::string mb = std::to_string(_stat_mtime_ns(src / "b.txt"));
    struct Case {
        const char* name;
        std::string content;
        std::size_t selected;
    } cases[] = {
        {"array", "[]", 2},
        {"byte-order mark", "\xEF\xBB\xBF{\"a.txt\": {\"s\": 12, \"m\": " + m + "}}", 2},
        {"12.0 is 12", "{\"a.txt\": {\"s\": 12.0, \"m\": " + m + "}, \"b.txt\": {\"s\": 1, \"m\": " + mb + "}}", 0},
        {"fraction cut", "{\"a.txt\": {\"s\": 12.9, \"m\": " + m + "}}", 1},
        {"digits as text", "{\"a.txt\": {\"s\": \"12\", \"m\": " + m + "}}", 1},
        {"member not an object", "{\"a.txt\": 12, \"b.txt\": {\"s\": 1, \"m\": " + mb + "}}", 1},
        {"missing m", "{\"a.txt\": {\"s\": 12}, \"b.txt\": {\"s\": 1, \"m\": " + mb + "}}", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(manifest, c.content);
        ZipRun run = run_zip(args());
        ASSERT_EQ(run.error, "");
        EXPECT_TRUE(run.has_message("Incremental: " + std::to_string(c.selected) + " arquivo(s) alterado(s)."));
        EXPECT_EQ(entry_count(run.out), c.selected);
    }
}

TEST_F(Incremental, StoredValueThatIsNoNumberFailsTheRun) {
    write_file(src / "a.txt", "a");
    for (std::string bad : {"\"abc\"", "null", "[1]"}) {
        SCOPED_TRACE(bad);
        write_file(manifest, "{\"a.txt\": {\"s\": " + bad + ", \"m\": 1}}");
        ZipRun run = run_zip(args());
        EXPECT_TRUE(run.error.starts_with("Manifesto incremental inválido: o valor \"s\" de \"a.txt\"")) << run.error;
        EXPECT_TRUE(run.reports.empty());
        EXPECT_FALSE(fs::exists(dst));
    }
}

TEST_F(Incremental, WithoutManifestPathOrZipNothingIsSelectedOrWritten) {
    write_file(src / "a.txt", "a");
    auto a = args();
    a.incremental_manifest_path.clear();
    ZipRun run = run_zip(a);
    ASSERT_EQ(run.error, "");
    EXPECT_TRUE(run.messages_starting("Incremental").empty());
    EXPECT_EQ(entry_count(run.out), 1u);

    write_file(manifest, "{}");
    a = args();
    a.compress_zip = false;
    run = run_zip(a);
    ASSERT_EQ(run.error, "");
    EXPECT_TRUE(run.messages_starting("Incremental").empty());
    EXPECT_EQ(read_file(manifest), "{}");
    EXPECT_TRUE(fs::is_regular_file(run.out / "a.txt"));
}

// A selected file that no archive ends up holding must not be recorded with its new size and
// time, or the next run would leave it out.
TEST_F(Incremental, FilesNoArchiveHoldsStayOutOfTheManifest) {
    write_file(src / "a.txt", "a");
    // A run that fails after selection (here: encryption without a password) writes no manifest.
    auto no_password = args();
    no_password.encrypt_enabled = true;
    ZipRun failed = run_zip(no_password);
    EXPECT_EQ(failed.error, "Criptografia ativada, mas a senha está vazia.");
    EXPECT_TRUE(failed.has_message("Incremental: 1 arquivo(s) alterado(s)."));
    EXPECT_FALSE(fs::exists(manifest));

    write_pattern_file(src / "big.bin", 3 * 1024 * 1024);
#ifdef _WIN32
    // Held locked by another program: listed and selected, but its reading fails.
    write_file(src / "unreadable", "u");
    std::optional<Unreadable> locked(std::in_place, src / "unreadable");
#else
    fs::create_symlink("/proc/self/mem", src / "unreadable");  // opens, then fails to read
#endif
    ZipRun run = run_zip(args());
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.messages_starting("Arquivo ignorado (ZIP): ").size(), 1u);
    std::string text = read_file(manifest);
    EXPECT_EQ(text.find("unreadable"), std::string::npos) << text;
    EXPECT_NE(text.find(member("a.txt")), std::string::npos) << text;
    EXPECT_NE(text.find(member("big.bin")), std::string::npos) << text;
#ifdef _WIN32
    locked.reset();
#endif
    fs::remove(src / "unreadable");

    // A cancelled run leaves the manifest as it was.
    write_file(src / "a.txt", "changed");
    write_pattern_file(src / "big.bin", 3 * 1024 * 1024 + 1);
    ZipRun cancelled = run_zip(args(), [](const ProgressInfo& p, CancelEvent& cancel) {
        if (!p.current_file.empty()) cancel.set();
    });
    EXPECT_EQ(cancelled.error, "Backup cancelado.");
    EXPECT_EQ(read_file(manifest), text);

    // So the next run still picks up both changes.
    ZipRun next = run_zip(args());
    ASSERT_EQ(next.error, "");
    EXPECT_TRUE(next.has_message("Incremental: 2 arquivo(s) alterado(s)."));
}

// A destination inside the source: no archive holds earlier archives, their checksum files or the
// mirror, and the manifest lists only the source's own files.
TEST_F(Incremental, DestinationInsideSourceStaysOutOfArchivesAndManifest) {
    write_file(src / "a.txt", "a");
    write_file(src / "Backups2/b.txt", "b");
    write_file(src / "Backups/Mirror_Docs/a.txt", "a");
    auto a = args();
    a.destination_dir = src / "Backups";
    a.leave_out = {src / "Backups/Mirror_Docs"};
    const std::string line =
        "Pasta deixada de fora da origem (destino dentro da origem): " + (dir / "Docs/Backups").string();
    auto manifest_keys = [&] {
        std::set<std::string> keys;
        // The parsed document must outlive the loop: items() only refers to it.
        const nlohmann::json parsed = nlohmann::json::parse(read_file(manifest));
        for (const auto& [key, value] : parsed.items()) keys.insert(key);
        return keys;
    };

    a.incremental_enabled = false;
    for (int n = 0; n < 2; ++n) {
        ZipRun whole = run_zip(a);
        ASSERT_EQ(whole.error, "");
        EXPECT_EQ(entry_names(whole.out), (std::set<std::string>{"a.txt", "Backups2/b.txt"}));
        EXPECT_EQ(whole.messages_starting("Pasta"), std::vector<std::string>{line});
    }
    EXPECT_FALSE(fs::exists(manifest));

    a.incremental_enabled = true;
    ZipRun first = run_zip(a);
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(entry_names(first.out), (std::set<std::string>{"a.txt", "Backups2/b.txt"}));
    write_file(src / "c.txt", "c");
    ZipRun second = run_zip(a);
    ASSERT_EQ(second.error, "");
    EXPECT_TRUE(second.has_message("Incremental: 1 arquivo(s) alterado(s)."));
    EXPECT_EQ(entry_names(second.out), (std::set<std::string>{"c.txt"}));
    EXPECT_EQ(second.messages_starting("Pasta"), std::vector<std::string>{line});
    EXPECT_EQ(manifest_keys(), (std::set<std::string>{"a.txt", "Backups2/b.txt", "c.txt"}));
}

TEST_F(Incremental, CancelDuringSelectionEndsBeforeAnyOutput) {
    write_file(src / "a.txt", "a");
    auto a = args();
    a.cancel_event.set();
    ZipRun run = run_zip(a);
    EXPECT_EQ(run.error, "Backup cancelado.");
    EXPECT_TRUE(run.reports.empty());
    EXPECT_TRUE(run.messages.empty());
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_FALSE(fs::exists(manifest));
}

// Linux file names are any bytes. A name that is not UTF-8 still gets a key of its own that JSON
// can hold: each byte outside valid UTF-8 becomes U+0000 and two hex digits, so the next run finds
// the file unchanged, and names one byte apart keep apart.
TEST_F(Incremental, NamesThatAreNotUtf8GetStableDistinctKeys) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows names are UTF-16 text: there are no names of arbitrary bytes to keep apart";
#else
    write_file(src / "relat\xF3rio.txt", "f3");
    write_file(src / "relat\xF4rio.txt", "f4");
    write_file(src / "relatório.txt", "utf-8");
    write_file(src / "a\xED\xA0\x80.txt", "surrogate");
    fs::create_symlink("/proc/self/mem", src / "skip\xFF");  // opens, then fails to read
    using namespace std::string_literals;
    const std::string f3_key = "relat\0f3rio.txt"s;
    EXPECT_EQ(manifest_key(src, src / "relat\xF3rio.txt"), f3_key);
    EXPECT_EQ(manifest_key(src, src / "a\xED\xA0\x80.txt"), "a\0" "ed\0" "a0\0" "80.txt"s);
    EXPECT_EQ(manifest_key(src, src / "relatório.txt"), "relatório.txt");

    ZipRun first = run_zip(args());
    ASSERT_EQ(first.error, "");
    EXPECT_TRUE(first.has_message("Incremental: 5 arquivo(s) alterado(s)."));
    EXPECT_EQ(first.messages_starting("Arquivo ignorado (ZIP): ").size(), 1u);
    EXPECT_EQ(entry_count(first.out), 4u);
    const std::string text = read_file(manifest);
    EXPECT_NE(text.find("\n  \"relat\\u0000f3rio.txt\": {\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  \"relat\\u0000f4rio.txt\": {\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  \"relatório.txt\": {\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("skip"), std::string::npos) << text;  // skipped, so not recorded
    auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed.size(), 4u);
    EXPECT_EQ(parsed.at(f3_key).at("s"), 2);

    fs::remove(src / "skip\xFF");
    ZipRun second = run_zip(args());
    ASSERT_EQ(second.error, "");
    EXPECT_TRUE(second.has_message("Incremental: 0 arquivo(s) alterado(s)."));
    EXPECT_EQ(entry_count(second.out), 0u);
    EXPECT_EQ(read_file(manifest), text);

    write_file(src / "relat\xF4rio.txt", "f4 changed");
    ZipRun third = run_zip(args());
    ASSERT_EQ(third.error, "");
    EXPECT_TRUE(third.has_message("Incremental: 1 arquivo(s) alterado(s)."));
    ZipFacts facts = python_zip_facts(third.out);
    ASSERT_EQ(facts.entries.size(), 1u);
    EXPECT_EQ(facts.entries[0].raw_name, "relat\xF4rio.txt");

    // A message cannot carry U+0000, so it names such a file with "\x".
    write_file(manifest, "{\"relat\\u0000f3rio.txt\": {\"s\": \"abc\", \"m\": 1}}");
    EXPECT_TRUE(run_zip(args()).error.starts_with(
        "Manifesto incremental inválido: o valor \"s\" de \"relat\\xf3rio.txt\" não é um número inteiro"));
#endif
}

// A full disk while the manifest is replaced must leave the previous manifest byte for byte, never
// a torn file; the run itself still succeeds, since writing the manifest is best effort.
TEST_F(Incremental, FullDiskLeavesThePreviousManifestWhole) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a small file system mounted on the spot or a file-size limit in a forked child, "
                    "which Windows has no counterpart for";
#else
    write_file(src / "a.txt", "a");
    SmallTmpfs disk(manifest.parent_path(), "64k");
    ASSERT_EQ(run_zip(args()).error, "");
    const std::string before = read_file(manifest);
    // A new manifest larger than the page the old one frees when it is cut.
    for (int i = 0; i < 100; ++i) write_file(src / ("um nome de arquivo bem comprido " + std::to_string(i)), "x");

    if (disk.mounted()) {
        fill_up(manifest.parent_path() / "filler");
        ZipRun run = run_zip(args());
        ASSERT_EQ(run.error, "");
        EXPECT_TRUE(run.has_message("Incremental: 100 arquivo(s) alterado(s)."));
        EXPECT_EQ(entry_count(run.out), 100u);
    } else {
        // Without the right to mount, a file-size limit in a child stands in for the full disk.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            const SourceFiles listing = list_source_files(src);
            auto selection = select_changed_files(listing.files, StoredManifest(), CancelEvent());
            PendingManifest(manifest, listing.files, std::move(selection.stamps)).commit({});
            _exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(read_file(manifest), before);
    for (const std::string& name : file_names(manifest.parent_path()))
        EXPECT_TRUE(name == manifest.filename() || name == "filler") << name;
#endif
}
