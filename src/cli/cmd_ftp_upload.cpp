/*
 * Registers ftp-upload, which sends a file, or the content of a folder, to an FTP server. Options
 * are read as in ftp-test, with --path naming what is sent. The upload runs inside
 * run_engine_command, so progress, Ctrl-C and the exit status follow the engine conventions, and
 * the text upload_to_ftp returns is printed last.
 */
#include "backup_app/ftp/ftp_transfer.h"
#include "cli_command.h"
#include "cli_console.h"

namespace tavorel::cli {
namespace {

int run_ftp_upload_command(const std::vector<std::string>& argv) {
    ParsedArgs args(argv, {"--path", "--host", "--port", "--user", "--remote-dir", "--tls-fingerprint"}, {"--tls"});
    // The options are parsed before run_engine_command starts, so a bad port or fingerprint is a
    // usage error and not an engine failure.
    ftp::UploadToFtpArgs upload{
        .source_path = utf8_path(args.required("--path")),
        .ftp_host = args.required("--host"),
        .ftp_port = static_cast<int>(args.get_int("--port").value_or(21)),
        .ftp_user = args.get("--user").value_or(""),
        .ftp_pass = env_secret("TAVOREL_FTP_PASSWORD"),
        .ftp_remote_dir = args.get("--remote-dir").value_or("/"),
        .ftp_tls = args.has("--tls") || args.get("--tls-fingerprint").has_value(),
        .ftp_tls_fingerprint = args.get_fingerprint("--tls-fingerprint"),
    };
    // The callbacks and the cancel event are attached inside the body because io exists only
    // there.
    return run_engine_command([&](EngineIo& io) {
        upload.on_progress = io.on_progress;
        upload.on_message = io.on_message;
        upload.cancel_event = io.cancel_event;
        return ftp::upload_to_ftp(upload);
    });
}

const CommandRegistrar registrar({
    .name = "ftp-upload",
    .usage = "ftp-upload --path CAMINHO --host HOST [--port N] [--user USUÁRIO] [--remote-dir DIRETÓRIO] "
             "[--tls [--tls-fingerprint HEX]]  (senha em TAVOREL_FTP_PASSWORD)",
    .summary = "Envia um arquivo, ou o conteúdo de uma pasta, ao servidor FTP.",
    .run = run_ftp_upload_command,
});

}  // namespace
}  // namespace tavorel::cli
