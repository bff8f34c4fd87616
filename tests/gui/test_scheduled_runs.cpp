/*
 * Tests the scheduler's reminders and the next-run label as they reach the window through its
 * queue. A posted reminder drained by _drain_queue goes to _handle_reminder, which checks that no
 * job runs, that scheduling is on and not manual, the mains condition and the CPU limit. A failed
 * battery or CPU check logs a hold-back and sets _snooze_until ten minutes after the current whole
 * second. A reminder that passes logs a line, sends a notification and calls the job runner. The
 * fixture's clock, battery and cpu values feed the checks, and posted schedule states drive
 * _lbl_next and its log lines.
 */
#include <QLabel>

#include "job_window.h"

namespace tavorel::test {
namespace {

using namespace std::chrono;
using scheduler::LocalDateTime;
using scheduler::make_local;
using ScheduledRuns = JobWindowTest;

// The reminder's due time; REMINDER_LINE prints it as day/month and time to the second.
const LocalDateTime WHEN = make_local(2024, 5, 31, 12, 0, 5);
const QString REMINDER_LINE = "Lembrete: backup agendado (31/05 12:00:05).";
const QString NO_PASSWORD = "Criptografia ativada, mas a senha está vazia.";

// Scheduling on, and encryption without a password so that a reminder that passes ends in the
// job runner's own refusal instead of a job.
void scheduled_without_password(gui_logic::WindowVars& v) {
    v.schedule_enabled = true;
    v.schedule_type = "interval";
    v.encrypt = true;
}

TEST_F(ScheduledRuns, TheFiveChecksOfAReminder) {
    struct Case {
        const char* name;
        std::function<void(gui_logic::WindowVars&)> vars;
        bool busy;
        bool battery;
        std::optional<double> cpu;
        QString held_back;  // the hold-back line; empty: no hold-back
        bool passes;        // logs the reminder, notifies and asks the job runner
    };
    // Builds a vars setter that applies scheduled_without_password and then the case's own change.
    const auto with = [](std::function<void(gui_logic::WindowVars&)> more) {
        return [more](gui_logic::WindowVars& v) {
            scheduled_without_password(v);
            more(v);
        };
    };
    const auto ac_only = with([](auto& v) { v.require_ac = true; });
    const auto cpu_50 = with([](auto& v) {
        v.cpu_limit_enabled = true;
        v.cpu_limit_percent = 50;
    });
    // 50.5 prints as 50% by half-to-even rounding yet is still held back, since only a reading
    // above the limit holds the reminder; 50.0 and a failed reading pass.
    const std::vector<Case> cases = {
        {"busy", scheduled_without_password, true, false, {}, "", false},
        {"scheduling off", with([](auto& v) { v.schedule_enabled = false; }), false, false, {}, "", false},
        {"kind manual", with([](auto& v) { v.schedule_type = "manual"; }), false, false, {}, "", false},
        {"on battery", ac_only, false, true, {}, "Agendamento adiado: notebook na bateria.", false},
        {"on mains", ac_only, false, false, {}, "", true},
        {"battery without the condition", scheduled_without_password, false, true, {}, "", true},
        {"cpu above", cpu_50, false, false, 50.6, "Agendamento adiado: CPU 51% > 50%.", false},
        {"cpu above, rounded to even", cpu_50, false, false, 50.5, "Agendamento adiado: CPU 50% > 50%.", false},
        {"cpu equal", cpu_50, false, false, 50.0, "", true},
        {"cpu reading fails", cpu_50, false, false, std::nullopt, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts->shown.clear();
        toasts.clear();
        auto& w = make_job_window();
        set_vars(c.vars);
        w._busy = c.busy;
        battery = c.battery;
        cpu = c.cpu;
        // At 12:00:05.700 the hold-back drops the 700 ms, so it ends at 12:10:05.
        clock = make_local(2024, 5, 31, 12, 0, 5) + milliseconds(700);

        w._queue->post("reminder", WHEN);
        w._drain_queue();

        QStringList expected_log;
        if (!c.held_back.isEmpty()) expected_log << c.held_back;
        if (c.passes) expected_log << REMINDER_LINE;
        EXPECT_EQ(new_log_lines(), expected_log);
        if (c.held_back.isEmpty())
            EXPECT_FALSE(w._snooze_until);
        else
            EXPECT_EQ(w._snooze_until, make_local(2024, 5, 31, 12, 10, 5));
        if (c.passes) {
            EXPECT_EQ(toasts, (std::vector<std::pair<QString, QString>>{
                                  {"Lembrete de backup", "Executando backup agendado agora."}}));
            ASSERT_EQ(prompts->shown.size(), 1u);
            // A passing reminder reaches the job runner, which refuses it with the empty-password
            // box.
            EXPECT_EQ(prompts->shown[0].text, NO_PASSWORD);
        } else {
            EXPECT_TRUE(toasts.empty());
            EXPECT_TRUE(prompts->shown.empty());
        }
        // In every case busy stays as it was set, since the job runner refuses the run.
        EXPECT_EQ(w._busy, c.busy);
    }
}

TEST_F(ScheduledRuns, TheHoldBackEndsAtItsWholeSecond) {
    auto& w = make_job_window();
    set_vars([](auto& v) {
        scheduled_without_password(v);
        v.require_ac = true;
    });
    battery = true;
    // 999 ms before the next second still counts from 12:00:00, so the hold-back ends at 12:10:00.
    clock = make_local(2024, 5, 31, 12, 0, 0) + milliseconds(999);
    w._handle_reminder(WHEN);
    ASSERT_EQ(w._snooze_until, make_local(2024, 5, 31, 12, 10, 0));
    ASSERT_EQ(new_log_lines().size(), 1);

    // Inside the hold-back nothing is even read, off battery or not.
    battery = false;
    clock = make_local(2024, 5, 31, 12, 10, 0) - microseconds(1);
    w._handle_reminder(WHEN);
    EXPECT_EQ(new_log_lines().size(), 1);
    EXPECT_TRUE(prompts->shown.empty());

    // From its end on the checks run again: on battery it is a new hold-back.
    battery = true;
    clock = make_local(2024, 5, 31, 12, 10, 0);
    w._handle_reminder(WHEN);
    EXPECT_EQ(new_log_lines().size(), 2);
    EXPECT_EQ(w._snooze_until, make_local(2024, 5, 31, 12, 20, 0));

    battery = false;
    clock = make_local(2024, 5, 31, 12, 20, 0);
    w._handle_reminder(WHEN);
    // Off battery at the hold-back's end, the reminder passes and meets the refusal box.
    EXPECT_EQ(new_log_lines().back(), REMINDER_LINE);
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].text, NO_PASSWORD);
}

TEST_F(ScheduledRuns, AReminderStartsTheSameJobAndIsIgnoredWhileItRuns) {
    auto& w = make_job_window();
    set_vars([](auto& v) {
        v.schedule_enabled = true;
        v.schedule_type = "daily";
    });
    w._queue->post("reminder", WHEN);
    w._drain_queue();
    EXPECT_TRUE(w._busy);  // stays so until the pump handles the job's end
    EXPECT_EQ(new_log_lines(), (QStringList{REMINDER_LINE, "Iniciando backup...", "Destino: local"}));

    // A reminder a minute later, while the job runs, adds no line.
    w._handle_reminder(WHEN + minutes(1));
    EXPECT_EQ(new_log_lines().size(), 3);

    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(new_log_lines().back().startsWith("Backup concluído: "));
    // One run leaves one history record and no prompt.
    EXPECT_EQ(history().size(), 1u);
    EXPECT_TRUE(prompts->shown.empty());
}

TEST_F(ScheduledRuns, TheLabelFollowsEveryStateAndTheLogEachNewTime) {
    auto& w = make_job_window();
    const LocalDateTime a = make_local(2024, 3, 7, 9, 5, 9);
    const LocalDateTime b = make_local(2024, 12, 31, 23, 0, 0);
    struct Step {
        scheduler::ScheduleState st;
        QString label;
        QStringList log_after;
    };
    // The label shows day/month and the time to the minute, so a + 30 s looks the same as a.
    const QString la = "Próximo: 07/03 09:05", lb = "Próximo: 31/12 23:00";
    const Step steps[] = {
        {{false, std::nullopt, std::nullopt}, "Próximo: --", {}},
        {{true, std::nullopt, std::nullopt}, "Próximo: --", {}},
        {{true, a, std::nullopt}, la, {la}},
        {{true, a + seconds(30), a}, la, {la}},  // same minute shown: no new line
        {{false, std::nullopt, a}, "Próximo: --", {la}},
        {{true, a, a}, la, {la}},  // back on with the same time: shown, not logged again
        {{true, b, a}, lb, {la, lb}},
        {{true, a, b}, la, {la, lb, la}},
    };
    // Each step posts a ScheduleState. The label shows a time only when the first field is true,
    // and, as the steps show, a log line is added only when the shown text differs from the one
    // logged last.
    for (const Step& s : steps) {
        w._queue->post("schedule", s.st);
        w._drain_queue();
        EXPECT_EQ(w._lbl_next->text(), s.label);
        EXPECT_EQ(new_log_lines(), s.log_after);
    }
}

TEST_F(ScheduledRuns, TheSchedulerReportsToTheLabelThroughThePump) {
    auto& w = make_window();
    gui_logic::WindowVars v = w._vars;
    v.schedule_enabled = true;
    v.schedule_type = "interval";
    v.interval = 90;
    // After _set_vars the scheduler's report arrives only through the queue, so the queue is
    // drained until the label changes or ten seconds pass.
    w._set_vars(v);
    const auto deadline = steady_clock::now() + seconds(10);
    while (w._lbl_next->text() == "Próximo: --" && steady_clock::now() < deadline) {
        w._drain_queue();
        std::this_thread::sleep_for(milliseconds(20));
    }
    const QString label = w._lbl_next->text();
    ASSERT_TRUE(label.startsWith("Próximo: ") && label != "Próximo: --");
    // Past the first twelve log lines, the label's text is the one new line.
    EXPECT_EQ(log_lines().mid(12), QStringList{label});
}

}  // namespace
}  // namespace tavorel::test
