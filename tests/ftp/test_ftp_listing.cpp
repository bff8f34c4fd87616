// The parsers of FTP listings: MLSD facts, Unix and DOS LIST lines, the names they may give, and
// the gathering of one listing.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup_app/ftp/ftp_listing.h"

using namespace tavorel::ftp;

namespace {

using Kind = FtpItemKind;
using Status = FtpLineStatus;

// 2026-03-10 12:00:00 UTC.
constexpr std::int64_t NOW = 1773144000;

// item is left default for lines whose expected status is ignored or unparsed.
struct Case {
    std::string line;
    Status status;
    FtpListItem item = {};
};

FtpListItem file(std::string name, std::int64_t size, std::optional<std::int64_t> modify = {},
                 std::optional<std::int64_t> hint = {}) {
    return {.name = std::move(name), .kind = Kind::file, .size = size, .modify = modify, .modify_hint = hint};
}
// Builds an item with no size, as folders, links and files without a readable size are expected to
// have.
FtpListItem item(std::string name, Kind kind, std::optional<std::int64_t> modify = {},
                 std::optional<std::int64_t> hint = {}) {
    return {.name = std::move(name), .kind = kind, .modify = modify, .modify_hint = hint};
}

template <class Parse>
void check(const std::vector<Case>& cases, Parse parse) {
    for (const Case& c : cases) {
        const FtpParsedLine got = parse(c.line);
        EXPECT_EQ(got.status, c.status) << c.line;
        // Fields are compared only when both statuses are item, so a wrong status is reported
        // once, without extra failures from an empty item.
        if (c.status == Status::item && got.status == Status::item) {
            EXPECT_EQ(got.item.name, c.item.name) << c.line;
            EXPECT_EQ(got.item.kind, c.item.kind) << c.line;
            EXPECT_EQ(got.item.size, c.item.size) << c.line;
            EXPECT_EQ(got.item.modify, c.item.modify) << c.line;
            EXPECT_EQ(got.item.modify_hint, c.item.modify_hint) << c.line;
        }
    }
}

}  // namespace

TEST(FtpListing, TimestampsAreUtcWithTheFractionDropped) {
    // 2026-01-01 00:00 UTC is 1767225600; one day, three hours, four minutes and five seconds
    // later gives 1767323045.
    EXPECT_EQ(parse_ftp_timestamp("20260102030405"), 1767323045);
    EXPECT_EQ(parse_ftp_timestamp("20260102030405.123"), 1767323045);
    EXPECT_EQ(parse_ftp_timestamp("20240229235959"), 1709251199);
    EXPECT_EQ(parse_ftp_timestamp("19700101000000"), 0);
    // Rejected inputs: 13 digits, 30 February, month 13, hour 25, a dot with no fraction, a
    // trailing letter, and a dashed form.
    for (const char* bad : {"", "2026010203040", "20260230000000", "20261301000000", "20260102250000",
                            "20260102030405.", "20260102030405x", "2026-01-02 03:04"})
        EXPECT_EQ(parse_ftp_timestamp(bad), std::nullopt) << bad;
}

TEST(FtpListing, MlsdLines) {
    // The name is everything after the first "; ". A fact that cannot be read, such as "size=12x",
    // is dropped while the line still yields an item. A line with no facts gives kind other, and
    // the cdir, pdir and "." entries are ignored.
    check(
        {
            {"type=file;size=1234;modify=20260102030405; backup 2026.zip", Status::item,
             file("backup 2026.zip", 1234, 1767323045)},
            // Fact names and the type are read without regard to case; unknown facts are passed over.
            {"Type=FILE;Size=5;Modify=20260102030405.250;UNIX.mode=0644;unique=801g4804045; a;b c", Status::item,
             file("a;b c", 5, 1767323045)},
            {"type=dir;sizd=4096;modify=20260102030405; pasta", Status::item, item("pasta", Kind::folder, 1767323045)},
            {"type=OS.unix=slink:/etc/passwd;modify=20260102030405; atalho", Status::item,
             item("atalho", Kind::link, 1767323045)},
            {"type=OS.unix=symlink; atalho2", Status::item, item("atalho2", Kind::link)},
            {"type=OS.unix=blkdev; sda", Status::item, item("sda", Kind::other)},
            {"type=file; sem tamanho", Status::item, item("sem tamanho", Kind::file)},
            {"type=file;size=12x;modify=2026; ruim", Status::item, item("ruim", Kind::file)},
            {"type=file;size=1;  espaço à frente", Status::item, file(" espaço à frente", 1)},
            {" só o nome", Status::item, item("só o nome", Kind::other)},
            {"type=cdir;modify=20260102030405; /backups", Status::ignored},
            {"type=pdir; ..", Status::ignored},
            {"type=dir; .", Status::ignored},
            {"", Status::ignored},
            {"type=file;size=3;nome-sem-espaço", Status::unparsed},
            {"type=file;size=3", Status::unparsed},
            {"semfato; nome", Status::unparsed},
            {"-rw-r--r-- 1 u g 3 Jan 01 2026 a", Status::unparsed},
        },
        parse_mlsd_line);
}

