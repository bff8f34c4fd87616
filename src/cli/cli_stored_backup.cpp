#include "cli_stored_backup.h"

#include <algorithm>
#include <iostream>

#include "backup_app/config/app_config.h"
#include "backup_app/destination/ftp_destination.h"
#include "backup_app/job/backup_job.h"
#include "backup_app/job/profile_destinations.h"
#include "cli_console.h"
#include "cli_profile.h"

namespace tavorel::cli {
namespace {

constexpr const char* FTP_PASSWORD_ENV = "TAVOREL_FTP_PASSWORD";

// The value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%20" and the like, as an address writes them.
std::string percent_decoded(const std::string& text, const std::string& address) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be inside the text. For "a%2" with i=1, i+2 is 3, which is not below
        // the size 3, so the address is refused instead of being read past its end.
        const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0) throw UsageError("endereço FTP inválido: " + address);
        // E.g. "%20" gives high 2 and low 0, so 2*16+0 = 32, a space; i then skips the two digits.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

struct FtpAddress {
    destination::FtpTarget target;
    std::string name;
};

// ftp://[user@]host[:port]/path/Backup_x.zip
FtpAddress parse_ftp_address(const std::string& address) {
    const std::string rest = address.substr(std::string_view("ftp://").size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) throw UsageError("falta o caminho do backup no endereço FTP: " + address);
    std::string authority = rest.substr(0, slash);
    // The path keeps its leading slash. Decoding comes after the split, so an encoded "%2F" cannot
    // change where the host part ends.
    const std::string path = percent_decoded(rest.substr(slash), address);

    FtpAddress out;
    // The last '@' ends the user part, so "a@b@host" gives user "a@b" and host "host".
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        out.target.user = percent_decoded(authority.substr(0, at), address);
        authority = authority.substr(at + 1);
    }
    std::string port_text;
    // A bracketed host such as [::1]:2121 keeps its own colons; only the text after ']' can hold a
    // port.
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) throw UsageError("endereço FTP inválido: " + address);
        out.target.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(":")) throw UsageError("endereço FTP inválido: " + address);
            port_text = after.substr(1);
        }
    } else {
        // With no colon, rfind gives npos and substr(0, npos) keeps the whole authority as the
        // host. "host:2121" gives host "host" and port text "2121".
        const std::size_t colon = authority.rfind(':');
        out.target.host = authority.substr(0, colon);
        if (colon != std::string::npos) port_text = authority.substr(colon + 1);
    }
    if (out.target.host.empty()) throw UsageError("falta o servidor no endereço FTP: " + address);
    if (!port_text.empty()) {
        // At most five digits keeps stoi in range, and the value is then held to 1..65535, so
        // "99999" is refused. An empty port, as in "host:/", leaves target.port as it was.
        if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw UsageError("porta inválida no endereço FTP: " + address);
        out.target.port = std::stoi(port_text);
        if (out.target.port < 1 || out.target.port > 65535) throw UsageError("porta inválida no endereço FTP: " + address);
    }
    // The path starts with '/', so rfind always finds one. "/bk/Backup_x.zip" gives name
    // "Backup_x.zip" and remote_dir "/bk", while "/Backup_x.zip" has its slash at 0 and gets
    // remote_dir "/".
    const std::size_t last = path.rfind('/');
    out.name = path.substr(last + 1);
    out.target.remote_dir = last == 0 ? "/" : path.substr(0, last);
    if (out.name.empty()) throw UsageError("falta o nome do backup no endereço FTP: " + address);
    out.target.password = env_secret(FTP_PASSWORD_ENV);
    return out;
}

// Adds the extra names to a copy, so the caller's set is left unchanged.
std::set<std::string> with(std::set<std::string> set, std::initializer_list<const char*> more) {
    for (const char* item : more) set.insert(item);
    return set;
}

}  // namespace

