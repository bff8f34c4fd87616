/*
 * Checks a backup by reading it back. verify_backup stats the backup and the optional source, then
 * takes one of two paths. A backup folder has every file read and, with a source, compared byte
 * for byte. An archive, or every member of its chain, goes through verify_archive, which stores
 * its directory and entry CRC-32s in the shared Checker. After all archives are read, chain_view
 * builds their combined contents, report_clashes names file/folder clashes, and
 * compare_with_source checks the contents as of the named archive against the source. Most faults
 * become problem lines rather than exceptions, and every cancellation is rethrown with one fixed
 * message.
 */
#include "backup_app/backup_engine/verify.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <vector>

#include "backup_app/backup_engine/archive_password.h"
#include "backup_app/backup_engine/backup_chain.h"
#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/backup_engine/chain_contents.h"
#include "backup_app/backup_engine/restore_names.h"
#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/file_walk.h"
#include "backup_app/core/left_out_folders.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/zip/zip_reader.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

// Each catch of CancelledError rethrows with this text, so the caller gets the same message
// whichever step saw the cancel.
constexpr const char* CANCELLED = "Verificação cancelada.";

// What reading one archive found: its directory and, for the entries read without fault, the
// CRC-32 of their data (for the comparison with the source).
struct ArchiveRead {
    fs::path path;
    // False when the ZipReader could not open the archive; entries then stay empty and chain_view
    // skips this archive.
    bool opened = false;
    std::vector<zip::ZipReaderEntry> entries;
    // Parallel to entries by index: nullopt for an entry skipped for its encryption or whose read
    // threw. When no source is given, every read entry stores 0, since no CRC is accumulated.
    std::vector<std::optional<std::uint32_t>> crcs;
};

// State shared by every step of one verification: result counts files and problems, progress
// accumulates totals across archives, and archives gains one ArchiveRead per verify_archive call,
// in call order.
struct Checker {
    const VerifyBackupArgs& args;
    VerifyResult result;
    std::unique_ptr<core::ProgressTracker> progress;
    std::vector<ArchiveRead> archives;

    // Every reported fault goes through here, so result.problems equals the number of lines sent
    // to on_problem.
    void problem(const std::string& line) {
        ++result.problems;
        core::emit(args.on_problem, line);
    }
};

// The digest recorded in `archive`'s checksum file, or nothing when there is none.
// throws FileSystemError
std::optional<std::string> recorded_digest(const fs::path& archive, std::string& name_in_file) {
    const fs::path sums = checksum_file_path(archive);
    if (!fs::exists(core::_as_given(sums)))
        return std::nullopt;
    core::File in = core::_open_long(sums, core::OpenMode::read_bytes);
    std::string text(4096, '\0');
    text.resize(in.read(text.data(), text.size()));
    // Only what one read of up to 4096 bytes returned is examined, as "<digest>  <name>". With no
    // two-space separator the digest comes back as an empty string rather than nullopt, so the
    // comparison with the computed digest reports a mismatch.
    const auto space = text.find("  ");
    if (space == std::string::npos)
        return std::string();
    name_in_file = text.substr(space + 2);
    // Trailing line endings are stripped, so "abc  x.zip\r\n" yields the name "x.zip".
    while (!name_in_file.empty() && (name_in_file.back() == '\n' || name_in_file.back() == '\r'))
        name_in_file.pop_back();
    return text.substr(0, space);
}