TEST(FtpListing, UnixListLines) {
    // NOW is 2026-03-10 12:00 UTC. "Mar 11 06:00" is 18 hours ahead and stays in 2026, giving
    // 1773208800. "Mar 12 06:00" is 42 hours ahead and falls back to 2025, giving 1741759200. "Dec
    // 17" becomes 2025-12-17.
    check(
        {
            {"-rw-r--r--    1 ftp      ftp          1234 Mar 10 11:30 backup.zip", Status::item,
             file("backup.zip", 1234, {}, 1773142200)},
            // A date without a year lies in the last months: one that would be ahead is of the year before.
            {"-rw-r--r-- 1 owner group 7 Dec 17 06:00 antigo.zip", Status::item, file("antigo.zip", 7, {}, 1765951200)},
            {"-rw-r--r-- 1 owner group 7 Mar 11 06:00 amanhã.zip", Status::item,
             file("amanhã.zip", 7, {}, 1773208800)},
            {"-rw-r--r-- 1 owner group 7 Mar 12 06:00 depois.zip", Status::item,
             file("depois.zip", 7, {}, 1741759200)},
            {"-rw-r--r-- 1 owner group 99 Jul  4  2024 com ano.zip", Status::item,
             file("com ano.zip", 99, {}, 1720051200)},
            // Names keep their inner and trailing spaces; only the one space after the date goes.
            {"-rw-r--r-- 1 owner group 1 Jul  4  2024 dois  espaços ", Status::item,
             file("dois  espaços ", 1, {}, 1720051200)},
            {"-rw-r--r-- 1 owner group 1 Jul  4  2024  começa com espaço", Status::item,
             file(" começa com espaço", 1, {}, 1720051200)},
            {"drwxr-xr-x   2 owner group  4096 Jul  4  2024 pasta de backups", Status::item,
             item("pasta de backups", Kind::folder, {}, 1720051200)},
            {"lrwxrwxrwx   1 owner group    11 Jul  4  2024 atalho -> /etc/passwd", Status::item,
             item("atalho", Kind::link, {}, 1720051200)},
            {"crw-rw-rw-   1 root  root  1, 3 Jul  4  2024 null", Status::item,
             item("null", Kind::other, {}, 1720051200)},
            // Without the group column, and with an ACL mark after the mode.
            {"-rw-r--r--+ 1 owner 5 Jul  4  2024 sem grupo", Status::item, file("sem grupo", 5, {}, 1720051200)},
            {"-rw-r--r-- 1 dec group 5 Jul  4  2024 dono dec", Status::item, file("dono dec", 5, {}, 1720051200)},
            {"total 12", Status::ignored},
            {"drwxr-xr-x 2 o g 4096 Jul  4  2024 .", Status::ignored},
            {"drwxr-xr-x 2 o g 4096 Jul  4  2024 ..", Status::ignored},
            {"", Status::ignored},
            {"-rw-r--r-- 1 owner group 7 Foo 17 06:00 mes.zip", Status::unparsed},
            {"-rw-r--r-- 1 owner group 7 Feb 30 06:00 dia.zip", Status::unparsed},
            {"-rw-r--r-- 1 owner group 7 Dec 17 25:00 hora.zip", Status::unparsed},
            {"-rw-r--r-- 1 owner group 7 Dec 17 06:00", Status::unparsed},
            {"-rw-r--r-- 1 owner group 7 17 dez 06:00 localizado", Status::unparsed},
            {"bogus line here", Status::unparsed},
        },
        [](const std::string& line) { return parse_unix_list_line(line, NOW); });
}

