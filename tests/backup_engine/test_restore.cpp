#include "backup_app/backup_engine/restore.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/mount.h>
#endif

#include "backup_app/backup_engine/restore_names.h"
#include "backup_app/core/errors.h"
#include "backup_app/platform/system_errors.h"
#include "backup_app/zip/winzip_aes.h"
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

const std::string ID = "00112233445566778899aabbccddeeff";

// Every file below `root` by relative path (generic form), with its bytes.
void flip_byte(const fs::path& file, std::uint64_t at) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x5a));
}

std::uint16_t get16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Gives the first entry of an archive of ours the password verifier that `password` has for its
// salt: the one wrong password in 65,536 that passes the two-byte check.
void let_verifier_pass(const fs::path& archive, const std::string& password) {
    const std::string bytes = read_file(archive);
    const std::size_t salt_at = 30 + get16(bytes, 26) + get16(bytes, 28);
    unsigned char derived[2 * WINZIP_AES_KEY_SIZE + WINZIP_AES_VERIFIER_SIZE];
    Pbkdf2HmacSha1(password).derive(reinterpret_cast<const unsigned char*>(&bytes[salt_at]),
                                    WINZIP_AES_SALT_SIZE, WINZIP_AES_PBKDF2_ITERATIONS, derived,
                                    sizeof derived);
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(salt_at + WINZIP_AES_SALT_SIZE));
    f.write(reinterpret_cast<const char*>(derived + 2 * WINZIP_AES_KEY_SIZE),
            WINZIP_AES_VERIFIER_SIZE);
}

bool has_temporary_file(const fs::path& root) {
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().rfind(".tavorel-tmp", 0) == 0)
            return true;
    return false;
}

}  // namespace

