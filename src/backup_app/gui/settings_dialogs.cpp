/*
 * Builds the three modal settings dialogs (backup, FTP, schedule) from small layout helpers and
 * two fixed-width input widgets, and the window methods that open them. Each dialog is filled from
 * values that gui_logic derives from the window variables and gives its fields back through
 * values(). OK runs copy_back: gui_logic applies the values to a copy of the variables, and a bad
 * whole number shows a box and keeps the dialog open; otherwise the variables are replaced, saved
 * and the dialog accepted. The FTP test runs on a worker that reports only through the message
 * queue. A refused certificate comes back to _handle_ftp_cert, which can pin its fingerprint in
 * the variables and in any open FTP dialog.
 */
#include "backup_app/gui/settings_dialogs.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QVBoxLayout>

#include "backup_app/ftp/ftp_transfer.h"
#include "backup_app/gui/backup_app.h"
#include "backup_app/gui_logic/background_thread.h"
#include "backup_app/gui_logic/ftp_trust.h"

namespace tavorel::gui {

namespace {

using gui_logic::parse_whole_number;

// Qt strings and std::string cross over as UTF-8 in both directions.
QString to_q(const std::string& s) { return QString::fromStdString(s); }
std::string to_s(const QString& q) { return q.toStdString(); }

// The dialog's single frame: row 0, column 0, stretched to all sides, with an inner margin of 12.
QWidget* dialog_frame(QDialog* dialog) {
    // The outer grid has no margins or spacing, so the frame fills the dialog; callers give the
    // frame its own layout and padding.
    auto* outer = new QGridLayout(dialog);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* frame = new QWidget(dialog);
    outer->addWidget(frame, 0, 0);
    return frame;
}

QLabel* label(const QString& text, QMargins gaps, QWidget* parent, Qt::Alignment align = Qt::AlignLeft) {
    auto* l = new QLabel(text, parent);
    l->setContentsMargins(gaps);
    // Vertical centring is always added, so callers pass only the horizontal alignment.
    l->setAlignment(align | Qt::AlignVCenter);
    return l;
}

// `control` inside a holder whose margins are the gaps around it.
QWidget* padded(QWidget* control, QMargins gaps, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* box = new QHBoxLayout(holder);
    box->setContentsMargins(gaps);
    box->setSpacing(0);
    // The control is reparented into the holder; left alignment keeps it at its size hint instead
    // of stretching to the cell.
    control->setParent(holder);
    box->addWidget(control, 0, Qt::AlignLeft | Qt::AlignVCenter);
    return holder;
}

// A row of controls placed left to right; `gaps` before each (0 for none).
QWidget* line(QWidget* parent, std::initializer_list<std::pair<int, QWidget*>> items, QMargins gaps = {}) {
    auto* holder = new QWidget(parent);
    auto* box = new QHBoxLayout(holder);
    box->setContentsMargins(gaps);
    box->setSpacing(0);
    for (const auto& [gap, w] : items) {
        // A gap of 0 adds no spacing at all, and the trailing stretch below pushes the whole row
        // to the left.
        if (gap) box->addSpacing(gap);
        w->setParent(holder);
        box->addWidget(w);
    }
    box->addStretch(1);
    return holder;
}

// "Cancelar" and "OK" (and more before them), right-aligned, with 8 between neighbours.
QWidget* button_row(QWidget* parent, std::initializer_list<QPushButton*> buttons, QMargins gaps) {
    auto* holder = new QWidget(parent);
    auto* box = new QHBoxLayout(holder);
    box->setContentsMargins(gaps);
    box->setSpacing(0);
    // The leading stretch pushes the buttons right; `first` puts spacing only between neighbours,
    // so three buttons get two 8-pixel gaps.
    box->addStretch(1);
    bool first = true;
    for (QPushButton* b : buttons) {
        if (!first) box->addSpacing(8);
        first = false;
        b->setParent(holder);
        box->addWidget(b);
    }
    return holder;
}

QLineEdit* masked(QLineEdit* entry) {
    // Password echo mode hides the typed characters; the style sheet sets the mask character.
    entry->setEchoMode(QLineEdit::Password);
    entry->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));  // "*"
    return entry;
}

