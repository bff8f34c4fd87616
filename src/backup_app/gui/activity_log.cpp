/*
 * Keeps the main window's activity log. Each batch of messages is stamped with one local time and
 * appended as text, each entry ending in a line break. The oldest lines are then trimmed by a
 * count worked out from the line count before the append and each entry's own line count. The
 * widget is writable only while its text changes. The config summary goes through the same path,
 * one entry per line.
 */
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "backup_app/gui/backup_app.h"
#include "backup_app/gui_logic/activity_log.h"
#include "backup_app/gui_logic/summary.h"

namespace tavorel::gui {

int BackupApp::log_line_count() const {
    // Every entry ends in a line break, so the document's last block is the empty one after it.
    return _txt_log->document()->blockCount() - 1;
}

void BackupApp::_append_log(const QString& msg) { append_log_entries({msg.toStdString()}); }

void BackupApp::append_log_entries(const std::vector<std::string>& msgs) {
    if (msgs.empty()) return;
    const scheduler::LocalDateTime now = scheduler::now_local();
    QString text;
    std::vector<int> entry_lines;
    entry_lines.reserve(msgs.size());
    for (const std::string& msg : msgs) {
        text += QString::fromStdString(gui_logic::log_entry_text(now, msg));
        text += QLatin1Char('\n');
        entry_lines.push_back(gui_logic::log_entry_line_count(msg));
    }
    // Read before the insert, since the count comes from the document the insert grows.
    const int lines_before = log_line_count();
    _txt_log->setReadOnly(false);
    QTextCursor end(_txt_log->document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    try {
        // The same lines go as when each entry is appended and trimmed in turn.
        const int drop = gui_logic::log_lines_to_trim(lines_before, entry_lines);
        if (drop > 0) {
            QTextCursor head(_txt_log->document());
            head.movePosition(QTextCursor::Start);
            // Moving `drop` blocks forward while keeping the anchor selects up to the start of
            // block `drop`. With drop 2, that selection holds the first two lines and their line
            // breaks.
            head.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, drop);
            head.removeSelectedText();
        }
    } catch (...) {
    }
    _txt_log->verticalScrollBar()->setValue(_txt_log->verticalScrollBar()->maximum());
    _txt_log->setReadOnly(true);
}

void BackupApp::_log_config_summary() {
    for (const std::string& line : gui_logic::config_summary_lines(_get_config_from_vars())) _append_log(line);
}

}  // namespace tavorel::gui
