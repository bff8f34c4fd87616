/*
 * Holds what the subcommands share: the command registry, option parsing and the runner for engine
 * commands. Each CommandRegistrar appends to a registry that is created on first use. Because of
 * that, registrars defined in other files can run during static initialisation in any order, and
 * commands() returns them in the order they registered. run_engine_command connects the EngineIo
 * callbacks to stdout and stderr and turns Ctrl-C into cancellation while the body runs. It gives
 * exit 0 on success and exit 1 for any std::exception.
 */
#include <cstdio>
#include <iostream>

#include "backup_app/core/progress.h"
#include "backup_app/job/number_text.h"
#include "backup_app/platform/tls_fingerprint.h"
#include "cli_command.h"
#include "cli_console.h"

namespace tavorel::cli {

namespace {

std::vector<CliCommand>& registry() {
    // A function-local static is built on its first call, so the registry exists no matter which
    // file's statics start first.
    static std::vector<CliCommand> all;
    return all;
}

}  // namespace

const std::vector<CliCommand>& commands() { return registry(); }

CommandRegistrar::CommandRegistrar(CliCommand command) { registry().push_back(std::move(command)); }

ParsedArgs::ParsedArgs(const std::vector<std::string>& args, const std::set<std::string>& valued,
                       const std::set<std::string>& switches) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Each name is tested against valued first, then against switches. A repeated option keeps
        // its last value. A value is taken as it stands even if it starts with "--", so "--dest
        // --zip" sets dest to "--zip".
        if (valued.count(a)) {
            if (i + 1 >= args.size()) throw UsageError("falta o valor de " + a);
            values_[a] = args[++i];
        } else if (switches.count(a)) {
            switches_.insert(a);
        } else {
            // Positional arguments are refused here, so a command that takes one removes it first.
            throw UsageError("opção desconhecida: " + a);
        }
    }
}

std::optional<std::string> ParsedArgs::get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::string ParsedArgs::required(const std::string& name) const {
    auto v = get(name);
    if (!v) throw UsageError("falta a opção " + name);
    return *v;
}

std::optional<long long> ParsedArgs::get_int(const std::string& name) const {
    auto v = get(name);
    if (!v) return std::nullopt;
    try {
        std::size_t used = 0;
        // stoll throws when there are no digits or the value is out of range, and used must reach
        // the end of the text. "12" parses, while "12x" and an empty value both reach the same
        // UsageError below.
        long long n = std::stoll(*v, &used);
        if (used == v->size()) return n;
    } catch (const std::exception&) {
    }
    throw UsageError(name + " espera um número inteiro: " + *v);
}

std::string ParsedArgs::get_fingerprint(const std::string& name) const {
    auto v = get(name);
    if (!v) return {};
    if (auto hex = platform::normalize_sha256_fingerprint(*v)) return *hex;
    throw UsageError(name + " espera a impressão digital SHA-256 do certificado (64 dígitos hexadecimais): " + *v);
}

int run_engine_command(const std::function<std::string(EngineIo&)>& body) {
    EngineIo io;
    io.on_message = [](const std::string& line) {
        std::cout << line << '\n' << std::flush;
    };
    const bool tty = stderr_is_terminal();
    bool progress_shown = false;
    // Drawn only on a terminal. "\r\033[K" goes back to the start of the line and clears it, so
    // each update rewrites one line.
    io.on_progress = [tty, &progress_shown](const core::ProgressInfo& p) {
        if (!tty) return;
        std::fprintf(stderr, "\r\033[K%5.1f%%  %s / %s  ETA %s", p.percent, job::_fmt_bytes(p.transferred_bytes).c_str(),
                     job::_fmt_bytes(p.total_bytes).c_str(), job::_fmt_eta(p.eta_seconds).c_str());
        std::fflush(stderr);
        progress_shown = true;
    };
    // Clears a drawn progress line so the result or the error does not share that line.
    auto end_progress_line = [&] {
        if (progress_shown) std::fputs("\r\033[K", stderr);
    };

    // Lives for the whole call, so Ctrl-C while body runs sets io.cancel_event; the previous
    // handling is restored on return.
    const InterruptToCancel interrupt(io.cancel_event);
    int status = 0;
    try {
        std::string result = body(io);
        end_progress_line();
        std::cout << result << '\n' << std::flush;
    } catch (const std::exception& e) {
        end_progress_line();
        std::cerr << e.what() << '\n';
        status = 1;
    }
    return status;
}

// An unset variable and an empty one both give empty text.
std::string env_secret(const char* name) { return environment_value(name).value_or(""); }

}  // namespace tavorel::cli
