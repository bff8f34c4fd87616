/*
 * Prepares and runs a restore: it decides whether a password is needed, validates the chosen
 * backup, destination and password, then runs the engine and turns its outcome into posted
 * messages. A backup kept in a destination is first fetched with its chain beside the destination
 * folder and restored from that copy. backup_needs_password and run_restore_job turn any exception
 * into false or a posted error.
 */
#include "backup_app/job/restore_job.h"

#include <exception>
#include <memory>
#include <system_error>
#include <vector>

#include "backup_app/backup_engine/archive_password.h"
#include "backup_app/backup_engine/backup_chain.h"
#include "backup_app/backup_engine/remote_fetch.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/zip/zip_reader.h"

namespace fs = std::filesystem;

namespace tavorel::job {

namespace {

// The names of files left out that the closing box lists; the log has every one.
constexpr std::size_t MAX_LISTED_FAILURES = 20;

// Opens the archive and stops at the first entry that needs a password; an unreadable archive
// throws to the caller.
bool any_entry_encrypted(const fs::path& archive) {
    zip::ZipReader reader(archive);
    for (const auto& e : reader.entries())
        if (backup_engine::needs_password(e))
            return true;
    return false;
}

// `inner` is `outer` or lies below it, both taken with links resolved as far as they exist.
bool is_within(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(fs::absolute(inner, ec), ec);
    const fs::path b = fs::weakly_canonical(fs::absolute(outer, ec), ec);
    // When either path cannot be resolved, the destination counts as not inside the backup, so
    // check_restore does not refuse on this ground.
    if (ec)
        return false;
    auto ia = a.begin();
    // Compares part by part rather than as text, so "/bk/ab" is not within "/bk/a", while
    // "/bk/a/x" is; `inner` running out first means it is a parent, not inside.
    for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
        if (ib->empty())
            continue;  // the empty part after a trailing separator
        if (ia == a.end() || *ia != *ib)
            return false;
    }
    return true;
}

}  // namespace

std::string restore_summary(const backup_engine::RestoreResult& result,
                            const fs::path& destination_dir) {
    // Example: 10 restored and 2 failed into /dest gives "Restaurado(s) 10 arquivo(s) em /dest; 2
    // não restaurado(s).", and with none failed the text ends in "." instead.
    return "Restaurado(s) " + std::to_string(result.restored) + " arquivo(s) em " +
           platform::utf8_text(destination_dir) +
           (result.failed ? "; " + std::to_string(result.failed) + " não restaurado(s)." : ".");
}

bool backup_needs_password(const fs::path& backup) {
    try {
        std::error_code ec;
        // A folder backup or a missing path has no archive to inspect, so it needs no password
        // here.
        if (backup.empty() || !fs::is_regular_file(backup, ec))
            return false;
        std::vector<fs::path> chain;
        try {
            chain = backup_engine::resolve_chain(backup);
        } catch (const std::exception&) {
            // A member is missing: the restore will name it; the archive alone still tells.
            chain = {backup};
        }
        for (const auto& archive : chain)
            if (any_entry_encrypted(archive))
                return true;
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> check_restore(const RestoreJobArgs& args, bool needs_password) {
    std::error_code ec;
    // A stored backup is checked only by name and prefix; the existence test and the
    // folder-nesting test are skipped, because it is not a local path until it is fetched.
    if (args.stored_in) {
        if (auto refused = backup_engine::refused_backup_name(args.stored_name, args.backup_prefix))
            return *refused;
        if (args.destination_dir.empty())
            return "Escolha a pasta de destino da restauração.";
        if (needs_password && args.password.empty())
            return "O backup está criptografado: digite a senha.";
        return std::nullopt;
    }
    if (args.backup.empty())
        return "Escolha o backup a restaurar: um arquivo .zip ou uma pasta de backup.";
    if (!fs::exists(args.backup, ec))
        return "O backup escolhido não existe: " + platform::utf8_text(args.backup);
    if (args.destination_dir.empty())
        return "Escolha a pasta de destino da restauração.";
    // Only a folder backup can contain the destination; an archive file cannot.
    if (fs::is_directory(args.backup, ec) && is_within(args.destination_dir, args.backup))
        return "A pasta de destino não pode ficar dentro da pasta do backup.";
    if (needs_password && args.password.empty())
        return "O backup está criptografado: digite a senha.";
    return std::nullopt;
}

bool run_restore_job(const RestoreJobArgs& args) {
    std::vector<std::string> failures;
    try {
        backup_engine::FetchedBackup fetched;
        if (args.stored_in) {
            args.post("log", "Copiando " + args.stored_name + " de " + args.stored_in->describe() + "...");
            // The copy goes into the parent of the absolute destination folder, together with the
            // earlier chain members, and reports through the same post as the restore.
            fetched = backup_engine::fetch_backup(*args.stored_in, {
                .name = args.stored_name,
                .backup_prefix = args.backup_prefix,
                .parent = core::_absolute(args.destination_dir).parent_path(),
                .with_chain = true,
                .cancelled_text = "Restauração cancelada.",
                .on_progress = [&](const core::ProgressInfo& p) { args.post("progress", p); },
                .on_message = [&](const std::string& line) { args.post("log", line); },
                .cancel_event = args.cancel_event,
            });
        }
        const backup_engine::RestoreResult result = backup_engine::restore_backup({
            .backup = args.stored_in ? fetched.backup() : args.backup,
            .destination_dir = args.destination_dir,
            .overwrite = args.overwrite,
            .overwrite_option = "\"Substituir arquivos existentes\"",
            .password = args.password,
            .on_progress = [&](const core::ProgressInfo& p) { args.post("progress", p); },
            .on_message = [&](const std::string& line) { args.post("log", line); },
            .on_failure =
                [&](const std::string& line) {
                    // Kept for the closing summary as well as logged, because only the first
                    // MAX_LISTED_FAILURES of them are listed there.
                    failures.push_back(line);
                    args.post("log", line);
                },
            .cancel_event = args.cancel_event,
        });
        std::string summary = restore_summary(result, args.destination_dir);
        if (result.failed == 0) {
            args.post("restore_done", std::move(summary));
            return true;
        }
        // Example: 25 failures give 20 named lines followed by "... e mais 5.".
        for (std::size_t i = 0; i < failures.size() && i < MAX_LISTED_FAILURES; ++i)
            summary += "\n" + failures[i];
        if (failures.size() > MAX_LISTED_FAILURES)
            summary +=
                "\n... e mais " + std::to_string(failures.size() - MAX_LISTED_FAILURES) + ".";
        // A partial success still returns false; the error message carries the summary on its
        // first line.
        args.post("restore_error", std::move(summary));
    } catch (const backup_engine::RestoreStoppedError& e) {
        // The reason first: the log shows the first line.
        args.post("restore_error",
                  std::string(e.what()) + "\n" + restore_summary(e.result(), args.destination_dir));
    } catch (const std::exception& e) {
        args.post("restore_error", std::string(e.what()));
    } catch (...) {
        // Non-standard throws still end in a posted error, so the caller always gets a closing
        // message.
        args.post("restore_error", std::string("Falha desconhecida na restauração."));
    }
    return false;
}

}  // namespace tavorel::job
