#include "backup_app/zip/zip_writer.h"

#include <ctime>
#include <fstream>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "backup_app/core/errors.h"
#include "backup_app/zip/zip_reader.h"
#include "support/archive_readers.h"
#include "support/temp_dir.h"
#include "zip_test_run.h"

namespace fs = std::filesystem;
using namespace tavorel::zip;
using namespace tavorel::core;
using namespace tavorel::test;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

void add_entry(ZipWriter& zip, const std::string& name, const std::string& data,
               ZipMethod method = ZipMethod::deflated) {
    zip.open_entry({.name = name, .method = method,
                    .external_attributes = 0x01800000, .expected_size = data.size()});
    // Odd-sized pieces cross every internal buffer boundary.
    for (std::size_t pos = 0; pos < data.size(); pos += 777777)
        zip.write(data.data() + pos, std::min<std::size_t>(777777, data.size() - pos));
    zip.close_entry();
}

std::string read_bytes(const fs::path& p, std::uint64_t at, std::size_t n) {
    std::ifstream in(p, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    return s;
}

class ZipWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (seven_zip().empty()) GTEST_SKIP() << "7-Zip (7zz) is not installed";
    }
    TempDir dir;
};

}  // namespace

// A source failing part-way must not leave an entry that passes for a complete copy: the aborted
// entry's bytes (also those already flushed to disk) are cut and later entries sit right after
// the last complete one.
TEST_F(ZipWriterTest, AbortedEntryLeavesNoTrace) {
    for (std::string password : {"", "segredo"}) {
        SCOPED_TRACE("password=" + password);
        fs::path archive = dir / ("aborted" + password + ".zip");
        const std::string big = random_bytes(3 * 1024 * 1024 + 5, 1);  // more than the output buffer
        {
            ZipWriter zip(archive);
            if (!password.empty()) zip.set_password(password);
            add_entry(zip, "first.txt", "primeiro\n");
            zip.open_entry({.name = "broken.bin"});
            zip.write(big.data(), big.size());
            EXPECT_TRUE(zip.entry_open());
            zip.abort_entry();
            EXPECT_FALSE(zip.entry_open());
            add_entry(zip, "last.txt", "último\n");
            zip.open_entry({.name = "open-at-close.bin"});
            zip.write(big.data(), 100);
            zip.close();  // an entry still open is dropped as well
            EXPECT_EQ(zip.entry_count(), 2u);
        }
        ZipFacts facts = python_zip_facts(archive);
        ASSERT_TRUE(facts.opened) << facts.error;
        ASSERT_EQ(facts.entries.size(), 2u);
        EXPECT_EQ(facts.entries[0].name, "first.txt");
        EXPECT_EQ(facts.entries[1].name, "last.txt");
        EXPECT_LT(fs::file_size(archive), 4096u) << "bytes of the aborted entries stayed in the file";
        EXPECT_FALSE(facts.bad_entry) << *facts.bad_entry;

        auto t = seven_zip_test(archive, password);
        EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
        if (password.empty()) {
            auto u = run_command({"unzip", "-t", archive.string()});
            EXPECT_EQ(u.exit_code, 0) << u.out;
        }
    }
}

