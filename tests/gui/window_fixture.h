#pragma once

#include <memory>
#include <string>

#include <QStringList>
#include <gtest/gtest.h>

#include "backup_app/gui/backup_app.h"
#include "scripted_prompts.h"
#include "support/temp_dir.h"

namespace tavorel::test {

// The one QApplication of a test process, on the offscreen platform.
void ensure_qt_app();

// A window built in a fresh temporary program folder with scripted prompts and no real
// notifications (they are recorded in `toasts`).
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override { ensure_qt_app(); }

    // Writes config.json into the program folder (before make_window).
    void write_config(const std::string& json);
    gui::BackupApp& make_window(system_stats::StatsSources stats = {});

    // The log's lines without their "[HH:MM:SS] " stamps; stamped() keeps them.
    QStringList log_lines() const;
    QStringList stamped_log_lines() const;

    TempDir dir;
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
    std::vector<std::pair<QString, QString>> toasts;
    std::unique_ptr<gui::BackupApp> window;
};

}  // namespace tavorel::test