// Copies a dialog's values into the window variables; a whole-number field that holds other text
// is named in a box instead, and nothing is copied.
template <typename Apply>
bool copy_back(BackupApp& app, QDialog& dialog, Apply&& apply) {
    // `apply` receives a copy of app._vars, so the window variables stay untouched when parsing
    // fails.
    gui_logic::WindowVars vars;
    try {
        vars = apply(app._vars);
    } catch (const gui_logic::InvalidWholeNumber& e) {
        // The box is parented to the dialog and uses its title; returning false lets the OK and
        // Test handlers return before saving or accepting, so the dialog stays open with the typed
        // text.
        app.prompts().error(&dialog, dialog.windowTitle(), to_q(e.what()));
        return false;
    }
    // Reached only after every field parsed.
    app._set_vars(vars);
    return true;
}

}  // namespace

// --- WholeNumberSpinBox

WholeNumberSpinBox::WholeNumberSpinBox(int minimum, int maximum, int width_chars, QWidget* parent)
    : QAbstractSpinBox(parent), minimum_(minimum), maximum_(maximum), width_chars_(width_chars) {
    // A fixed policy makes the layouts use sizeHint, so the width follows width_chars and not the
    // space available.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void WholeNumberSpinBox::stepBy(int steps) {
    // Text that is not a whole number makes any step jump to minimum_. Otherwise the sum is taken
    // in long long so it cannot overflow int before clamping: with range 1 to 100 and text "100",
    // stepping up gives 101, clamped to 100.
    const std::optional<int> now = parse_whole_number(to_s(value_text()));
    const long long next = now ? static_cast<long long>(*now) + steps : minimum_;
    set_value_text(QString::number(std::clamp<long long>(next, minimum_, maximum_)));
}

// Any text is accepted while typing; the number is checked only when the dialog's values are
// applied.
QValidator::State WholeNumberSpinBox::validate(QString&, int&) const { return QValidator::Acceptable; }

// Nothing is corrected, so the field keeps exactly what was typed.
void WholeNumberSpinBox::fixup(QString&) const {}

QAbstractSpinBox::StepEnabled WholeNumberSpinBox::stepEnabled() const {
    const std::optional<int> now = parse_whole_number(to_s(value_text()));
    // Unparseable text leaves both arrows on so a step can reset it to the minimum; at a bound one
    // arrow is off, e.g. range 0 to 9999 with "0" allows only up.
    if (!now) return StepUpEnabled | StepDownEnabled;
    StepEnabled e = StepNone;
    if (*now < maximum_) e |= StepUpEnabled;
    if (*now > minimum_) e |= StepDownEnabled;
    return e;
}

QSize WholeNumberSpinBox::sizeHint() const {
    // Polishing first makes the font metrics match the font the style will use.
    ensurePolished();
    // The text area is width_chars average characters plus 4 pixels, as tall as the inner line
    // edit; the style then adds its frame and arrow buttons.
    const QSize text(fontMetrics().averageCharWidth() * width_chars_ + 4, lineEdit()->sizeHint().height());
    QStyleOptionSpinBox opt;
    initStyleOption(&opt);
    return style()->sizeFromContents(QStyle::CT_SpinBox, &opt, text, this);
}

// --- CharsLineEdit

CharsLineEdit::CharsLineEdit(int chars, QWidget* parent) : QLineEdit(parent), chars_(chars) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize CharsLineEdit::sizeHint() const {
    QSize hint = QLineEdit::sizeHint();
    // Average character width times chars, plus 6 pixels on each side; the height stays
    // QLineEdit's own.
    hint.setWidth(fontMetrics().averageCharWidth() * chars_ + 2 * 6);
    return hint;
}

// --- "Configurar Backup"