void verify_archive(Checker& c, const fs::path& archive) {
    const std::string archive_name = printable_name(platform::utf8_text(archive.filename()));
    // This reference stays valid only until the next emplace_back into c.archives, so it is used
    // only within this call.
    ArchiveRead& found = c.archives.emplace_back();
    found.path = archive;
    // The checksum file's digest is computed on the other core while the entries are read.
    std::string name_in_file;
    std::optional<std::string> recorded;
    // A checksum file that exists but cannot be read is reported, and recorded stays empty, so no
    // digest is computed for it.
    try {
        recorded = recorded_digest(archive, name_in_file);
    } catch (const core::FileSystemError& e) {
        c.problem(archive_name + ".sha256: " + printable_name(e.what()));
    }
    std::future<std::string> digest;
    // The task holds references to archive and c, so it must finish before this function returns.
    // check_digest calls get, the cancel paths wait, and a future from std::async blocks in its
    // destructor otherwise.
    if (recorded)
        digest = std::async(std::launch::async,
                            [&] { return core::_sha256_file(archive, c.args.cancel_event); });

    // Runs on each normal exit, so hashing overlaps the entry reads. The name in the checksum file
    // is checked only when the digests agree.
    auto check_digest = [&] {
        if (recorded) {
            try {
                const std::string actual = digest.get();
                if (*recorded != actual) {
                    c.problem(archive_name +
                              ".sha256: o SHA-256 do arquivo não confere com o arquivo de soma");
                } else if (name_in_file != archive_name) {
                    c.problem(archive_name + ".sha256: o arquivo de soma nomeia outro arquivo (" +
                              printable_name(name_in_file) + ")");
                }
            } catch (const core::CancelledError&) {
                throw core::CancelledError(CANCELLED);
            } catch (const std::exception& e) {
                c.problem(archive_name + ".sha256: " + printable_name(e.what()));
            }
        }
    };
    std::unique_ptr<zip::ZipReader> reader;
    try {
        reader = std::make_unique<zip::ZipReader>(archive);
    } catch (const core::BackupError& e) {
        c.problem(archive_name + ": " + printable_name(e.what()));
        // An archive that cannot be opened still has its checksum checked; found.opened stays
        // false.
        check_digest();
        return;
    }
    if (!c.args.password.empty())
        reader->set_password(c.args.password);
    try {
        // Only cancellation is caught here. Other exceptions from the password check leave
        // verify_backup entirely.
        check_archive_password(*reader, !c.args.password.empty(), c.args.cancel_event);
    } catch (const core::CancelledError&) {
        if (digest.valid())
            digest.wait();
        throw core::CancelledError(CANCELLED);
    }
    found.opened = true;
    found.entries = reader->entries();
    found.crcs.resize(found.entries.size());
    // CRCs are accumulated only when a source is given, since only compare_with_source reads them.
    const bool keep_crcs = !c.args.source_dir.empty();

    // Folder entries are read too (their headers are checked) but are not files of the progress.
    std::int64_t total = 0, files = 0;
    for (const auto& e : reader->entries()) {
        total += static_cast<std::int64_t>(e.size);
        if (!e.is_folder())
            ++files;
    }
    // Totals add to what earlier archives set, so with a chain the progress covers every archive:
    // 2 files, then 3, gives a files total of 5.
    c.progress->set_totals(c.progress->total_bytes() + total, c.progress->files_total() + files);
    // Counts bytes across all entries of this archive since the last report, so a report goes out
    // about once per BLOCK_SIZE bytes rather than per callback.
    std::int64_t since_report = 0;
    try {
        for (std::size_t i = 0; i < found.entries.size(); ++i) {
            const zip::ZipReaderEntry& e = found.entries[i];
            const std::string name = printable_name(e.name);
            c.args.cancel_event.throw_if_set(CANCELLED);
            const bool file = !e.is_folder();
            if (file)
                ++c.result.files;
            // Such entries are not read. Their CRC stays nullopt, yet the file still counts as
            // checked and done.
            if (uses_traditional_encryption(e)) {
                c.problem(archive_name + ": " + name + ": criptografia não suportada");
                if (file)
                    c.progress->file_done();
                continue;
            }
            // Chained from 0 over the callback's chunks, this equals the CRC-32 of the entry's
            // whole data.
            std::uint32_t crc = 0;
            try {
                reader->read(
                    e,
                    [&](const unsigned char* p, std::size_t n) {
                        if (keep_crcs)
                            crc = zip::zip_crc32(crc, p, n);
                        c.progress->add_bytes(static_cast<std::int64_t>(n));
                        since_report += static_cast<std::int64_t>(n);
                        if (since_report >= static_cast<std::int64_t>(core::BLOCK_SIZE)) {
                            since_report = 0;
                            c.progress->report(name);
                        }
                    },
                    c.args.cancel_event);
                // Stored only when the read completed. A failed entry keeps nullopt and is
                // reported once, just below.
                found.crcs[i] = crc;
            } catch (const core::CancelledError&) {
                // Passes to the outer handler, which waits for the digest task before rethrowing.
                throw;
            } catch (const std::exception& ex) {
                c.problem(archive_name + ": " + name + ": " + printable_name(ex.what()));
            }
            if (file)
                c.progress->file_done();
        }
    } catch (const core::CancelledError&) {
        // The digest thread sees the same flag and ends too.
        if (digest.valid())
            digest.wait();
        throw core::CancelledError(CANCELLED);
    }
    c.progress->report("");
    check_digest();
}

