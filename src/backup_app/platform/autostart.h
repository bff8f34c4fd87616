#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

// Starting the program when the user logs on. On Windows: the value "Tavorel" under the per-user
// Run key (64-bit view) and Tavorel.cmd in the per-user Startup folder below APPDATA. Elsewhere
// there is no registry; the Startup-folder half is the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/tavorel.desktop (~/.config/autostart when the variable is unset).
namespace tavorel::platform {

struct AutostartResult {
    bool reg_ok = false;    // the registry half was applied (never on a system without one)
    bool start_ok = false;  // the Startup-folder half was applied
    // Why the Startup-folder half was not applied, when there is more to say than that.
    std::string start_error;

    bool operator==(const AutostartResult&) const = default;
};

struct ApplyAutostartArgs {
    bool enabled = false;               // true registers, false removes
    std::filesystem::path executable;  // the program to start; this program when empty
};

// Registers or removes both entries; each half is tried whatever the other gave. A missing entry
// counts as removed, and so does a Startup-folder entry that cannot be deleted. Never throws.
AutostartResult _apply_autostart(const ApplyAutostartArgs& args);

// An entry that could not be made; what() is the user's message.
class AutostartError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct StartupCommandArgs {
    std::filesystem::path executable;
    unsigned code_page = 0;                  // the one cmd.exe reads the file in
    std::filesystem::path short_executable;  // the path's 8.3 form; empty when the volume has none
};

// Tavorel.cmd for cmd.exe reading it in `code_page`: "@echo off" and the start line, each ended by
// CR LF. The executable's path goes in as it is when that code page can hold it, else in its short
// form. throws AutostartError when neither can be written in that code page, or the path holds a
// line break
std::string startup_command_bytes(const StartupCommandArgs& args);

// The Startup folder, or empty when the environment names none.
std::filesystem::path autostart_folder();
// The entry file inside it: Tavorel.cmd on Windows, tavorel.desktop elsewhere.
std::filesystem::path autostart_entry_path();
// The entry's whole content for `executable` (on Windows in the console's code page). throws
// AutostartError when the path cannot be written into the entry
std::string autostart_entry_text(const std::filesystem::path& executable);

}  // namespace tavorel::platform
