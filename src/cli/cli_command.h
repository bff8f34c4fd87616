#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup_app/backup_engine/engine_io.h"
#include "backup_app/core/callbacks.h"
#include "backup_app/core/cancel_event.h"

// The subcommands of tavorel-cli. Each cmd_*.cpp file registers one with a static CommandRegistrar.
namespace tavorel::cli {

struct CliCommand {
    std::string name;
    std::string usage;    // e.g. "backup --source PASTA --dest PASTA [--timestamp]"
    std::string summary;  // one line for --help
    std::function<int(const std::vector<std::string>& args)> run;  // returns the exit status
};

const std::vector<CliCommand>& commands();

struct CommandRegistrar {
    explicit CommandRegistrar(CliCommand command);
};

// Bad usage: the message and the usage go to stderr and the exit status is 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "--name value" options and "--name" switches. throws UsageError for anything unknown.
class ParsedArgs {
public:
    ParsedArgs(const std::vector<std::string>& args, const std::set<std::string>& valued,
               const std::set<std::string>& switches = {});

    std::optional<std::string> get(const std::string& name) const;
    std::string required(const std::string& name) const;
    bool has(const std::string& name) const { return switches_.count(name) > 0; }
    // A whole number option; throws UsageError when it is not one.
    std::optional<long long> get_int(const std::string& name) const;
    // A SHA-256 fingerprint option as 64 lowercase hexadecimal digits (colons and case ignored);
    // empty when absent. throws UsageError when it is not one.
    std::string get_fingerprint(const std::string& name) const;

private:
    std::map<std::string, std::string> values_;
    std::set<std::string> switches_;
};

// What an engine command gets: the message and progress callbacks (one line to stdout, flushed; a
// line rewritten in place on stderr when it is a terminal) and the cancel flag, which Ctrl-C sets.
using backup_engine::EngineIo;

// Runs `body` with the conventions shared by every engine command: lines to stdout as they come,
// progress to stderr, Ctrl-C cancels, on success the returned text is the last stdout line (exit 0),
// on failure the message goes to stderr (exit 1).
int run_engine_command(const std::function<std::string(EngineIo&)>& body);

// Reads a secret from the environment; empty when unset.
std::string env_secret(const char* name);

}  // namespace tavorel::cli
