/*
 * Restores a backup into a destination folder, copying a backup folder file by file or extracting
 * an archive together with the earlier members of its incremental chain. For archives it opens one
 * reader per chain member and checks each password, merges the members' directories through
 * chain_contents, and builds a plan that gives each surviving entry either a refusal reason or a
 * relative path before anything is written. Both kinds then check for entries already present when
 * overwrite is off, create the destination and write through one DestinationWriter, counting
 * entries in a RestoreResult. A destination that stops taking writes ends the restore with
 * RestoreStoppedError carrying the counts so far; any other failure of an entry is reported
 * through on_failure and the loop goes on.
 */
#include "backup_app/backup_engine/restore.h"

#include <ctime>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup_app/backup_engine/archive_password.h"
#include "backup_app/backup_engine/backup_chain.h"
#include "backup_app/backup_engine/chain_contents.h"
#include "backup_app/backup_engine/restore_names.h"
#include "backup_app/backup_engine/restore_writer.h"
#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/file_walk.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/system_errors.h"
#include "backup_app/zip/zip_reader.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace _testing {
// Empty unless a test sets it; both restore loops call it before each entry except the first, with
// the previous entry's name.
std::function<void(const std::string& name)> between_entries;
}  // namespace _testing

namespace {

// Every CancelledError leaving a restore, whether from the cancel event, a password check or a
// reader, is rethrown with this text.
constexpr const char* CANCELLED = "Restauração cancelada.";

// The entry's modification time: the extended timestamp (UTC) when it has one, else the MS-DOS
// fields, which are local time.
std::int64_t entry_time_ns(const zip::ZipReaderEntry& e) {
    // The extended timestamp is whole seconds since the epoch, scaled here to nanoseconds.
    if (e.modified)
        return *e.modified * 1000000000LL;
    const zip::ZipDateTime t = e.date_time();
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // -1 lets mktime work out whether daylight saving applied at that local time, rather than
    // forcing one offset.
    tm.tm_isdst = -1;
    const std::time_t s = std::mktime(&tm);
    // A date mktime cannot represent gives 0, which write_file takes as no time to set, so the
    // file keeps its write time.
    return s == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(s) * 1000000000LL;
}

// Does not follow links, so a dangling link at a target path still counts as present and is
// refused rather than written through.
bool exists_no_follow(const fs::path& p) {
    platform::EntryInfo info;
    return platform::stat_entry(core::_long(p), false, info) == 0;
}

// Something other than a folder (a file, a link) stands where a folder entry goes. An existing
// folder is taken as it is.
bool in_folders_way(const fs::path& p) {
    platform::EntryInfo info;
    return platform::stat_entry(core::_long(p), false, info) == 0 && info.kind != platform::EntryKind::folder;
}

// Thrown during the checks made before any write, so the destination is left as it was.
[[noreturn]] void refuse_existing(const std::string& name, const std::string& overwrite_option) {
    throw core::BackupError("A pasta de destino já contém " + name + "; nada foi restaurado (use " + overwrite_option +
                      " para sobrescrever).");
}

// One entry to extract: which archive holds the newest copy and where it goes.
struct PlanItem {
    // Index into chain, readers and directories alike.
    std::size_t archive;
    // Points into a reader's directory; the readers vector outlives the plan, so the pointer stays
    // valid.
    const zip::ZipReaderEntry* entry;
    // Key compared against link keys and parent keys; rel stays empty for a refused item.
    std::string key;
    fs::path rel;
    std::optional<std::string> refusal;
};

// failure_line compares reasons against this text, so this refusal is shown after a colon instead
// of in parentheses.
constexpr const char* UNSUPPORTED_ENCRYPTION = "criptografia não suportada";

// The reason may carry a destination path, and with it the entry's name, so it is escaped too.
std::string failure_line(const std::string& name, const std::string& reason) {
    const std::string shown = printable_name(name);
    if (reason == UNSUPPORTED_ENCRYPTION)
        return "Não restaurado: " + shown + ": " + reason;
    return "Não restaurado: " + shown + " (" + printable_name(reason) + ")";
}

// The destination took no more data while `name` was written.
std::string stopped_message(const fs::path& destination, const std::string& name, int error_code) {
    return "Não foi possível gravar " + printable_name(name) + " no destino " +
           platform::utf8_text(destination) + ": " + platform::system_error_text(error_code);
}

RestoreResult restore_archives(const RestoreBackupArgs& args) {
    // Oldest member first: front() is the full archive and back() the one named, as the message
    // below shows.
    const std::vector<fs::path> chain = resolve_chain(args.backup);
    if (chain.size() > 1)
        core::emit(args.on_message,
             "Cadeia incremental: " + std::to_string(chain.size()) + " arquivos, do completo " +
                 printable_name(platform::utf8_text(chain.front().filename())) + " até " +
                 printable_name(platform::utf8_text(chain.back().filename())) + ".");
    // Each reader sits behind a unique_ptr so its address, and the entry list directories points
    // to, stays fixed as the vector grows.
    std::vector<std::unique_ptr<zip::ZipReader>> readers;
    std::vector<const std::vector<zip::ZipReaderEntry>*> directories;
    for (const auto& p : chain) {
        readers.push_back(std::make_unique<zip::ZipReader>(p));
        zip::ZipReader& r = *readers.back();
        if (!args.password.empty())
            r.set_password(args.password);
        try {
            // Every member's password is checked before anything is written, so a wrong password
            // fails the whole restore early.
            check_archive_password(r, !args.password.empty(), args.cancel_event);
        } catch (const core::CancelledError&) {
            throw core::CancelledError(CANCELLED);
        }
        directories.push_back(&r.entries());
    }

    // repeated lists names found twice in one archive; items holds the entries that survive across
    // the chain, each with a possible clash.
    const ChainContents contents = chain_contents(directories);
    for (const auto& ref : contents.repeated)
        core::emit(args.on_message,
             "Nome repetido em " +
                 printable_name(platform::utf8_text(chain[ref.archive].filename())) + ": " +
                 printable_name((*directories[ref.archive])[ref.entry].name) +
                 "; vale a última cópia.");
    // The first refusal found wins: an unsafe name, then a link, then traditional encryption; only
    // entries still unrefused get a relative path.
    std::vector<PlanItem> plan;
    std::unordered_set<std::string> links;
    std::int64_t total = 0, files_total = 0;
    for (const auto& item : contents.items) {
        const zip::ZipReaderEntry& e = (*directories[item.ref.archive])[item.ref.entry];
        PlanItem p{item.ref.archive, &e, entry_path_key(e.name), {}, unsafe_entry_name(e.name)};
        if (!p.refusal && e.is_link()) {
            p.refusal = "ligação simbólica no arquivo";
            // Recorded so the second pass can refuse every entry whose path runs through this
            // link.
            links.insert(p.key);
        }
        if (!p.refusal && uses_traditional_encryption(e))
            p.refusal = UNSUPPORTED_ENCRYPTION;
        if (!p.refusal)
            p.rel = entry_relative_path(e.name);
        plan.push_back(std::move(p));
    }
    // A separate pass because it needs the full set of links; plan was filled in the order of
    // contents.items, so index i matches both.
    for (std::size_t i = 0; i < plan.size(); ++i) {
        PlanItem& item = plan[i];
        if (item.refusal)
            continue;
        for_each_parent_key(item.key, [&](std::string_view parent) {
            if (!item.refusal && links.count(std::string(parent)))
                item.refusal = "o caminho passa por uma ligação do arquivo";
        });
        if (const auto& other = contents.items[i].clashes_with; !item.refusal && other)
            item.refusal = "conflita com " +
                           printable_name((*directories[other->archive])[other->entry].name) +
                           " no mesmo arquivo ZIP";
        // Totals count only files that will be tried: files of 10, 20 and 30 bytes with the
        // 20-byte one refused give total 40 and files_total 2.
        if (!item.refusal && !item.entry->is_folder()) {
            total += static_cast<std::int64_t>(item.entry->size);
            ++files_total;
        }
    }
    // A missing destination can hold nothing in the way, so the per-entry checks are skipped; a
    // folder entry conflicts only with a non-folder, since an existing folder is reused.
    if (!args.overwrite && exists_no_follow(args.destination_dir)) {
        for (const auto& item : plan)
            if (!item.refusal && (item.entry->is_folder() ? in_folders_way(args.destination_dir / item.rel)
                                                          : exists_no_follow(args.destination_dir / item.rel)))
                refuse_existing(printable_name(item.entry->name), args.overwrite_option);
    }

    // Created before the writer, which opens the root folder in its constructor.
    core::_makedirs_long(args.destination_dir);
    DestinationWriter writer(args.destination_dir, args.overwrite);
    core::ProgressTracker progress(args.on_progress, args.on_message, total, files_total);
    RestoreResult result;
    auto fail = [&](const std::string& name, const std::string& reason) {
        ++result.failed;
        core::emit(args.on_failure, failure_line(name, reason));
    };
    // Not reset between entries, so progress is reported about once per BLOCK_SIZE bytes across
    // the whole restore.
    std::int64_t since_report = 0;
    // Points at the entry's name inside its reader's directory, valid while the readers live.
    const std::string* done_with = nullptr;
    for (const auto& item : plan) {
        if (done_with && _testing::between_entries)
            _testing::between_entries(*done_with);
        // Checked before each entry; the reader also receives the event to stop in the middle of a
        // large entry.
        args.cancel_event.throw_if_set(CANCELLED);
        const zip::ZipReaderEntry& e = *item.entry;
        done_with = &e.name;
        if (item.refusal) {
            fail(e.name, *item.refusal);
            continue;
        }
        try {
            if (e.is_folder()) {
                writer.make_folder(item.rel);
                continue;
            }
            // write_file fills a temporary file and renames it into place only if this callback
            // returns without throwing.
            writer.write_file(item.rel, entry_time_ns(e), [&](core::File& out) {
                readers[item.archive]->read(
                    e,
                    [&](const unsigned char* p, std::size_t n) {
                        out.write(p, n);
                        progress.add_bytes(static_cast<std::int64_t>(n));
                        since_report += static_cast<std::int64_t>(n);
                        if (since_report >= static_cast<std::int64_t>(core::BLOCK_SIZE)) {
                            since_report = 0;
                            progress.report(printable_name(e.name));
                        }
                    },
                    args.cancel_event);
            });
            // Counted only after write_file returned, that is after the commit.
            ++result.restored;
            progress.file_done();
            progress.report(printable_name(e.name));
        } catch (const core::CancelledError&) {
            throw core::CancelledError(CANCELLED);
        } catch (const core::DestinationWriteError& d) {
            fail(e.name, platform::system_error_text(d.error_code()));
            throw RestoreStoppedError(stopped_message(args.destination_dir, e.name, d.error_code()),
                                      result);
        } catch (const ItemFailure& f) {
            fail(e.name, f.reason);
        } catch (const std::exception& ex) {
            fail(e.name, ex.what());
        }
    }
    // A last report with no name closes the progress display.
    progress.report("");
    return result;
}

// list_files also collects folders it could not walk and the backup's empty folders, both handled
// after the files.
RestoreResult restore_folder(const RestoreBackupArgs& args) {
    std::vector<core::WalkFailure> walk_failures;
    std::vector<fs::path> empty_folders;
    const std::vector<fs::path> files = core::list_files(args.backup, &walk_failures, nullptr, {}, &empty_folders);
    RestoreResult result;
    auto fail = [&](const std::string& name, const std::string& reason) {
        ++result.failed;
        core::emit(args.on_failure, failure_line(name, reason));
    };
    std::vector<fs::path> rels;
    std::int64_t total = 0;
    for (const auto& f : files) {
        rels.push_back(f.lexically_relative(args.backup));
        try {
            // A file whose size cannot be read adds nothing to the total; it is still tried and
            // fails on its own if it cannot be read.
            total += core::_stat_size(f);
        } catch (const core::FileSystemError&) {
        }
    }
    // Only files are checked here: empty folders are made with make_folder, which accepts an
    // existing folder.
    if (!args.overwrite && exists_no_follow(args.destination_dir)) {
        for (const auto& rel : rels)
            if (exists_no_follow(args.destination_dir / rel))
                refuse_existing(printable_name(platform::utf8_text(rel.generic_string())), args.overwrite_option);
    }
    core::_makedirs_long(args.destination_dir);
    // Folders the walk could not read are counted as failed once the destination exists, before
    // any file is written.
    for (const auto& w : walk_failures) fail(platform::utf8_text(w.folder), w.error);
    DestinationWriter writer(args.destination_dir, args.overwrite);
    core::ProgressTracker progress(args.on_progress, args.on_message, total,
                             static_cast<std::int64_t>(files.size()));
    // One entry of the backup: its own failure is counted and named, a destination that cannot
    // take writes stops the restore.
    const auto restore_entry = [&](const std::string& name, const auto& work) {
        try {
            work();
        } catch (const core::CancelledError&) {
            throw core::CancelledError(CANCELLED);
        } catch (const core::DestinationWriteError& d) {
            fail(name, platform::system_error_text(d.error_code()));
            throw RestoreStoppedError(stopped_message(args.destination_dir, name, d.error_code()),
                                      result);
        } catch (const ItemFailure& f) {
            fail(name, f.reason);
        } catch (const std::exception& ex) {
            fail(name, ex.what());
        }
    };
    std::string done_with;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0 && _testing::between_entries)
            _testing::between_entries(done_with);
        args.cancel_event.throw_if_set(CANCELLED);
        const std::string name = platform::utf8_text(rels[i].generic_string());
        done_with = name;
        const std::string shown = printable_name(platform::utf8_text(files[i]));
        restore_entry(name, [&] {
            core::File in = core::_open_long(files[i], core::OpenMode::read_bytes);
            // Passing 0 makes write_file set no time of its own, so the times copy_times copies
            // from the source stay.
            writer.write_file(rels[i], 0, [&](core::File& out) {
                for (;;) {
                    // Checked on every block, so a large file stops mid-copy and write_file
                    // discards its temporary file.
                    args.cancel_event.throw_if_set(CANCELLED);
                    const std::size_t n = core::copy_block(in, out);
                    if (n == 0)
                        break;
                    progress.add_bytes(static_cast<std::int64_t>(n));
                    progress.report(shown);
                }
                core::copy_times(in, out);
            });
            ++result.restored;
            progress.file_done();
            progress.report(shown);
        });
    }
    // The backup's empty folders, made through the same open folders as the files: an existing
    // folder is fine, a file or a link in the way is named like one in a file's way.
    for (const fs::path& folder : empty_folders) {
        // The hook is also called between folders, skipped only when no entry came before.
        if (!done_with.empty() && _testing::between_entries)
            _testing::between_entries(done_with);
        args.cancel_event.throw_if_set(CANCELLED);
        const fs::path rel = folder.lexically_relative(args.backup);
        const std::string name = platform::utf8_text(rel.generic_string());
        done_with = name;
        restore_entry(name, [&] { writer.make_folder(rel); });
    }
    progress.report("");
    return result;
}

}  // namespace

// Picks folder or archive restore by what the backup path is.
RestoreResult restore_backup(const RestoreBackupArgs& args) {
    platform::EntryInfo info;
    // Follows links, so a link to a backup folder restores as a folder; a missing backup throws
    // before anything is read.
    if (int error = platform::stat_entry(core::_long(args.backup), true, info))
        throw core::FileSystemError(error, platform::utf8_text(args.backup));
    if (info.kind == platform::EntryKind::folder)
        return restore_folder(args);
    return restore_archives(args);
}

}  // namespace tavorel::backup_engine
