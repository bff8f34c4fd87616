#include <set>
#include <string>
#include <vector>

#include "backup_app/backup_engine/backup_run_context.h"
#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/file_ops.h"
#include "backup_app/backup_engine/manifest.h"
#include "backup_app/backup_engine/zip_writer.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

// Owner read and write (0600) in the Unix half, no MS-DOS attribute bits.
constexpr std::uint32_t ENTRY_EXTERNAL_ATTRIBUTES = 0x01800000;

// Closes the archive. An archive whose central directory could not be written is of no use to
// anyone and must not be taken for a backup later (by retention or the upload), so it is removed;
// the message says so. throws BackupError
void close_archive(ZipWriter& zip, const fs::path& archive) {
    try {
        zip.close();
    } catch (const BackupError& e) {
        bool removed = true;
        try {
            _unlink_long(archive);
        } catch (const BackupError&) {
            removed = false;
        }
        throw BackupError(std::string("Falha ao concluir o arquivo ZIP: ") + e.what() +
                          (removed ? ". O arquivo incompleto foi removido."
                                   : ". O arquivo incompleto não pôde ser removido."));
    }
}

}  // namespace

fs::path _run_zip_mode(RunContext& ctx) {
    const RunBackupArgs& args = ctx.args;
    const CancelEvent& cancel = args.cancel_event;
    ProgressTracker& progress = ctx.progress;

    fs::path archive = unique_path(ctx.destination_root / (ctx.base_name + ".zip"));
    _makedirs_long(archive.parent_path());
    if (args.encrypt_enabled && args.encrypt_password.empty())
        throw BackupError("Criptografia ativada, mas a senha está vazia.");

    ZipWriter zip(archive);
    if (args.encrypt_enabled) zip.set_password(args.encrypt_password);

    bool cancelled = false;
    std::set<std::string> skipped_names;
    try {
        std::vector<unsigned char> buffer(BLOCK_SIZE);
        for (const fs::path& file : ctx.files) {
            if (cancel.is_set()) {
                cancelled = true;
                break;
            }
            const std::string file_path = file.string();
            const std::string name = zip_entry_name(ctx.source_root, file);
            std::int64_t size = 0;
            try {
                size = _stat_size(file);
            } catch (const BackupError&) {
            }
            ZipEntryInfo info{
                .name = name,
                .date_time = zip_date_time_now(),
                .method = ZipMethod::deflated,
                .external_attributes = ENTRY_EXTERNAL_ATTRIBUTES,
                .expected_size = static_cast<std::uint64_t>(size),
            };

            try {
                File in = _open_long(file, OpenMode::read_bytes);
                zip.open_entry(info);
                for (;;) {
                    if (cancel.is_set()) {
                        cancelled = true;
                        break;
                    }
                    std::size_t n = in.read(buffer.data(), buffer.size());
                    if (n == 0) break;
                    zip.write(buffer.data(), n);
                    progress.transferred += static_cast<std::int64_t>(n);
                    progress.report(file_path);
                }
                // A file cut short by a cancellation would pass for a complete copy: it is dropped,
                // so the archive holds only complete files.
                if (cancelled) {
                    zip.abort_entry();
                    break;
                }
                zip.close_entry();
            } catch (const BackupError& e) {
                // Whatever part of the file was written is cut from the archive.
                zip.abort_entry();
                skipped_names.insert(name);
                progress.skip(file_path, size, "Arquivo ignorado (ZIP): " + file_path + " (" + e.what() + ")");
                continue;
            }
            ++progress.files_done;
            if (size == 0) progress.report(file_path);
        }
    } catch (...) {
        // The archive is closed in every case, holding the entries completed so far.
        try {
            close_archive(zip, archive);
        } catch (const BackupError&) {
        }
        throw;
    }

    close_archive(zip, archive);
    if (cancelled) throw CancelledError("Backup cancelado.");
    if (ctx.manifest) ctx.manifest->commit(skipped_names);

    progress.report("");

    if (args.sha256_enabled) {
        try {
            std::string digest = _sha256_file(archive, cancel);
            const fs::path checksum_file(archive.string() + ".sha256");
            try {
                _write_text_long(checksum_file, digest + "  " + archive.filename().string() + "\n");
            } catch (const BackupError&) {
                // A half-written checksum file would only make a sound archive look damaged.
                try {
                    _unlink_long(checksum_file);
                } catch (const BackupError&) {
                }
                throw;
            }
            emit(args.on_message, "SHA-256: " + digest);
        } catch (const BackupError& e) {
            emit(args.on_message, std::string("Falha ao gerar SHA-256: ") + e.what());
        }
    }

    progress.summary("Backup");
    return archive;
}

}  // namespace tavorel::backup_engine
