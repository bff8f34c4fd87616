// tavorel-cli: the engine from the command line, for scripts, scheduled tasks and tests.
#include <algorithm>
#include <cstring>
#include <iostream>

#include "cli_command.h"
#include "cli_console.h"

#include "backup_app/platform/user_locale.h"

using tavorel::cli::commands;

namespace {

// Lists every registered command sorted by name. It works on a copy, so the registry's own order
// is left as it is.
void print_help(std::ostream& out) {
    out << "Uso: tavorel-cli COMANDO [opções]\n\nComandos:\n";
    auto sorted = commands();
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& c : sorted) out << "  " << c.usage << "\n      " << c.summary << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    tavorel::platform::use_user_locale();
    tavorel::cli::prepare_output();
    const std::vector<std::string> argv_utf8 = tavorel::cli::utf8_arguments(argc, argv);
    // With no command name, help goes to stderr and the exit code is 2, the same code as a usage
    // error.
    if (argv_utf8.size() < 2) {
        print_help(std::cerr);
        return 2;
    }
    const std::string name = argv_utf8[1];
    // The help forms are recognized only as the first word.
    if (name == "--help" || name == "-h" || name == "help") {
        print_help(std::cout);
        return 0;
    }
    for (const auto& command : commands()) {
        if (command.name != name) continue;
        std::vector<std::string> args(argv_utf8.begin() + 2, argv_utf8.end());
        // A --help anywhere among the command's arguments prints only that command's usage and
        // exits 0, before the command runs.
        if (std::find(args.begin(), args.end(), "--help") != args.end()) {
            std::cout << "Uso: tavorel-cli " << command.usage << "\n" << command.summary << "\n";
            return 0;
        }
        try {
            return command.run(args);
        } catch (const tavorel::cli::UsageError& e) {
            std::cerr << "tavorel-cli " << name << ": " << e.what() << "\nUso: tavorel-cli " << command.usage << "\n";
            return 2;
        }
    }
    std::cerr << "tavorel-cli: comando desconhecido: " << name << "\n";
    print_help(std::cerr);
    return 2;
}
