#include <ctime>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "backup_app/backup_engine/backup_run_context.h"
#include "backup_app/backup_engine/chain_state.h"
#include "backup_app/backup_engine/manifest.h"
#include "backup_app/core/partial_output.h"
#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/long_path.h"
#include "backup_app/core/path_list.h"
#include "backup_app/platform/atomic_file.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/zip/chain_record.h"
#include "backup_app/zip/zip_pipeline.h"
#include "backup_app/zip/zip_writer.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

// Owner read and write (0600) in the Unix half, no MS-DOS attribute bits.
constexpr std::uint32_t ENTRY_EXTERNAL_ATTRIBUTES = 0x01800000;
// A folder for both halves, as the writer's entries say they come from a Unix host: S_IFDIR with
// 0755 above, the MS-DOS folder bit (0x10) below, which Windows tools read.
constexpr std::uint32_t FOLDER_EXTERNAL_ATTRIBUTES = (0040755u << 16) | 0x10u;

// The reason a destination that cannot take writes gives, worded for the user.
std::string destination_failure(const RunContext& ctx, const core::FileSystemError& e) {
    return core::destination_write_message(platform::utf8_text(ctx.destination_root), e.error_code());
}

// A failure that leaves the archive itself unusable (a failed key derivation, random bytes or
// compressor): the run ends with its message. It is no BackupError, so no per-file handler skips it.
class ArchiveFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ListedEntryNames : public zip::EntryNames {
  public:
    explicit ListedEntryNames(const core::PathList& list) : list_(list) {}
    std::string name(std::uint64_t id) const override {
        return list_.entry_name(static_cast<std::size_t>(id));
    }

  private:
    const core::PathList& list_;
};

// Runs one call into the archive. Any write the archive refuses, whatever the system's code, ends
// the run as a DestinationWriteError: skipping the source file in its place would blame the wrong
// file. Only a name the archive cannot hold concerns one file alone.
template <class Op>
void into_archive(Op&& op, const fs::path& archive) {
    try {
        op();
    } catch (const core::DestinationWriteError&) {
        throw;
    } catch (const zip::ZipEntryNameError&) {
        throw;
    } catch (const core::FileSystemError& e) {
        throw core::DestinationWriteError(e.error_code(), platform::utf8_text(archive));
    } catch (const core::BackupError& e) {
        throw ArchiveFailure(e.what());
    }
}

// Closes the archive. An archive whose central directory could not be written is of no use to
// anyone; the run fails and its working copy is removed. throws BackupError
void close_archive(zip::ZipWriter& zip, const RunContext& ctx) {
    try {
        zip.close();
    } catch (const core::BackupError& e) {
        std::string reason = e.what();
        if (auto* fse = dynamic_cast<const core::FileSystemError*>(&e); fse && core::is_destination_write_failure(fse->error_code()))
            reason = destination_failure(ctx, *fse);
        throw core::BackupError("Falha ao concluir o arquivo ZIP: " + reason + ". O arquivo incompleto foi removido.");
    }
}

// The checksum file takes the place of whatever is at its name (a link planted there included)
// in one rename, so it is either whole or absent.
void write_checksum_file(const fs::path& archive, const std::string& digest) {
    const fs::path checksum_file = checksum_file_path(archive);
    try {
        platform::write_file_atomically(core::_long(checksum_file), digest + "  " + platform::utf8_text(archive.filename()) + "\n",
                                        core::_long(archive));
    } catch (const platform::FileError& e) {
        throw core::FileSystemError(e.error_code(), platform::utf8_text(checksum_file));
    }
}

// The folder's modification time in whole seconds; the present moment when it cannot be read.
std::int64_t folder_modified_time(const fs::path& folder) {
    constexpr std::int64_t NS = 1000000000;
    try {
        const std::int64_t ns = core::_stat_mtime_ns(folder);
        return ns / NS - (ns % NS < 0 ? 1 : 0);
    } catch (const core::BackupError&) {
        return static_cast<std::int64_t>(std::time(nullptr));
    }
}

