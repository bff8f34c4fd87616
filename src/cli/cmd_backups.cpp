/*
 * Registers the backups command, which lists a profile's stored backups at each of its
 * destinations, one tab-separated line per backup. The profile comes from load_chosen_profile, and
 * the places come from profile_destinations, narrowed by --where when it is given. Each place is
 * listed with the profile's retention prefix. The column helpers turn each entry's optional fields
 * into text, using "-" for what is unknown. A place that fails is reported on stderr while the
 * others still print, and the exit status becomes 1.
 */
#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

#include "backup_app/config/app_config.h"
#include "backup_app/history/history.h"
#include "backup_app/job/backup_job.h"
#include "backup_app/job/number_text.h"
#include "backup_app/job/profile_destinations.h"
#include "cli_command.h"
#include "cli_console.h"
#include "cli_profile.h"

namespace tavorel::cli {
namespace {

using destination::BackupKind;
using destination::StoredBackup;

std::string time_column(const StoredBackup& b) {
    if (!b.time) return "-";
    // The time is held as seconds in a double. It is converted to the clock's own tick before
    // building a time_point, so 1.5 becomes 1.5 s counted in ticks.
    const auto since_epoch = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(*b.time));
    return history::history_time_text(std::chrono::system_clock::time_point(since_epoch));
}

std::string kind_column(const StoredBackup& b) {
    if (b.kind == BackupKind::folder) return "pasta";
    // Only a ZIP that belongs to a chain and is not its full base shows its sequence, e.g. "zip
    // incremental 3".
    if (b.chain && !b.chain->full) return "zip incremental " + std::to_string(b.chain->sequence);
    return "zip";
}

// A folder's size is the sum of its files, which the listing does not read.
std::string size_column(const destination::Destination& where, const StoredBackup& b) {
    std::optional<std::int64_t> size = b.size;
    // Only a folder whose size is unknown is summed. If its files cannot be read, the size stays
    // unknown and "-" is printed.
    if (!size && b.kind == BackupKind::folder) {
        try {
            std::int64_t total = 0;
            for (const auto& file : where.folder_files(b.name)) total += file.size;
            size = total;
        } catch (const std::exception&) {
        }
    }
    return size ? job::size_text(*size) : "-";
}

std::string encrypted_column(const StoredBackup& b) {
    // An unknown state prints "-", which is kept distinct from "não".
    if (!b.encrypted) return "-";
    return *b.encrypted ? "sim" : "não";
}

int run_backups_command(const std::vector<std::string>& argv) {
    ParsedArgs args(argv, {"--config", "--profile", "--where"});
    const std::optional<std::string> where = args.get("--where");
    // Checked before the profile is loaded, so a mistyped value fails as usage with exit 2.
    if (where && *where != "local" && *where != "ftp") throw UsageError("--where deve ser local ou ftp");
    const std::optional<ProfileChoice> chosen = load_chosen_profile(args);
    // Without --where no destination check is made here, and empty text goes to
    // profile_destinations.
    if (!chosen || (where && !profile_uses(chosen->cfg, *where))) return 1;
    const config::BackupConfig* cfg = &chosen->cfg;

    const std::vector<std::unique_ptr<destination::Destination>> places =
        job::profile_destinations(*cfg, where.value_or(""));
    // A place that cannot be listed is named and the others are still listed.
    int exit_code = 0;
    for (const auto& place : places) {
        try {
            // Chains and encryption are read so that kind_column and encrypted_column have data to
            // show.
            const auto backups = place->list_backups({
                .backup_prefix = job::retention_prefix(cfg->source_dir),
                .read_chains = true,
                .read_encryption = true,
            });
            for (const StoredBackup& b : backups) {
                // A checksum file whose archive is gone holds nothing to restore.
                if (b.checksum_only) continue;
                std::cout << b.name << '\t' << time_column(b) << '\t' << kind_column(b) << '\t'
                          << size_column(*place, b) << '\t' << encrypted_column(b) << '\t' << place->where()
                          << '\n';
            }
        } catch (const std::exception& e) {
            // Flushes the lines already written, so the error comes after them when both streams
            // go to the same place.
            std::cout.flush();
            std::cerr << place->describe() << ": " << e.what() << '\n';
            exit_code = 1;
        }
    }
    return exit_code;
}

const CommandRegistrar registrar({
    .name = "backups",
    .usage = "backups [--config ARQUIVO] [--profile NOME] [--where local|ftp]",
    .summary = "Lista os backups do perfil em cada destino em uso, o mais novo primeiro: nome, data, tipo, "
               "tamanho, criptografado e destino, separados por tabulação (padrão: o perfil ativo).",
    .run = run_backups_command,
});

}  // namespace
}  // namespace tavorel::cli