// The two-digit year 26 is read as 2026 and 99 as 1999. 12:00AM is midnight (1797465600) and
// 12:30PM is half past noon. "18:00" without a mark matches 06:00PM, both giving 1797530400.
TEST(FtpListing, DosListLines) {
    check(
        {
            {"12-17-26  06:00AM       <DIR>          backups", Status::item,
             item("backups", Kind::folder, {}, 1797487200)},
            {"12-17-2026  06:00PM                 1234 cópia 1.zip", Status::item,
             file("cópia 1.zip", 1234, {}, 1797530400)},
            {"12-17-26  18:00  1234 vinte e quatro horas", Status::item,
             file("vinte e quatro horas", 1234, {}, 1797530400)},
            {"12-17-99  06:00 AM  1 am separado", Status::item, file("am separado", 1, {}, 945410400)},
            {"12-17-26  12:00AM  1 meia-noite", Status::item, file("meia-noite", 1, {}, 1797465600)},
            {"12-17-26  12:30PM  1 meio-dia", Status::item, file("meio-dia", 1, {}, 1797510600)},
            {"12-17-26  06:00AM  <dir>  .", Status::ignored},
            {"12-17-26  13:00PM  1 hora ruim", Status::unparsed},
            {"13-17-26  06:00AM  1 mês ruim", Status::unparsed},
            {"12-17-26  06:00AM  12a3 tamanho ruim", Status::unparsed},
            {"12-17-26  06:00AM  <DIR>", Status::unparsed},
            {"12/17/26  06:00AM  1 barra", Status::unparsed},
        },
        parse_dos_list_line);
    // parse_list_line tells the two forms apart.
    EXPECT_EQ(parse_list_line("12-17-26  06:00AM  <DIR>  b", NOW).item.kind, Kind::folder);
    // The Unix form of the line gives size 7, while the DOS form above gives a folder.
    EXPECT_EQ(parse_list_line("-rw-r--r-- 1 o g 7 Jul  4  2024 a", NOW).item.size, 7);
}

TEST(FtpListing, UnsafeNamesAreRefused) {
    // Only the names "." and ".." are refused among dotted names; "..." and ".oculto" pass.
    for (const char* ok : {"a", "backup 2026.zip", "relatório ç", "...", ".oculto", "日本語", "emoji 😀"})
        EXPECT_TRUE(is_safe_ftp_name(ok)) << ok;
    const std::string bad[] = {"",
                               ".",
                               "..",
                               "a/b",
                               "/abs",
                               "a\\b",
                               std::string("a\0b", 3),
                               "\xff",
                               "caf\xe9",            // Latin-1
                               "\xc3",               // cut short
                               "\xc0\xaf",           // overlong "/"
                               "\xed\xa0\x80",       // a surrogate
                               "\xf4\x90\x80\x80"};  // past U+10FFFF
    // Refused are empty names, path separators of either kind, an embedded NUL, and the byte
    // strings that are not well-formed UTF-8, as their comments mark.
    for (const std::string& name : bad) EXPECT_FALSE(is_safe_ftp_name(name)) << name;
}

TEST(FtpListing, BuilderDropsUnsafeAndConflictingNamesAndCountsThem) {
    // The trailing "\r" is stripped before parsing. "dup" arrives as file, folder, file; it is
    // dropped entirely and counted once as conflicting. "mesmo" repeats identically, so it is kept
    // once and not counted. The three unsafe names are "../fora", "a\\b" and "caf\xe9".
    FtpListingBuilder mlsd(FtpListingBuilder::Format::mlsd, NOW);
    for (const char* line : {"type=cdir; /x\r", "type=file;size=1; a.zip\r", "type=dir; ../fora", "type=file; a\\b",
                             "type=file; caf\xe9", "lixo", "type=file;size=2; dup", "type=dir; dup",
                             "type=file;size=2; dup", "type=file;size=3; mesmo", "type=file;size=3; mesmo",
                             "type=dir; pasta"})
        mlsd.add_line(line);
    // Counts one more unparsed line without giving its text, so "lixo" and this call make 2.
    mlsd.add_unparsed();
    const FtpListing listing = std::move(mlsd).finish();
    // Kept items come out in the order their lines arrived.
    EXPECT_EQ(listing.items, (std::vector<FtpListItem>{file("a.zip", 1), file("mesmo", 3), item("pasta", Kind::folder)}));
    EXPECT_EQ(listing.unsafe_names, 3u);
    EXPECT_EQ(listing.unparsed_lines, 2u);
    EXPECT_EQ(listing.conflicting_names, 1u);

    FtpListingBuilder list(FtpListingBuilder::Format::list, NOW);
    // A LIST builder takes Unix and DOS lines alike. "total 3" is ignored, and the slash in
    // "sub/a" makes it the one unsafe name.
    for (const char* line : {"total 3\r", "drwxr-xr-x 2 o g 4096 Jul  4  2024 pasta\r",
                             "12-17-26  06:00AM  5 dos.zip\r", "-rw-r--r-- 1 o g 7 Jul  4  2024 sub/a"})
        list.add_line(line);
    const FtpListing from_list = std::move(list).finish();
    EXPECT_EQ(from_list.items, (std::vector<FtpListItem>{item("pasta", Kind::folder, {}, 1720051200),
                                                         file("dos.zip", 5, {}, 1797487200)}));
    EXPECT_EQ(from_list.unsafe_names, 1u);
    EXPECT_EQ(from_list.unparsed_lines, 0u);
}
