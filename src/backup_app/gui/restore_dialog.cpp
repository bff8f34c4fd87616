#include "backup_app/gui/restore_dialog.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "backup_app/gui/prompts.h"
#include "backup_app/gui/settings_dialogs.h"
#include "backup_app/platform/path_text.h"

namespace tavorel::gui {

namespace {

const QString TITLE = QStringLiteral("Restaurar backup");

std::filesystem::path to_path(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    return platform::path_from_utf8(QDir::toNativeSeparators(trimmed).toStdString());
}

}  // namespace

RestoreDialog::RestoreDialog(QWidget* parent, Prompts& prompts, const QString& start_dir,
                             const RestoreDialogText& typed)
    : QDialog(parent), prompts_(prompts), start_dir_(start_dir) {
    setWindowTitle(TITLE);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(1, 1);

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
    grid->addWidget(new QLabel(QStringLiteral("Backup:"), this), 0, 0);
    grid->addWidget(ent_backup, 0, 1);
    grid->addWidget(choosers, 0, 2);

    ent_destination = new CharsLineEdit(60, this);
    ent_destination->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    btn_destination = new QPushButton(QStringLiteral("Procurar"), this);
    grid->addWidget(new QLabel(QStringLiteral("Restaurar em:"), this), 1, 0);
    grid->addWidget(ent_destination, 1, 1);
    grid->addWidget(btn_destination, 1, 2, Qt::AlignLeft);

    lbl_password = new QLabel(QStringLiteral("Senha:"), this);
    ent_password = new CharsLineEdit(30, this);
    ent_password->setEchoMode(QLineEdit::Password);
    // "*" as in the settings dialogs' password fields.
    ent_password->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    grid->addWidget(lbl_password, 2, 0);
    grid->addWidget(ent_password, 2, 1, Qt::AlignLeft);

    chk_overwrite = new QCheckBox(QStringLiteral("Substituir arquivos existentes"), this);
    grid->addWidget(chk_overwrite, 3, 0, 1, 3);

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
    grid->addWidget(buttons, 4, 0, 1, 3);

    ent_backup->setText(typed.backup);
    ent_destination->setText(typed.destination);
    chk_overwrite->setChecked(typed.overwrite);
    if (typed.backup.isEmpty())
        set_password_row(false);
    else
        refresh_password_row();
    connect(ent_backup, &QLineEdit::textChanged, this, [this] { refresh_password_row(); });
    connect(btn_zip, &QPushButton::clicked, this, &RestoreDialog::choose_zip);
    connect(btn_folder, &QPushButton::clicked, this, &RestoreDialog::choose_folder);
    connect(btn_destination, &QPushButton::clicked, this, &RestoreDialog::choose_destination);
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btn_ok, &QPushButton::clicked, this, &RestoreDialog::try_accept);
}

job::RestoreJobArgs RestoreDialog::args() const {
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
    set_password_row(job::backup_needs_password(to_path(ent_backup->text())));
}

void RestoreDialog::set_password_row(bool needed) {
    needs_password_ = needed;
    lbl_password->setVisible(needed);
    ent_password->setVisible(needed);
    ent_password->setEnabled(needed);
}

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
    if (auto problem = job::check_restore(args(), needs_password_)) {
        prompts_.error(this, TITLE, QString::fromStdString(*problem));
        return;
    }
    accept();
}

}  // namespace tavorel::gui