BackupSettingsDialog::BackupSettingsDialog(QWidget* parent, const gui_logic::BackupDialogValues& v)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Configurar Backup"));
    setModal(true);
    QWidget* frame = dialog_frame(this);
    auto* col = new QVBoxLayout(frame);
    col->setContentsMargins(12, 12, 12, 12);
    col->setSpacing(0);

    // Widgets are created on the frame and later reparented into row holders by line and padded.
    chk_local = new QCheckBox(QStringLiteral("Ativar destino Local"), frame);
    chk_zip = new QCheckBox(QStringLiteral("Compactar (.zip)"), frame);
    chk_ts = new QCheckBox(QStringLiteral("Adicionar data e hora no nome"), frame);
    chk_incremental = new QCheckBox(QStringLiteral("Incremental (ZIP)"), frame);
    chk_sha256 = new QCheckBox(QStringLiteral("Gerar SHA-256"), frame);
    chk_encrypt = new QCheckBox(QStringLiteral("Criptografar ZIP"), frame);
    ent_password = masked(new CharsLineEdit(26, frame));
    ent_password->setAccessibleName(QStringLiteral("Senha"));
    chk_mirror = new QCheckBox(QStringLiteral("Espelho (Mirror)"), frame);
    chk_retention = new QCheckBox(QStringLiteral("Retenção"), frame);
    spn_keep_last = new WholeNumberSpinBox(0, 9999, 7, frame);
    spn_keep_last->setAccessibleName(QStringLiteral("Manter últimos"));
    spn_keep_days = new WholeNumberSpinBox(0, 3650, 7, frame);
    spn_keep_days->setAccessibleName(QStringLiteral("Dias"));
    chk_require_ac = new QCheckBox(QStringLiteral("Somente na tomada"), frame);
    chk_cpu_limit = new QCheckBox(QStringLiteral("Limitar CPU (%)"), frame);
    spn_cpu = new WholeNumberSpinBox(1, 100, 6, frame);
    spn_cpu->setAccessibleName(QStringLiteral("Limite de CPU (%)"));
    chk_autostart = new QCheckBox(QStringLiteral("Iniciar com o sistema"), frame);
    btn_cancel = new QPushButton(QStringLiteral("Cancelar"), frame);
    btn_ok = new QPushButton(QStringLiteral("OK"), frame);
    // Enter in a field keeps what was typed; with no default set, Qt would make the first button
    // created the default and Enter would cancel the dialog.
    btn_ok->setDefault(true);

    // Setting the buddy sends keyboard focus to the field when the label's shortcut is used.
    auto* lbl_password = label(QStringLiteral("Senha:"), {0, 0, 8, 0}, frame, Qt::AlignRight);
    lbl_password->setBuddy(ent_password);
    auto* lbl_keep_last = label(QStringLiteral("Manter últimos:"), {12, 0, 6, 0}, frame);
    lbl_keep_last->setBuddy(spn_keep_last);
    auto* lbl_keep_days = label(QStringLiteral("Dias:"), {12, 0, 6, 0}, frame);
    lbl_keep_days->setBuddy(spn_keep_days);

    col->addWidget(chk_local, 0, Qt::AlignLeft);
    col->addSpacing(6);
    for (QCheckBox* c : {chk_zip, chk_ts, chk_incremental, chk_sha256, chk_encrypt}) col->addWidget(c, 0, Qt::AlignLeft);
    // The password row sits 2 pixels below the encrypt box and leaves 8 before the mirror option.
    col->addWidget(line(frame, {{0, lbl_password}, {0, ent_password}}, {0, 2, 0, 8}));
    col->addWidget(chk_mirror, 0, Qt::AlignLeft);
    col->addWidget(line(frame,
                        {{0, chk_retention}, {0, lbl_keep_last}, {0, spn_keep_last}, {0, lbl_keep_days},
                         {0, spn_keep_days}},
                        {0, 8, 0, 0}));
    col->addSpacing(8);
    col->addWidget(chk_require_ac, 0, Qt::AlignLeft);
    col->addWidget(line(frame, {{0, chk_cpu_limit}, {8, spn_cpu}}, {0, 4, 0, 0}));
    col->addSpacing(8);
    col->addWidget(chk_autostart, 0, Qt::AlignLeft);
    col->addWidget(button_row(frame, {btn_cancel, btn_ok}, {0, 12, 0, 0}));
    // The dialog takes the layout's size hint and cannot be resized.
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    // Whole-number fields are filled as text through set_value_text, not as numbers, so whatever
    // the variables hold is shown.
    chk_local->setChecked(v.dest_local);
    chk_zip->setChecked(v.zip);
    chk_ts->setChecked(v.ts);
    chk_incremental->setChecked(v.incremental);
    chk_sha256->setChecked(v.sha256);
    chk_encrypt->setChecked(v.encrypt);
    ent_password->setText(to_q(v.encrypt_password));
    chk_mirror->setChecked(v.mirror_enabled);
    chk_retention->setChecked(v.retention_enabled);
    spn_keep_last->set_value_text(to_q(v.retention_keep_last));
    spn_keep_days->set_value_text(to_q(v.retention_keep_days));
    chk_require_ac->setChecked(v.require_ac);
    chk_cpu_limit->setChecked(v.cpu_limit_enabled);
    spn_cpu->set_value_text(to_q(v.cpu_limit_percent));
    chk_autostart->setChecked(v.autostart);
}