std::optional<StoredBackupCommand> read_backup_arguments(const StoredBackupOptions& options) {
    std::vector<std::string> argv = options.argv;
    // --from may appear anywhere. It and its two values are erased before parsing, so ParsedArgs
    // never sees them.
    const auto from = std::find(argv.begin(), argv.end(), "--from");
    if (from != argv.end()) {
        // Needs --from plus two more items, and a name that is not an option, so "--from ftp
        // --profile x" is refused.
        if (argv.end() - from < 3 || from[2].starts_with("--"))
            throw UsageError("--from precisa do destino (local ou ftp) e do NOME do backup");
        const std::string where = from[1], name = from[2];
        if (where != "local" && where != "ftp") throw UsageError("--from deve ser local ou ftp");
        argv.erase(from, from + 3);
        // This form reads a profile, so the profile options are added to the command's own.
        ParsedArgs args(argv, with(options.valued, {"--config", "--profile"}), options.switches);

        const std::optional<ProfileChoice> chosen = load_chosen_profile(args);
        if (!chosen || !profile_uses(chosen->cfg, where)) return std::nullopt;
        const config::BackupConfig* cfg = &chosen->cfg;
        // The prefix comes from the profile's source folder, the same one the backups listing
        // uses. The name is checked against it before any destination is built.
        StoredBackupChoice choice{.name = name, .backup_prefix = job::retention_prefix(cfg->source_dir)};
        if (auto refused = backup_engine::refused_backup_name(choice.name, choice.backup_prefix)) {
            std::cerr << *refused << '\n';
            return std::nullopt;
        }
        // Reached only after profile_uses has accepted where; the first place returned for it is
        // the one used.
        choice.place = std::move(job::profile_destinations(*cfg, where).front());
        return StoredBackupCommand{.stored = std::move(choice), .args = std::move(args)};
    }

    // Without --from, the backup is the first argument and the rest are the command's options.
    const std::string first = argv.front();
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    if (!first.starts_with("ftp://"))
        return StoredBackupCommand{.local = utf8_path(first), .args = ParsedArgs(rest, options.valued, options.switches)};

    // Only the FTP form accepts the TLS options, which are added to the command's own.
    ParsedArgs args(rest, with(options.valued, {"--tls-fingerprint"}), with(options.switches, {"--tls"}));
    FtpAddress address = parse_ftp_address(first);
    // A fingerprint turns TLS on even without --tls.
    address.target.tls = args.has("--tls") || args.get("--tls-fingerprint").has_value();
    address.target.tls_fingerprint = args.get_fingerprint("--tls-fingerprint");
    const std::optional<std::string> prefix = backup_engine::backup_prefix_of(address.name);
    // A name containing ".." or lacking a recognised prefix is refused. The engine's reason is
    // printed when it gives one, checked against "Backup_" when no prefix was found; otherwise a
    // generic line is printed.
    if (address.name.find("..") != std::string::npos || !prefix) {
        std::cerr << backup_engine::refused_backup_name(address.name, prefix.value_or("Backup_"))
                         .value_or(address.name + " não é o nome de um backup.")
                  << '\n';
        return std::nullopt;
    }
    StoredBackupChoice choice{
        .place = std::make_unique<destination::FtpDestination>(std::move(address.target)),
        .name = address.name,
        .backup_prefix = *prefix,
    };
    return StoredBackupCommand{.stored = std::move(choice), .args = std::move(args)};
}

backup_engine::FetchedBackup fetch_chosen_backup(const StoredBackupChoice& choice,
                                                 backup_engine::FetchBackupArgs args) {
    // The choice's name and prefix replace whatever the caller set, which is why args is taken by
    // value.
    args.name = choice.name;
    args.backup_prefix = choice.backup_prefix;
    core::emit(args.on_message, "Copiando " + choice.name + " de " + choice.place->describe() + "...");
    return backup_engine::fetch_backup(*choice.place, args);
}

}  // namespace tavorel::cli
