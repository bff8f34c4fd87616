/*
 * Runs the restore dialog. It lists the profile's stored backups asynchronously, offers path
 * fields with choosers, shows a password row only when the chosen backup needs one, and has an
 * overwrite box. A worker thread produces the listing and posts it to the GUI thread through a
 * shared Mailbox, which the destructor clears so that a late result is dropped. Picking a listed
 * row writes into `ent_backup` while `filling_` is set, so the text-change handler keeps the
 * listed choice, whereas a typed path drops it. `args()` builds a restore either by stored name
 * from `chosen_` or from the typed path, and `try_accept` checks it before accepting.
 */
#include "backup_app/gui/restore_dialog.h"

#include <chrono>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>

#include "backup_app/gui/prompts.h"
#include "backup_app/gui/settings_dialogs.h"
#include "backup_app/history/history.h"
#include "backup_app/job/backup_job.h"
#include "backup_app/job/number_text.h"
#include "backup_app/job/profile_destinations.h"
#include "backup_app/platform/path_text.h"

namespace tavorel::gui {

namespace {

const QString TITLE = QStringLiteral("Restaurar backup");

std::filesystem::path to_path(const QString& text) {
    // Whitespace-only text becomes an empty path; otherwise separators are made native before the
    // UTF-8 bytes are converted to a path.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    return platform::path_from_utf8(QDir::toNativeSeparators(trimmed).toStdString());
}

using destination::BackupKind;

QString time_column(const destination::StoredBackup& b) {
    if (!b.time) return QStringLiteral("-");
    // `b.time` is read as seconds since the epoch in a double and converted to the clock's own
    // tick before it becomes a time point; for example, 1.5 becomes one and a half seconds of
    // ticks. A missing time shows "-".
    const auto since_epoch = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(*b.time));
    return QString::fromStdString(history::history_time_text(std::chrono::system_clock::time_point(since_epoch)));
}

QString kind_column(const destination::StoredBackup& b) {
    // A folder backup is "pasta". A zip in a chain that is not the full archive shows its
    // sequence, so sequence 3 gives "zip incremental 3". A full or chainless zip is plain "zip".
    // An unknown encryption state counts as not encrypted.
    QString kind = b.kind == BackupKind::folder                 ? QStringLiteral("pasta")
                   : b.chain && !b.chain->full ? QStringLiteral("zip incremental %1").arg(b.chain->sequence)
                                               : QStringLiteral("zip");
    if (b.encrypted.value_or(false)) kind += QStringLiteral(", criptografado");
    return kind;
}

QString where_column(const job::RestoreChoice& c) {
    // Any `where` other than "local" is labelled FTP.
    return c.where == "local" ? QStringLiteral("Local: ") + QString::fromStdString(c.place)
                              : QStringLiteral("FTP: ") + QString::fromStdString(c.place);
}

}  // namespace

// Carries a finished listing from its worker to the dialog, if the dialog is still there.
struct RestoreDialog::Mailbox {
    // Points back at the dialog while it lives. The destructor sets it to null, so a result queued
    // later finds null and is dropped.
    RestoreDialog* dialog = nullptr;  // read and cleared on the window's thread only
};

// Only the pointer is cleared; the Mailbox itself lives on while a worker or a queued call still
// holds its shared_ptr.
RestoreDialog::~RestoreDialog() { mailbox_->dialog = nullptr; }