// Whole-number fields come back as their raw text; parsing happens in gui_logic when the values
// are applied.
gui_logic::BackupDialogValues BackupSettingsDialog::values() const {
    return {
        .dest_local = chk_local->isChecked(),
        .zip = chk_zip->isChecked(),
        .ts = chk_ts->isChecked(),
        .incremental = chk_incremental->isChecked(),
        .sha256 = chk_sha256->isChecked(),
        .encrypt = chk_encrypt->isChecked(),
        .encrypt_password = to_s(ent_password->text()),
        .mirror_enabled = chk_mirror->isChecked(),
        .retention_enabled = chk_retention->isChecked(),
        .retention_keep_last = to_s(spn_keep_last->value_text()),
        .retention_keep_days = to_s(spn_keep_days->value_text()),
        .require_ac = chk_require_ac->isChecked(),
        .cpu_limit_enabled = chk_cpu_limit->isChecked(),
        .cpu_limit_percent = to_s(spn_cpu->value_text()),
        .autostart = chk_autostart->isChecked(),
    };
}

// --- "Configurar FTP"

FtpSettingsDialog::FtpSettingsDialog(QWidget* parent, const gui_logic::FtpDialogValues& v) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Configurar FTP"));
    setModal(true);
    QWidget* frame = dialog_frame(this);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setSpacing(0);

    chk_ftp = new QCheckBox(QStringLiteral("Ativar FTP"), frame);
    ent_host = new CharsLineEdit(26, frame);
    // Ports are stepped only within 1 to 65535; typed text is still checked later.
    spn_port = new WholeNumberSpinBox(1, 65535, 8, frame);
    ent_user = new CharsLineEdit(26, frame);
    ent_pass = masked(new CharsLineEdit(26, frame));
    ent_dir = new CharsLineEdit(26, frame);
    chk_tls = new QCheckBox(QStringLiteral("Usar TLS (FTPS explícito)"), frame);
    chk_retention = new QCheckBox(QStringLiteral("Aplicar a retenção também no servidor FTP"), frame);
    lbl_fingerprint = new QLabel(frame);
    // The fingerprint can be selected with the mouse, so the hash can be copied.
    lbl_fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    btn_forget = new QPushButton(QStringLiteral("Esquecer"), frame);
    btn_test = new QPushButton(QStringLiteral("Testar"), frame);
    btn_cancel = new QPushButton(QStringLiteral("Cancelar"), frame);
    btn_ok = new QPushButton(QStringLiteral("OK"), frame);
    btn_ok->setDefault(true);

    grid->addWidget(padded(chk_ftp, {0, 0, 0, 8}, frame), 0, 0, 1, 2, Qt::AlignLeft);
    // Labels and their fields go in rows 1 to 5 in this order, column 0 for labels and column 1
    // for fields.
    const std::pair<const char*, QWidget*> rows[] = {
        {"Host/IP:", ent_host}, {"Porta:", spn_port}, {"Usuário:", ent_user}, {"Senha:", ent_pass},
        {"Dir remoto:", ent_dir}};
    int row = 1;
    for (const auto& [text, field] : rows) {
        auto* l = label(QString::fromUtf8(text), {0, 4, 8, 4}, frame, Qt::AlignRight);
        l->setBuddy(field);
        // The accessible name is the label without its trailing colon, e.g. "Porta:" becomes
        // "Porta".
        field->setAccessibleName(QString::fromUtf8(text).chopped(1));
        grid->addWidget(l, row, 0, Qt::AlignRight);
        grid->addWidget(padded(field, {0, 4, 0, 4}, frame), row, 1, Qt::AlignLeft);
        ++row;
    }
    // Rows 6 to 9 follow the five field rows: TLS, the pinned certificate, FTP retention, then the
    // buttons.
    grid->addWidget(padded(chk_tls, {0, 8, 0, 0}, frame), 6, 0, 1, 2, Qt::AlignLeft);
    row_fingerprint = line(frame, {{0, lbl_fingerprint}, {8, btn_forget}}, {0, 4, 0, 0});
    grid->addWidget(row_fingerprint, 7, 0, 1, 2);
    grid->addWidget(padded(chk_retention, {0, 8, 0, 0}, frame), 8, 0, 1, 2, Qt::AlignLeft);
    grid->addWidget(button_row(frame, {btn_test, btn_cancel, btn_ok}, {0, 12, 0, 0}), 9, 0, 1, 2);
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    // Forgetting clears the pin through set_fingerprint, which also hides this row.
    connect(btn_forget, &QPushButton::clicked, this, [this] { set_fingerprint({}); });

    chk_ftp->setChecked(v.dest_ftp);
    ent_host->setText(to_q(v.host));
    spn_port->set_value_text(to_q(v.port));
    ent_user->setText(to_q(v.user));
    ent_pass->setText(to_q(v.pass));
    ent_dir->setText(to_q(v.dir));
    chk_tls->setChecked(v.tls);
    chk_retention->setChecked(v.retention);
    // Called after chk_tls is set, so a stored pin ticks TLS even if v.tls was false. The
    // tls-toggled handler is connected only after construction, so seeding never asks a question.
    set_fingerprint(v.tls_fingerprint);
}