TEST_F(ZipWriterTest, EncryptedEntriesFollowWinZipAes256) {
    fs::path archive = dir / "aes.zip";
    struct Item {
        std::string name;
        std::string data;
        ZipMethod method;
    };
    const std::vector<Item> items = {
        {"empty", "", ZipMethod::deflated},
        {"one", "x", ZipMethod::deflated},
        {"block16", std::string(16, 'a'), ZipMethod::deflated},
        {"block17", std::string(17, 'b'), ZipMethod::deflated},
        {"stored.bin", random_bytes(70000, 2), ZipMethod::stored},
        {"big.bin", random_bytes(5 * 1024 * 1024 + 3, 3), ZipMethod::deflated},
        {"same1", "conteúdo igual", ZipMethod::stored},
        {"same2", "conteúdo igual", ZipMethod::stored},
    };
    {
        ZipWriter zip(archive);
        zip.set_password("senha çã");
        for (const auto& it : items) add_entry(zip, it.name, it.data, it.method);
        zip.close();
    }
    ZipFacts facts = python_zip_facts(archive);
    ASSERT_TRUE(facts.opened) << facts.error;
    ASSERT_EQ(facts.entries.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& e = facts.entries[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.compress_type, 99);
        EXPECT_TRUE(e.flag_bits & 1);
        EXPECT_EQ(e.aes_version, 2);   // AE-2
        EXPECT_EQ(e.aes_strength, 3);  // 256-bit keys
        EXPECT_EQ(e.aes_method, static_cast<int>(items[i].method));
        EXPECT_EQ(e.local_crc, 0u);    // AE-2 keeps no plain-text checksum
        EXPECT_EQ(e.file_size, items[i].data.size());
        if (items[i].method == ZipMethod::stored) {  // salt, verifier, data, authentication code
            EXPECT_EQ(e.compress_size, 16 + 2 + items[i].data.size() + 10);
        }
    }
    // Every entry has its own salt, so equal contents never give equal cipher text.
    auto data_at = [&](const ZipEntryFacts& e) { return e.header_offset + 30 + e.name.size() + 31; };
    EXPECT_NE(read_bytes(archive, data_at(facts.entries[6]), 32), read_bytes(archive, data_at(facts.entries[7]), 32));

    auto ok = seven_zip_test(archive, "senha çã");
    EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
    auto bad = seven_zip_test(archive, "senha ca");
    EXPECT_NE(bad.exit_code, 0) << bad.out;
    fs::path out = dir / "out";
    auto x = seven_zip_extract(archive, out, "senha çã");
    ASSERT_EQ(x.exit_code, 0) << x.out << x.err;
    for (const auto& it : items) EXPECT_EQ(read_file(out / it.name), it.data) << it.name;
}

TEST_F(ZipWriterTest, SmallArchiveNeedsNoZip64EndRecordAndEmptyArchiveIsValid) {
    fs::path small = dir / "small.zip";
    {
        ZipWriter zip(small);
        add_entry(zip, "a.txt", "a");
        add_entry(zip, "b/stored.txt", "bbbb", ZipMethod::stored);
        zip.close();
    }
    ZipFacts facts = python_zip_facts(small);
    ASSERT_TRUE(facts.opened) << facts.error;
    EXPECT_FALSE(facts.zip64_end_record);
    ASSERT_EQ(facts.entries.size(), 2u);
    EXPECT_EQ(facts.entries[1].compress_type, 0);
    EXPECT_FALSE(facts.bad_entry);

    fs::path empty = dir / "empty.zip";
    ZipWriter(empty).close();
    EXPECT_EQ(fs::file_size(empty), 22u);
    facts = python_zip_facts(empty);
    EXPECT_TRUE(facts.opened) << facts.error;
    EXPECT_TRUE(facts.entries.empty());
    EXPECT_EQ(seven_zip_test(empty).exit_code, 0);
}

