#include "backup_app/zip/zip_reader.h"

#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <zlib.h>

#include "restore_test_helpers.h"
#include "support/archive_readers.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::zip;
using namespace tavorel::core;
using namespace tavorel::test;

namespace {

// A small tree whose files take every path of the reader: empty, small and whole-entry, larger
// than one block and incompressible, compressible and larger than the whole-entry limit.
std::vector<TestEntry> sample_files() {
    std::string text;
    while (text.size() < 2500000)
        text += "linha de texto número " + std::to_string(text.size()) + "\n";
    return {{"a.txt", "conteúdo a\n"},
            {"vazio.txt", ""},
            {"sub/aleatório.bin", random_text(3 * 1024 * 1024 + 17, 7)},
            {"sub/texto.txt", text},
            {"sub/deep/médio.txt", std::string(300000, 'm')}};
}

void make_source(const fs::path& root, const std::vector<TestEntry>& files) {
    for (const auto& f : files) write_file(root / fs::u8path(f.name), f.data);
    fs::create_directories(root / "pasta_vazia");
}

// Every file entry's data through the reader, by name; folders as empty strings with a "/" name.
std::map<std::string, std::string> read_all(ZipReader& reader) {
    std::map<std::string, std::string> out;
    CancelEvent cancel;
    for (const auto& e : reader.entries()) {
        std::string data;
        reader.read(
            e,
            [&](const unsigned char* p, std::size_t n) {
                data.append(reinterpret_cast<const char*>(p), n);
            },
            cancel);
        out[e.name] = data;
    }
    return out;
}

// Little-endian fields of a hand-made archive.
void put(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string local_header(const std::string& name, const std::string& data) {
    std::string h;
    put(h, 0x04034b50, 4);
    put(h, 20, 2);
    put(h, 0, 2);  // flags
    put(h, 0, 2);  // stored
    put(h, 0, 4);  // time and date
    put(h, crc_of(data), 4);
    put(h, data.size(), 4);
    put(h, data.size(), 4);
    put(h, name.size(), 2);
    put(h, 0, 2);
    return h + name;
}

struct CentralRecord {
    std::string name;
    std::string data;  // what the record claims: its CRC-32 and sizes
    std::uint64_t offset;
};

// An archive of `body` (the local headers and data, laid out by the caller) and a central
// directory of `records`, which may point anywhere into the body.
std::string hand_made_zip(const std::string& body, const std::vector<CentralRecord>& records) {
    std::string dir;
    for (const auto& r : records) {
        put(dir, 0x02014b50, 4);
        put(dir, 20, 2);
        put(dir, 20, 2);
        put(dir, 0, 2);
        put(dir, 0, 2);
        put(dir, 0, 4);
        put(dir, crc_of(r.data), 4);
        put(dir, r.data.size(), 4);
        put(dir, r.data.size(), 4);
        put(dir, r.name.size(), 2);
        put(dir, 0, 2);
        put(dir, 0, 2);
        put(dir, 0, 2);
        put(dir, 0, 2);
        put(dir, 0, 4);
        put(dir, r.offset, 4);
        dir += r.name;
    }
    std::string end;
    put(end, 0x06054b50, 4);
    put(end, 0, 4);
    put(end, records.size(), 2);
    put(end, records.size(), 2);
    put(end, dir.size(), 4);
    put(end, body.size(), 4);
    put(end, 0, 2);
    return body + dir + end;
}

struct PeerCase {
    std::string label;
    std::vector<std::string> argv;  // run in the source folder; "{out}" is the archive
    std::string password;
    bool has_folders;
};

}  // namespace

// Archives of every peer and of our writer read back byte for byte, encrypted ones included.
TEST(ZipReader, ReadsArchivesOfEveryPeer) {
    if (seven_zip().empty() || !have_tool("zip"))
        GTEST_SKIP() << "7-Zip or Info-ZIP zip is missing";
    TempDir dir;
    const auto files = sample_files();
    make_source(dir / "src", files);
    set_file_times(dir / "src/a.txt", 1.6e9, 1.6e9);
    const std::vector<PeerCase> cases = {
        {"7zz deflate", {seven_zip(), "a", "-tzip", "{out}", "."}, "", true},
        {"7zz stored", {seven_zip(), "a", "-tzip", "-mx0", "{out}", "."}, "", true},
        {"7zz AES-256",
         {seven_zip(), "a", "-tzip", "-mem=AES256", "-psegredo", "{out}", "."},
         "segredo",
         true},
        {"7zz AES-192",
         {seven_zip(), "a", "-tzip", "-mem=AES192", "-psegredo", "{out}", "."},
         "segredo",
         true},
        {"7zz AES-128",
         {seven_zip(), "a", "-tzip", "-mem=AES128", "-psenha longa", "{out}", "."},
         "senha longa",
         true},
        {"Info-ZIP zip", {"zip", "-q", "-r", "{out}", "."}, "", true},
        {"Info-ZIP zip ZIP64", {"zip", "-q", "-r", "-fz", "{out}", "."}, "", true},
        // Written to a pipe, zip puts sizes and CRC-32 in data descriptors after the data.
        {"Info-ZIP zip streamed", {"sh", "-c", "zip -q -r - . > \"$0\"", "{out}"}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path archive = dir / (c.label + ".zip");
        std::vector<std::string> argv = c.argv;
        for (auto& a : argv)
            if (a == "{out}")
                a = archive.string();
        CommandResult r = run_command(argv, {}, {}, dir / "src");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ZipReader reader(archive);
        if (!c.password.empty())
            reader.set_password(c.password);
        auto got = read_all(reader);
        for (const auto& f : files) {
            ASSERT_TRUE(got.count(f.name)) << f.name;
            EXPECT_TRUE(got[f.name] == f.data) << f.name;
        }
        EXPECT_EQ(got.count("pasta_vazia/"), c.has_folders ? 1u : 0u);
        // Info-ZIP gives every entry an extended timestamp; 7-Zip puts its times elsewhere.
        for (const auto& e : reader.entries()) {
            if (e.name == "a.txt") {
                EXPECT_EQ(e.modified, c.label.starts_with("Info-ZIP")
                                          ? std::optional<std::int64_t>(1600000000)
                                          : std::nullopt);
            }
        }
    }
    // Python's zipfile, stored and deflated, and our writer, plain and encrypted.
    for (const std::string method : {"stored", "deflated"}) {
        write_python_archive(dir / (method + ".zip"), files, method);
        ZipReader reader(dir / (method + ".zip"));
        auto got = read_all(reader);
        for (const auto& f : files) EXPECT_TRUE(got[f.name] == f.data) << method << " " << f.name;
    }
    for (const std::string password : {"", "segredo"}) {
        write_our_archive(dir / ("our" + password + ".zip"), files, password);
        ZipReader reader(dir / ("our" + password + ".zip"));
        if (!password.empty()) {
            EXPECT_THROW(read_all(reader), ZipPasswordError);
            reader.set_password("errada");
            EXPECT_FALSE(reader.password_matches(reader.entries()[0]));
            EXPECT_THROW(read_all(reader), ZipPasswordError);
            reader.set_password(password);
            EXPECT_TRUE(reader.password_matches(reader.entries()[0]));
        }
        auto got = read_all(reader);
        ASSERT_EQ(got.size(), files.size());
        for (const auto& f : files) EXPECT_TRUE(got[f.name] == f.data) << password << " " << f.name;
    }
}

// 65,536 entries need the ZIP64 end records, which Python's zipfile writes.
TEST(ZipReader, ReadsZip64EndRecords) {
    TempDir dir;
    const fs::path archive = dir / "many.zip";
    CommandResult r = run_command({"python3", "-c", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for i in range(65536):
        z.writestr("f%05d" % i, str(i))
)",
                                   archive.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ZipReader reader(archive);
    ASSERT_EQ(reader.entries().size(), 65536u);
    const auto& last = reader.entries().back();
    EXPECT_EQ(last.name, "f65535");
    std::string data;
    reader.read(
        last,
        [&](const unsigned char* p, std::size_t n) {
            data.append(reinterpret_cast<const char*>(p), n);
        },
        CancelEvent());
    EXPECT_EQ(data, "65535");
}

// Names are bytes: a name that is not UTF-8 comes back unchanged.
TEST(ZipReader, NamesAreTheStoredBytes) {
    TempDir dir;
    write_our_archive(dir / "n.zip", {{"caf\xe9.txt", "x"}, {"ação/ç.txt", "y"}});
    ZipReader reader(dir / "n.zip");
    ASSERT_EQ(reader.entries().size(), 2u);
    EXPECT_EQ(reader.entries()[0].name, "caf\xe9.txt");
    EXPECT_EQ(reader.entries()[1].name, "ação/ç.txt");
}

// Entries whose data overlap another entry's are refused one by one, as other tools refuse them:
// otherwise a small archive restores to any size. The other entries still read.
TEST(ZipReader, RefusesEntriesThatOverlapAnother) {
    TempDir dir;
    const std::string inner = local_header("b.txt", "olá") + "olá";
    // "a.txt" holds "b.txt" whole: its data are b's local header and data.
    const std::string outer = local_header("a.txt", inner) + inner;
    const std::uint64_t b_at = outer.size() - inner.size();
    const std::string alone = local_header("c.txt", "só") + "só";
    struct Case {
        std::string label;
        std::string body;
        std::vector<CentralRecord> records;
        std::set<std::string> refused;
    };
    const std::vector<Case> cases = {
        {"data holding another entry",
         outer,
         {{"a.txt", inner, 0}, {"b.txt", "olá", b_at}},
         {"a.txt"}},
        {"two records of one header",
         alone + outer,
         {{"c.txt", "só", 0}, {"c.txt", "só", 0}, {"a.txt", inner, alone.size()}},
         {"c.txt"}},
        {"no overlap", alone + outer, {{"c.txt", "só", 0}, {"a.txt", inner, alone.size()}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(dir / "x.zip", hand_made_zip(c.body, c.records));
        ZipReader reader(dir / "x.zip");
        std::set<std::string> refused;
        for (const auto& e : reader.entries()) {
            try {
                reader.read(
                    e, [](const unsigned char*, std::size_t) {}, CancelEvent());
            } catch (const ZipEntryError& ex) {
                EXPECT_STREQ(ex.what(), "dados sobrepostos a outra entrada");
                refused.insert(e.name);
            }
        }
        EXPECT_EQ(refused, c.refused);
    }
}
