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

// What was typed in the dialog, offered again when it opens after a restore that failed (never
// the password).
struct RestoreDialogText {
    QString backup;
    QString destination;
    bool overwrite = false;
};

// "Restaurar backup": the backup to restore (an archive or a backup folder, each with its own
// chooser), the destination folder, the password of an encrypted archive (shown only then) and
// whether files already in the destination are replaced. "Restaurar" accepts only once the
// choices pass the checks; what fails is named in a box. Every chooser and box goes through
// `prompts`. Each chooser opens where its field points, or else at the profile's destination.
class RestoreDialog : public QDialog {
  public:
    // `start_dir`: where the choosers open while their fields are empty (the profile's
    // destination); `typed`: the fields to start with.
    RestoreDialog(QWidget* parent, Prompts& prompts, const QString& start_dir,
                  const RestoreDialogText& typed = {});

    RestoreDialogText typed() const;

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
    // Where a chooser for `field` opens: the folder it names (or holds, for a file), else `start_dir_`.
    QString chooser_start(const QLineEdit* field) const;

    Prompts& prompts_;
    QString start_dir_;
    bool needs_password_ = false;
};

}  // namespace tavorel::gui