// Large blocks are compressed in two pieces at once, each primed with the input before it; any
// mix of small and large writes must still make one stream that inflates to the same bytes.
TEST_F(ZipWriterTest, MixedWriteSizesMakeOneValidDeflateStream) {
    // Text with long-range repeats, so back-references cross every piece boundary.
    std::string text;
    std::mt19937 gen(7);
    const char* words[] = {"backup ", "arquivo ", "pasta ", "cópia ", "relatório ", "espelho\n"};
    while (text.size() < 5 * 1024 * 1024) text += words[gen() % 6];
    const std::vector<std::size_t> sizes = {100, 1 << 20, 50000, 1 << 20, 10, 300000, 1 << 20};
    for (std::string password : {"", "segredo"}) {
        SCOPED_TRACE("password=" + password);
        fs::path archive = dir / ("mixed" + password + ".zip");
        std::string written;
        {
            ZipWriter zip(archive);
            if (!password.empty()) zip.set_password(password);
            zip.open_entry({.name = "mixed.txt", .method = ZipMethod::deflated,
                            .external_attributes = 0x01800000, .expected_size = 0});
            std::size_t pos = 0;
            for (std::size_t n : sizes) {
                zip.write(text.data() + pos, n);
                written.append(text, pos, n);
                pos += n;
            }
            zip.close_entry();
            add_entry(zip, "only_large.txt", text.substr(0, 1 << 20));
            zip.close();
        }
        if (password.empty()) {
            ZipFacts facts = python_zip_facts(archive);
            ASSERT_TRUE(facts.opened) << facts.error;
            EXPECT_FALSE(facts.bad_entry);
            ASSERT_EQ(facts.entries.size(), 2u);
            EXPECT_LT(facts.entries[0].compress_size, written.size() / 2);
        }
        fs::path out = dir / ("out" + password);
        ASSERT_EQ(seven_zip_extract(archive, out, password).exit_code, 0);
        EXPECT_EQ(read_file(out / "mixed.txt"), written);
        EXPECT_EQ(read_file(out / "only_large.txt"), text.substr(0, 1 << 20));
    }
}

TEST_F(ZipWriterTest, NeverOverwritesAnExistingFileAndRejectsMisuse) {
    write_file(dir / "taken.zip", "keep");
    EXPECT_THROW(ZipWriter(dir / "taken.zip"), FileSystemError);
    EXPECT_EQ(read_file(dir / "taken.zip"), "keep");

    ZipWriter zip(dir / "misuse.zip");
    EXPECT_THROW(zip.write("x", 1), BackupError);
    EXPECT_THROW(zip.close_entry(), BackupError);
    zip.open_entry({.name = "a"});
    EXPECT_THROW(zip.open_entry({.name = "b"}), BackupError);
    zip.close_entry();
    zip.close();
    EXPECT_EQ(python_zip_facts(dir / "misuse.zip").entries.size(), 1u);
}

// Linux file names are any bytes. The UTF-8 flag goes only on names that are valid UTF-8 and not
// plain ASCII; any other name keeps its exact bytes without the flag, and every reader still opens
// the archive.
TEST_F(ZipWriterTest, Utf8FlagOnlyOnValidNonAsciiNamesAndNamesKeepTheirBytes) {
    struct Case {
        std::string name;
        bool utf8_flag;
    } cases[] = {
        {"plain.txt", false},
        {"ação.txt", true},
        {"\xF0\x9F\x98\x80.txt", true},           // four bytes (U+1F600)
        {"\xF4\x8F\xBF\xBF.txt", true},           // U+10FFFF, the last code point
        {"\xEF\xBF\xBD.txt", true},               // U+FFFD itself
        {"relat\xF3rio.txt", false},              // Latin-1
        {"a\xED\xA0\x80" "b.txt", false},         // UTF-16 surrogate
        {"over\xC0\xAF.txt", false},              // two-byte overlong
        {"over\xE0\x80\xAF.txt", false},          // three-byte overlong
        {"over\xF0\x80\x80\xAF.txt", false},      // four-byte overlong
        {"big\xF4\x90\x80\x80.txt", false},       // past U+10FFFF
        {"five\xF8\x88\x80\x80\x80.txt", false},  // five-byte form
        {"lone\x80.txt", false},                  // continuation byte alone
        {"cut\xC3", false},                       // sequence cut at the end
        {"pasta ç/\xE7.txt", false},              // valid folder, invalid file name
    };
    fs::path archive = dir / "names.zip";
    {
        ZipWriter zip(archive);
        for (const auto& c : cases) add_entry(zip, c.name, "x" + c.name);
        zip.close();
    }
    ZipFacts facts = python_zip_facts(archive);
    ASSERT_TRUE(facts.opened) << facts.error;
    EXPECT_FALSE(facts.bad_entry);
    ASSERT_EQ(facts.entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(facts.entries[i].name);
        EXPECT_EQ(facts.entries[i].raw_name, cases[i].name);
        EXPECT_EQ((facts.entries[i].flag_bits & 0x800) != 0, cases[i].utf8_flag);
    }
    expect_readers_accept(archive);
}

