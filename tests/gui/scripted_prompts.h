#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <QString>

#include "backup_app/gui/prompts.h"

namespace tavorel::test {

// Answers the window's boxes and dialogs from answers queued in advance and records everything
// shown. A prompt with no queued answer is cancelled (no, nothing chosen, dialog rejected) and
// counted in `unscripted`.
class ScriptedPrompts : public gui::Prompts {
public:
    struct Shown {
        // information, warning, error, text_box, question, text, folder, save_file, open_file, dialog
        QString kind;
        QString title;
        QString text;  // for folder and open_file: the folder they open at
    };

    std::vector<Shown> shown;
    int unscripted = 0;
    // Called with each box or dialog as it is shown, before it is answered: what a person could
    // do meanwhile (the window's event loop keeps running under a modal box).
    std::function<void(const Shown&)> while_shown;

    std::deque<bool> questions;
    std::deque<std::optional<QString>> texts;
    std::deque<std::optional<QString>> folders;
    std::deque<std::optional<QString>> save_files;
    std::deque<std::optional<QString>> open_files;
    std::deque<std::function<int(QDialog&)>> dialogs;
    std::vector<gui::SaveFileRequest> save_requests;

    void information(QWidget*, const QString& title, const QString& text) override;
    void warning(QWidget*, const QString& title, const QString& text) override;
    void error(QWidget*, const QString& title, const QString& text) override;
    void text_box(QWidget*, const QString& title, const QString& text) override;
    bool question(QWidget*, const QString& title, const QString& text) override;
    std::optional<QString> text(QWidget*, const QString& title, const QString& label) override;
    std::optional<QString> folder(QWidget*, const QString& title) override;
    std::optional<QString> folder_at(QWidget*, const QString& title,
                                     const QString& start_dir) override;
    std::optional<QString> save_file(QWidget*, const gui::SaveFileRequest& request) override;
    std::optional<QString> open_file(QWidget*, const gui::OpenFileRequest& request) override;
    int exec(QDialog& dialog) override;

private:
    void show(Shown box);
};

}  // namespace tavorel::test
