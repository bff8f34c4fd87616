#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "window_fixture.h"

namespace tavorel::test {

// A window whose start-with-system calls are recorded (answered with `autostart_answer`) instead
// of touching this computer's startup entries.
class SettingsWindowTest : public WindowTest {
protected:
    gui::BackupApp& make_recorded_window() {
        auto& w = make_window();
        w.apply_autostart = [this](const platform::ApplyAutostartArgs& args) {
            autostart_calls.push_back(args.enabled);
            return autostart_answer;
        };
        return w;
    }

    // The settings file as the program would read it now.
    config::AppConfig stored() const { return config::load_app_config(dir / "config.json"); }

    std::vector<bool> autostart_calls;
    platform::AutostartResult autostart_answer{false, true};
};

// Makes a folder read-only (0555) for the lifetime of the object.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path path) : path_(std::move(path)) { ::chmod(path_.c_str(), 0555); }
    ~ReadOnlyFolder() { ::chmod(path_.c_str(), 0755); }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

private:
    std::filesystem::path path_;
};

}  // namespace tavorel::test