// Data that does not compress goes into stored blocks of the same Deflate stream, switching back
// and forth with the compressor wherever the data changes, inside a write and across writes.
TEST_F(ZipWriterTest, IncompressibleDataStaysDeflateWithinATenthOfAPercent) {
    std::string text;
    std::mt19937 gen(11);
    const char* words[] = {"backup ", "arquivo ", "pasta ", "cópia ", "relatório ", "espelho\n"};
    while (text.size() < 3 * 1024 * 1024) text += words[gen() % 6];
    const std::string noise = random_bytes(4 * 1024 * 1024 + 7, 5);
    std::string pattern = random_bytes(2048, 6), repeated;  // even bytes, yet it repeats
    while (repeated.size() < 300 * 1024) repeated += pattern;
    struct Item {
        std::string name;
        std::string data;
    };
    const std::vector<Item> items = {
        {"random-then-text.bin", noise.substr(0, 3 * 1024 * 1024) + text.substr(0, 2 * 1024 * 1024)},
        {"text-random-text.bin", text.substr(0, 100000) + noise.substr(0, 200000) + text.substr(0, 300) +
                                     noise.substr(5, 1500000) + text.substr(7, 700)},
        {"random.bin", noise},
        {"small-random.bin", noise.substr(0, 4096)},
        {"tiny-random.bin", noise.substr(0, 100)},
        {"repeated.bin", repeated},
    };
    fs::path archive = dir / "incompressible.zip";
    {
        ZipWriter zip(archive);
        for (const auto& it : items) add_entry(zip, it.name, it.data);
        zip.open_entry({.name = "one-byte-writes.bin"});
        const std::string mixed = noise.substr(0, 5000) + text.substr(0, 5000);
        for (char c : mixed) zip.write(&c, 1);
        zip.close_entry();
        zip.close();
    }
    ZipFacts facts = python_zip_facts(archive);  // decompresses and checks every CRC
    ASSERT_TRUE(facts.opened) << facts.error;
    EXPECT_FALSE(facts.bad_entry) << *facts.bad_entry;
    ASSERT_EQ(facts.entries.size(), items.size() + 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& e = facts.entries[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.compress_type, 8);
        EXPECT_EQ(e.file_size, items[i].data.size());
    }
    EXPECT_LE(facts.entries[2].compress_size, noise.size() + noise.size() / 1000);
    EXPECT_LE(facts.entries[3].compress_size, 4096u + 10);
    // The text half still compresses: random part plus well under half of the text.
    EXPECT_LT(facts.entries[0].compress_size, 3u * 1024 * 1024 + 1024 * 1024);
    EXPECT_LT(facts.entries[5].compress_size, repeated.size() / 10);

    auto t = seven_zip_test(archive);
    EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
    auto u = run_command({"unzip", "-tq", archive.string()});
    EXPECT_EQ(u.exit_code, 0) << u.out;
    for (const auto& [label, result] : {std::pair{"bsdtar", bsdtar_extract(archive, dir / "b")},
                                        std::pair{"unzip", unzip_extract(archive, dir / "u")}}) {
        SCOPED_TRACE(label);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        fs::path out = std::string(label) == "bsdtar" ? dir / "b" : dir / "u";
        for (const auto& it : items) EXPECT_EQ(read_file(out / it.name), it.data) << it.name;
    }
}

