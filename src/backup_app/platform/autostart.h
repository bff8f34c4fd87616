#pragma once

#include <filesystem>
#include <string>

// Starting the program when the user logs on. On Windows: the value "Tavorel" under the per-user
// Run key (64-bit view) and Tavorel.cmd in the per-user Startup folder below APPDATA. Elsewhere
// there is no registry; the Startup-folder half is the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/tavorel.desktop (~/.config/autostart when the variable is unset).
namespace tavorel::platform {

struct AutostartResult {
    bool reg_ok = false;    // the registry half was applied (never on a system without one)
    bool start_ok = false;  // the Startup-folder half was applied

    bool operator==(const AutostartResult&) const = default;
};

struct ApplyAutostartArgs {
    bool enabled = false;               // true registers, false removes
    std::filesystem::path executable;  // the program to start; this program when empty
};

// Registers or removes both entries; each half is tried whatever the other gave. A missing entry
// counts as removed, and so does a Startup-folder entry that cannot be deleted. Never throws.
AutostartResult _apply_autostart(const ApplyAutostartArgs& args);

// The Startup folder, or empty when the environment names none.
std::filesystem::path autostart_folder();
// The entry file inside it: Tavorel.cmd on Windows, tavorel.desktop elsewhere.
std::filesystem::path autostart_entry_path();
// The entry's whole content for `executable`. throws std::invalid_argument when the path cannot be
// written into the entry (a line break in it)
std::string autostart_entry_text(const std::filesystem::path& executable);

}  // namespace tavorel::platform
