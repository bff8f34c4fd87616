#include "backup_app/backup_engine/backup_chain.h"

#include <algorithm>
#include <map>
#include <string>

#include "backup_app/backup_engine/chain_record.h"
#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/long_path.h"
#include "backup_app/platform/system_errors.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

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

// Members of chain `id` in `folder` by sequence number. A sequence found twice (a copy of an
// archive) keeps the first name in byte order, so the choice does not depend on listing order.
std::map<std::uint64_t, fs::path> members_in(const fs::path& folder, const std::string& id) {
    std::vector<fs::path> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(_as_given(folder), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code kind_ec;
        if (has_zip_extension(it->path()) && it->is_regular_file(kind_ec))
            candidates.push_back(it->path());
    }
    if (ec)
        throw FileSystemError(ec.value(), platform::utf8_text(folder));
    std::sort(candidates.begin(), candidates.end());
    std::map<std::uint64_t, fs::path> found;
    for (const auto& p : candidates) {
        std::optional<ChainRecord> rec;
        try {
            rec = read_chain_record(p);
        } catch (const FileSystemError&) {
            continue;  // an unreadable stranger in the folder; a needed member shows up as missing
        }
        if (rec && rec->chain_id == id)
            found.emplace(rec->sequence, folder / p.filename());
    }
    return found;
}

// The sequence numbers from 1 to `last` that `found` lacks, at most MAX_LISTED of them (a damaged
// record can claim any number).
constexpr std::size_t MAX_LISTED = 20;
std::vector<std::uint64_t> gaps(const std::map<std::uint64_t, fs::path>& found,
                                std::uint64_t last) {
    std::vector<std::uint64_t> missing;
    std::uint64_t expected = 1;
    auto add_until = [&](std::uint64_t stop) {
        for (; expected < stop && missing.size() < MAX_LISTED; ++expected)
            missing.push_back(expected);
        expected = stop + 1;
    };
    for (const auto& [seq, path] : found) {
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

}  // namespace

std::vector<fs::path> resolve_chain(const fs::path& archive) {
    const auto rec = read_chain_record(archive);
    if (!rec || rec->full)
        return {archive};
    const fs::path folder = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
    auto found = members_in(folder, rec->chain_id);
    found[rec->sequence] = archive;
    const std::vector<std::uint64_t> missing = gaps(found, rec->sequence);
    std::vector<fs::path> chain;
    for (const auto& [seq, path] : found)
        if (seq <= rec->sequence)
            chain.push_back(path);
    if (!missing.empty())
        throw BackupError("Cadeia incremental incompleta em " + platform::utf8_text(folder) +
                          ": falta(m) o(s) arquivo(s) de sequência " + join_numbers(missing) +
                          " da cadeia de " + platform::utf8_text(archive.filename()) + ".");
    return chain;
}

ChainMembers find_chain_members(const fs::path& archive) {
    const auto rec = read_chain_record(archive);
    if (!rec)
        return {{archive}, {}};
    const fs::path folder = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
    auto found = members_in(folder, rec->chain_id);
    found[rec->sequence] = archive;
    ChainMembers members;
    members.missing = gaps(found, found.rbegin()->first);
    for (const auto& [seq, path] : found) members.archives.push_back(path);
    return members;
}

}  // namespace tavorel::backup_engine
