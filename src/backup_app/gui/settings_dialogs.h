#pragma once

#include <array>
#include <string>

#include <QAbstractSpinBox>
#include <QDialog>
#include <QLineEdit>

#include "backup_app/gui_logic/dialog_values.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;

namespace tavorel::gui {

// A spin box that holds any text: the arrows step by 1 inside [minimum, maximum], but a value
// typed by hand is neither limited nor checked here (whoever reads the text decides).
class WholeNumberSpinBox : public QAbstractSpinBox {
public:
    WholeNumberSpinBox(int minimum, int maximum, int width_chars, QWidget* parent);

    QString value_text() const { return lineEdit()->text(); }
    void set_value_text(const QString& text) { lineEdit()->setText(text); }
    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    StepEnabled stepEnabled() const override;

private:
    int minimum_, maximum_, width_chars_;
};

// A text field that asks for the width of a given number of average characters.
class CharsLineEdit : public QLineEdit {
public:
    CharsLineEdit(int chars, QWidget* parent);
    QSize sizeHint() const override;

private:
    int chars_;
};

// "Configurar Backup". Not resizable. OK and Cancelar are connected by the window.
class BackupSettingsDialog : public QDialog {
public:
    BackupSettingsDialog(QWidget* parent, const gui_logic::BackupDialogValues& values);
    gui_logic::BackupDialogValues values() const;

    QCheckBox* chk_local;
    QCheckBox* chk_zip;
    QCheckBox* chk_ts;
    QCheckBox* chk_incremental;
    QCheckBox* chk_sha256;
    QCheckBox* chk_encrypt;
    QLineEdit* ent_password;
    QCheckBox* chk_mirror;
    QCheckBox* chk_retention;
    WholeNumberSpinBox* spn_keep_last;
    WholeNumberSpinBox* spn_keep_days;
    QCheckBox* chk_require_ac;
    QCheckBox* chk_cpu_limit;
    WholeNumberSpinBox* spn_cpu;
    QCheckBox* chk_autostart;
    QPushButton* btn_cancel;
    QPushButton* btn_ok;
};

// "Configurar FTP". Not resizable. Testar, OK and Cancelar, and the question that unticking
// "Usar TLS" asks while a certificate is pinned, are connected by the window.
class FtpSettingsDialog : public QDialog {
public:
    FtpSettingsDialog(QWidget* parent, const gui_logic::FtpDialogValues& values);
    gui_logic::FtpDialogValues values() const;
    // The pinned certificate fingerprint; its line shows only when there is one. A fingerprint
    // ticks "Usar TLS", since a pinned certificate means TLS.
    void set_fingerprint(const std::string& fingerprint);
    const std::string& fingerprint() const { return fingerprint_; }

    QCheckBox* chk_ftp;
    QLineEdit* ent_host;
    WholeNumberSpinBox* spn_port;
    QLineEdit* ent_user;
    QLineEdit* ent_pass;
    QLineEdit* ent_dir;
    QCheckBox* chk_tls;
    QCheckBox* chk_retention;
    QWidget* row_fingerprint;
    QLabel* lbl_fingerprint;
    QPushButton* btn_forget;
    QPushButton* btn_test;
    QPushButton* btn_cancel;
    QPushButton* btn_ok;

private:
    std::string fingerprint_;
};

// "Configurar Agendamento". Resizable; shows the panels of the chosen kind.
class ScheduleSettingsDialog : public QDialog {
public:
    ScheduleSettingsDialog(QWidget* parent, const gui_logic::ScheduleDialogValues& values);
    gui_logic::ScheduleDialogValues values() const;
    const std::string& kind() const { return kind_; }

    // Takes every panel away, then shows those of the dialog's kind in rows 1 and 2.
    void refresh_panels();
    // The drop-down's selection: the kind of the label ("manual" for none), then the panels.
    void on_combo();

    QCheckBox* chk_enabled;
    QComboBox* cmb_kind;
    QWidget* pnl_interval;
    QWidget* pnl_time;
    QWidget* pnl_week;
    QWidget* pnl_month;
    WholeNumberSpinBox* spn_interval;
    QLineEdit* ent_time;
    std::array<QCheckBox*, 7> chk_days;
    WholeNumberSpinBox* spn_month_day;
    QPushButton* btn_cancel;
    QPushButton* btn_ok;
    QGridLayout* grid;

private:
    std::string kind_;
};

}  // namespace tavorel::gui