// The source's files as the run that made the backup saw them: when the backup lies inside the
// source, the folder holding it (the destination, with the earlier backups and the mirror) was
// left out.
std::vector<fs::path> source_files(const VerifyBackupArgs& args, std::vector<core::WalkFailure>* failures = nullptr) {
    core::FileWalk walk(args.source_dir,
                  {.folders = core::folders_inside_source(args.source_dir, {core::_absolute(args.backup).parent_path()})});
    std::vector<fs::path> files;
    while (auto f = walk.next()) files.push_back(std::move(*f));
    if (failures) failures->insert(failures->end(), walk.failures().begin(), walk.failures().end());
    return files;
}

// Reads every file of `root` to its end; with a source, compares the two byte for byte.
void verify_folder(Checker& c) {
    const fs::path& root = c.args.backup;
    std::vector<core::WalkFailure> failures;
    // Walk failures in the backup folder are reported, and the files that were listed are still
    // checked.
    const std::vector<fs::path> files = core::list_files(root, &failures);
    for (const auto& f : failures)
        c.problem(printable_name(platform::utf8_text(f.folder)) + ": " + f.error);
    std::set<fs::path> rels;
    std::int64_t total = 0;
    for (const auto& f : files) {
        // rels holds each backup file's path relative to root; the source walk is later matched
        // against it to find files missing from the backup.
        rels.insert(f.lexically_relative(root));
        try {
            // A size that cannot be read only lowers the byte total; the file is still read below.
            total += core::_stat_size(f);
        } catch (const core::FileSystemError&) {
        }
    }
    c.progress->set_totals(total, static_cast<std::int64_t>(files.size()));
    const bool compare = !c.args.source_dir.empty();
    std::vector<unsigned char> a(core::BLOCK_SIZE), b(core::BLOCK_SIZE);
    for (const auto& f : files) {
        c.args.cancel_event.throw_if_set(CANCELLED);
        const fs::path rel = f.lexically_relative(root);
        const std::string name = printable_name(platform::utf8_text(rel.generic_string()));
        ++c.result.files;
        try {
            core::File in = core::_open_long(f, core::OpenMode::read_bytes);
            core::File src;
            if (compare) {
                // A file absent from the source is reported but still read to its end, so read
                // errors in the backup still show. src stays closed and nothing is compared.
                if (!fs::exists(core::_as_given(c.args.source_dir / rel))) {
                    c.problem(name + ": não existe na origem");
                } else {
                    src = core::_open_long(c.args.source_dir / rel, core::OpenMode::read_bytes);
                }
            }
            bool differs = false;
            for (;;) {
                c.args.cancel_event.throw_if_set(CANCELLED);
                const std::size_t n = in.read(a.data(), a.size());
                // Once a difference is found the source is no longer read, though the backup file
                // is still read to its end.
                if (src.is_open() && !differs) {
                    // Fill the same number of bytes from the source (reads may come back short).
                    std::size_t m = 0;
                    while (m < n) {
                        const std::size_t got = src.read(b.data() + m, n - m);
                        if (got == 0)
                            break;
                        m += got;
                    }
                    if (m != n || std::memcmp(a.data(), b.data(), n) != 0)
                        differs = true;
                    // At the backup file's end the source must end too. A 10-byte backup against a
                    // 12-byte source matches on its first 10 bytes, then this extra read returns 1
                    // and marks the file as differing.
                    if (n == 0 && !differs) {
                        unsigned char extra;
                        if (src.read(&extra, 1) != 0)
                            differs = true;
                    }
                }
                if (n == 0)
                    break;
                c.progress->add_bytes(static_cast<std::int64_t>(n));
                c.progress->report(name);
            }
            if (differs)
                c.problem(name + ": difere da origem");
        } catch (const core::CancelledError&) {
            throw core::CancelledError(CANCELLED);
        } catch (const std::exception& e) {
            c.problem(name + ": " + printable_name(e.what()));
        }
        c.progress->file_done();
    }
    if (compare) {
        // Source files whose relative path is not in rels are reported as missing from the backup.
        for (const auto& f : source_files(c.args)) {
            const fs::path rel = f.lexically_relative(c.args.source_dir);
            if (!rels.count(rel))
                c.problem(printable_name(platform::utf8_text(rel.generic_string())) +
                          ": falta no backup");
        }
    }
    c.progress->report("");
}