void FtpSettingsDialog::set_fingerprint(const std::string& fingerprint) {
    fingerprint_ = fingerprint;
    lbl_fingerprint->setText(QStringLiteral("Certificado confiado (SHA-256): ") + to_q(fingerprint));
    // The row shows only while a pin exists; clearing it leaves the TLS box as it is.
    row_fingerprint->setVisible(!fingerprint.empty());
    if (!fingerprint.empty())
        chk_tls->setChecked(true);
}

// The fingerprint comes from fingerprint_, not from the label text.
gui_logic::FtpDialogValues FtpSettingsDialog::values() const {
    return {
        .dest_ftp = chk_ftp->isChecked(),
        .host = to_s(ent_host->text()),
        .port = to_s(spn_port->value_text()),
        .user = to_s(ent_user->text()),
        .pass = to_s(ent_pass->text()),
        .dir = to_s(ent_dir->text()),
        .tls = chk_tls->isChecked(),
        .tls_fingerprint = fingerprint_,
        .retention = chk_retention->isChecked(),
    };
}

// --- "Configurar Agendamento"

ScheduleSettingsDialog::ScheduleSettingsDialog(QWidget* parent, const gui_logic::ScheduleDialogValues& v)
    : QDialog(parent), kind_(v.kind) {
    // kind_ is taken from v.kind before the combo is built, so the initial selection can be found
    // from it.
    setWindowTitle(QStringLiteral("Configurar Agendamento"));
    setModal(true);
    QWidget* frame = dialog_frame(this);
    grid = new QGridLayout(frame);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setSpacing(0);
    // Column 2 and row 9 take the spare space, so the panels stay packed at the top left when the
    // dialog is larger than its contents.
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(9, 1);

    chk_enabled = new QCheckBox(QStringLiteral("Ativar agendamento"), frame);
    cmb_kind = new QComboBox(frame);
    cmb_kind->setEditable(false);
    cmb_kind->setMinimumContentsLength(12);
    cmb_kind->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Items follow SCHEDULE_LABELS in order; a kind is later recovered from the shown label text,
    // not from the index.
    for (const auto& [kind, text] : gui_logic::SCHEDULE_LABELS) cmb_kind->addItem(to_q(std::string(text)));
    auto* lbl_kind = label(QStringLiteral("Tipo:"), {16, 0, 6, 0}, frame, Qt::AlignRight);
    lbl_kind->setBuddy(cmb_kind);
    grid->addWidget(chk_enabled, 0, 0, Qt::AlignLeft);
    grid->addWidget(lbl_kind, 0, 1, Qt::AlignRight);
    grid->addWidget(cmb_kind, 0, 2, Qt::AlignLeft);

    const QMargins six{6, 6, 6, 6};
    // Each panel is a label plus its padded control, hidden until refresh_panels places it in the
    // grid.
    auto panel = [&](const QString& caption, QWidget* control) {
        auto* p = new QWidget(frame);
        auto* box = new QHBoxLayout(p);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
        auto* l = label(caption, six, p);
        l->setBuddy(control);
        box->addWidget(l);
        box->addWidget(padded(control, six, p));
        p->hide();
        return p;
    };
    spn_interval = new WholeNumberSpinBox(1, 10080, 8, frame);
    pnl_interval = panel(QStringLiteral("A cada (min):"), spn_interval);
    ent_time = new CharsLineEdit(10, frame);
    pnl_time = panel(QStringLiteral("Horário (HH:MM):"), ent_time);
    spn_month_day = new WholeNumberSpinBox(1, 31, 6, frame);
    pnl_month = panel(QStringLiteral("Dia do mês:"), spn_month_day);

    pnl_week = new QWidget(frame);
    auto* week = new QGridLayout(pnl_week);
    week->setContentsMargins(0, 0, 0, 0);
    week->setSpacing(0);
    week->addWidget(label(QStringLiteral("Dias:"), six, pnl_week), 0, 0);
    // Monday comes first: chk_days[0] is "Seg", and week_days uses the same index.
    const char* const day_names[] = {"Seg", "Ter", "Qua", "Qui", "Sex", "Sáb", "Dom"};
    for (int i = 0; i < 7; ++i) {
        chk_days[static_cast<std::size_t>(i)] = new QCheckBox(QString::fromUtf8(day_names[i]), pnl_week);
        // The day boxes fill columns 1 to 7 of the week panel, after the "Dias:" label in column
        // 0.
        week->addWidget(padded(chk_days[static_cast<std::size_t>(i)], {3, 6, 3, 6}, pnl_week), 0, i + 1);
    }
    pnl_week->hide();

    btn_cancel = new QPushButton(QStringLiteral("Cancelar"), frame);
    btn_ok = new QPushButton(QStringLiteral("OK"), frame);
    btn_ok->setDefault(true);
    // Buttons go in row 10, after the stretching row 9, and span all three columns.
    grid->addWidget(button_row(frame, {btn_cancel, btn_ok}, {0, 12, 0, 0}), 10, 0, 1, 3);

    chk_enabled->setChecked(v.enabled);
    spn_interval->set_value_text(to_q(v.interval));
    ent_time->setText(to_q(v.time));
    for (std::size_t i = 0; i < 7; ++i) chk_days[i]->setChecked(v.week_days[i]);
    spn_month_day->set_value_text(to_q(v.monthly_day));
    // When kind_ has no label, "Manual" is selected. This runs before the signal is connected, so
    // the explicit on_combo call lays out the panels and rereads kind_ from the selected text.
    cmb_kind->setCurrentText(to_q(std::string(gui_logic::schedule_label(kind_).value_or("Manual"))));
    connect(cmb_kind, &QComboBox::currentTextChanged, this, [this] { on_combo(); });
    on_combo();

    // Activating the layout first makes sizeHint reflect the panels now shown; the minimum of at
    // least 560 by 320 keeps the dialog from shrinking as kinds change.
    layout()->activate();
    const QSize hint = sizeHint();
    setMinimumSize(std::max(hint.width(), 560), std::max(hint.height(), 320));
}

