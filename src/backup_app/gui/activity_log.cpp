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

void BackupApp::_append_log(const QString& msg) {
    const std::string entry = gui_logic::log_entry_text(scheduler::now_local(), msg.toStdString());
    _txt_log->setReadOnly(false);
    QTextCursor end(_txt_log->document());
    end.movePosition(QTextCursor::End);
    end.insertText(QString::fromStdString(entry) + QLatin1Char('\n'));
    try {
        const int drop = gui_logic::log_lines_to_trim(log_line_count());
        if (drop > 0) {
            QTextCursor head(_txt_log->document());
            head.movePosition(QTextCursor::Start);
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
