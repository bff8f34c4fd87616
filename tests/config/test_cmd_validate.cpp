/*
 * Runs the command-line program's validate subcommand as a child process against settings files
 * written into a temporary folder. Each test checks the exit code, standard output and standard
 * error. The fixture writes three profiles plus an active_profile. validate() puts the program
 * path and subcommand in front of the given arguments and points XDG_CONFIG_HOME inside the
 * temporary folder. Exit 0 prints "OK", exit 1 prints the first validation message, and bad usage
 * exits with 2.
 */
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tavorel::test::cli_path;
using tavorel::test::run_command;
using tavorel::test::TempDir;
using tavorel::test::write_file;

namespace {

class ValidateCommand : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp / "origem");
        fs::create_directories(tmp / "destino");
        // JSON strings: Windows paths carry backslashes.
        const std::string src = nlohmann::json((tmp / "origem").string()).dump();
        const std::string dst = nlohmann::json((tmp / "destino").string()).dump();
        // "Sem origem" is an empty object, so it takes every default and fails on the source.
        // "Porta" uses FTP only, with port 0.
        write_file(config, R"({"active_profile": "Bom", "profiles": {
            "Sem origem": {},
            "Bom": {"source_dir": )" + src + R"(, "destination_dir": )" + dst + R"(},
            "Porta": {"source_dir": )" + src + R"(, "local_enabled": false, "ftp_enabled": true,
                      "ftp_host": "h", "ftp_port": 0}}})");
    }
    tavorel::test::CommandResult validate(std::vector<std::string> args) {
        args.insert(args.begin(), {cli_path(), "validate"});
        // XDG_CONFIG_HOME points at a folder that is never created, so no settings from the user
        // running the tests are picked up.
        return run_command(args, {{"XDG_CONFIG_HOME", (tmp / "xdg").string()}});
    }
    TempDir tmp;
    fs::path config = tmp / "config.json";
};

TEST_F(ValidateCommand, ReportsTheFirstProblemOfTheChosenProfile) {
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
    } cases[] = {
        {{"--config", config.string()}, 0, "OK\n"},
        {{"--config", config.string(), "--profile", "Bom"}, 0, "OK\n"},
        {{"--config", config.string(), "--profile", "Sem origem"}, 1, "Selecione a pasta de origem.\n"},
        {{"--config", config.string(), "--profile", "Porta"}, 1, "Porta do FTP inválida.\n"},
        {{"--config", (tmp / "nao-existe.json").string()}, 1, "Selecione a pasta de origem.\n"},
    };
    // With no --profile, active_profile "Bom" is used. A missing settings file acts like a default
    // record: the command reports the missing source, not a read error.
    for (const auto& tc : cases) {
        const auto r = validate(tc.args);
        EXPECT_EQ(r.exit_code, tc.exit_code) << r.err;
        EXPECT_EQ(r.out, tc.out);
    }
}

TEST_F(ValidateCommand, DestinationInsideTheSourceStaysValidWithAWarning) {
    fs::create_directories(tmp / "origem/Backups");
    const auto json = [](const fs::path& p) { return nlohmann::json(p.string()).dump(); };
    write_file(config, R"({"profiles": {
        "Dentro": {"source_dir": )" + json(tmp / "origem") + R"(, "destination_dir": )" + json(tmp / "origem/Backups") + R"(},
        "Mesma": {"source_dir": )" + json(tmp / "origem") + R"(, "destination_dir": )" + json(tmp / "origem/.") + R"(},
        "Fora": {"source_dir": )" + json(tmp / "origem/Backups") + R"(, "destination_dir": )" + json(tmp / "origem") + R"(}}})");
    // The warning goes to standard error only. It changes neither the exit code nor the "OK"
    // output.
    const std::string warning =
        "Aviso: A pasta de destino está dentro da pasta de origem: os backups não protegem contra a perda desse disco.\n";
    // "Mesma" ends in "/.", which names the source folder itself, and it still counts as inside.
    // "Fora" has the source inside the destination, which gives no warning, so only one direction
    // is checked.
    const std::pair<std::string, std::string> cases[] = {{"Dentro", warning}, {"Mesma", warning}, {"Fora", ""}};
    for (const auto& [profile, err] : cases) {
        SCOPED_TRACE(profile);
        const auto r = validate({"--config", config.string(), "--profile", profile});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "OK\n");
        EXPECT_EQ(r.err, err);
    }
}

TEST_F(ValidateCommand, UnknownProfileAndBadUsage) {
    // Profile names are matched case-sensitively: "bom" does not find "Bom". The error goes to
    // standard error and nothing is printed to standard output.
    auto r = validate({"--config", config.string(), "--profile", "bom"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Perfil não encontrado: bom"), std::string::npos) << r.err;

    // An unknown option is a usage error and gives exit code 2.
    r = validate({"--perfil", "x"});
    EXPECT_EQ(r.exit_code, 2);
}

TEST_F(ValidateCommand, DamagedFileIsReportedAndLeftAlone) {
    // The key "sorce_dir" is not a known field, so the profile falls back to defaults and fails on
    // the source.
    const std::string text = R"({"profiles": {"A": {"sorce_dir": "x"}}})";
    write_file(config, text);
    const auto r = validate({"--config", config.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Selecione a pasta de origem.\n");
    EXPECT_NE(r.err.find("Aviso"), std::string::npos);
    // The damaged file is left byte for byte as it was, and no other file appears beside it.
    EXPECT_EQ(tavorel::test::read_file(config), text);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"config.json", "destino", "origem"}));
}

// The program is copied into its own folder with config.json beside it, then run with neither
// --config nor XDG_CONFIG_HOME set.
TEST_F(ValidateCommand, DefaultsToTheSettingsFileBesideTheProgram) {
    const fs::path program = tmp / "bin" / fs::path(cli_path()).filename();
    fs::create_directories(program.parent_path());
    fs::copy_file(cli_path(), program);
    fs::copy_file(config, program.parent_path() / "config.json");
    auto r = run_command({program.string(), "validate"}, {}, {}, tmp.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "OK\n");
    r = run_command({program.string(), "validate", "--profile", "Sem origem"}, {}, {}, tmp.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Selecione a pasta de origem.\n");
}

}  // namespace
