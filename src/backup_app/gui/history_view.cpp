/*
 * Shows the history box. It reads at most HISTORY_VIEW_LINES records from the history file and
 * formats them through history_view_lines. The joined lines go to the prompts' text box; when
 * there is no record at all, a short information box is shown instead.
 */
#include "backup_app/gui_logic/history_view.h"

#include "backup_app/gui/backup_app.h"
#include "backup_app/history/history.h"

namespace tavorel::gui {

void BackupApp::_show_history() {
    const std::vector<history::Record> records =
        history::read_history({.path = _history_path, .limit = gui_logic::HISTORY_VIEW_LINES});
    if (records.empty()) {
        prompts().information(this, QStringLiteral("Histórico"), QStringLiteral("Nenhum registro ainda."));
        return;
    }
    QStringList lines;
    for (const std::string& line : gui_logic::history_view_lines(records)) lines << QString::fromStdString(line);
    // Thirty records are taller than a laptop's screen: the box scrolls.
    prompts().text_box(this, QStringLiteral("Histórico (últimos 30)"),
                       lines.join(QLatin1Char('\n')));
}

}  // namespace tavorel::gui
