#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include "backup_app/gui/backup_app.h"
#include "backup_app/gui/segmented_bar.h"
#include "backup_app/gui_logic/formatting.h"

namespace tavorel::gui {

void BackupApp::_handle_progress(const core::ProgressInfo& p) {
    const double value = gui_logic::clamp_percent(p.percent);
    // The bar counts whole percent; the label carries the decimal.
    _progress->setValue(static_cast<int>(value));
    _seg_progress->set_value(value);
    _lbl_prog->setText(QString::fromStdString(gui_logic::progress_label_text(p)));
    // "Cancelando..." stays while a job cancelled on the way out winds down.
    if (_closing)
        return;
    if (auto status = gui_logic::progress_status_text(p)) _lbl_status->setText(QString::fromStdString(*status));
}

void BackupApp::show_stats(const system_stats::Stats& s) {
    _lbl_cpu_pct->setText(QString::fromStdString(gui_logic::readout_text(s.cpu_percent)));
    _lbl_ram_pct->setText(QString::fromStdString(gui_logic::readout_text(s.ram_percent)));
    _seg_cpu->set_value(s.cpu_percent);
    _seg_ram->set_value(s.ram_percent);
}

void BackupApp::_tick_stats() {
    try {
        show_stats(_stats->read());
    } catch (...) {
        show_stats({});
    }
    _stats_timer->start(1000);
}

}  // namespace tavorel::gui