namespace {

// The modification time of the local header's extended timestamp field, when there is one.
std::optional<std::int64_t> local_unix_time(const fs::path& archive, std::uint64_t header_offset) {
    auto u16 = [](const std::string& b, std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
    };
    const std::string fixed = read_bytes(archive, header_offset, 30);
    const std::size_t name_size = u16(fixed, 26), extra_size = u16(fixed, 28);
    const std::string extra = read_bytes(archive, header_offset + 30 + name_size, extra_size);
    for (std::size_t at = 0; at + 4 <= extra.size(); at += 4 + u16(extra, at + 2)) {
        if (u16(extra, at) != 0x5455) continue;
        EXPECT_EQ(u16(extra, at + 2), 5u);
        EXPECT_EQ(extra[at + 4], 1);  // the modification time alone
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(extra[at + 5 + i]);
        return static_cast<std::int32_t>(v);
    }
    return std::nullopt;
}

}  // namespace

// Each entry's MS-DOS fields hold its time in local time, at the format's two seconds and within
// its years; the extended timestamp in the local and the central header holds it as UTC seconds
// wherever a signed 32-bit field reads the same to every tool.
TEST_F(ZipWriterTest, EntryTimesAreLocalDosFieldsAndUtcSeconds) {
    struct Case {
        const char* name;
        std::int64_t modified;
        std::optional<ZipDateTime> dos;  // none: the local time of `modified`, down to an even second
        bool utc_field;
    };
    const std::vector<Case> cases = {
        {"2023.txt", 1686871800, std::nullopt, true},  // 2023-06-15 23:30:00 UTC
        {"odd-second.txt", 1705788011, std::nullopt, true},
        {"1975.txt", 157766400, ZipDateTime{1980, 1, 1, 0, 0, 0}, true},
        {"1960.txt", -315619200, ZipDateTime{1980, 1, 1, 0, 0, 0}, false},
        {"2040.txt", 2208988800, std::nullopt, false},
        {"2200.txt", 7258118400, ZipDateTime{2107, 12, 31, 23, 59, 58}, false},
    };
    for (const std::string password : {"", "segredo"}) {
        SCOPED_TRACE("password=" + password);
        const fs::path archive = dir / ("times" + password + ".zip");
        {
            ZipWriter zip(archive);
            if (!password.empty()) zip.set_password(password);
            for (const auto& c : cases) {
                zip.open_entry({.name = c.name, .modified = c.modified});
                zip.write("x", 1);
                zip.close_entry();
            }
            zip.close();
        }
        ZipReader reader(archive);
        ASSERT_EQ(reader.entries().size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const ZipReaderEntry& e = reader.entries()[i];
            SCOPED_TRACE(c.name);
            ZipDateTime want;
            if (c.dos) {
                want = *c.dos;
            } else {
                std::time_t t = static_cast<std::time_t>(c.modified);
                std::tm local = *std::localtime(&t);
                want = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour,        local.tm_min,     local.tm_sec / 2 * 2};
            }
            const ZipDateTime got = e.date_time();
            EXPECT_EQ((std::vector{got.year, got.month, got.day, got.hour, got.minute, got.second}),
                      (std::vector{want.year, want.month, want.day, want.hour, want.minute, want.second}));
            EXPECT_EQ(e.modified, c.utc_field ? std::optional<std::int64_t>(c.modified) : std::nullopt);
            EXPECT_EQ(local_unix_time(archive, e.local_header_offset), e.modified);
        }
        // The other readers take the field order too, encrypted entries included.
        auto t = seven_zip_test(archive, password);
        EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
        if (password.empty()) {
            auto u = run_command({"unzip", "-t", archive.string()});
            EXPECT_EQ(u.exit_code, 0) << u.out << u.err;
            ZipFacts facts = python_zip_facts(archive);
            ASSERT_TRUE(facts.opened) << facts.error;
            EXPECT_FALSE(facts.bad_entry);
        }
    }
}