void ScheduleSettingsDialog::refresh_panels() {
    // Every panel is taken out and hidden first, so a panel from the previous kind never lingers.
    for (QWidget* p : {pnl_interval, pnl_time, pnl_week, pnl_month}) {
        grid->removeWidget(p);
        p->hide();
    }
    const auto panels = gui_logic::schedule_panels(kind_);
    // At most two panels are shown, in grid rows 1 and 2; `none` leaves its row empty.
    for (int row = 0; row < 2; ++row) {
        QWidget* p = nullptr;
        switch (panels[static_cast<std::size_t>(row)]) {
            case gui_logic::SchedulePanel::interval: p = pnl_interval; break;
            case gui_logic::SchedulePanel::time: p = pnl_time; break;
            case gui_logic::SchedulePanel::week: p = pnl_week; break;
            case gui_logic::SchedulePanel::month: p = pnl_month; break;
            case gui_logic::SchedulePanel::none: break;
        }
        if (!p) continue;
        grid->addWidget(p, row + 1, 0, 1, 3, Qt::AlignLeft);
        p->show();
    }
}

void ScheduleSettingsDialog::on_combo() {
    // The kind is recovered from the label text, so changing the selection immediately changes
    // what values() reports.
    kind_ = gui_logic::schedule_kind_of_label(to_s(cmb_kind->currentText()));
    refresh_panels();
}

