/*
 * Implements retention, which removes old backups whose names start with --prefix, keeping them by
 * count (--keep-last) and by age (--keep-days). With --host it works on an FTP server through a
 * single FtpDestination, using the password from TAVOREL_FTP_PASSWORD. Otherwise it works on the
 * local --dest folder. Both keep values are required ints. Each branch runs inside
 * run_engine_command and returns a description of the destination it worked on.
 */
#include <limits>

#include "backup_app/backup_engine/retention.h"
#include "backup_app/destination/ftp_destination.h"
#include "cli_command.h"
#include "cli_console.h"

namespace tavorel::cli {
namespace {

// required is called only for its presence check; the value is then read again as a number. A
// value outside the int range, for example 3000000000, raises a UsageError.
int required_int(const ParsedArgs& args, const std::string& name) {
    args.required(name);
    long long value = *args.get_int(name);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw UsageError(name + " fora do intervalo: " + std::to_string(value));
    return static_cast<int>(value);
}

int run_retention_command(const std::vector<std::string>& argv) {
    ParsedArgs args(argv,
                    {"--dest", "--host", "--port", "--user", "--remote-dir", "--tls-fingerprint", "--prefix",
                     "--keep-last", "--keep-days"},
                    {"--tls"});
    const std::string prefix = args.required("--prefix");
    const int keep_last = required_int(args, "--keep-last");
    const int keep_days = required_int(args, "--keep-days");
    // Any --host selects the FTP branch, and --dest is then never read.
    if (args.get("--host")) {
        // The server's base folder, over one connection for the whole retention.
        destination::FtpDestination server({
            .host = *args.get("--host"),
            .port = static_cast<int>(args.get_int("--port").value_or(21)),
            .user = args.get("--user").value_or(""),
            .password = env_secret("TAVOREL_FTP_PASSWORD"),
            .remote_dir = args.get("--remote-dir").value_or("/"),
            .tls = args.has("--tls") || args.get("--tls-fingerprint").has_value(),
            .tls_fingerprint = args.get_fingerprint("--tls-fingerprint"),
        });
        return run_engine_command([&](EngineIo& io) {
            backup_engine::apply_retention(server, {.backup_prefix = prefix,
                                                    .keep_last = keep_last,
                                                    .keep_days = keep_days,
                                                    .on_message = io.on_message});
            return server.describe();
        });
    }
    // --dest is required only on this local branch.
    backup_engine::ApplyRetentionLocalArgs retention{
        .destination_dir = utf8_path(args.required("--dest")),
        .backup_prefix = prefix,
        .keep_last = keep_last,
        .keep_days = keep_days,
    };
    return run_engine_command([&](EngineIo& io) {
        retention.on_message = io.on_message;
        backup_engine::apply_retention_local(retention);
        return path_text(std::filesystem::absolute(retention.destination_dir).lexically_normal());
    });
}

const CommandRegistrar registrar({
    .name = "retention",
    .usage = "retention (--dest PASTA | --host HOST [--port N] [--user USUÁRIO] [--remote-dir DIRETÓRIO] "
             "[--tls [--tls-fingerprint HEX]]) --prefix TEXTO --keep-last N --keep-days N  (senha em "
             "TAVOREL_FTP_PASSWORD)",
    .summary = "Remove do destino os backups antigos desta origem, por idade e por quantidade.",
    .run = run_retention_command,
});

}  // namespace
}  // namespace tavorel::cli
