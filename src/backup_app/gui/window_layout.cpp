/*
 * Builds the main window as a five-row grid: the profile bar, the folders group, the quick bar of
 * settings buttons, the action area with buttons, progress and log, and the footer with CPU and
 * RAM bars and status. Text fields, the profile combo and the Local box write straight into _vars
 * and then call refresh_snapshot; buttons call BackupApp's own methods. Spacing is placed through
 * holder widgets, since grid cells have no padding. The settings buttons are painted red or in the
 * default look by a style sheet, and their colours are kept as dynamic properties that
 * button_colors reads back.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>

#include "backup_app/gui/backup_app.h"
#include "backup_app/gui/profile_selector.h"
#include "backup_app/gui/segmented_bar.h"
#include "backup_app/gui_logic/summary.h"

namespace tavorel::gui {

namespace {

constexpr Qt::Alignment WEST = Qt::AlignLeft | Qt::AlignVCenter;
constexpr Qt::Alignment CENTRED = Qt::AlignCenter;
constexpr Qt::Alignment FILL_X = Qt::AlignVCenter;  // fills its cell across, centred down

// A text field that asks for the width of a given number of average characters but, like any
// stretching field, may be made narrower by a smaller window.
class CharWidthLineEdit : public QLineEdit {
public:
    CharWidthLineEdit(int chars, QWidget* parent) : QLineEdit(parent), chars_(chars) {}
    QSize sizeHint() const override {
        QSize s = QLineEdit::sizeHint();
        // Width is the average character width times chars_, plus 12; for example, 7 pixels × 75 +
        // 12 = 537.
        s.setWidth(fontMetrics().averageCharWidth() * chars_ + 2 * 6);
        return s;
    }

private:
    int chars_;
};

// Places `control` in a cell of `grid` with the given outer spacing (left, top, right, bottom)
// and placement; grid layouts have no per-cell padding, so the spacing is a holder's margin.
void place(QGridLayout* grid, QWidget* control, int row, int col, QMargins spacing, Qt::Alignment align,
           int row_span = 1, int col_span = 1) {
    // A label carries its spacing as its own margins, so it stays beside the control it names
    // (screen readers find a label's buddy among its siblings).
    if (auto* label = qobject_cast<QLabel*>(control)) label->setContentsMargins(spacing);
    // With no spacing, and for labels (whose spacing was already set as their own margins), the
    // control goes straight into the grid.
    if (spacing.isNull() || qobject_cast<QLabel*>(control)) {
        grid->addWidget(control, row, col, row_span, col_span, align);
        return;
    }
    // The holder belongs to the grid's widget; its margins provide the spacing, so a field with 8
    // pixels on each side is 16 pixels narrower than its cell.
    auto* holder = new QWidget(grid->parentWidget());
    auto* box = new QHBoxLayout(holder);
    box->setContentsMargins(spacing);
    box->setSpacing(0);
    // Only the horizontal part of the alignment applies inside the holder; without one, the
    // control fills the holder's width.
    box->addWidget(control, 0, align & Qt::AlignHorizontal_Mask ? align : Qt::Alignment());
    grid->addWidget(holder, row, col, row_span, col_span, align);
}

// Zero margins and zero spacing, so that every gap in the window comes from place().
QGridLayout* grid_of(QWidget* frame) {
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    return grid;
}

// Gives the colour as #rrggbb for use in style sheets.
QString colour_name(const QColor& c) { return c.name(QColor::HexRgb); }

}  // namespace

void BackupApp::_build_ui() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* main_grid = grid_of(central);
    // Only column 0 and row 3 (the action area) take extra space when the window grows.
    main_grid->setColumnStretch(0, 1);
    main_grid->setRowStretch(3, 1);

    // Row 0: profile bar.
    auto* frm_profile = new QWidget(central);
    auto* g0 = grid_of(frm_profile);
    g0->setColumnStretch(1, 1);
    auto* lbl_profile = new QLabel(QStringLiteral("Perfil:"), frm_profile);
    _cmb_profile = new ProfileSelector(frm_profile);
    _cmb_profile->setEditable(false);
    // The combo's width comes from 28 characters, not from the longest profile name.
    _cmb_profile->setMinimumContentsLength(28);
    _cmb_profile->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _cmb_profile->setAccessibleName(QStringLiteral("Perfil"));
    lbl_profile->setBuddy(_cmb_profile);
    _btn_new_profile = new QPushButton(QStringLiteral("Novo"), frm_profile);
    _btn_delete_profile = new QPushButton(QStringLiteral("Excluir"), frm_profile);
    place(g0, lbl_profile, 0, 0, {0, 0, 8, 0}, WEST);
    place(g0, _cmb_profile, 0, 1, {}, WEST);
    place(g0, _btn_new_profile, 0, 2, {8, 0, 8, 0}, CENTRED);
    place(g0, _btn_delete_profile, 0, 3, {0, 0, 8, 0}, CENTRED);
    place(main_grid, frm_profile, 0, 0, {12, 12, 12, 6}, FILL_X);
    // currentTextChanged fires on any change, including ones made by code, while activated fires
    // only when the user picks an entry, so only a user's choice calls _on_profile_change.
    connect(_cmb_profile, &QComboBox::currentTextChanged, this, [this](const QString& name) {
        _vars.profile = name.toStdString();
        refresh_snapshot();
    });
    connect(_cmb_profile, &QComboBox::activated, this, &BackupApp::_on_profile_change);
    connect(_btn_new_profile, &QPushButton::clicked, this, &BackupApp::_new_profile);
    connect(_btn_delete_profile, &QPushButton::clicked, this, &BackupApp::_delete_profile);

    // Row 1: folders.
    auto* frm_paths = new QGroupBox(QStringLiteral("Pastas"), central);
    auto* g1 = grid_of(frm_paths);
    // The top margin of half a line's height keeps the first row clear of the group box title.
    g1->setContentsMargins(0, frm_paths->fontMetrics().height() / 2, 0, 0);
    g1->setColumnStretch(1, 1);
    const QMargins p8{8, 8, 8, 8};
    auto* lbl_source = new QLabel(QStringLiteral("Origem:"), frm_paths);
    _ent_source = new CharWidthLineEdit(75, frm_paths);
    _ent_source->setAccessibleName(QStringLiteral("Origem"));
    lbl_source->setBuddy(_ent_source);
    _btn_browse_source = new QPushButton(QStringLiteral("Procurar"), frm_paths);
    _btn_browse_source->setAccessibleDescription(QStringLiteral("Selecione a pasta de origem"));
    auto* lbl_dest = new QLabel(QStringLiteral("Destino:"), frm_paths);
    _ent_dest = new CharWidthLineEdit(75, frm_paths);
    _ent_dest->setAccessibleName(QStringLiteral("Destino"));
    lbl_dest->setBuddy(_ent_dest);
    _btn_browse_dest = new QPushButton(QStringLiteral("Procurar"), frm_paths);
    _btn_browse_dest->setAccessibleDescription(QStringLiteral("Selecione a pasta de destino"));
    place(g1, lbl_source, 0, 0, p8, WEST);
    place(g1, _ent_source, 0, 1, p8, FILL_X);
    place(g1, _btn_browse_source, 0, 2, p8, CENTRED);
    place(g1, lbl_dest, 1, 0, p8, WEST);
    place(g1, _ent_dest, 1, 1, p8, FILL_X);
    place(g1, _btn_browse_dest, 1, 2, p8, CENTRED);
    place(main_grid, frm_paths, 1, 0, {12, 0, 12, 6}, FILL_X);
    // Each keystroke writes the new text into _vars and refreshes the snapshot.
    connect(_ent_source, &QLineEdit::textChanged, this, [this](const QString& t) {
        _vars.source = t.toStdString();
        refresh_snapshot();
    });
    connect(_ent_dest, &QLineEdit::textChanged, this, [this](const QString& t) {
        _vars.dest = t.toStdString();
        refresh_snapshot();
    });
    connect(_btn_browse_source, &QPushButton::clicked, this, &BackupApp::_browse_source);
    connect(_btn_browse_dest, &QPushButton::clicked, this, &BackupApp::_browse_dest);

    // Row 2: quick bar.
    auto* frm_quick = new QWidget(central);
    auto* g2 = grid_of(frm_quick);
    // The empty stretching column 10 takes the spare width, which keeps the four controls packed
    // to the left.
    g2->setColumnStretch(10, 1);
    _chk_local = new QCheckBox(QStringLiteral("Local"), frm_quick);
    _btn_backup = new QPushButton(QStringLiteral("Backup"), frm_quick);
    _btn_ftp = new QPushButton(QStringLiteral("FTP"), frm_quick);
    _btn_sched = new QPushButton(QStringLiteral("Agendamento"), frm_quick);
    place(g2, _chk_local, 0, 0, {0, 0, 10, 0}, CENTRED);
    place(g2, _btn_backup, 0, 1, {0, 0, 10, 0}, CENTRED);
    place(g2, _btn_ftp, 0, 2, {0, 0, 10, 0}, CENTRED);
    place(g2, _btn_sched, 0, 3, {0, 0, 10, 0}, CENTRED);
    place(main_grid, frm_quick, 2, 0, {12, 0, 12, 6}, FILL_X);
    connect(_chk_local, &QCheckBox::toggled, this, [this](bool on) {
        _vars.dest_local = on;
        refresh_snapshot();
    });
    connect(_btn_backup, &QPushButton::clicked, this, &BackupApp::_open_backup_settings);
    connect(_btn_ftp, &QPushButton::clicked, this, &BackupApp::_open_ftp_settings);
    connect(_btn_sched, &QPushButton::clicked, this, &BackupApp::_open_schedule_settings);

    // Row 3: actions.
    auto* frm_actions = new QWidget(central);
    auto* g3 = grid_of(frm_actions);
    g3->setColumnStretch(0, 1);
    g3->setRowStretch(1, 1);

    auto* frm_buttons = new QWidget(frm_actions);
    auto* gb = grid_of(frm_buttons);
    // The empty column 7 takes the spare width, which keeps the buttons and the next-run label
    // packed to the left.
    gb->setColumnStretch(7, 1);
    _btn_save = new QPushButton(QStringLiteral("Salvar"), frm_buttons);
    _btn_run = new QPushButton(QStringLiteral("Executar agora"), frm_buttons);
    _btn_cancel = new QPushButton(QStringLiteral("Cancelar"), frm_buttons);
    _btn_export_log = new QPushButton(QStringLiteral("Exportar log"), frm_buttons);
    _btn_history = new QPushButton(QStringLiteral("Histórico"), frm_buttons);
    _btn_restore = new QPushButton(QStringLiteral("Restaurar"), frm_buttons);
    _lbl_next = new QLabel(QStringLiteral("Próximo: --"), frm_buttons);
    place(gb, _btn_save, 0, 0, {0, 6, 8, 6}, CENTRED);
    place(gb, _btn_run, 0, 1, {8, 6, 8, 6}, CENTRED);
    place(gb, _btn_cancel, 0, 2, {8, 6, 8, 6}, CENTRED);
    place(gb, _btn_export_log, 0, 3, {8, 6, 8, 6}, CENTRED);
    place(gb, _btn_history, 0, 4, {8, 6, 8, 6}, CENTRED);
    place(gb, _btn_restore, 0, 5, {8, 6, 8, 6}, CENTRED);
    place(gb, _lbl_next, 0, 6, {16, 6, 16, 6}, WEST);
    g3->addWidget(frm_buttons, 0, 0, FILL_X);
    connect(_btn_save, &QPushButton::clicked, this, &BackupApp::_save);
    connect(_btn_export_log, &QPushButton::clicked, this, &BackupApp::_export_log);
    connect(_btn_history, &QPushButton::clicked, this, &BackupApp::_show_history);
    connect(_btn_restore, &QPushButton::clicked, this, &BackupApp::_restore);
    connect(_btn_run, &QPushButton::clicked, this, &BackupApp::_run_now);
    connect(_btn_cancel, &QPushButton::clicked, this, &BackupApp::_cancel_backup);

    auto* frm_prog = new QWidget(frm_actions);
    auto* gp = grid_of(frm_prog);
    gp->setColumnStretch(0, 1);
    _seg_progress = new SegmentedBar(frm_prog, 10, 300, 16);
    _seg_progress->setAccessibleName(QStringLiteral("Progresso"));
    _progress = new QProgressBar(frm_prog);
    _progress->setRange(0, 100);
    _progress->setValue(0);
    _progress->setTextVisible(false);
    _progress->setAccessibleName(QStringLiteral("Progresso do backup"));
    _lbl_prog = new QLabel(QStringLiteral("0% • ETA --:--:--"), frm_prog);
    // Like the status line, the ETA label may shrink to 1 pixel, so its text never sets the
    // window's width.
    _lbl_prog->setMinimumWidth(1);
    place(gp, _seg_progress, 0, 0, {0, 6, 0, 2}, WEST);
    place(gp, _progress, 1, 0, {0, 2, 0, 2}, FILL_X);
    // Filling the cell with left-aligned text: a longer text must not wait for a new layout pass.
    _lbl_prog->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    place(gp, _lbl_prog, 2, 0, {0, 0, 0, 8}, FILL_X);
    // Extra height opens around the progress area; it does not grow itself.
    g3->addWidget(frm_prog, 1, 0, Qt::AlignVCenter);

    auto* frm_log = new QWidget(frm_actions);
    auto* gl = grid_of(frm_log);
    gl->setColumnStretch(0, 1);
    _txt_log = new QPlainTextEdit(frm_log);
    _txt_log->setReadOnly(true);
    _txt_log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _txt_log->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _txt_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _txt_log->setAccessibleName(QStringLiteral("Log de atividades"));
    {
        // Fixes the log at exactly five text lines: 5 × line spacing plus the widget's margins,
        // the document margin on both sides and the frame on both sides; for example, 5 × 17 + 0 +
        // 8 + 2 = 95 pixels.
        const QFontMetrics fm(_txt_log->font());
        const int margins = _txt_log->contentsMargins().top() + _txt_log->contentsMargins().bottom();
        const int doc_margin = static_cast<int>(2 * _txt_log->document()->documentMargin());
        _txt_log->setFixedHeight(5 * fm.lineSpacing() + margins + doc_margin + 2 * _txt_log->frameWidth());
    }
    gl->addWidget(_txt_log, 0, 0, FILL_X);
    g3->addWidget(frm_log, 2, 0, FILL_X);
    // With no alignment and with spacing given, the area sits in a holder and fills it both ways,
    // so it takes all of row 3's extra height.
    place(main_grid, frm_actions, 3, 0, {12, 6, 12, 6}, {});

    // Row 4: footer.
    auto* frm_footer = new QWidget(central);
    auto* g4 = grid_of(frm_footer);
    g4->setColumnStretch(0, 0);
    // Column 1 holds the bars and takes the spare width; the percentage labels and the status keep
    // their own widths.
    g4->setColumnStretch(1, 1);
    g4->setColumnStretch(2, 0);
    auto* lbl_cpu = new QLabel(QStringLiteral("CPU:"), frm_footer);
    _seg_cpu = new SegmentedBar(frm_footer, 10, 200, 14);
    _seg_cpu->setAccessibleName(QStringLiteral("CPU"));
    _lbl_cpu_pct = new QLabel(QStringLiteral("--%"), frm_footer);
    _lbl_cpu_pct->setAccessibleDescription(QStringLiteral("Uso de CPU"));
    auto* lbl_ram = new QLabel(QStringLiteral("RAM:"), frm_footer);
    _seg_ram = new SegmentedBar(frm_footer, 10, 200, 14);
    _seg_ram->setAccessibleName(QStringLiteral("RAM"));
    _lbl_ram_pct = new QLabel(QStringLiteral("--%"), frm_footer);
    _lbl_ram_pct->setAccessibleDescription(QStringLiteral("Uso de memória"));
    _lbl_signature = new QLabel(QStringLiteral("Tavorel • backup local e FTP"), frm_footer);
    _lbl_status = new QLabel(QStringLiteral("Pronto."), frm_footer);
    _lbl_status->setAccessibleDescription(QStringLiteral("Situação"));
    // A long file name in the status line must not widen the window.
    _lbl_status->setMinimumWidth(1);
    place(g4, lbl_cpu, 0, 0, {}, WEST);
    place(g4, _seg_cpu, 0, 1, {6, 0, 16, 0}, WEST);
    place(g4, _lbl_cpu_pct, 0, 2, {}, WEST);
    place(g4, lbl_ram, 1, 0, {}, WEST);
    place(g4, _seg_ram, 1, 1, {6, 0, 16, 0}, WEST);
    place(g4, _lbl_ram_pct, 1, 2, {}, WEST);
    // The signature spans the first two columns, leaving column 2 for the status.
    place(g4, _lbl_signature, 2, 0, {}, WEST, 1, 2);
    _lbl_status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    place(g4, _lbl_status, 2, 2, {}, FILL_X);
    place(main_grid, frm_footer, 4, 0, {12, 6, 12, 12}, FILL_X);

    // Tab order follows the layout, row by row.
    QWidget* const chain[] = {_cmb_profile,    _btn_new_profile, _btn_delete_profile, _ent_source, _btn_browse_source,
                              _ent_dest,       _btn_browse_dest, _chk_local,          _btn_backup, _btn_ftp,
                              _btn_sched,      _btn_save,        _btn_run,            _btn_cancel, _btn_export_log,
                              _btn_history,    _btn_restore,     _txt_log};
    // Each widget is chained to the next in turn, so Tab moves from the profile combo through to
    // the log.
    for (std::size_t i = 1; i < std::size(chain); ++i) setTabOrder(chain[i - 1], chain[i]);

    // Runs only after every widget exists: the theme, then the profile list, then the settings
    // buttons' colours, which come from the config built from _vars.
    _try_theme();
    _refresh_profiles();
    _update_config_buttons();
}

ButtonColors BackupApp::button_colors(const QPushButton* btn) {
    // Reads back the colours that _set_status_button stored; a button that was never painted gives
    // invalid colours.
    return {btn->property("tavorel_bg").value<QColor>(), btn->property("tavorel_fg").value<QColor>(),
            btn->property("tavorel_active_bg").value<QColor>(), btn->property("tavorel_active_fg").value<QColor>()};
}

void BackupApp::_set_status_button(QPushButton* btn, bool active) {
    // The default colours are taken once, from the first button passed in, and reused for all of
    // them; the hover and pressed face is 10% darker.
    if (!_btn_default_bg) {
        // Fusion shows a pressed or hovered button a shade darker than its face.
        const QPalette pal = btn->palette();
        _btn_default_bg = pal.color(QPalette::Button);
        _btn_default_fg = pal.color(QPalette::ButtonText);
        _btn_default_active_bg = pal.color(QPalette::Button).darker(110);
        _btn_default_active_fg = pal.color(QPalette::ButtonText);
    }
    // An active button gets a red face with white text and a darker red on hover or press.
    const ButtonColors c = active ? ButtonColors{QColor("#cc0000"), QColor("white"), QColor("#aa0000"), QColor("white")}
                                  : ButtonColors{*_btn_default_bg, *_btn_default_fg, *_btn_default_active_bg,
                                                 *_btn_default_active_fg};
    // The border uses the window palette's Mid colour, placed as %5 in the style sheet.
    const QString border = colour_name(palette().color(QPalette::Mid));
    btn->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; padding: 4px 10px; "
                                      "border: 1px solid %5; border-radius: 2px; }"
                                      "QPushButton:hover, QPushButton:pressed { background-color: %3; color: %4; }")
                           .arg(colour_name(c.bg), colour_name(c.fg), colour_name(c.active_bg),
                                colour_name(c.active_fg), border));
    // The same four colours are stored as properties, so button_colors can report what was
    // applied.
    btn->setProperty("tavorel_bg", c.bg);
    btn->setProperty("tavorel_fg", c.fg);
    btn->setProperty("tavorel_active_bg", c.active_bg);
    btn->setProperty("tavorel_active_fg", c.active_fg);
}

void BackupApp::_update_config_buttons() {
    // Each flag marks whether that settings button is shown in red. An exception thrown while
    // painting is swallowed, and the buttons after the failing one are left unpainted.
    const gui_logic::ConfigButtonStates red = gui_logic::config_button_states(_get_config_from_vars());
    try {
        _set_status_button(_btn_backup, red.backup);
        _set_status_button(_btn_ftp, red.ftp);
        _set_status_button(_btn_sched, red.sched);
    } catch (...) {
    }
}

// The picker returns nothing when cancelled, and then the field stays as it was.
void BackupApp::_browse_source() {
    if (auto picked = prompts().folder(this, QStringLiteral("Selecione a pasta de origem")))
        _ent_source->setText(*picked);  // the field's binding updates the variable
}

void BackupApp::_browse_dest() {
    if (auto picked = prompts().folder(this, QStringLiteral("Selecione a pasta de destino")))
        _ent_dest->setText(*picked);
}

}  // namespace tavorel::gui