gui_logic::ScheduleDialogValues ScheduleSettingsDialog::values() const {
    gui_logic::ScheduleDialogValues v{
        .enabled = chk_enabled->isChecked(),
        .kind = kind_,
        .interval = to_s(spn_interval->value_text()),
        .time = to_s(ent_time->text()),
        .week_days = {},
        .monthly_day = to_s(spn_month_day->value_text()),
    };
    // Days are copied after the aggregate because an array member cannot be filled from a loop
    // inside it.
    for (std::size_t i = 0; i < 7; ++i) v.week_days[i] = chk_days[i]->isChecked();
    return v;
}

// --- the window's side

void BackupApp::_open_backup_settings() {
    // The dialog lives on the stack for the whole exec call, which is why the handlers can capture
    // it by reference.
    BackupSettingsDialog dialog(this, gui_logic::backup_dialog_values(_vars));
    connect(dialog.btn_cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    // Saving and accepting happen only after copy_back succeeds; a bad number leaves the dialog
    // open and nothing saved.
    connect(dialog.btn_ok, &QPushButton::clicked, &dialog, [this, &dialog] {
        if (!copy_back(*this, dialog, [&](gui_logic::WindowVars vars) {
                return gui_logic::apply_backup_dialog(std::move(vars), dialog.values());
            }))
            return;
        _save();
        dialog.accept();
    });
    _center_modal(&dialog);
    prompts().exec(dialog);
}

void BackupApp::_open_ftp_settings() {
    FtpSettingsDialog dialog(this, gui_logic::ftp_dialog_values(_vars));
    connect(dialog.btn_cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    // Test first copies the dialog's values into the window variables, because _test_ftp reads its
    // settings from there; it neither saves nor closes the dialog.
    connect(dialog.btn_test, &QPushButton::clicked, &dialog, [this, &dialog] {
        if (!copy_back(*this, dialog, [&](gui_logic::WindowVars vars) {
                return gui_logic::apply_ftp_test(std::move(vars), dialog.values());
            }))
            return;
        _test_ftp();
    });
    // Without TLS a pinned certificate means nothing: unticking it asks whether to forget the pin,
    // and a no keeps TLS on.
    connect(dialog.chk_tls, &QCheckBox::toggled, &dialog, [this, &dialog](bool checked) {
        // Only unticking is handled; re-ticking from the "no" branch below emits toggled(true) and
        // returns here.
        if (checked)
            return;
        const std::optional<std::string> question =
            gui_logic::ftp_untick_tls_question(dialog.fingerprint());
        // No question means there is nothing to forget, so TLS is simply turned off.
        if (!question)
            return;
        if (prompts().question(&dialog, QStringLiteral("FTP"), to_q(*question)))
            dialog.set_fingerprint({});
        else
            dialog.chk_tls->setChecked(true);
    });
    connect(dialog.btn_ok, &QPushButton::clicked, &dialog, [this, &dialog] {
        if (!copy_back(*this, dialog, [&](gui_logic::WindowVars vars) {
                return gui_logic::apply_ftp_dialog(std::move(vars), dialog.values());
            }))
            return;
        _save();
        dialog.accept();
    });
    _center_modal(&dialog);
    prompts().exec(dialog);
}

void BackupApp::_open_schedule_settings() {
    ScheduleSettingsDialog dialog(this, gui_logic::schedule_dialog_values(_vars));
    connect(dialog.btn_cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    connect(dialog.btn_ok, &QPushButton::clicked, &dialog, [this, &dialog] {
        if (!copy_back(*this, dialog, [&](gui_logic::WindowVars vars) {
                return gui_logic::apply_schedule_dialog(std::move(vars), dialog.values());
            }))
            return;
        _save();
        dialog.accept();
    });
    _center_modal(&dialog);
    prompts().exec(dialog);
}

void BackupApp::_test_ftp() {
    // The settings come from the window variables, so an empty host is refused before any thread
    // starts.
    const config::BackupConfig cfg = _get_config_from_vars();
    if (cfg.ftp_host.empty()) {
        prompts().error(this, QStringLiteral("FTP"), QStringLiteral("Informe o Host/IP do FTP."));
        return;
    }
    _append_log(QStringLiteral("Testando FTP..."));
    // The worker captures only the queue and a copy of the arguments, never a widget; each outcome
    // posts a "log" line and then one of "ftp_ok", "ftp_cert" or "ftp_fail".
    auto work = [queue = _queue, args = ftp::TestFtpConnectionArgs{
                                     .ftp_host = cfg.ftp_host,
                                     .ftp_port = cfg.ftp_port,
                                     .ftp_user = cfg.ftp_user,
                                     .ftp_pass = cfg.ftp_pass,
                                     .ftp_remote_dir = cfg.ftp_remote_dir,
                                     .ftp_tls = cfg.ftp_tls,
                                     .ftp_tls_fingerprint = cfg.ftp_tls_fingerprint,
                                 }] {
        try {
            const std::string pwd = ftp::test_ftp_connection(args);
            queue->post("log", "FTP OK (dir atual: " + pwd + ")");
            queue->post("ftp_ok");
        } catch (const ftp::FtpCertificateError& e) {
            // The window asks whether to trust the certificate instead of only reporting it.
            queue->post("log", std::string("FTP falhou: ") + e.what());
            // The certificate clause sits before the general one, so a refused certificate reaches
            // the window with its certificate attached.
            queue->post("ftp_cert", ftp::FtpCertificateRefusal{e.what(), e.certificate()});
        } catch (const std::exception& e) {
            queue->post("log", std::string("FTP falhou: ") + e.what());
            queue->post("ftp_fail", std::string(e.what()));
        }
    };
    try {
        // start_worker_ can throw; the catch below reports at once instead of leaving the log
        // waiting for a result.
        start_worker_(std::move(work));
    } catch (const std::exception& e) {
        // No thread, no test: say so now rather than leave the log waiting for a result.
        const QString reason = QString::fromStdString(e.what());
        _append_log(QStringLiteral("FTP falhou: não foi possível iniciar o teste (") + reason + ")");
        prompts().error(this, QStringLiteral("FTP"),
                        QStringLiteral("Não foi possível iniciar o teste do FTP.\n") + reason);
    }
}

void BackupApp::_handle_ftp_cert(const ftp::FtpCertificateRefusal& refusal) {
    const gui_logic::FtpTrustQuestion question =
        gui_logic::ftp_trust_question(refusal.message, refusal.certificate, _vars.ftp_tls_fingerprint);
    // Trust needs a yes to the first question and, when gui_logic adds a confirmation, a yes to
    // that one too; any no leaves the pin unchanged.
    if (!prompts().question(this, QStringLiteral("FTP"), to_q(question.text))) return;
    if (question.confirmation && !prompts().question(this, QStringLiteral("FTP"), to_q(*question.confirmation)))
        return;
    // The pin goes into the window variables but is not saved here; saving happens when OK is
    // pressed in the FTP dialog.
    gui_logic::WindowVars vars = _vars;
    vars.ftp_tls_fingerprint = refusal.certificate.sha256;
    _set_vars(vars);
    // The dialog has no meta-object of its own, so it is told apart from the other dialogs by its type.
    for (QDialog* open : findChildren<QDialog*>())
        if (auto* dialog = dynamic_cast<FtpSettingsDialog*>(open)) dialog->set_fingerprint(refusal.certificate.sha256);
    // The log reminds the user that the pin is kept only after pressing OK.
    _append_log(QStringLiteral("Certificado do servidor FTP confiado (SHA-256 ") + to_q(refusal.certificate.sha256) +
                QStringLiteral("); salve com OK."));
}

}  // namespace tavorel::gui
