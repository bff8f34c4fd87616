#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QDialog>
#include <QString>

#include "backup_app/config/backup_config.h"
#include "backup_app/job/restore_choices.h"
#include "backup_app/job/restore_job.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace tavorel::gui {

class Prompts;

// What was typed in the dialog, offered again when it opens after a restore that failed (never
// the password).
struct RestoreDialogText {
    QString backup;
    QString destination;
    bool overwrite = false;
};

// Where the dialog lists the profile's backups from: the profile, and how a listing is started on
// a worker thread (it must not run on the window's thread: a server may take long to answer).
struct RestoreDialogSources {
    std::optional<config::BackupConfig> profile;  // nothing: no list
    std::function<void(std::function<void()> work)> start_worker;
};

// "Restaurar backup": the backups of the active profile on every destination in use (newest
// first: date, kind, size, where), filled by a worker thread, beside the choosers of an archive or
// a backup folder; choosing one from the list restores it from where it lies. Then the backup to restore (an archive or a backup folder, each with its own
// chooser), the destination folder, the password of an encrypted archive (shown only then) and
// whether files already in the destination are replaced. "Restaurar" accepts only once the
// choices pass the checks; what fails is named in a box. Every chooser and box goes through
// `prompts`. Each chooser opens where its field points, or else at the profile's destination.
class RestoreDialog : public QDialog {
  public:
    // `start_dir`: where the choosers open while their fields are empty (the profile's
    // destination); `typed`: the fields to start with.
    RestoreDialog(QWidget* parent, Prompts& prompts, const QString& start_dir,
                  const RestoreDialogText& typed = {}, RestoreDialogSources sources = {});
    ~RestoreDialog() override;

    RestoreDialogText typed() const;

    // The restore as chosen; the cancel flag and the posting function are the caller's.
    job::RestoreJobArgs args() const;

    // Asks the chosen backup whether it is encrypted and shows or hides the password row.
    void refresh_password_row();
    // Shows or hides the password row without asking the backup.
    void set_password_row(bool needed);
    bool password_row_shown() const { return needs_password_; }

    // Fills the list with a finished listing (on the window's thread).
    void show_choices(const job::RestoreChoices& choices);
    // Makes the listed backup in row `row` the one to restore.
    void choose_listed(int row);
    // Whether the list has been filled (the listing ended).
    bool listing_done() const { return listing_done_; }

    void choose_zip();
    void choose_folder();
    void choose_destination();
    // "Restaurar": the checks, then accept; a failed check shows its box and keeps the dialog open.
    void try_accept();

    QTreeWidget* lst_backups;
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

    // Whether the backup chosen from the list, or any earlier archive of its chain there, is encrypted.
    bool listed_needs_password(const job::RestoreChoice& choice) const;

    struct Mailbox;
    Prompts& prompts_;
    QString start_dir_;
    RestoreDialogSources sources_;
    std::shared_ptr<Mailbox> mailbox_;
    job::RestoreChoices choices_;
    // The listed backup on a server chosen; local ones are chosen by their path in `ent_backup`.
    std::optional<std::size_t> chosen_;
    bool listing_done_ = false;
    bool filling_ = false;
    bool needs_password_ = false;
};

}  // namespace tavorel::gui
