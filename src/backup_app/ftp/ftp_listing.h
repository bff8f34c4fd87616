#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Reading what an FTP server lists: one line of MLSD (RFC 3659), of a Unix "ls -l" LIST or of a
// DOS/IIS LIST at a time, and the names it gives checked before anything uses them. A server is
// outside input: a name that could reach beyond the folder listed, or that is no UTF-8 text, never
// comes back as an item. Pure functions: no connection, no clock of their own.
namespace tavorel::ftp {

enum class FtpItemKind { file, folder, link, other };

struct FtpListItem {
    std::string name;
    FtpItemKind kind = FtpItemKind::other;
    // Bytes; only for files (a folder's or a link's "size" says nothing about what it holds).
    std::optional<std::int64_t> size;
    // The modification time in seconds since the Unix epoch, UTC, as MLSD gives it (or MDTM).
    std::optional<std::int64_t> modify;
    // The time a LIST line shows: minute-precise at best, in the server's own time zone, which
    // FTP does not tell (read here as if it were UTC). Good for ordering a listing, not for
    // comparing with a time from elsewhere; MDTM gives the exact one.
    std::optional<std::int64_t> modify_hint;

    bool operator==(const FtpListItem&) const = default;
};

// What became of one line.
enum class FtpLineStatus {
    item,      // `item` holds it (its name not yet checked: see is_safe_ftp_name)
    ignored,   // a line that is no item: empty, "total 12", MLSD's cdir/pdir, "." and ".."
    unparsed,  // matches no format known
};

struct FtpParsedLine {
    FtpLineStatus status = FtpLineStatus::unparsed;
    FtpListItem item;
};

// One MLSD line: "fact=value;fact=value; name". Fact names and the type's value are read without
// regard to case; type=file|dir|OS.unix=slink:...|OS.unix=symlink (other values: kind other),
// size (files only), modify=YYYYMMDDHHMMSS[.sss] UTC. cdir and pdir are ignored.
FtpParsedLine parse_mlsd_line(std::string_view line);

// One Unix LIST line: "drwxr-xr-x 2 owner group 4096 Dec 17 06:00 name", the group column
// optional. The time is "Mon dd HH:MM", in the year of `now` unless that would lie more than a
// day after `now` (then the year before), or "Mon dd  yyyy"; it goes to `modify_hint`. A link's
// " -> target" is not part of its name. `now` is seconds since the Unix epoch.
FtpParsedLine parse_unix_list_line(std::string_view line, std::int64_t now);

// One DOS/IIS LIST line: "12-17-26  06:00AM  <DIR>  name" or "12-17-2026  18:00  1234 name"
// (two-digit years below 70 are 20xx); the time goes to `modify_hint`.
FtpParsedLine parse_dos_list_line(std::string_view line);

// A LIST line in whichever of the two forms it has.
FtpParsedLine parse_list_line(std::string_view line, std::int64_t now);

// "YYYYMMDDHHMMSS" with an optional fraction, as MLSD's modify fact and MDTM give it, in seconds
// since the Unix epoch (the fraction dropped); nothing when it is no valid time.
std::optional<std::int64_t> parse_ftp_timestamp(std::string_view text);

// A name that may be used as one entry of the folder listed: not empty, not "." or "..", without
// "/", "\" or NUL, and valid UTF-8.
bool is_safe_ftp_name(std::string_view name);

// A folder's listing, checked.
struct FtpListing {
    std::vector<FtpListItem> items;  // in the order listed
    // Lines that matched no format.
    std::size_t unparsed_lines = 0;
    // Items left out because their name is not safe (is_safe_ftp_name).
    std::size_t unsafe_names = 0;
    // Names listed more than once as different kinds (a file and a folder): left out entirely,
    // since which one the server would act on is unknown.
    std::size_t conflicting_names = 0;
};

// Gathers the lines of one listing into an FtpListing: unsafe names and names listed as two
// kinds are left out and counted; a name listed twice as the same kind is kept once.
class FtpListingBuilder {
public:
    enum class Format { mlsd, list };

    // `now` is for the dates of Unix LIST lines (parse_unix_list_line).
    FtpListingBuilder(Format format, std::int64_t now) : format_(format), now_(now) {}

    // One line, without its line end (a trailing CR is dropped here).
    void add_line(std::string_view line);
    // Counts a line that was too long to be read as one.
    void add_unparsed() { ++listing_.unparsed_lines; }
    // Items kept so far, conflicting names included.
    std::size_t item_count() const { return listing_.items.size(); }

    FtpListing finish() &&;

private:
    Format format_;
    std::int64_t now_;
    FtpListing listing_;
    std::unordered_map<std::string, std::size_t> index_;  // name -> position in listing_.items
    std::vector<bool> conflicting_;
};

}  // namespace tavorel::ftp
