#include "backup_app/backup_engine/restore.h"

#include <ctime>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup_app/backup_engine/backup_chain.h"
#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/file_ops.h"
#include "backup_app/backup_engine/file_walk.h"
#include "backup_app/backup_engine/long_path.h"
#include "backup_app/backup_engine/restore_names.h"
#include "backup_app/backup_engine/restore_writer.h"
#include "backup_app/backup_engine/zip_reader.h"
#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/system_errors.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

constexpr const char* CANCELLED = "Restauração cancelada.";

std::int64_t dos_to_unix_ns(const ZipDateTime& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    const std::time_t s = std::mktime(&tm);
    return s == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(s) * 1000000000LL;
}

bool exists_no_follow(const fs::path& p) {
    platform::EntryInfo info;
    return platform::stat_entry(_long(p), false, info) == 0;
}

[[noreturn]] void refuse_existing(const std::string& name) {
    throw BackupError("A pasta de destino já contém " + name +
                      "; nada foi restaurado (use a opção de substituir para sobrescrever).");
}

// One entry to extract: which archive holds the newest copy and where it goes.
struct PlanItem {
    std::size_t archive;
    const ZipReaderEntry* entry;
    fs::path rel;
    std::optional<std::string> refusal;
};

RestoreResult restore_archives(const RestoreBackupArgs& args) {
    const std::vector<fs::path> chain = resolve_chain(args.backup);
    if (chain.size() > 1)
        emit(args.on_message, "Cadeia incremental: " + std::to_string(chain.size()) +
                                  " arquivos, do completo " +
                                  platform::utf8_text(chain.front().filename()) + " até " +
                                  platform::utf8_text(chain.back().filename()) + ".");
    std::vector<std::unique_ptr<ZipReader>> readers;
    for (const auto& p : chain) {
        readers.push_back(std::make_unique<ZipReader>(p));
        ZipReader& r = *readers.back();
        if (!args.password.empty())
            r.set_password(args.password);
        for (const auto& e : r.entries()) {
            if (!e.encrypted())
                continue;
            if (args.password.empty())
                throw BackupError("O arquivo " + platform::utf8_text(p.filename()) +
                                  " está criptografado: defina a senha em TAVOREL_ZIP_PASSWORD.");
            if (!r.password_matches(e))
                throw BackupError("Senha incorreta para " + platform::utf8_text(p.filename()) +
                                  ".");
            break;
        }
    }

    // The newest copy of each name wins; order is that of the archives, oldest first.
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> newest;
    for (std::size_t a = 0; a < readers.size(); ++a) {
        const auto& entries = readers[a]->entries();
        for (std::size_t i = 0; i < entries.size(); ++i) newest[entries[i].name] = {a, i};
    }
    std::vector<PlanItem> plan;
    std::vector<std::string> links;
    std::int64_t total = 0, files_total = 0;
    for (std::size_t a = 0; a < readers.size(); ++a) {
        const auto& entries = readers[a]->entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ZipReaderEntry& e = entries[i];
            if (newest[e.name] != std::make_pair(a, i))
                continue;
            PlanItem item{a, &e, {}, unsafe_entry_name(e.name)};
            if (!item.refusal && e.is_link()) {
                item.refusal = "ligação simbólica no arquivo";
                std::string prefix = e.name;
                if (prefix.back() != '/')
                    prefix += '/';
                links.push_back(prefix);
            }
            if (!item.refusal)
                item.rel = entry_relative_path(e.name);
            plan.push_back(std::move(item));
        }
    }
    for (auto& item : plan) {
        if (item.refusal)
            continue;
        for (const auto& prefix : links)
            if (item.entry->name.compare(0, prefix.size(), prefix) == 0)
                item.refusal = "o caminho passa por uma ligação do arquivo";
        if (!item.refusal && !item.entry->is_folder()) {
            total += static_cast<std::int64_t>(item.entry->size);
            ++files_total;
        }
    }
    if (!args.overwrite && exists_no_follow(args.destination_dir)) {
        for (const auto& item : plan)
            if (!item.refusal && !item.entry->is_folder() &&
                exists_no_follow(args.destination_dir / item.rel))
                refuse_existing(item.entry->name);
    }

    _makedirs_long(args.destination_dir);
    DestinationWriter writer(args.destination_dir, args.overwrite);
    ProgressTracker progress(args.on_progress, args.on_message, total, files_total);
    RestoreResult result;
    auto fail = [&](const std::string& name, const std::string& reason) {
        ++result.failed;
        emit(args.on_failure, "Não restaurado: " + name + " (" + reason + ")");
    };
    std::int64_t since_report = 0;
    for (const auto& item : plan) {
        args.cancel_event.throw_if_set(CANCELLED);
        const ZipReaderEntry& e = *item.entry;
        if (item.refusal) {
            fail(e.name, *item.refusal);
            continue;
        }
        try {
            if (e.is_folder()) {
                writer.make_folder(item.rel);
                continue;
            }
            writer.write_file(item.rel, dos_to_unix_ns(e.date_time()), [&](File& out) {
                readers[item.archive]->read(
                    e,
                    [&](const unsigned char* p, std::size_t n) {
                        out.write(p, n);
                        progress.add_bytes(static_cast<std::int64_t>(n));
                        since_report += static_cast<std::int64_t>(n);
                        if (since_report >= static_cast<std::int64_t>(BLOCK_SIZE)) {
                            since_report = 0;
                            progress.report(e.name);
                        }
                    },
                    args.cancel_event);
            });
            ++result.restored;
            progress.file_done();
            progress.report(e.name);
        } catch (const CancelledError&) {
            throw CancelledError(CANCELLED);
        } catch (const DestinationWriteError&) {
            throw;
        } catch (const ItemFailure& f) {
            fail(e.name, f.reason);
        } catch (const std::exception& ex) {
            fail(e.name, ex.what());
        }
    }
    progress.report("");
    return result;
}