// The CRC-32 of a file's bytes. throws FileSystemError, CancelledError
std::uint32_t file_crc(const fs::path& path, const core::CancelEvent& cancel_event,
                       std::vector<unsigned char>& buffer) {
    // Starts at 0 and is chained per block, as verify_archive computes entry CRCs, so the two can
    // be compared; an empty file gives 0.
    core::File in = core::_open_long(path, core::OpenMode::read_bytes);
    std::uint32_t crc = 0;
    for (;;) {
        cancel_event.throw_if_set(CANCELLED);
        const std::size_t n = in.read(buffer.data(), buffer.size());
        if (n == 0)
            return crc;
        crc = zip::zip_crc32(crc, buffer.data(), n);
    }
}

// The contents of the archives in `chain` (paths among those read), oldest first, as of the last.
struct ChainView {
    std::vector<const ArchiveRead*> archives;
    ChainContents contents;
};

// Keeps pointers into c.archives, so it must run only after the last verify_archive call, once
// that vector no longer grows. Matching by path in chain order and skipping unopened archives
// makes item.ref.archive index view.archives, in the order the directories reach chain_contents.
ChainView chain_view(const Checker& c, const std::vector<fs::path>& chain) {
    ChainView view;
    std::vector<const std::vector<zip::ZipReaderEntry>*> directories;
    for (const auto& p : chain)
        for (const auto& a : c.archives)
            if (a.path == p && a.opened) {
                view.archives.push_back(&a);
                directories.push_back(&a.entries);
                break;
            }
    view.contents = chain_contents(directories);
    return view;
}

// Entries of one archive that cannot be given back together (a file and a folder of one path).
void report_clashes(Checker& c, const ChainView& view) {
    // Each item with clashes_with set gives one line, naming its own entry and the other entry,
    // each looked up in its own archive.
    for (const auto& item : view.contents.items) {
        if (!item.clashes_with)
            continue;
        const ArchiveRead& a = *view.archives[item.ref.archive];
        const ArchiveRead& other = *view.archives[item.clashes_with->archive];
        c.problem(printable_name(platform::utf8_text(a.path.filename())) + ": " +
                  printable_name(a.entries[item.ref.entry].name) + ": conflita com " +
                  printable_name(other.entries[item.clashes_with->entry].name) +
                  " no mesmo arquivo ZIP");
    }
}

