#include "backup_app/backup_engine/verify.h"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "backup_app/platform/path_text.h"
#include "restore_test_helpers.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::zip;
using namespace tavorel::test;

namespace {

void patch(const fs::path& file, std::uint64_t at, const std::string& bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The archive of `folder` whose chain record carries `sequence`.
fs::path chain_member(const fs::path& folder, std::uint64_t sequence) {
    for (auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() != ".zip")
            continue;
        const auto record = read_chain_record(e.path());
        if (record && record->sequence == sequence)
            return e.path();
    }
    return {};
}

std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto pos = text.rfind('\n');
    return pos == std::string::npos ? text : text.substr(pos + 1);
}

}  // namespace

// Each kind of damage is reported on its own line naming what failed, and the status is 1.
TEST(Verify, DamageIsReportedAndNamed) {
    TempDir dir;
    write_file(dir / "src/antes.txt", "antes");
    write_file(dir / "src/grande.bin", random_text(600000, 4));
    write_file(dir / "src/depois.txt", "depois");
    for (const std::string password : {"", "segredo"}) {
        const fs::path dest = dir / ("d" + password);
        std::vector<std::string> args = {"backup", "--source",    (dir / "src").string(),
                                         "--dest", dest.string(), "--create-dest", "--zip"};
        if (!password.empty())
            args.push_back("--encrypt");
        ASSERT_EQ(cli(args, password).exit_code, 0);
    }
    auto sound = cli({"verify", (dir / "d/Backup_src.zip").string()});
    EXPECT_EQ(sound.exit_code, 0) << sound.out;
    EXPECT_EQ(last_line(sound.out), "Verificação concluída: 3 arquivo(s), 0 problema(s).");

    struct Case {
        std::string label;
        std::string password;
        std::function<void(const fs::path& archive)> damage;
        std::vector<std::string> named;  // texts each expected in the report
        bool checksum_too;  // the archive's bytes changed, so the checksum file differs too
    };
    const std::vector<Case> cases = {
        {"flipped byte",
         "",
         [](const fs::path& a) { patch(a, 300000, "\x55\xaa"); },
         {"grande.bin"},
         true},
        {"flipped byte, encrypted",
         "segredo",
         [](const fs::path& a) { patch(a, 300000, "\x55\xaa"); },
         {"grande.bin", "autenticação"},
         true},
        {"truncated",
         "",
         [](const fs::path& a) { fs::resize_file(a, fs::file_size(a) - 100); },
         {"Backup_src.zip"},
         true},
        {"central directory",
         "",
         [](const fs::path& a) {
             // The first central header's signature lies right after the last entry's data.
             const std::string bytes = read_file(a);
             patch(a, bytes.find(std::string("PK\x01\x02", 4)), "XX");
         },
         {"Backup_src.zip", "diretório central"},
         true},
        {"checksum file",
         "",
         [](const fs::path& a) { patch(a.string() + ".sha256", 0, "0000"); },
         {"Backup_src.zip.sha256"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path copy = dir / c.label / "Backup_src.zip";
        fs::create_directories(copy.parent_path());
        const fs::path original = dir / ("d" + c.password) / "Backup_src.zip";
        fs::copy_file(original, copy);
        fs::copy_file(original.string() + ".sha256", copy.string() + ".sha256");
        c.damage(copy);
        auto r = cli({"verify", copy.string()}, c.password);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        for (const auto& text : c.named)
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        if (c.checksum_too) {
            EXPECT_NE(r.out.find(".sha256: "), std::string::npos) << r.out;
        }
        EXPECT_NE(last_line(r.out).find("Verificação concluída:"), std::string::npos) << r.out;
    }
    auto wrong = cli({"verify", (dir / "dsegredo/Backup_src.zip").string()}, "errada");
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_NE(wrong.err.find("Senha incorreta"), std::string::npos) << wrong.err;
    auto usage = cli({"verify"});
    EXPECT_EQ(usage.exit_code, 2);
}

// A backup folder is read to its end and, with --source, compared with the source file by file.
TEST(Verify, FolderAgainstSource) {
    TempDir dir;
    write_file(dir / "src/igual.txt", "igual");
    write_file(dir / "src/muda.txt", "original");
    write_file(dir / "src/sub/so_na_origem.txt", "o");
    write_file(dir / "bk/igual.txt", "igual");
    write_file(dir / "bk/muda.txt", "origináL");
    write_file(dir / "bk/so_no_backup.txt", "b");
    write_file(dir / "bk/curto.txt", "abc");
    write_file(dir / "src/curto.txt", "abcd");
    auto plain = cli({"verify", (dir / "bk").string()});
    EXPECT_EQ(plain.exit_code, 0) << plain.out;
    EXPECT_EQ(last_line(plain.out), "Verificação concluída: 4 arquivo(s), 0 problema(s).");
    auto r = cli({"verify", (dir / "bk").string(), "--source", (dir / "src").string()});
    EXPECT_EQ(r.exit_code, 1);
    for (const std::string text :
         {"muda.txt: difere", "curto.txt: difere", "so_no_backup.txt: não existe na origem",
          "sub/so_na_origem.txt: falta no backup"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_EQ(r.out.find("igual.txt"), std::string::npos) << r.out;
    EXPECT_EQ(last_line(r.out), "Verificação concluída: 4 arquivo(s), 4 problema(s).");
}

// `tavorel-cli backup --dest` inside the source: the run leaves its own destination out of the
// source, and the comparison with the source leaves out the folder the backup lies in likewise.
TEST(Verify, BackupInsideItsSourceIsComparedWithoutItsFolder) {
    TempDir dir;
    write_file(dir / "src/a.txt", "a");
    write_file(dir / "src/Backups2/b.txt", "b");
    for (const bool zip : {false, true}) {
        SCOPED_TRACE(zip);
        std::vector<std::string> backup = {"backup", "--source", (dir / "src").string(), "--dest",
                                           (dir / "src/Backups").string(), "--create-dest"};
        if (zip) backup.push_back("--zip");
        const auto made = cli(backup);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        EXPECT_NE(made.out.find("Pasta deixada de fora da origem (destino dentro da origem): " +
                                (dir / "src/Backups").string() + "\n"),
                  std::string::npos)
            << made.out;
        const auto r = cli({"verify", last_line(made.out), "--source", (dir / "src").string()});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(last_line(r.out), "Verificação concluída: 2 arquivo(s), 0 problema(s).");
    }
}

// An archive is compared with the source entry by entry: missing on either side, size, and the
// CRC-32 of the bytes; with --chain an incremental member stands for the chain's state at it.
TEST(Verify, ArchiveAgainstSource) {
    TempDir dir;
    write_file(dir / "src/igual.txt", "igual");
    write_file(dir / "src/mesmo_tamanho.txt", "abcd");
    write_file(dir / "src/outro_tamanho.txt", "abc");
    write_file(dir / "src/sub/some.txt", "some");
    const std::vector<std::string> backup = incremental_backup_args(dir.path());
    ASSERT_EQ(cli(backup).exit_code, 0);
    const fs::path archive = chain_member(dir / "dest", 1);
    auto r = cli({"verify", archive.string(), "--source", (dir / "src").string()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(last_line(r.out), "Verificação concluída: 4 arquivo(s), 0 problema(s).");

    // The source changes after the backup.
    write_file(dir / "src/mesmo_tamanho.txt", "abcX");
    write_file(dir / "src/outro_tamanho.txt", "abcde");
    fs::remove(dir / "src/sub/some.txt");
    write_file(dir / "src/nova.txt", "nova");
    r = cli({"verify", archive.string(), "--source", (dir / "src").string()});
    EXPECT_EQ(r.exit_code, 1);
    for (const std::string text :
         {"mesmo_tamanho.txt: difere da origem", "outro_tamanho.txt: difere da origem",
          "sub/some.txt: não existe na origem", "nova.txt: falta no backup"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_EQ(r.out.find("igual.txt"), std::string::npos) << r.out;
    EXPECT_EQ(last_line(r.out), "Verificação concluída: 4 arquivo(s), 4 problema(s).");

    // The incremental member alone holds only what changed; with --chain it stands for the
    // source as it was when it was made.
    // (A file deleted from the source stays in the chain's state, so it comes back first.)
    write_file(dir / "src/sub/some.txt", "some");
    ASSERT_EQ(cli(backup).exit_code, 0);
    const fs::path second = chain_member(dir / "dest", 2);
    r = cli({"verify", second.string(), "--chain", "--source", (dir / "src").string()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(last_line(r.out).find(" 0 problema(s)."), std::string::npos) << r.out;
    write_file(dir / "src/nova.txt", "nove");
    r = cli({"verify", second.string(), "--chain", "--source", (dir / "src").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("nova.txt: difere da origem"), std::string::npos) << r.out;
    r = cli({"verify", second.string(), "--source", (dir / "src").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("igual.txt: falta no backup"), std::string::npos) << r.out;

    for (const auto& backup_path : {archive, dir / "src"}) {
        auto missing = cli({"verify", backup_path.string(), "--source", (dir / "nao").string()});
        EXPECT_EQ(missing.exit_code, 1);
        EXPECT_EQ(missing.out.find("problema(s)"), std::string::npos) << missing.out;
        EXPECT_NE(missing.err.find("nao"), std::string::npos) << missing.err;
    }
}

// The checksum file is found beside an archive whose name the system's code page cannot spell
// (Windows gives such names only as wide text).
TEST(Verify, ChecksumFileOfAnArchiveWithAnyNameIsRead) {
    TempDir dir;
    const fs::path source = dir / fs::path(u8"文档");
    write_file(source / "a.txt", "a");
    ASSERT_EQ(cli({"backup", "--source", tavorel::platform::utf8_text(source), "--dest", tavorel::platform::utf8_text(dir / "d"), "--create-dest", "--zip"}).exit_code, 0);
    const fs::path archive = dir / "d" / fs::path(u8"Backup_文档.zip");
    ASSERT_TRUE(fs::exists(archive));
    auto sound = cli({"verify", tavorel::platform::utf8_text(archive)});
    EXPECT_EQ(sound.exit_code, 0) << sound.out;
    // A checksum file that names another digest is read and reported.
    const fs::path checksum(archive.native() + fs::path(".sha256").native());
    const std::string text = read_file(checksum);
    write_file(checksum, std::string(64, '0') + text.substr(64));
    auto tampered = cli({"verify", tavorel::platform::utf8_text(archive)});
    EXPECT_EQ(tampered.exit_code, 1) << tampered.out;
    EXPECT_EQ(last_line(tampered.out), "Verificação concluída: 1 arquivo(s), 1 problema(s).");
}