// Our own backups, folder and archive, plain and encrypted, come back as the source was; the
// archive's files get the entry's time (the moment of the backup), the folder's the source's.
TEST(Restore, OwnBackupsComeBackWhole) {
    TempDir dir;
    write_file(dir / "src/a.txt", "a\n");
    write_file(dir / "src/vazio", "");
    write_file(dir / "src/sub/grande.bin", random_text(2500000, 3));
    write_file(dir / "src/sub/ação ç.txt", "acentos");
#ifndef _WIN32
    write_file(dir / "src/caf\xe9 latin1.txt", "bytes");
    write_file(dir / "src/dois:pontos\\barra.txt", "nomes comuns no Linux");
#endif
    set_file_times(dir / "src/a.txt", 1.6e9, 1.6e9);
    const auto source = entry_tree(dir / "src");
    for (const std::string password : {"", "segredo"}) {
        SCOPED_TRACE("password=" + password);
        const fs::path dest = dir / ("d" + password);
        std::vector<std::string> args = {"backup", "--source",    (dir / "src").string(),
                                         "--dest", dest.string(), "--create-dest", "--zip"};
        if (!password.empty())
            args.push_back("--encrypt");
        ASSERT_EQ(cli(args, password).exit_code, 0);
        const fs::path out = dir / ("r" + password);
        auto r =
            cli({"restore", (dest / "Backup_src.zip").string(), "--to", out.string()}, password);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(entry_tree(out), source);
        // The entry carries the file's own time.
        EXPECT_EQ(fs::last_write_time(out / "a.txt"), fs::last_write_time(dir / "src/a.txt"));
        EXPECT_FALSE(has_temporary_file(out));
    }
    ASSERT_EQ(cli({"backup", "--source", (dir / "src").string(), "--dest", (dir / "f").string(), "--create-dest"})
                  .exit_code,
              0);
    auto r = cli({"restore", (dir / "f/Backup_src").string(), "--to", (dir / "rf").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(entry_tree(dir / "rf"), source);
    EXPECT_EQ(fs::last_write_time(dir / "rf/a.txt"), fs::last_write_time(dir / "src/a.txt"));
}

// Archives of the peers restore, their folder entries as folders.
TEST(Restore, PeerArchivesRestore) {
    if (seven_zip().empty() || !have_tool("zip"))
        GTEST_SKIP() << "7-Zip or Info-ZIP zip is missing";
    TempDir dir;
    write_file(dir / "src/a.txt", "a");
    write_file(dir / "src/sub/b.bin", random_text(300000, 5));
    fs::create_directories(dir / "src/vazia");
    const auto source = entry_tree(dir / "src");
    struct Case {
        std::string label;
        std::vector<std::string> argv;
        std::string password;
    };
    const std::vector<Case> cases = {
        {"7zz", {seven_zip(), "a", "-tzip", "{out}", "."}, ""},
        {"7zz-aes",
         {seven_zip(), "a", "-tzip", "-mem=AES256", "-psegredo", "{out}", "."},
         "segredo"},
        {"zip", {"zip", "-q", "-r", "{out}", "."}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path archive = dir / (c.label + ".zip");
        auto argv = c.argv;
        for (auto& a : argv)
            if (a == "{out}")
                a = archive.string();
        ASSERT_EQ(run_command(argv, {}, {}, dir / "src").exit_code, 0);
        auto r = cli({"restore", archive.string(), "--to", (dir / ("out-" + c.label)).string()},
                     c.password);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(entry_tree(dir / ("out-" + c.label)), source);
        auto v = cli({"verify", archive.string()}, c.password);
        EXPECT_EQ(v.exit_code, 0) << v.out;
        EXPECT_NE(v.out.find("Verificação concluída: 2 arquivo(s), 0 problema(s)."),
                  std::string::npos)
            << v.out;
    }
    write_python_archive(
        dir / "py.zip",
        {{"a.txt", "a"}, {"vazia/", ""}, {"sub/b.bin", read_file(dir / "src/sub/b.bin")}});
    auto r = cli({"restore", (dir / "py.zip").string(), "--to", (dir / "out-py").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(entry_tree(dir / "out-py"), source);
}

// A file already in the destination stops the restore before anything is written, naming the
// first such name in archive order; --overwrite replaces it.
TEST(Restore, ExistingFilesNeedOverwrite) {
    TempDir dir;
    write_our_archive(dir / "b.zip",
                      {{"um.txt", "novo 1"}, {"dois.txt", "novo 2"}, {"tres.txt", "novo 3"}});
    write_file(dir / "out/tres.txt", "velho 3");
    write_file(dir / "out/dois.txt", "velho 2");
    auto r = cli({"restore", (dir / "b.zip").string(), "--to", (dir / "out").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("dois.txt"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("tres.txt"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out/um.txt"));
    EXPECT_EQ(read_file(dir / "out/dois.txt"), "velho 2");
    r = cli({"restore", (dir / "b.zip").string(), "--to", (dir / "out").string(), "--overwrite"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir / "out/dois.txt"), "novo 2");
    EXPECT_EQ(read_file(dir / "out/um.txt"), "novo 1");
}

// A damaged entry is left out and named; the rest is restored; no temporary file remains.
// A missing or wrong password stops the restore before the destination exists.
TEST(Restore, DamagedEntriesAndPasswords) {
    TempDir dir;
    for (const std::string password : {"", "segredo"}) {
        SCOPED_TRACE("password=" + password);
        const fs::path archive = dir / ("b" + password + ".zip");
        write_our_archive(archive,
                          {{"antes.txt", "antes"},
                           {"grande.bin", random_text(400000, 9)},
                           {"depois.txt", "depois"}},
                          password);
        flip_byte(archive, 200000);  // inside grande.bin's data
        const fs::path out = dir / ("out" + password);
        auto r = cli({"restore", archive.string(), "--to", out.string()}, password);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("grande.bin"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(out / "antes.txt"), "antes");
        EXPECT_EQ(read_file(out / "depois.txt"), "depois");
        EXPECT_FALSE(fs::exists(out / "grande.bin"));
        EXPECT_FALSE(has_temporary_file(out));
    }
    write_our_archive(dir / "enc.zip", {{"a.txt", "a"}}, "certa");
    for (const std::string password : {"", "errada"}) {
        auto r =
            cli({"restore", (dir / "enc.zip").string(), "--to", (dir / "nada").string()}, password);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(password.empty() ? "TAVOREL_ZIP_PASSWORD" : "Senha incorreta"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir / "nada"));
    }
}

// Hostile names and links never write outside the destination; each is refused and named, and
// the ordinary entries around them are restored.
TEST(Restore, HostileEntriesAreRefused) {
    TempDir dir;
    constexpr std::uint32_t LINK = 0120777u << 16;
    struct Case {
        std::string label;
        std::vector<TestEntry> entries;
        std::string refused;  // the name expected on standard error
    };
    const std::vector<Case> cases = {
        {"absolute", {{(dir / "fora/abs.txt").generic_string(), "x"}}, "abs.txt"},
        {"dotdot", {{"../fora/up.txt", "x"}}, "../fora/up.txt"},
        {"dotdot deep", {{"a/b/../../../fora/deep.txt", "x"}}, "deep.txt"},
        {"dotdot folder", {{"../fora/vazia/", ""}}, "../fora/vazia/"},
        {"absolute folder", {{(dir / "fora/vazia").generic_string() + "/", ""}}, "fora/vazia/"},
        {"zero byte", {{std::string("nul") + '\0' + "/../../fora/x.txt", "x"}}, "nul"},
        {"stored link",
         {{"ln", (dir / "fora").string(), LINK}, {"ln/via-link.txt", "x"}},
         "ln/via-link.txt"},
        {"stored link, path spelled otherwise",
         {{"ln", (dir / "fora").string(), LINK}, {"./ln//outro.txt", "x"}},
         "./ln//outro.txt (o caminho passa por uma ligação do arquivo)"},
    };
    fs::create_directories(dir / "fora");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto entries = c.entries;
        entries.insert(entries.begin(), {"ok.txt", "ok"});
        const fs::path archive = dir / (c.label + ".zip");
        write_our_archive(archive, entries);
        const fs::path out = dir / ("out " + c.label);
        auto r = cli({"restore", archive.string(), "--to", out.string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
        EXPECT_EQ(read_file(out / "ok.txt"), "ok");
        EXPECT_TRUE(fs::is_empty(dir / "fora"));
    }
#ifndef _WIN32
    // A link already in the destination is not followed either.
    write_our_archive(dir / "pre.zip",
                      {{"ok.txt", "ok"}, {"pre/dentro.txt", "x"}, {"pre/vazia/", ""}});
    fs::create_directories(dir / "out pre");
    fs::create_directory_symlink(dir / "fora", dir / "out pre/pre");
    auto r = cli({"restore", (dir / "pre.zip").string(), "--to", (dir / "out pre").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("pre/dentro.txt"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pre/vazia/"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "fora"));
    // Nor one at a folder entry's own name, with or without --overwrite.
    write_our_archive(dir / "own.zip", {{"ok.txt", "ok"}, {"ln/", ""}});
    fs::create_directories(dir / "out own");
    fs::create_directory_symlink(dir / "fora", dir / "out own/ln");
    for (const bool overwrite : {false, true}) {
        std::vector<std::string> args = {"restore", (dir / "own.zip").string(), "--to",
                                         (dir / "out own").string()};
        if (overwrite)
            args.push_back("--overwrite");
        r = cli(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("ln/"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_symlink(dir / "out own/ln"));
        EXPECT_TRUE(fs::is_empty(dir / "fora"));
    }
#endif
}

// On Windows drive letters, colons and backslashes are refused; on Linux they are ordinary bytes.
TEST(Restore, WindowsOnlyRefusals) {
    for (const std::string name : {"c:evil.txt", "C:/evil.txt", "a\\..\\..\\evil.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(unsafe_entry_name(name, PathStyle::posix));
        EXPECT_TRUE(unsafe_entry_name(name, PathStyle::windows));
    }
}

// An incremental archive restores with the earlier members of its chain, found by sequence number
// (names and file times say otherwise here); a missing member is named before anything is written.
TEST(Restore, ChainsResolveBySequence) {
    TempDir dir;
    const fs::path folder = dir / "backups";
    fs::create_directories(folder);
    write_our_archive(folder / "c_full.zip", {{"a.txt", "a1"}, {"b.txt", "b1"}, {"c.txt", "c1"}},
                      {}, chain_comment(ID, 1));
    write_our_archive(folder / "a_second.zip", {{"a.txt", "a2"}, {"d.txt", "d2"}}, {},
                      chain_comment(ID, 2));
    write_our_archive(folder / "b_third.zip", {{"b.txt", "b3"}}, {}, chain_comment(ID, 3));
    // A member of another chain with the same sequence numbers, and a stranger.
    write_our_archive(folder / "0_other.zip", {{"a.txt", "outra"}}, {},
                      chain_comment("ffeeddccbbaa99887766554433221100", 2));
    write_python_archive(folder / "1_stranger.zip", {{"a.txt", "x"}});
    fs::last_write_time(folder / "c_full.zip",
                        fs::file_time_type::clock::now());  // the newest file time

    auto r = cli({"restore", (folder / "b_third.zip").string(), "--to", (dir / "out").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::map<std::string, std::string> expected = {
        {"a.txt", "a2"}, {"b.txt", "b3"}, {"c.txt", "c1"}, {"d.txt", "d2"}};
    EXPECT_EQ(entry_tree(dir / "out"), expected);
    r = cli({"restore", (folder / "a_second.zip").string(), "--to", (dir / "out2").string()});
    EXPECT_EQ(entry_tree(dir / "out2"),
              (std::map<std::string, std::string>{
                  {"a.txt", "a2"}, {"b.txt", "b1"}, {"c.txt", "c1"}, {"d.txt", "d2"}}));

    auto v = cli({"verify", (folder / "b_third.zip").string(), "--chain"});
    EXPECT_EQ(v.exit_code, 0) << v.out;
    EXPECT_NE(v.out.find("Verificação concluída: 6 arquivo(s), 0 problema(s)."), std::string::npos)
        << v.out;

    fs::remove(folder / "a_second.zip");
    r = cli({"restore", (folder / "b_third.zip").string(), "--to", (dir / "out3").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("sequência 2 "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out3"));
    v = cli({"verify", (folder / "b_third.zip").string(), "--chain"});
    EXPECT_EQ(v.exit_code, 1);
    EXPECT_NE(v.out.find("sequência 2"), std::string::npos) << v.out;
    // Alone, a member is sound.
    EXPECT_EQ(cli({"verify", (folder / "b_third.zip").string()}).exit_code, 0);
}

// Cancelling keeps the files already complete and leaves no temporary file.
TEST(Restore, CancelLeavesCompleteFilesOnly) {
    TempDir dir;
    write_our_archive(dir / "b.zip",
                      {{"1.bin", random_text(3000000, 1)}, {"2.bin", random_text(3000000, 2)}});
    RestoreBackupArgs args{.backup = dir / "b.zip", .destination_dir = dir / "out"};
    args.on_progress = [&](const ProgressInfo& p) {
        if (p.files_done == 1 && p.transferred_bytes > 4000000)
            args.cancel_event.set();
    };
    EXPECT_THROW(restore_backup(args), CancelledError);
    EXPECT_EQ(entry_tree(dir / "out").size(), 1u);
    EXPECT_TRUE(fs::exists(dir / "out/1.bin"));
    EXPECT_FALSE(has_temporary_file(dir / "out"));
}

// A file that became a folder and a folder that became a file: the incremental member's paths
// replace the full archive's, so the restore equals the source and verify finds nothing wrong.
TEST(Restore, ChainGivesBackTheNewestState) {
    TempDir dir;
    write_file(dir / "src/a", "arquivo a");
    write_file(dir / "src/b/c", "dentro de b");
    write_file(dir / "src/fica.txt", "fica");
    const std::vector<std::string> backup = incremental_backup_args(dir.path());
    ASSERT_EQ(cli(backup).exit_code, 0);
    fs::remove(dir / "src/a");
    write_file(dir / "src/a/x", "a virou pasta");
    fs::remove_all(dir / "src/b");
    write_file(dir / "src/b", "b virou arquivo");
    ASSERT_EQ(cli(backup).exit_code, 0);
    fs::path newest;
    for (auto& e : fs::directory_iterator(dir / "dest"))
        if (e.path().extension() == ".zip" && read_chain_record(e.path())->sequence == 2)
            newest = e.path();
    ASSERT_FALSE(newest.empty());

    auto r = cli({"restore", newest.string(), "--to", (dir / "out").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(entry_tree(dir / "out"), entry_tree(dir / "src"));
    auto v = cli({"verify", newest.string(), "--chain", "--source", (dir / "src").string()});
    EXPECT_EQ(v.exit_code, 0) << v.out;
    EXPECT_NE(v.out.find(" 0 problema(s)."), std::string::npos) << v.out;

    // A member holding a file and entries below it cannot give both back: the restore keeps the
    // first and names the other, and verify --chain names the clash.
    write_our_archive(
        dir / "dest/z_third.zip", {{"n", "arquivo"}, {"n/x", "abaixo"}}, {},
        format_chain_comment(
            {.chain_id = read_chain_record(newest)->chain_id, .sequence = 3, .source = "/src"}));
    r = cli({"restore", (dir / "dest/z_third.zip").string(), "--to", (dir / "out3").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Não restaurado: n/x (conflita com n "), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "out3/n"), "arquivo");
    EXPECT_EQ(read_file(dir / "out3/b"), "b virou arquivo");
    v = cli({"verify", (dir / "dest/z_third.zip").string(), "--chain"});
    EXPECT_EQ(v.exit_code, 1);
    EXPECT_NE(v.out.find("z_third.zip: n/x: conflita com n no mesmo arquivo ZIP"),
              std::string::npos)
        << v.out;
}

// Entries with the traditional ZIP encryption are left out one by one and named; the rest is
// restored, and no password is asked for them.
TEST(Restore, TraditionalEncryptionIsSkippedByEntry) {
    if (!have_tool("zip"))
        GTEST_SKIP() << "Info-ZIP zip is missing";
    TempDir dir;
    write_traditionally_encrypted_zip(dir / "src", dir / "t.zip");
    for (const std::string password : {"", "senha"}) {
        SCOPED_TRACE("password=" + password);
        const fs::path out = dir / ("out" + password);
        auto r = cli({"restore", (dir / "t.zip").string(), "--to", out.string()}, password);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("secreto.txt: criptografia não suportada"), std::string::npos)
            << r.err;
        EXPECT_EQ(entry_tree(out), (std::map<std::string, std::string>{{"aberto.txt", "aberto"}}));
        auto v = cli({"verify", (dir / "t.zip").string()}, password);
        EXPECT_EQ(v.exit_code, 1);
        EXPECT_NE(v.out.find("t.zip: secreto.txt: criptografia não suportada"), std::string::npos)
            << v.out;
        EXPECT_NE(v.out.find("Verificação concluída: 2 arquivo(s), 1 problema(s)."),
                  std::string::npos)
            << v.out;
    }
}

// A wrong password that passes the two-byte verifier is caught on one whole entry before anything
// is written; a damaged smallest entry does not pass for a wrong password.
TEST(Restore, WrongPasswordIsCaughtOnAWholeEntry) {
    TempDir dir;
    const std::vector<TestEntry> entries = {{"pequeno.txt", "pequeno"},
                                            {"grande.bin", random_text(200000, 11)}};
    write_our_archive(dir / "b.zip", entries, "certa");
    let_verifier_pass(dir / "b.zip", "errada");
    auto r = cli({"restore", (dir / "b.zip").string(), "--to", (dir / "out").string()}, "errada");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Senha incorreta para b.zip."), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
    auto v = cli({"verify", (dir / "b.zip").string()}, "errada");
    EXPECT_EQ(v.exit_code, 1);
    EXPECT_NE(v.err.find("Senha incorreta para b.zip."), std::string::npos) << v.err;

    write_our_archive(dir / "d.zip", entries, "certa");
    const std::string bytes = read_file(dir / "d.zip");
    flip_byte(dir / "d.zip", 30 + get16(bytes, 26) + get16(bytes, 28) + 20);  // pequeno's data
    r = cli({"restore", (dir / "d.zip").string(), "--to", (dir / "out2").string()}, "certa");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Não restaurado: pequeno.txt"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "out2/grande.bin"), entries[1].data);
}

// The last copy of a name found twice wins and is logged; names with control characters reach
// the terminal escaped, in restore's and verify's lines alike.
TEST(Restore, RepeatedAndControlCharacterNames) {
    TempDir dir;
    const std::string forged = "x\x1b[2J\rFORGED";
    write_our_archive(dir / "b.zip", {{"dup.txt", "primeira"},
                                      {"ok.txt", "ok"},
                                      {"dup.txt", "segunda"},
                                      {forged + "/../../fora.txt", "x"},
                                      {"c\rtl.txt", "y"}});
    auto r = cli({"restore", (dir / "b.zip").string(), "--to", (dir / "out").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir / "out/dup.txt"), "segunda");
    EXPECT_NE(r.out.find("Nome repetido em b.zip: dup.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Não restaurado: x\\x1b[2J\\rFORGED/../../fora.txt"), std::string::npos)
        << r.err;
    write_file(dir / "src/ok.txt", "ok");
    write_file(dir / "src/dup.txt", "segunda");
    auto v = cli({"verify", (dir / "b.zip").string(), "--source", (dir / "src").string()});
    EXPECT_NE(v.out.find("c\\rtl.txt: não existe na origem"), std::string::npos) << v.out;
    for (const auto& text : {r.out, r.err, v.out, v.err}) {
        EXPECT_EQ(text.find("\x1b[2J"), std::string::npos) << text;
        EXPECT_EQ(text.find("\rFORGED"), std::string::npos) << text;
        EXPECT_EQ(text.find("c\rtl"), std::string::npos) << text;
    }
}

#ifndef _WIN32
// Folders are kept open only along the path of the file at hand: thousands of folders, and one
// path deeper than the folders kept open, restore within a small limit of open files.
TEST(Restore, ManyAndDeepFoldersWithFewOpenFiles) {
    TempDir dir;
    std::vector<TestEntry> entries;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 1500; ++i) {
        const std::string folder = "p" + std::to_string(i % 300) + "/q" + std::to_string(i);
        entries.push_back({folder + "/f.txt", std::to_string(i)});
        expected[folder + "/f.txt"] = std::to_string(i);
        expected["p" + std::to_string(i % 300) + "/"] = "";
        expected[folder + "/"] = "";
    }
    std::string deep = "fundo";
    for (int level = 0; level < 90; ++level) {
        expected[deep + "/"] = "";
        entries.push_back(
            {deep + "/n" + std::to_string(level) + ".txt", "nivel " + std::to_string(level)});
        expected[deep + "/n" + std::to_string(level) + ".txt"] = "nivel " + std::to_string(level);
        deep += "/d" + std::to_string(level);
    }
    // Back up from the deepest file, so the deep folders are entered again after leaving them.
    entries.push_back({"fundo/d0/volta.txt", "volta"});
    expected["fundo/d0/volta.txt"] = "volta";
    write_our_archive(dir / "b.zip", entries);
    auto r = run_command({"sh", "-c", "ulimit -n 100 && exec \"$0\" \"$@\"", cli_path(), "restore",
                          (dir / "b.zip").string(), "--to", (dir / "out").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(entry_tree(dir / "out"), expected);
}
#endif

#ifdef __linux__
namespace {

// A tmpfs of `size` mounted on `where` for one test; mounting takes root (as in CI).
class TinyFileSystem {
  public:
    TinyFileSystem(const fs::path& where, const std::string& size) : where_(where) {
        fs::create_directories(where);
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~TinyFileSystem() {
        if (mounted_)
            ::umount2(where_.c_str(), MNT_DETACH);
    }
    TinyFileSystem(const TinyFileSystem&) = delete;
    TinyFileSystem& operator=(const TinyFileSystem&) = delete;
    bool mounted() const { return mounted_; }

  private:
    fs::path where_;
    bool mounted_ = false;
};

}  // namespace

// A destination that fills up stops the restore at the file being written: the message names
// that file as the backup has it, never its temporary name, the usual summary still comes out,
// and the temporary file is gone again.
TEST(Restore, FullDiskNamesTheEntryAndStillSummarizes) {
    TempDir dir;
    TinyFileSystem tiny(dir / "disco", "64k");
    if (!tiny.mounted())
        GTEST_SKIP() << "mounting a small tmpfs needs root (CI runs the tests as root)";
    const std::vector<TestEntry> files = {
        {"a.txt", "primeiro"}, {"sub/grande.bin", random_text(300 * 1024, 9)}, {"z.txt", "último"}};
    write_our_archive(dir / "b.zip", files);
    for (const auto& f : files) write_file(dir / "pasta" / f.name, f.data);
    for (const std::string kind : {"b.zip", "pasta"}) {
        SCOPED_TRACE(kind);
        const fs::path out = dir / "disco" / kind;
        auto r = cli({"restore", (dir / kind).string(), "--to", out.string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("Não foi possível gravar sub/grande.bin no destino " + out.string() +
                             ": " + tavorel::platform::system_error_text(ENOSPC)),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(".tavorel-tmp"), std::string::npos) << r.err;
        // The folder's walk takes the files in the order the system lists them: the small ones
        // before the big one are restored, those after it are not tried.
        auto restored = entry_tree(out);
        EXPECT_EQ(restored.erase("sub/"), 1u);
        EXPECT_EQ(restored.count("sub/grande.bin"), 0u);
        for (const auto& [name, content] : restored)
            EXPECT_TRUE(name == "a.txt" || name == "z.txt") << name;
        EXPECT_NE(r.out.find("Restaurado(s) " + std::to_string(restored.size()) +
                             " arquivo(s) em " + out.string() + "; 1 não restaurado(s)."),
                  std::string::npos)
            << r.out;
        fs::remove_all(out);
    }
}
#endif