// Compares the files the archives give back with the source: missing on either side, size and
// CRC-32 of the bytes. Entries that could not be read were reported already.
void compare_with_source(Checker& c, const ChainView& view) {
    const fs::path& source = c.args.source_dir;
    std::set<fs::path> in_backup;
    std::vector<unsigned char> buffer(core::BLOCK_SIZE);
    for (const auto& item : view.contents.items) {
        const ArchiveRead& a = *view.archives[item.ref.archive];
        const zip::ZipReaderEntry& e = a.entries[item.ref.entry];
        // Folders, links, clashing entries and unsafe names are not compared and not added to
        // in_backup, so a source file at such a path is reported as missing from the backup.
        if (e.is_folder() || e.is_link() || item.clashes_with || unsafe_entry_name(e.name))
            continue;
        c.args.cancel_event.throw_if_set(CANCELLED);
        const fs::path rel = entry_relative_path(e.name);
        in_backup.insert(rel);
        const std::string name = printable_name(e.name);
        try {
            // Existence is checked before the CRC, so even an entry that failed to read is
            // reported when the source lacks it.
            if (!fs::exists(core::_as_given(source / rel))) {
                c.problem(name + ": não existe na origem");
                continue;
            }
            const std::optional<std::uint32_t>& crc = a.crcs[item.ref.entry];
            // No CRC means the entry was skipped or failed to read, and verify_archive has
            // reported it already.
            if (!crc)
                continue;
            // The size is compared first, so a size mismatch avoids reading the source file.
            if (static_cast<std::uint64_t>(core::_stat_size(source / rel)) != e.size ||
                file_crc(source / rel, c.args.cancel_event, buffer) != *crc)
                c.problem(name + ": difere da origem");
        } catch (const core::CancelledError&) {
            throw core::CancelledError(CANCELLED);
        } catch (const std::exception& ex) {
            c.problem(name + ": " + printable_name(ex.what()));
        }
    }
    std::vector<core::WalkFailure> failures;
    // Walk failures in the source are collected and reported after the missing-file lines.
    for (const auto& f : source_files(c.args, &failures)) {
        const fs::path rel = f.lexically_relative(source);
        if (!in_backup.count(rel))
            c.problem(printable_name(platform::utf8_text(rel.generic_string())) +
                      ": falta no backup");
    }
    for (const auto& f : failures)
        c.problem(printable_name(platform::utf8_text(f.folder)) + ": " + f.error);
}

}  // namespace

VerifyResult verify_backup(const VerifyBackupArgs& args) {
    // Totals start at 0; verify_folder sets them and verify_archive adds to them per archive.
    Checker c{args, {}, std::make_unique<core::ProgressTracker>(args.on_progress, core::MessageFn(), 0, 0)};
    platform::EntryInfo info;
    // A missing or unreadable backup throws instead of becoming a problem line.
    if (int error = platform::stat_entry(core::_long(args.backup), true, info))
        throw core::FileSystemError(error, platform::utf8_text(args.backup));
    if (!args.source_dir.empty()) {
        platform::EntryInfo source_info;
        if (int error = platform::stat_entry(core::_long(args.source_dir), true, source_info))
            throw core::FileSystemError(error, platform::utf8_text(args.source_dir));
        if (source_info.kind != platform::EntryKind::folder)
            throw core::BackupError("A origem não é uma pasta: " + platform::utf8_text(args.source_dir));
    }
    if (info.kind == platform::EntryKind::folder) {
        verify_folder(c);
        return c.result;
    }
    std::vector<fs::path> archives = {args.backup};
    // Gaps in the sequence and duplicate sequence numbers are reported, but the members found are
    // still read.
    if (args.chain) {
        const ChainMembers members = find_chain_members(args.backup);
        archives = members.archives;
        for (auto seq : members.missing)
            c.problem("Cadeia incremental: falta o arquivo de sequência " + std::to_string(seq) +
                      ".");
        for (const auto& d : members.duplicates) c.problem(duplicate_sequence_text(d));
    }
    for (const auto& a : archives) verify_archive(c, a);
    // Clashes are looked for over every archive read, before any source comparison.
    report_clashes(c, chain_view(c, archives));
    if (!args.source_dir.empty()) {
        // The state as of the archive named, which with --chain takes in its earlier members.
        std::vector<fs::path> state = {args.backup};
        if (args.chain) {
            try {
                // A chain that cannot be resolved ends the run with one problem line and the
                // counts so far, with no source comparison.
                state = resolve_chain(args.backup);
            } catch (const core::BackupError& e) {
                c.problem(std::string("Comparação com a origem impossível: ") +
                          printable_name(e.what()));
                return c.result;
            }
        }
        // Only members of the resolved state that were read and opened above take part.
        compare_with_source(c, chain_view(c, state));
    }
    return c.result;
}

std::string verify_summary(const VerifyResult& result) {
    return "Verificação concluída: " + std::to_string(result.files) + " arquivo(s), " +
           std::to_string(result.problems) + " problema(s).";
}

}  // namespace tavorel::backup_engine
