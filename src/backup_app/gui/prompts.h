#pragma once

#include <optional>

#include <QString>

class QDialog;
class QWidget;

namespace tavorel::gui {

// What a save-file dialog is opened with.
struct SaveFileRequest {
    QString title;
    QString default_name;    // initial file name
    QString default_suffix;  // without the dot; added when the user types a name without one
    QString filter;          // e.g. "Arquivo de texto (*.txt)"
};

// What an open-file dialog is opened with.
struct OpenFileRequest {
    QString title;
    QString start_dir;  // the folder it opens at; empty: the system's choice
    QString filter;     // e.g. "Arquivos compactados (*.zip)"
};

// Every message box, file or folder chooser, text prompt and dialog `exec()` of the window goes
// through here, so tests can answer them in advance. All calls are made on the GUI thread and
// return once the user has answered.
class Prompts {
public:
    virtual ~Prompts() = default;

    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    // An information box for a long text, which scrolls (text_box.h).
    virtual void text_box(QWidget* parent, const QString& title, const QString& text) = 0;
    // A yes/no question; true for yes.
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
    // A one-line text prompt; absent when cancelled.
    virtual std::optional<QString> text(QWidget* parent, const QString& title, const QString& label) = 0;
    // The system's folder chooser, no starting folder; absent when cancelled.
    virtual std::optional<QString> folder(QWidget* parent, const QString& title) = 0;
    // The system's folder chooser opening at `start_dir` (empty: the system's choice); absent
    // when cancelled.
    virtual std::optional<QString> folder_at(QWidget* parent, const QString& title,
                                             const QString& start_dir) = 0;
    // The system's save-file dialog; absent when cancelled.
    virtual std::optional<QString> save_file(QWidget* parent, const SaveFileRequest& request) = 0;
    // The system's open-file dialog for one existing file; absent when cancelled.
    virtual std::optional<QString> open_file(QWidget* parent, const OpenFileRequest& request) = 0;
    // Runs a modal dialog; returns its result code (QDialog::Accepted or Rejected).
    virtual int exec(QDialog& dialog) = 0;
};

// The real thing: Qt's message boxes and standard dialogs.
class QtPrompts : public Prompts {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    void text_box(QWidget* parent, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> text(QWidget* parent, const QString& title, const QString& label) override;
    std::optional<QString> folder(QWidget* parent, const QString& title) override;
    std::optional<QString> folder_at(QWidget* parent, const QString& title,
                                     const QString& start_dir) override;
    std::optional<QString> save_file(QWidget* parent, const SaveFileRequest& request) override;
    std::optional<QString> open_file(QWidget* parent, const OpenFileRequest& request) override;
    int exec(QDialog& dialog) override;
};

}  // namespace tavorel::gui
