/*
 * Checks how the window handles messages posted to its queue. A test posts (kind, payload) pairs
 * to `_queue`, then calls `_drain_queue` once, and checks the log, the progress labels, the status
 * and the boxes recorded in `prompts`. Messages are handled in posting order. A message whose
 * payload does not fit its kind, or whose kind is unknown, is dropped without a box. The log keeps
 * at most 299 lines. A window from `make_window` starts with 12 log lines, and several tests count
 * from there.
 */
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTimer>

#include "backup_app/gui/segmented_bar.h"

#include "window_fixture.h"

namespace tavorel::test {
namespace {

using core::ProgressInfo;
using Pump = WindowTest;

// Builds a progress record whose fixed numbers give known text. 1536 bytes shows as "1.5 KB"
// (1536/1024), 1048576 shows as "1.0 MB", and 3661 s shows as "ETA 01:01:01" (1 h, 1 min, 1 s).
ProgressInfo progress(double percent, std::string file = {}) {
    return {percent, 1536, 1048576, 3661.0, std::move(file), 1, 2};
}

TEST_F(Pump, LogKeeps299LinesAndThe300thTrimsTheOldest100) {
    auto& w = make_window();
    ASSERT_EQ(w.log_line_count(), 12);
    for (int i = 13; i <= 299; ++i) w._append_log(QString("linha %1").arg(i));
    EXPECT_EQ(w.log_line_count(), 299);
    EXPECT_EQ(log_lines().front(), "Aplicativo aberto.");

    w._append_log(QStringLiteral("linha 300"));
    const QStringList lines = log_lines();
    ASSERT_EQ(lines.size(), 200);
    EXPECT_EQ(lines.front(), "linha 101");
    EXPECT_EQ(lines.back(), "linha 300");
    EXPECT_TRUE(w._txt_log->isReadOnly());
}

// One message containing "\n" adds two lines, so 12 becomes 14. Appending l15 to l298 reaches 298
// lines. "a\nb" then makes 300, which triggers a single trim of 100 and leaves 200.
TEST_F(Pump, AMessageWithALineBreakTakesTwoLinesAndCountsForTheTrim) {
    auto& w = make_window();
    w._queue->post("log", std::string("primeira\nsegunda"));
    w._drain_queue();
    EXPECT_EQ(w.log_line_count(), 14);
    EXPECT_EQ(log_lines().mid(12), (QStringList{"primeira", "segunda"}));

    for (int i = 15; i <= 298; ++i) w._append_log(QString("l%1").arg(i));
    ASSERT_EQ(w.log_line_count(), 298);
    w._append_log(QStringLiteral("a\nb"));  // brings it to 300 lines: one trim
    EXPECT_EQ(w.log_line_count(), 200);
}

// 45.678 shows as "45.7%" in the label but as 45 on the bar. The status keeps "Copiando: a.txt"
// from the earlier record, because the later record has an empty file and does not overwrite it;
// only the file's base name is shown. The two mismatched payloads and the unknown kind leave no
// line and no box. After the drain the pump timer runs again at 150 ms.
TEST_F(Pump, HandlesEverythingInOrderAndDropsOnlyWhatFails) {
    auto& w = make_window();
    const QString status_before = w._lbl_status->text();
    w._queue->post("log", std::string("um"));
    w._queue->post("mystery", std::string("ignored"));
    w._queue->post("log", progress(10));  // wrong payload: its handler fails
    w._queue->post("progress", progress(30, "/x/a.txt"));
    w._queue->post("progress", progress(45.678, ""));
    w._queue->post("log", std::string("dois"));
    w._queue->post("progress", std::string("not a record"));  // fails too
    w._queue->post("log", std::string("três"));
    w._drain_queue();

    EXPECT_EQ(log_lines().mid(12), (QStringList{"um", "dois", "três"}));
    EXPECT_EQ(w._lbl_prog->text(), "45.7% • 1.5 KB / 1.0 MB • ETA 01:01:01");
    EXPECT_EQ(w._progress->value(), 45);
    EXPECT_EQ(w._lbl_status->text(), "Copiando: a.txt");
    EXPECT_NE(w._lbl_status->text(), status_before);
    EXPECT_TRUE(w._pump_timer->isActive());  // re-armed
    EXPECT_EQ(w._pump_timer->interval(), 150);
    EXPECT_TRUE(prompts->shown.empty());
}

// Feeds the same 3000 progress records and 1000 log lines to two windows. One window goes through
// the queue; the other calls the handlers directly in the same order. Every 7th record has no
// file, and every 9th index logs a two-line message. Draining the whole burst at once must end in
// the same visible state.
TEST_F(Pump, ABurstShowsExactlyWhatHandlingEachMessageInTurnShows) {
    auto& w = make_window();
    TempDir other_dir;
    gui::BackupApp one_by_one(gui::BackupAppOptions{.app_dir = other_dir.path(), .prompts = prompts});
    for (int i = 0; i < 3000; ++i) {
        const std::string file = i % 7 == 0 ? "" : "/src/d" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".bin";
        const ProgressInfo p{i / 30.0, i * 1000LL, 3000000, 3000.0 - i, file, i, 3000};
        w._queue->post("progress", p);
        one_by_one._handle_progress(p);
        if (i % 3 == 0) {
            const std::string line = i % 9 == 0 ? "linha " + std::to_string(i) + "\ncontinua" : "linha " + std::to_string(i);
            w._queue->post("log", line);
            one_by_one._append_log(line);
        }
    }
    w._drain_queue();
    EXPECT_EQ(w._lbl_prog->text(), one_by_one._lbl_prog->text());
    EXPECT_EQ(w._lbl_status->text(), one_by_one._lbl_status->text());
    EXPECT_EQ(w._progress->value(), one_by_one._progress->value());
    EXPECT_EQ(w._seg_progress->fills(), one_by_one._seg_progress->fills());
    EXPECT_EQ(w.log_line_count(), one_by_one.log_line_count());
    // Same lines once the time stamps are set aside.
    const QStringList mine = log_lines();
    // The direct window's raw text loses the empty piece after its last line break. An
    // 11-character prefix is cut from each line that starts with '['. Continuation lines of
    // two-line messages are kept whole.
    QStringList theirs = one_by_one._txt_log->toPlainText().split('\n');
    theirs.removeLast();
    for (QString& l : theirs)
        if (l.startsWith('[')) l = l.mid(11);
    EXPECT_EQ(mine, theirs);
}

// Both an unknown kind and an empty kind with an empty payload leave the log, the "Pronto." status
// and the boxes untouched.
TEST_F(Pump, UnknownKindHasNoEffect) {
    auto& w = make_window();
    const QString log_before = w._txt_log->toPlainText();
    w._queue->post("done_later", std::string("x"));
    w._queue->post("", std::monostate{});
    w._drain_queue();
    EXPECT_EQ(w._txt_log->toPlainText(), log_before);
    EXPECT_EQ(w._lbl_status->text(), "Pronto.");
    EXPECT_TRUE(prompts->shown.empty());
}

// "ftp_fail" shows an error box titled FTP, with the fixed text and the reason joined by a line
// break. "ftp_ok" shows an information box. The log line posted after both boxes is still handled
// in the same drain.
TEST_F(Pump, FtpResultBoxesAndMessagesWaitingBehindThem) {
    auto& w = make_window();
    w._queue->post("log", std::string("FTP falhou: recusado"));
    w._queue->post("ftp_fail", std::string("recusado"));
    w._queue->post("ftp_ok", std::monostate{});
    w._queue->post("log", std::string("depois"));
    w._drain_queue();
    ASSERT_EQ(prompts->shown.size(), 2u);
    EXPECT_EQ(prompts->shown[0].kind, "error");
    EXPECT_EQ(prompts->shown[0].title, "FTP");
    EXPECT_EQ(prompts->shown[0].text, "Falha ao conectar no FTP.\nrecusado");
    EXPECT_EQ(prompts->shown[1].kind, "information");
    EXPECT_EQ(prompts->shown[1].text, "Conexão FTP OK.");
    EXPECT_EQ(log_lines().mid(12), (QStringList{"FTP falhou: recusado", "depois"}));
}

TEST_F(Pump, MessagesPostedWhileABoxIsOpenAreHandledInTheSameRunAfterIt) {
    // The "box" posts while it is open, as a worker would meanwhile.
    struct PostingPrompts : ScriptedPrompts {
        gui_logic::MessageQueue* q = nullptr;
        // Runs while the information box is recorded, so the message lands in the queue during the
        // drain that is showing the box.
        void information(QWidget* p, const QString& t, const QString& x) override {
            ScriptedPrompts::information(p, t, x);
            q->post("log", std::string("chegou durante a caixa"));
        }
    };
    auto posting = std::make_shared<PostingPrompts>();
    // Swapped in before `make_window`. The queue pointer is set only afterwards, because the queue
    // belongs to the window.
    prompts = posting;
    auto& w = make_window();
    posting->q = w._queue.get();
    w._queue->post("ftp_ok", std::monostate{});
    w._queue->post("log", std::string("já esperava"));
    w._drain_queue();
    // The message queued during the box goes behind the one that was already waiting, and both are
    // handled in this single drain.
    EXPECT_EQ(log_lines().mid(12), (QStringList{"já esperava", "chegou durante a caixa"}));
}

TEST_F(Pump, SetBusyWritesTheFlagAndTheStatus) {
    auto& w = make_window();
    w._set_busy(true);
    EXPECT_TRUE(w._busy);
    EXPECT_EQ(w._lbl_status->text(), "Backup em andamento...");
    w._set_busy(false);
    EXPECT_FALSE(w._busy);
    EXPECT_EQ(w._lbl_status->text(), "Pronto.");
}

// The toast is recorded by the notifier and adds no line to the log.
TEST_F(Pump, ToastGoesThroughTheNotifier) {
    auto& w = make_window();
    const int lines = w.log_line_count();
    w._try_toast("Backup concluído", "/mnt/b/Backup_docs.zip");
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].first, "Backup concluído");
    EXPECT_EQ(w.log_line_count(), lines);
}

}  // namespace
}  // namespace tavorel::test
