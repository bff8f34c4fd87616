// Tavorel.cmd in the code page in which cmd.exe reads it, and what happens when the program's path
// cannot be written in it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backup_app/platform/autostart.h"
#include "backup_app/platform/code_page.h"

using tavorel::platform::AutostartError;
using tavorel::platform::encode_in_code_page;
using tavorel::platform::startup_command_bytes;

namespace {

// The path of UTF-8 text, also where a narrow string would be read in the ANSI code page.
std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string command_file(const std::string& path_bytes) {
    return "@echo off\r\nstart \"\" \"" + path_bytes + "\"\r\n";
}

}  // namespace

TEST(CodePage, EncodesExactlyOrNotAtAll) {
    const struct {
        std::string text;
        unsigned code_page;
        std::optional<std::string> bytes;
    } cases[] = {
        {"C:\\Users\\João\\Conceição", 850, "C:\\Users\\Jo\xC6o\\Concei\x87\xC6o"},
        {"Conceição", 437, std::nullopt},  // 437 has ç but no ã, and no look-alike "a" is taken
        {"Conceição", 65001, "Conceição"},
        {"C:\\Пользователи", 866, "C:\\\x8F\xAE\xAB\xEC\xA7\xAE\xA2\xA0\xE2\xA5\xAB\xA8"},
        {"C:\\Пользователи", 850, std::nullopt},
        {"C:\\Program Files\\Tavorel", 437, "C:\\Program Files\\Tavorel"},
        {"abc", 4242, std::nullopt},  // no such code page
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode_in_code_page(c.text, c.code_page), c.bytes)
            << c.text << " " << c.code_page;
}

TEST(StartupCommand, PathInTheConsoleCodePageElseItsShortFormElseRefused) {
    const std::string joao = "C:\\Users\\João\\Tavorel\\tavorel.exe";
    const struct {
        std::string executable;
        unsigned code_page;
        std::string short_executable;
        std::optional<std::string> bytes;  // nothing: refused
    } cases[] = {
        {joao, 850, "C:\\Users\\JOOA~1\\Tavorel\\tavorel.exe",
         command_file("C:\\Users\\Jo\xC6o\\Tavorel\\tavorel.exe")},
        {joao, 437, "C:\\Users\\JOOA~1\\Tavorel\\tavorel.exe",
         command_file("C:\\Users\\JOOA~1\\Tavorel\\tavorel.exe")},
        {joao, 437, "", std::nullopt},    // no 8.3 names on the volume
        {joao, 437, joao, std::nullopt},  // a short form that keeps the long name
        {joao, 65001, "", command_file("C:\\Users\\João\\Tavorel\\tavorel.exe")},
        {"C:\\100% Backup\\tavorel.exe", 437, "", command_file("C:\\100%% Backup\\tavorel.exe")},
    };
    for (const auto& c : cases) {
        const tavorel::platform::StartupCommandArgs args{
            .executable = utf8_path(c.executable),
            .code_page = c.code_page,
            .short_executable = utf8_path(c.short_executable)};
        if (c.bytes) {
            EXPECT_EQ(startup_command_bytes(args), *c.bytes) << c.executable << " " << c.code_page;
        } else {
            try {
                startup_command_bytes(args);
                ADD_FAILURE() << "not refused: " << c.executable << " " << c.code_page;
            } catch (const AutostartError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "o caminho do programa (" + c.executable +
                              ") tem caracteres que o prompt de comando do Windows não lê "
                              "(página de código 437), e o disco não lhe dá um nome curto "
                              "sem eles.");
            }
        }
    }
}
