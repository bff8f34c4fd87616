#pragma once

#include <QDialog>
#include <QString>

#include "backup_app/job/restore_job.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tavorel::gui {

class Prompts;

// "Restaurar backup": the backup to restore (an archive or a backup folder, each with its own
// chooser), the destination folder, the password of an encrypted archive (shown only then) and
// whether files already in the destination are replaced. "Restaurar" accepts only once the
// choices pass the checks; what fails is named in a box. Every chooser and box goes through
// `prompts`.
class RestoreDialog : public QDialog {
  public:
    // `start_dir`: where the backup choosers open (the local destination of the settings).
    RestoreDialog(QWidget* parent, Prompts& prompts, const QString& start_dir);

    // The restore as chosen; the cancel flag and the posting function are the caller's.
    job::RestoreJobArgs args() const;

    // Asks the chosen backup whether it is encrypted and shows or hides the password row.
    void refresh_password_row();
    // Shows or hides the password row without asking the backup.
    void set_password_row(bool needed);
    bool password_row_shown() const { return needs_password_; }

    void choose_zip();
    void choose_folder();
    void choose_destination();
    // "Restaurar": the checks, then accept; a failed check shows its box and keeps the dialog open.
    void try_accept();

    QLineEdit* ent_backup;
    QPushButton* btn_zip;
    QPushButton* btn_folder;
    QLineEdit* ent_destination;
    QPushButton* btn_destination;
    QLabel* lbl_password;
    QLineEdit* ent_password;
    QCheckBox* chk_overwrite;
    QPushButton* btn_cancel;
    QPushButton* btn_ok;

  private:
    Prompts& prompts_;
    QString start_dir_;
    bool needs_password_ = false;
};

}  // namespace tavorel::gui
