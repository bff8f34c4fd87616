/*
 * Implements the Prompts interface with Qt's standard message boxes, input dialog and file
 * dialogs, each call blocking until the user answers. Every chooser or prompt that can be
 * cancelled turns the cancel into an empty optional, so callers test for presence rather than for
 * an empty string.
 */
#include "backup_app/gui/prompts.h"

#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

#include "backup_app/gui/text_box.h"

namespace tavorel::gui {

void QtPrompts::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtPrompts::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtPrompts::error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

void QtPrompts::text_box(QWidget* parent, const QString& title, const QString& text) {
    make_text_box(parent, title, text)->exec();
}

// Only an answer of Yes gives true; No, or any other way out of the box, gives false.
bool QtPrompts::question(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

std::optional<QString> QtPrompts::text(QWidget* parent, const QString& title, const QString& label) {
    // `ok` stays false when the user cancels, which is how a cancel is told apart from an accepted
    // empty answer; OK with nothing typed still returns a present, empty string.
    bool ok = false;
    QString answer = QInputDialog::getText(parent, title, label, QLineEdit::Normal, QString(), &ok);
    if (!ok) return std::nullopt;
    return answer;
}

std::optional<QString> QtPrompts::folder(QWidget* parent, const QString& title) {
    QString dir = QFileDialog::getExistingDirectory(parent, title);
    // Qt's folder chooser returns an empty string on cancel, so an empty result is read as a
    // cancel.
    if (dir.isEmpty()) return std::nullopt;
    return dir;
}

std::optional<QString> QtPrompts::folder_at(QWidget* parent, const QString& title,
                                            const QString& start_dir) {
    QString dir = QFileDialog::getExistingDirectory(parent, title, start_dir);
    if (dir.isEmpty())
        return std::nullopt;
    return dir;
}

std::optional<QString> QtPrompts::open_file(QWidget* parent, const OpenFileRequest& request) {
    QString file =
        QFileDialog::getOpenFileName(parent, request.title, request.start_dir, request.filter);
    if (file.isEmpty())
        return std::nullopt;
    return file;
}

std::optional<QString> QtPrompts::save_file(QWidget* parent, const SaveFileRequest& request) {
    // A dialog object is used instead of the static helper so that a default suffix and an initial
    // file name can be set; the start folder is left empty, so the system chooses it.
    QFileDialog dialog(parent, request.title, QString(), request.filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(request.default_suffix);
    dialog.selectFile(request.default_name);
    // Rejected, or accepted with no selection, both count as cancelled; otherwise the first
    // selected path is returned.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

// Hands back the dialog's own result code unchanged.
int QtPrompts::exec(QDialog& dialog) { return dialog.exec(); }

}  // namespace tavorel::gui