// An entry for each empty folder of the source, so that restoring the archive gives them back.
// Incremental members hold every empty folder of their time, not only new ones, as a member's
// folders say how the source stood then. throws DestinationWriteError, ArchiveFailure
void add_empty_folders(zip::ZipWriter& zip, const RunContext& ctx, const fs::path& archive, bool& cancelled) {
    core::PathList folders(ctx.source_root);
    for (const auto& folder : ctx.empty_folders) folders.push_back(folder);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (ctx.args.cancel_event.is_set()) {
            cancelled = true;
            return;
        }
        const fs::path folder = folders.path(i);
        const zip::ZipEntryInfo info{
            .name = folders.entry_name(i) + "/",
            .modified = folder_modified_time(folder),
            .method = zip::ZipMethod::stored,
            .external_attributes = FOLDER_EXTERNAL_ATTRIBUTES,
        };
        try {
            into_archive([&] { zip.add_folder_entry(info); }, archive);
        } catch (const zip::ZipEntryNameError& e) {
            core::emit(ctx.args.on_message, "Pasta ignorada (ZIP): " + platform::utf8_text(folder) + " (" + e.what() + ")");
        }
    }
}

}  // namespace

fs::path _run_zip_mode(RunContext& ctx) {
    const RunBackupArgs& args = ctx.args;
    const core::CancelEvent& cancel = args.cancel_event;
    core::ProgressTracker& progress = ctx.progress;

    fs::path archive_name =
        core::unique_path(ctx.destination_root / platform::path_from_utf8(ctx.base_name + ".zip"), args.taken_names);
    core::_makedirs_long(archive_name.parent_path());
    if (args.encrypt_enabled && args.encrypt_password.empty())
        throw core::BackupError("Criptografia ativada, mas a senha está vazia.");

    // The archive is written under a working name and takes its own name only once it is complete
    // and on disk, so a run killed half-way never leaves something that passes for a backup.
    core::remove_stale_partial_outputs(ctx.destination_root);
    core::PartialOutput output(core::PartialOutput::Kind::file, archive_name);
    // The central directory takes the names from the run's list, which holds each of them already.
    const ListedEntryNames names(ctx.files.list());
    std::optional<zip::ZipWriter> zip_holder;
    try {
        into_archive([&] { zip_holder.emplace(output.path(), &names); }, output.path());
    } catch (const core::DestinationWriteError& e) {
        throw core::BackupError(destination_failure(ctx, e));
    } catch (const ArchiveFailure& e) {
        throw core::BackupError(e.what());
    }
    zip::ZipWriter& zip = *zip_holder;
    output.lock_file();
    if (args.encrypt_enabled) zip.set_password(args.encrypt_password);

    bool cancelled = false;
    std::set<std::string> skipped_names;
    auto skip = [&](const std::string& name, const std::string& file_path, std::int64_t size, const std::string& why) {
        skipped_names.insert(name);
        progress.skip(file_path, size, "Arquivo ignorado (ZIP): " + file_path + " (" + why + ")");
    };
    try {
        std::vector<unsigned char> buffer(core::BLOCK_SIZE);
        // Small files are read and compressed ahead on helper threads; the rest are read here.
        zip::SmallEntryPrefetcher ahead(ctx.files, cancel);
        for (std::size_t k = 0; k < ctx.files.size(); ++k) {
            const fs::path file = ctx.files.path(k);
            if (cancel.is_set()) {
                cancelled = true;
                break;
            }
            const std::string file_path = platform::utf8_text(file);
            const std::string name = ctx.files.entry_name(k);
            zip::PreparedEntry prepared = ahead.next();
            if (cancel.is_set()) {
                cancelled = true;
                break;
            }
            if (prepared.failure) {
                skip(name, file_path, prepared.size, *prepared.failure);
                continue;
            }
            if (prepared.prepared) {
                zip::ZipEntryInfo info{
                    .name = name,
                    .name_id = ctx.files.index(k),
                    .modified = prepared.modified,
                    .method = zip::ZipMethod::deflated,
                    .external_attributes = ENTRY_EXTERNAL_ATTRIBUTES,
                    .expected_size = static_cast<std::uint64_t>(prepared.size),
                };
                try {
                    into_archive([&] {
                        zip.add_deflated_entry(info, prepared.deflated.data(), prepared.deflated.size(),
                                               prepared.data_size, prepared.crc);
                    }, output.path());
                } catch (const core::DestinationWriteError&) {
                    throw;
                } catch (const core::BackupError& e) {
                    skip(name, file_path, prepared.size, e.what());
                    continue;
                }
                if (prepared.data_size > 0) {
                    progress.add_bytes(static_cast<std::int64_t>(prepared.data_size));
                    progress.report(file_path);
                }
                progress.file_done();
                if (prepared.size == 0) progress.report(file_path);
                continue;
            }
            std::int64_t size = 0;
            try {
                size = core::_stat_size(file);
            } catch (const core::BackupError&) {
            }
            try {
                core::File in = core::_open_long(file, core::OpenMode::read_bytes);
                const zip::ZipEntryInfo info{
                    .name = name,
                    .name_id = ctx.files.index(k),
                    .modified = zip::entry_modified_time(in),
                    .method = zip::ZipMethod::deflated,
                    .external_attributes = ENTRY_EXTERNAL_ATTRIBUTES,
                    .expected_size = static_cast<std::uint64_t>(size),
                };
                into_archive([&] { zip.open_entry(info); }, output.path());
                for (;;) {
                    if (cancel.is_set()) {
                        cancelled = true;
                        break;
                    }
                    std::size_t n = in.read(buffer.data(), buffer.size());
                    if (n == 0) break;
                    into_archive([&] { zip.write(buffer.data(), n); }, output.path());
                    progress.add_bytes(static_cast<std::int64_t>(n));
                    progress.report(file_path);
                }
                // A file cut short by a cancellation would pass for a complete copy: it is dropped,
                // so the archive holds only complete files.
                if (cancelled) {
                    zip.abort_entry();
                    break;
                }
                into_archive([&] { zip.close_entry(); }, output.path());
            } catch (const core::DestinationWriteError&) {
                throw;
            } catch (const core::BackupError& e) {
                // Whatever part of the file was written is cut from the archive.
                zip.abort_entry();
                skip(name, file_path, size, e.what());
                continue;
            }
            progress.file_done();
            if (size == 0) progress.report(file_path);
        }
        if (!cancelled) add_empty_folders(zip, ctx, output.path(), cancelled);
    } catch (const core::DestinationWriteError& e) {
        throw core::BackupError(destination_failure(ctx, e));
    } catch (const ArchiveFailure& e) {
        throw core::BackupError(e.what());
    }

    if (cancelled) throw core::CancelledError("Backup cancelado.");
    if (ctx.chain) zip.set_comment(zip::format_chain_comment(ctx.chain->record));
    close_archive(zip, ctx);
    fs::path archive;
    try {
        archive = output.commit();
    } catch (const core::DestinationWriteError& e) {
        throw core::BackupError(destination_failure(ctx, e));
    }
    // Only now that the archive is on disk under its name may the manifest say its files are saved.
    // The chain state goes first: a crash between the two leaves the old manifest, whose next
    // selection is a superset of the changes, never a sequence number used twice. A crash before
    // the chain state leaves the number with the archive, since the next run's number goes past
    // every archive of the chain in the destination too.
    if (ctx.chain) write_chain_state(args.incremental_manifest_path, ctx.chain->state);
    if (ctx.manifest) ctx.manifest->commit(skipped_names);

    progress.report("");

    if (args.sha256_enabled) {
        try {
            std::string digest = core::_sha256_file(archive, cancel);
            write_checksum_file(archive, digest);
            core::emit(args.on_message, "SHA-256: " + digest);
        } catch (const core::BackupError& e) {
            core::emit(args.on_message, std::string("Falha ao gerar SHA-256: ") + e.what());
        }
    }

    progress.summary("Backup");
    return archive;
}

}  // namespace tavorel::backup_engine
