#include "backup_app/backup_engine/backup_chain.h"

#include <algorithm>
#include <optional>
#include <string>

#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/zip/chain_record.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

using Claims = std::map<std::uint64_t, std::vector<fs::path>>;

bool has_zip_extension(const fs::path& p) {
    // Compared in the path's own characters: its narrow form can fail on Windows.
    const auto ext = p.extension().native();
    const char* want = ".zip";
    if (ext.size() != 4)
        return false;
    for (std::size_t i = 0; i < 4; ++i) {
        auto c = ext[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<decltype(c)>(c - 'A' + 'a');
        if (c != static_cast<decltype(c)>(want[i]))
            return false;
    }
    return true;
}

// Reads until `size` bytes are in or the file ends. throws FileSystemError
std::size_t read_up_to(core::File& file, unsigned char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t n = file.read(buffer + done, size - done);
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

// True when the two files hold the same bytes: one archive under two names. Files that cannot be
// read are not taken for the same.
bool same_bytes(const fs::path& a, const fs::path& b) {
    try {
        if (core::_stat_size(a) != core::_stat_size(b))
            return false;
        core::File fa = core::_open_long(a, core::OpenMode::read_bytes);
        core::File fb = core::_open_long(b, core::OpenMode::read_bytes);
        std::vector<unsigned char> ba(core::BLOCK_SIZE), bb(core::BLOCK_SIZE);
        for (;;) {
            const std::size_t na = read_up_to(fa, ba.data(), ba.size());
            const std::size_t nb = read_up_to(fb, bb.data(), bb.size());
            if (na != nb || !std::equal(ba.begin(), ba.begin() + na, bb.begin()))
                return false;
            if (na < ba.size())
                return true;
        }
    } catch (const core::BackupError&) {
        return false;
    }
}

// Keeps the first of `archives` and every later one that is no copy of one kept before it.
void drop_copies(std::vector<fs::path>& archives) {
    std::vector<fs::path> kept;
    for (const fs::path& p : archives) {
        if (std::none_of(kept.begin(), kept.end(),
                         [&](const fs::path& k) { return same_bytes(k, p); }))
            kept.push_back(p);
    }
    archives = std::move(kept);
}

// The archives of chain `id` in `folder` by sequence number, in byte order of their names, so the
// choice among them does not depend on listing order. `lead`, when given, is put first at its
// number `lead_sequence` in the form the caller gave it. A missing folder holds none.
// throws FileSystemError when the folder cannot be listed
Claims claims_in(const fs::path& folder, const std::string& id, const fs::path* lead,
                 std::uint64_t lead_sequence) {
    std::vector<fs::path> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(core::_as_given(folder), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code kind_ec;
        if (has_zip_extension(it->path()) && it->is_regular_file(kind_ec))
            candidates.push_back(it->path());
    }
    if (ec && !(ec == std::errc::no_such_file_or_directory && !lead))
        throw core::FileSystemError(ec.value(), platform::utf8_text(folder));
    std::sort(candidates.begin(), candidates.end());
    Claims found;
    for (const auto& p : candidates) {
        std::optional<zip::ChainRecord> rec;
        try {
            rec = zip::read_chain_record(p);
        } catch (const core::FileSystemError&) {
            continue;  // an unreadable stranger in the folder; a needed member shows up as missing
        }
        if (rec && rec->chain_id == id)
            found[rec->sequence].push_back(folder / p.filename());
    }
    if (lead) {
        std::vector<fs::path>& at = found[lead_sequence];
        std::erase_if(at, [&](const fs::path& p) { return p.filename() == lead->filename(); });
        at.insert(at.begin(), *lead);
    }
    for (auto& [seq, archives] : found)
        if (archives.size() > 1)
            drop_copies(archives);
    return found;
}

// The sequence numbers from 1 to `last` that `found` lacks, at most MAX_LISTED of them (a damaged
// record can claim any number).
constexpr std::size_t MAX_LISTED = 20;
std::vector<std::uint64_t> gaps(const Claims& found, std::uint64_t last) {
    std::vector<std::uint64_t> missing;
    std::uint64_t expected = 1;
    auto add_until = [&](std::uint64_t stop) {
        for (; expected < stop && missing.size() < MAX_LISTED; ++expected)
            missing.push_back(expected);
        expected = stop + 1;
    };
    for (const auto& [seq, archives] : found) {
        if (seq > last)
            break;
        add_until(seq);
    }
    add_until(last + 1);
    return missing;
}

std::string join_numbers(const std::vector<std::uint64_t>& numbers) {
    std::string s;
    for (std::size_t i = 0; i < numbers.size(); ++i)
        s += (i ? ", " : "") + std::to_string(numbers[i]);
    return s;
}

// "a.zip e b.zip", "a.zip, b.zip e c.zip".
std::string join_names(const std::vector<fs::path>& archives) {
    std::string s;
    for (std::size_t i = 0; i < archives.size(); ++i) {
        if (i)
            s += i + 1 == archives.size() ? " e " : ", ";
        s += platform::utf8_text(archives[i].filename());
    }
    return s;
}

}  // namespace

std::vector<fs::path> resolve_chain(const fs::path& archive) {
    const auto rec = zip::read_chain_record(archive);
    if (!rec || rec->full)
        return {archive};
    const fs::path folder = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
    const Claims found = claims_in(folder, rec->chain_id, &archive, rec->sequence);
    const std::vector<std::uint64_t> missing = gaps(found, rec->sequence);
    if (!missing.empty())
        throw core::BackupError("Cadeia incremental incompleta em " + platform::utf8_text(folder) +
                          ": falta(m) o(s) arquivo(s) de sequência " + join_numbers(missing) +
                          " da cadeia de " + platform::utf8_text(archive.filename()) + ".");
    std::vector<fs::path> chain;
    for (const auto& [seq, archives] : found) {
        if (seq > rec->sequence)
            break;
        // At its own number `archive` is the one asked for; below it, two archives leave open
        // which of them the later members were made after.
        if (seq < rec->sequence && archives.size() > 1)
            throw core::BackupError("Cadeia incremental ambígua em " + platform::utf8_text(folder) +
                              ": os arquivos " + join_names(archives) + " têm a mesma sequência " +
                              std::to_string(seq) + " da cadeia de " +
                              platform::utf8_text(archive.filename()) + ".");
        chain.push_back(archives.front());
    }
    return chain;
}

ChainMembers find_chain_members(const fs::path& archive) {
    const auto rec = zip::read_chain_record(archive);
    if (!rec)
        return {{archive}, {}, {}};
    const fs::path folder = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
    const Claims found = claims_in(folder, rec->chain_id, &archive, rec->sequence);
    ChainMembers members;
    members.missing = gaps(found, found.rbegin()->first);
    for (const auto& [seq, archives] : found) {
        members.archives.push_back(archives.front());
        if (archives.size() > 1)
            members.duplicates.push_back({seq, archives});
    }
    return members;
}

std::string duplicate_sequence_text(const DuplicateSequence& duplicate) {
    return "Cadeia incremental: os arquivos " + join_names(duplicate.archives) +
           " têm a mesma sequência " + std::to_string(duplicate.sequence) + ".";
}

std::map<std::uint64_t, std::vector<fs::path>> chain_archives_in(const fs::path& folder,
                                                                 const std::string& chain_id) {
    return claims_in(folder, chain_id, nullptr, 0);
}

}  // namespace tavorel::backup_engine
