/*
 * Tests two window features that work only through prompts and files. Exporting the log asks for a
 * path with the save dialog, writes the log view with the platform's line ends and only then logs
 * "Log exportado". A cancelled export writes nothing, and a path it cannot write shows an error
 * box. The history button reads history.jsonl without ever writing it and shows the newest records
 * first, at most 30, leaving out lines that do not parse. A plain information box says there is
 * nothing yet, and a scrolling text box holds the records; the real version of that box must fit a
 * laptop screen.
 */
#include <QApplication>
#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>

#include "backup_app/config/app_config.h"
#include "backup_app/gui/text_box.h"
#include "backup_app/history/history.h"
#include "window_fixture.h"

namespace tavorel::test {
namespace {

namespace fs = std::filesystem;
using LogExport = WindowTest;
using HistoryBox = WindowTest;

TEST_F(LogExport, WritesTheViewWithPlatformLineEndsAndThenLogs) {
    auto& w = make_window();
    // A line with non-ASCII characters, so the written bytes test the encoding as well as the line
    // ends.
    w._append_log(QStringLiteral("çã • linha"));
    const QString shown = w._txt_log->toPlainText();
    const fs::path target = dir / "exportado.txt";
    // The written file must equal the log exactly, so nothing of this longer content may remain.
    write_file(target, std::string(20000, 'x'));  // replaced
    // The queued path is the answer to the save dialog that the button opens.
    prompts->save_files.push_back(QString::fromStdString(target.string()));
    w._btn_export_log->click();

    ASSERT_EQ(prompts->save_requests.size(), 1u);
    const gui::SaveFileRequest& req = prompts->save_requests[0];
    EXPECT_EQ(req.title, "Salvar log");
    // The suggested name is the current time as log_YYYY-MM-DD_HH-MM-SS.txt.
    EXPECT_TRUE(QRegularExpression(R"(^log_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.txt$)").match(req.default_name).hasMatch())
        << req.default_name.toStdString();
    EXPECT_EQ(req.default_suffix, "txt");
    EXPECT_EQ(req.filter, "Arquivo de texto (*.txt)");

    std::string expected = shown.toStdString();
    ASSERT_EQ(expected.back(), '\n');
    std::string with_ends;
    // Each '\n' in the view becomes config::PLATFORM_NEWLINE in the expected file; all other bytes
    // stay as they are.
    for (char c : expected) with_ends += c == '\n' ? std::string(config::PLATFORM_NEWLINE) : std::string(1, c);
    const std::string written = read_file(target);
    EXPECT_EQ(written, with_ends);
    // The "Log exportado" line is appended after writing, so it must not appear in the file.
    EXPECT_EQ(written.rfind("Log exportado", std::string::npos), std::string::npos);
    EXPECT_EQ(log_lines().back(), QString::fromStdString("Log exportado: " + target.string()));
    // Only the save dialog was shown; success opens no further box.
    EXPECT_EQ(prompts->shown.size(), 1u);
}

TEST_F(LogExport, CancelledWritesAndLogsNothing) {
    auto& w = make_window();
    const QString before = w._txt_log->toPlainText();
    // No path: the save dialog counts as cancelled.
    prompts->save_files.push_back(std::nullopt);
    w._export_log();
    EXPECT_EQ(w._txt_log->toPlainText(), before);
    EXPECT_EQ(prompts->shown.size(), 1u);
    // The program folder stays empty, so no file was created anywhere in it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

TEST_F(LogExport, UnwritablePlaceShowsTheErrorBox) {
    auto& w = make_window();
    const QString before = w._txt_log->toPlainText();
    // The parent folder does not exist, so the write fails.
    const fs::path target = dir / "não existe" / "log.txt";
    prompts->save_files.push_back(QString::fromStdString(target.string()));
    w._export_log();
    // The save dialog first, then the error box.
    ASSERT_EQ(prompts->shown.size(), 2u);
    EXPECT_EQ(prompts->shown[1].kind, "error");
    EXPECT_EQ(prompts->shown[1].title, "Erro");
    EXPECT_TRUE(prompts->shown[1].text.startsWith("Não foi possível exportar o log.\n"));
    EXPECT_TRUE(prompts->shown[1].text.contains(QString::fromStdString(target.string())));
    EXPECT_EQ(w._txt_log->toPlainText(), before);
}

// Builds one successful record line for record i. For i = 7 it ends at 2024-01-01T00:00:07 with
// profile p7, 7 files and 7168 bytes, which the box shows as "7,0 KB".
std::string success_line(int i) {
    return history::serialize_history_line(history::to_record(history::SuccessRecord{
        .started_at = "2024-01-01T00:00:00",
        .ended_at = "2024-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i),
        .profile = "p" + std::to_string(i),
        .skipped = i,
        .files = i,
        .bytes = 1024 * i,
        .duration_s = static_cast<double>(i),
    }));
}

TEST_F(HistoryBox, Cases) {
    const std::string failure = history::serialize_history_line(history::to_record(history::FailureRecord{
        .started_at = "2024-02-02T10:00:00", .ended_at = "2024-02-02T10:00:05", .profile = "Padrão",
        .error = "Backup cancelado."}));
    std::string fifty, damaged;
    for (int i = 1; i <= 50; ++i) fifty += success_line(i) + "\n";
    for (int i = 1; i <= 30; ++i) damaged += (i == 4 || i == 17 ? std::string("{quebrado") : success_line(i)) + "\n";

    // With 50 records only the last 30 are shown, newest first: p50 down to p21. A failure line
    // shows ERRO and has no file, size or time fields.
    const struct {
        const char* what;
        std::optional<std::string> file;  // absent: no history file
        QString kind;                     // the records scroll; the empty history is a plain box
        QString title;
        int lines;
        QString first, last;
    } cases[] = {
        {"no file", std::nullopt, "information", "Histórico", 1, "Nenhum registro ainda.",
         "Nenhum registro ainda."},
        {"empty file", "", "information", "Histórico", 1, "Nenhum registro ainda.",
         "Nenhum registro ainda."},
        {"50 records", fifty, "text_box", "Histórico (últimos 30)", 30,
         "2024-01-01T00:00:50 • OK • p50 • 50 arquivo(s) • 50,0 KB • 50,0 s • ignorados 50",
         "2024-01-01T00:00:21 • OK • p21 • 21 arquivo(s) • 21,0 KB • 21,0 s • ignorados 21"},
        {"2 damaged lines", damaged, "text_box", "Histórico (últimos 30)", 28,
         "2024-01-01T00:00:30 • OK • p30 • 30 arquivo(s) • 30,0 KB • 30,0 s • ignorados 30",
         "2024-01-01T00:00:01 • OK • p1 • 1 arquivo(s) • 1,0 KB • 1,0 s • ignorados 1"},
        {"failure", failure + "\n", "text_box", "Histórico (últimos 30)", 1,
         "2024-02-02T10:00:05 • ERRO • Padrão • ignorados 0",
         "2024-02-02T10:00:05 • ERRO • Padrão • ignorados 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is shared by all cases, so the file from the previous case is removed first.
        fs::remove(dir / "history.jsonl");
        if (c.file) write_file(dir / "history.jsonl", *c.file);
        // A fresh recorder for each case, so shown holds only this case's box.
        prompts = std::make_shared<ScriptedPrompts>();
        auto& w = make_window();
        w._btn_history->click();
        ASSERT_EQ(prompts->shown.size(), 1u);
        EXPECT_EQ(prompts->shown[0].kind, c.kind);
        EXPECT_EQ(prompts->shown[0].title, c.title);
        // An information box with its single message counts as one line.
        const QStringList lines = prompts->shown[0].text.split('\n');
        EXPECT_EQ(lines.size(), c.lines);
        EXPECT_EQ(lines.front(), c.first);
        EXPECT_EQ(lines.back(), c.last);
        if (c.file) {
            EXPECT_EQ(read_file(dir / "history.jsonl"), *c.file);  // never written
        }
    }
}

// Each record here also has a local output, which adds a second line, so thirty records make sixty
// lines.
TEST_F(HistoryBox, ThirtyRecordsScrollInABoxThatFitsALaptopScreen) {
    std::string file;
    for (int i = 1; i <= 30; ++i)
        file += history::serialize_history_line(history::to_record(history::SuccessRecord{
                    .started_at = "2024-01-01T00:00:00",
                    .ended_at =
                        "2024-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i),
                    .profile = "p" + std::to_string(i),
                    .local_output = "/mnt/backup/Backup_Documentos_" + std::to_string(i) + ".zip",
                    .skipped = i,
                    .files = i,
                    .bytes = 1024 * i,
                    .duration_s = static_cast<double>(i),
                })) +
                "\n";
    write_file(dir / "history.jsonl", file);
    auto& w = make_window();
    w._btn_history->click();
    ASSERT_EQ(prompts->shown.size(), 1u);
    const QString text = prompts->shown[0].text;
    QStringList expected;
    // Newest first. The seconds are padded to two digits, so 5 becomes "05", and each record line
    // is followed by its Local line.
    for (int i = 30; i >= 1; --i)
        expected << QStringLiteral("2024-01-01T00:00:%1 • OK • p%2 • %2 arquivo(s) • %2,0 KB • %2,0 s • ignorados %2")
                        .arg(i, 2, 10, QLatin1Char('0'))
                        .arg(i)
                 << QStringLiteral("  Local: /mnt/backup/Backup_Documentos_%1.zip").arg(i);
    EXPECT_EQ(text.split('\n'), expected);

    // The box the real prompts show for it.
    const auto box = gui::make_text_box(&w, prompts->shown[0].title, text);
    box->show();
    // Lets the shown box lay itself out before its scroll bar and sizes are read.
    QApplication::processEvents();
    EXPECT_EQ(box->windowTitle(), "Histórico (últimos 30)");
    const auto* view = box->findChild<QPlainTextEdit*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->toPlainText(), text);
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_GT(view->verticalScrollBar()->maximum(), 0) << "sixty lines need the scroll bar";
    // With a title bar and a task bar it stays on a 1366 x 768 screen.
    EXPECT_LE(box->frameGeometry().height(), 768 - 120);
    // The box never grows taller than the limit the program sets for text boxes.
    EXPECT_LE(box->height(), gui::TEXT_BOX_MAX_HEIGHT);
    // It leaves at least 80 pixels of a 1366-pixel-wide screen.
    EXPECT_LE(box->width(), 1366 - 80);
}

}  // namespace
}  // namespace tavorel::test