RestoreResult restore_folder(const RestoreBackupArgs& args) {
    std::vector<WalkFailure> walk_failures;
    const std::vector<fs::path> files = list_files(args.backup, &walk_failures);
    RestoreResult result;
    auto fail = [&](const std::string& name, const std::string& reason) {
        ++result.failed;
        emit(args.on_failure, "Não restaurado: " + name + " (" + reason + ")");
    };
    std::vector<fs::path> rels;
    std::int64_t total = 0;
    for (const auto& f : files) {
        rels.push_back(f.lexically_relative(args.backup));
        try {
            total += _stat_size(f);
        } catch (const FileSystemError&) {
        }
    }
    if (!args.overwrite && exists_no_follow(args.destination_dir)) {
        for (const auto& rel : rels)
            if (exists_no_follow(args.destination_dir / rel))
                refuse_existing(platform::utf8_text(rel.generic_string()));
    }
    _makedirs_long(args.destination_dir);
    for (const auto& w : walk_failures) fail(platform::utf8_text(w.folder), w.error);
    DestinationWriter writer(args.destination_dir, args.overwrite);
    ProgressTracker progress(args.on_progress, args.on_message, total,
                             static_cast<std::int64_t>(files.size()));
    for (std::size_t i = 0; i < files.size(); ++i) {
        args.cancel_event.throw_if_set(CANCELLED);
        const std::string name = platform::utf8_text(rels[i].generic_string());
        try {
            File in = _open_long(files[i], OpenMode::read_bytes);
            writer.write_file(rels[i], 0, [&](File& out) {
                for (;;) {
                    args.cancel_event.throw_if_set(CANCELLED);
                    const std::size_t n = copy_block(in, out);
                    if (n == 0)
                        break;
                    progress.add_bytes(static_cast<std::int64_t>(n));
                    progress.report(platform::utf8_text(files[i]));
                }
                copy_times(in, out);
            });
            ++result.restored;
            progress.file_done();
            progress.report(platform::utf8_text(files[i]));
        } catch (const CancelledError&) {
            throw CancelledError(CANCELLED);
        } catch (const DestinationWriteError&) {
            throw;
        } catch (const ItemFailure& f) {
            fail(name, f.reason);
        } catch (const std::exception& ex) {
            fail(name, ex.what());
        }
    }
    progress.report("");
    return result;
}

}  // namespace

RestoreResult restore_backup(const RestoreBackupArgs& args) {
    platform::EntryInfo info;
    if (int error = platform::stat_entry(_long(args.backup), true, info))
        throw FileSystemError(error, platform::utf8_text(args.backup));
    if (info.kind == platform::EntryKind::folder)
        return restore_folder(args);
    return restore_archives(args);
}

}  // namespace tavorel::backup_engine