// Builds five grid rows (list, backup, destination, password, overwrite) above a button row, then
// fills the fields from `typed`, and starts the listing only when both a profile and a worker
// launcher are given.
RestoreDialog::RestoreDialog(QWidget* parent, Prompts& prompts, const QString& start_dir,
                             const RestoreDialogText& typed, RestoreDialogSources sources)
    : QDialog(parent), prompts_(prompts), start_dir_(start_dir), sources_(std::move(sources)),
      mailbox_(std::make_shared<Mailbox>(Mailbox{this})) {
    setWindowTitle(TITLE);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    // Only column 1, which holds the fields, takes extra width.
    grid->setColumnStretch(1, 1);

    lst_backups = new QTreeWidget(this);
    lst_backups->setColumnCount(4);
    lst_backups->setHeaderLabels({QStringLiteral("Data"), QStringLiteral("Tipo"), QStringLiteral("Tamanho"),
                                  QStringLiteral("Onde")});
    lst_backups->setRootIsDecorated(false);
    lst_backups->setUniformRowHeights(true);
    lst_backups->setSelectionMode(QAbstractItemView::SingleSelection);
    lst_backups->header()->setStretchLastSection(true);
    grid->addWidget(new QLabel(QStringLiteral("Backups do perfil:"), this), 0, 0, Qt::AlignTop);
    grid->addWidget(lst_backups, 0, 1, 1, 2);

    ent_backup = new CharsLineEdit(60, this);
    ent_backup->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    btn_zip = new QPushButton(QStringLiteral("Arquivo compactado..."), this);
    btn_folder = new QPushButton(QStringLiteral("Pasta..."), this);
    auto* choosers = new QWidget(this);
    auto* choosers_box = new QHBoxLayout(choosers);
    choosers_box->setContentsMargins(0, 0, 0, 0);
    choosers_box->setSpacing(8);
    choosers_box->addWidget(btn_zip);
    choosers_box->addWidget(btn_folder);
    grid->addWidget(new QLabel(QStringLiteral("Backup:"), this), 1, 0);
    grid->addWidget(ent_backup, 1, 1);
    grid->addWidget(choosers, 1, 2);

    ent_destination = new CharsLineEdit(60, this);
    ent_destination->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    btn_destination = new QPushButton(QStringLiteral("Procurar"), this);
    grid->addWidget(new QLabel(QStringLiteral("Restaurar em:"), this), 2, 0);
    grid->addWidget(ent_destination, 2, 1);
    grid->addWidget(btn_destination, 2, 2, Qt::AlignLeft);

    lbl_password = new QLabel(QStringLiteral("Senha:"), this);
    ent_password = new CharsLineEdit(30, this);
    ent_password->setEchoMode(QLineEdit::Password);
    // "*" as in the settings dialogs' password fields.
    ent_password->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    grid->addWidget(lbl_password, 3, 0);
    grid->addWidget(ent_password, 3, 1, Qt::AlignLeft);

    chk_overwrite = new QCheckBox(QStringLiteral("Substituir arquivos existentes"), this);
    grid->addWidget(chk_overwrite, 4, 0, 1, 3);

    btn_cancel = new QPushButton(QStringLiteral("Cancelar"), this);
    btn_ok = new QPushButton(QStringLiteral("Restaurar"), this);
    btn_ok->setDefault(true);
    auto* buttons = new QWidget(this);
    auto* buttons_box = new QHBoxLayout(buttons);
    buttons_box->setContentsMargins(0, 8, 0, 0);
    buttons_box->setSpacing(8);
    buttons_box->addStretch(1);
    buttons_box->addWidget(btn_cancel);
    buttons_box->addWidget(btn_ok);
    grid->addWidget(buttons, 5, 0, 1, 3);

    ent_backup->setText(typed.backup);
    ent_destination->setText(typed.destination);
    chk_overwrite->setChecked(typed.overwrite);
    // With no backup typed there is nothing to ask, so the row is hidden directly; otherwise the
    // typed path is asked whether it needs a password.
    if (typed.backup.isEmpty())
        set_password_row(false);
    else
        refresh_password_row();
    connect(ent_backup, &QLineEdit::textChanged, this, [this] {
        // A path typed or chosen replaces a backup chosen from the list.
        if (!filling_) {
            chosen_.reset();
            lst_backups->clearSelection();
        }
        refresh_password_row();
    });
    connect(lst_backups, &QTreeWidget::itemSelectionChanged, this, [this] {
        // Selection changes made while the list is filled, or while a row is chosen in code, are
        // ignored, which keeps `choose_listed` from calling itself again.
        if (filling_) return;
        const auto selected = lst_backups->selectedItems();
        // A row index equals its index in `choices_.backups` because backups are added first; the
        // error and notice rows come after them and are rejected by `choose_listed`'s range check.
        if (!selected.isEmpty()) choose_listed(lst_backups->indexOfTopLevelItem(selected.front()));
    });

    if (!sources_.profile || !sources_.start_worker) {
        lst_backups->setEnabled(false);
        // With no list to fill, `listing_done()` reports true at once.
        listing_done_ = true;
    } else {
        lst_backups->addTopLevelItem(new QTreeWidgetItem({QStringLiteral("Listando os backups...")}));
        // The placeholder is enabled but not selectable, so it can never become a choice.
        lst_backups->topLevelItem(0)->setFlags(Qt::ItemIsEnabled);
        // The listing owns its copy of the profile and hands its result over through the mailbox.
        sources_.start_worker([profile = *sources_.profile, mailbox = mailbox_] {
            // Runs on the worker, since a server may be slow; the result goes into a shared_ptr so
            // that the queued call can carry it.
            auto choices = std::make_shared<job::RestoreChoices>(job::list_restore_choices(profile));
            // The call is queued onto the application object, so `show_choices` runs on the GUI
            // thread, and only while the dialog still exists.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [mailbox, choices] {
                    if (mailbox->dialog) mailbox->dialog->show_choices(*choices);
                },
                Qt::QueuedConnection);
        });
    }
    connect(btn_zip, &QPushButton::clicked, this, &RestoreDialog::choose_zip);
    connect(btn_folder, &QPushButton::clicked, this, &RestoreDialog::choose_folder);
    connect(btn_destination, &QPushButton::clicked, this, &RestoreDialog::choose_destination);
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btn_ok, &QPushButton::clicked, this, &RestoreDialog::try_accept);
}

