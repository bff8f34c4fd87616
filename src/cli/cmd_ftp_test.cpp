/*
 * Registers ftp-test, which logs in to an FTP server using command-line options and the password
 * from TAVOREL_FTP_PASSWORD, then prints the server's current directory. It does not use
 * run_engine_command. Success and failure are both printed on stdout, with exit 0 or 1.
 */
#include <iostream>

#include "backup_app/ftp/ftp_transfer.h"
#include "cli_command.h"

namespace tavorel::cli {
namespace {

int run_ftp_test_command(const std::vector<std::string>& argv) {
    ParsedArgs args(argv, {"--host", "--port", "--user", "--remote-dir", "--tls-fingerprint"}, {"--tls"});
    // The port defaults to 21 and the remote folder to "/"; a fingerprint turns TLS on. A bad
    // --port or fingerprint throws UsageError here, before any connection is tried.
    ftp::TestFtpConnectionArgs test{
        .ftp_host = args.required("--host"),
        .ftp_port = static_cast<int>(args.get_int("--port").value_or(21)),
        .ftp_user = args.get("--user").value_or(""),
        .ftp_pass = env_secret("TAVOREL_FTP_PASSWORD"),
        .ftp_remote_dir = args.get("--remote-dir").value_or("/"),
        .ftp_tls = args.has("--tls") || args.get("--tls-fingerprint").has_value(),
        .ftp_tls_fingerprint = args.get_fingerprint("--tls-fingerprint"),
    };
    try {
        std::string pwd = ftp::test_ftp_connection(test);
        std::cout << "FTP OK (dir atual: " << pwd << ")\n";
        return 0;
    } catch (const std::exception& e) {
        std::cout << "FTP falhou: " << e.what() << '\n';
        return 1;
    }
}

const CommandRegistrar registrar({
    .name = "ftp-test",
    .usage = "ftp-test --host HOST [--port N] [--user USUÁRIO] [--remote-dir DIRETÓRIO] [--tls [--tls-fingerprint HEX]]  "
             "(senha em TAVOREL_FTP_PASSWORD)",
    .summary = "Testa a conexão FTP: entra, cria e abre o diretório remoto.",
    .run = run_ftp_test_command,
});

}  // namespace
}  // namespace tavorel::cli
