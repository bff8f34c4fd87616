/*
 * Implements the history command. It reads records from a JSON-lines history file, which defaults
 * to history.jsonl in the program folder, stopping at a record limit. Each record is printed
 * either as its serialized line (with --json) or as the text lines the job layer makes for it. A
 * static CommandRegistrar registers the handler when the program loads, so the dispatcher in main
 * finds it by name.
 */
#include <climits>
#include <iostream>

#include "backup_app/history/history.h"
#include "backup_app/job/history_text.h"
#include "backup_app/platform/program_folder.h"
#include "cli_command.h"
#include "cli_console.h"

namespace tavorel::cli {
namespace {

int run_history_command(const std::vector<std::string>& argv) {
    ParsedArgs args(argv, {"--file", "--limit"}, {"--json"});
    const std::filesystem::path file = args.get("--file") ? utf8_path(*args.get("--file"))
                                                          : platform::program_folder() / "history.jsonl";
    const long long limit = args.get_int("--limit").value_or(200);
    // The range check comes before the narrowing cast to int below. Both 0 and 3000000000 end in a
    // UsageError, which main turns into exit code 2 along with the usage text.
    if (limit < 1 || limit > INT_MAX) throw UsageError("--limit deve ser pelo menos 1");

    const bool json = args.has("--json");
    for (const auto& record : history::read_history({.path = file, .limit = static_cast<int>(limit)})) {
        if (json) {
            std::cout << history::serialize_history_line(record) << '\n';
            continue;
        }
        for (const std::string& line : job::history_record_lines(record)) std::cout << line << '\n';
    }
    return 0;
}

const CommandRegistrar registrar({
    .name = "history",
    .usage = "history [--file ARQUIVO] [--limit N] [--json]",
    .summary = "Lista os registros mais recentes do histórico, o mais novo por último, como a janela os mostra; "
               "--json dá os registros como gravados, um por linha (padrão: history.jsonl ao lado do programa, "
               "200 registros).",
    .run = run_history_command,
});

}  // namespace
}  // namespace tavorel::cli