void RestoreDialog::show_choices(const job::RestoreChoices& choices) {
    // Keeps the selection handler quiet while the rows are replaced.
    filling_ = true;
    choices_ = choices;
    // Drops the placeholder and any earlier listing.
    lst_backups->clear();
    for (const job::RestoreChoice& c : choices_.backups) {
        auto* item = new QTreeWidgetItem({time_column(c.backup), kind_column(c.backup),
                                          c.backup.size ? QString::fromStdString(job::size_text(*c.backup.size))
                                                        : QStringLiteral("-"),
                                          where_column(c)});
        item->setToolTip(0, QString::fromStdString(c.backup.name));
        lst_backups->addTopLevelItem(item);
    }
    // A place that could not be listed says why where its backups would be.
    for (const std::string& error : choices_.errors) {
        auto* item = new QTreeWidgetItem({QStringLiteral("Não foi possível listar ") + QString::fromStdString(error)});
        item->setFlags(Qt::ItemIsEnabled);
        item->setFirstColumnSpanned(true);
        lst_backups->addTopLevelItem(item);
        item->setFirstColumnSpanned(true);
    }
    if (choices_.backups.empty() && choices_.errors.empty()) {
        auto* item = new QTreeWidgetItem({QStringLiteral("Nenhum backup deste perfil nos destinos em uso.")});
        item->setFlags(Qt::ItemIsEnabled);
        lst_backups->addTopLevelItem(item);
        item->setFirstColumnSpanned(true);
    }
    // The last column stretches to fill the width, so only the first three are sized to their
    // contents.
    for (int column = 0; column < 3; ++column) lst_backups->resizeColumnToContents(column);
    filling_ = false;
    listing_done_ = true;
}

bool RestoreDialog::listed_needs_password(const job::RestoreChoice& choice) const {
    // A backup encrypted itself needs the password. An incremental archive also needs it when any
    // earlier archive of the same chain at the same place is encrypted; for example, incremental 3
    // after an encrypted full archive 1 needs it even when 3 is not encrypted. A full or chainless
    // backup is judged by itself alone.
    if (choice.backup.encrypted.value_or(false)) return true;
    const auto& chain = choice.backup.chain;
    if (!chain || chain->full) return false;
    for (const job::RestoreChoice& other : choices_.backups)
        if (other.place == choice.place && other.backup.chain && other.backup.chain->chain_id == chain->chain_id &&
            other.backup.chain->sequence < chain->sequence && other.backup.encrypted.value_or(false))
            return true;
    return false;
}

void RestoreDialog::choose_listed(int row) {
    // Negative rows, and rows past the backups (errors and the empty notice), are ignored.
    if (row < 0 || static_cast<std::size_t>(row) >= choices_.backups.size()) return;
    const job::RestoreChoice& choice = choices_.backups[static_cast<std::size_t>(row)];
    filling_ = true;
    // The row is selected only when it is not selected already, and under `filling_`, so the
    // selection signal does not call back in.
    if (lst_backups->topLevelItem(row) && !lst_backups->topLevelItem(row)->isSelected())
        lst_backups->topLevelItem(row)->setSelected(true);
    if (!choice.location.empty()) {
        // A backup of this computer is restored from where it lies, as when chosen by its path.
        chosen_.reset();
        ent_backup->setText(QDir::toNativeSeparators(QString::fromStdString(choice.location)));
    } else {
        // A server backup has no local path, so the row index is kept. The field shows place/name
        // for display only; `args()` uses the stored name instead.
        chosen_ = static_cast<std::size_t>(row);
        ent_backup->setText(QString::fromStdString(choice.place + "/" + choice.backup.name));
    }
    filling_ = false;
    // Runs after `filling_` is cleared and reads `chosen_` for server backups, or the new path for
    // local ones.
    refresh_password_row();
}

job::RestoreJobArgs RestoreDialog::args() const {
    // A listed server backup is restored by name from the first destination that
    // `profile_destinations` returns for its `where`; when there is none, `stored_in` stays null.
    if (chosen_ && sources_.profile) {
        const job::RestoreChoice& choice = choices_.backups[*chosen_];
        auto places = job::profile_destinations(*sources_.profile, choice.where);
        return {
            .stored_in = places.empty() ? nullptr : std::shared_ptr<const destination::Destination>(std::move(places.front())),
            .stored_name = choice.backup.name,
            .backup_prefix = job::retention_prefix(sources_.profile->source_dir),
            .destination_dir = to_path(ent_destination->text()),
            .overwrite = chk_overwrite->isChecked(),
            .password = needs_password_ ? ent_password->text().toStdString() : std::string(),
        };
    }
    // Otherwise the path in `ent_backup` is the backup.
    return {
        .backup = to_path(ent_backup->text()),
        .destination_dir = to_path(ent_destination->text()),
        .overwrite = chk_overwrite->isChecked(),
        .password = needs_password_ ? ent_password->text().toStdString() : std::string(),
    };
}

RestoreDialogText RestoreDialog::typed() const {
    return {.backup = ent_backup->text(),
            .destination = ent_destination->text(),
            .overwrite = chk_overwrite->isChecked()};
}

QString RestoreDialog::chooser_start(const QLineEdit* field) const {
    const QString text = field->text().trimmed();
    // A folder opens at itself. A file, or a name whose folder exists, opens at that folder; for
    // example, "C:/b/x.zip" opens at C:/b when C:/b exists. Empty text, or a folder that does not
    // exist, falls back to `start_dir_`.
    if (!text.isEmpty()) {
        const QFileInfo info(text);
        if (info.isDir())
            return info.absoluteFilePath();
        if (info.absoluteDir().exists())
            return info.absolutePath();
    }
    return start_dir_;
}

void RestoreDialog::refresh_password_row() {
    // A listed server backup is judged from the listing; anything else is judged by reading the
    // path given.
    if (chosen_) return set_password_row(listed_needs_password(choices_.backups[*chosen_]));
    set_password_row(job::backup_needs_password(to_path(ent_backup->text())));
}

void RestoreDialog::set_password_row(bool needed) {
    // `needs_password_` also decides whether `args()` passes the password.
    needs_password_ = needed;
    lbl_password->setVisible(needed);
    ent_password->setVisible(needed);
    // The field is disabled as well as hidden.
    ent_password->setEnabled(needed);
}

// A cancelled chooser leaves the field unchanged. A choice replaces its text, which through
// `textChanged` drops any listed choice and refreshes the password row.
void RestoreDialog::choose_zip() {
    if (auto file =
            prompts_.open_file(this, {.title = QStringLiteral("Selecione o arquivo de backup"),
                                      .start_dir = chooser_start(ent_backup),
                                      .filter = QStringLiteral("Arquivos compactados (*.zip)")}))
        ent_backup->setText(QDir::toNativeSeparators(*file));
}

void RestoreDialog::choose_folder() {
    if (auto dir =
            prompts_.folder_at(this, QStringLiteral("Selecione a pasta de backup"), chooser_start(ent_backup)))
        ent_backup->setText(QDir::toNativeSeparators(*dir));
}

void RestoreDialog::choose_destination() {
    if (auto dir = prompts_.folder_at(this, QStringLiteral("Selecione a pasta onde restaurar"),
                                      chooser_start(ent_destination)))
        ent_destination->setText(QDir::toNativeSeparators(*dir));
}

void RestoreDialog::try_accept() {
    // The archive may have been replaced since it was chosen.
    refresh_password_row();
    // `check_restore` returns a message when something is wrong and nothing when the restore may
    // start; a message keeps the dialog open.
    if (auto problem = job::check_restore(args(), needs_password_)) {
        prompts_.error(this, TITLE, QString::fromStdString(*problem));
        return;
    }
    accept();
}

}  // namespace tavorel::gui
