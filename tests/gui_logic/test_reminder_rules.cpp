// What a due scheduled run does, with an injected clock and readings, and the "Próximo:" label.
#include "backup_app/gui_logic/reminder_rules.h"

#include <gtest/gtest.h>

using namespace tavorel::gui_logic;
using tavorel::config::BackupConfig;
using tavorel::scheduler::LocalDateTime;
using tavorel::scheduler::make_local;
using tavorel::scheduler::ScheduleState;
using namespace std::chrono_literals;

namespace {

// Config with interval scheduling switched on; every case starts from it before applying its own
// edit.
BackupConfig scheduled() {
    BackupConfig cfg;
    cfg.schedule_enabled = true;
    cfg.schedule_type = "interval";
    return cfg;
}

}  // namespace

// A busy state, or a hold-back still in force, ignores the reminder without reading the config.
// Otherwise scheduling off or a manual kind ignores it. The battery check applies only with
// require_ac_power, and the CPU check only with cpu_limit_enabled.
TEST(Reminder, ChecksInOrderAndHoldBack) {
    // The fractions of a second in when and now are dropped both in the log line and in the new
    // hold-back end. The log shows 09:00:00, and the hold-back ends at 09:10:01.
    const LocalDateTime when = make_local(2024, 3, 5, 9, 0, 0) + 400ms;
    const LocalDateTime now = make_local(2024, 3, 5, 9, 0, 1) + 750ms;
    const LocalDateTime snooze = make_local(2024, 3, 5, 9, 10, 1);  // now, whole seconds, + 10 min
    struct Case {
        std::string name;
        bool busy = false;
        std::optional<LocalDateTime> snooze_until;
        std::function<void(BackupConfig&)> edit;
        bool battery = false;
        std::optional<double> cpu;
        ReminderDecision expected;
    };
    const auto ac = [](BackupConfig& c) { c.require_ac_power = true; };
    const auto cpu_limit = [](BackupConfig& c) { c.cpu_limit_enabled = true; };
    // The log line shows the due time as day/month hour:minute:second.
    const ReminderDecision run{ReminderAction::run, "Lembrete: backup agendado (05/03 09:00:00).", std::nullopt};
    // A default-constructed decision stands for ignoring: no log line and no hold-back end.
    const ReminderDecision ignore{};
    // A hold-back lasts while now is before snooze_until, so at equality or later the run goes
    // ahead. The CPU holds back only above the limit: 84.5 against 70 holds back, exactly 70 runs,
    // and an unreadable value runs.
    const Case cases[] = {
        {"runs", false, std::nullopt, {}, false, std::nullopt, run},
        {"busy", true, std::nullopt, {}, false, std::nullopt, ignore},
        {"inside the hold-back", false, now + 1us, {}, false, std::nullopt, ignore},
        {"at the hold-back end", false, now, {}, false, std::nullopt, run},
        {"after the hold-back end", false, now - 1s, {}, false, std::nullopt, run},
        {"scheduling switched off", false, std::nullopt, [](BackupConfig& c) { c.schedule_enabled = false; }, false,
         std::nullopt, ignore},
        {"kind set to manual", false, std::nullopt, [](BackupConfig& c) { c.schedule_type = "manual"; }, false,
         std::nullopt, ignore},
        {"on battery", false, std::nullopt, ac, true, std::nullopt,
         {ReminderAction::hold_back, "Agendamento adiado: notebook na bateria.", snooze}},
        {"battery without the setting", false, std::nullopt, {}, true, std::nullopt, run},
        {"cpu above the limit", false, std::nullopt, cpu_limit, false, 84.5,
         {ReminderAction::hold_back, "Agendamento adiado: CPU 84% > 70%.", snooze}},
        {"cpu equal to the limit", false, std::nullopt, cpu_limit, false, 70.0, run},
        {"cpu unreadable", false, std::nullopt, cpu_limit, false, std::nullopt, run},
        // Encryption without a password is not a reminder check: `_run_now` refuses it afterwards.
        {"encryption without password", false, std::nullopt, [](BackupConfig& c) { c.encrypt_enabled = true; }, false,
         std::nullopt, run},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int configs_taken = 0;
        // get_config goes through a counter so each case can check whether the decision read the
        // config at all.
        const ReminderDecision d = decide_reminder({
            .when = when,
            .now = now,
            .busy = c.busy,
            .snooze_until = c.snooze_until,
            .get_config =
                [&] {
                    ++configs_taken;
                    BackupConfig cfg = scheduled();
                    if (c.edit) c.edit(cfg);
                    return cfg;
                },
            .readings = {.on_battery_power = [&] { return c.battery; },
                         .sample_cpu_percent = [&] { return c.cpu; }},
        });
        EXPECT_EQ(d.action, c.expected.action);
        EXPECT_EQ(d.log_line, c.expected.log_line);
        EXPECT_EQ(d.snooze_until, c.expected.snooze_until);
        // The config must be read exactly once, except when busy or still inside a hold-back,
        // where it must not be read.
        EXPECT_EQ(configs_taken, c.busy || (c.snooze_until && now < *c.snooze_until) ? 0 : 1);
    }
}

// Readings that throw must not stop the run; the due time and now lie on either side of a year
// end.
TEST(Reminder, FailingReadingsLetTheRunStart) {
    BackupConfig cfg = scheduled();
    cfg.require_ac_power = cfg.cpu_limit_enabled = true;
    const ReminderDecision d = decide_reminder({
        .when = make_local(2024, 12, 31, 23, 59, 59),
        .now = make_local(2025, 1, 1, 0, 0, 0),
        .get_config = [&] { return cfg; },
        .readings = {.on_battery_power = []() -> bool { throw std::runtime_error("x"); },
                     .sample_cpu_percent = []() -> std::optional<double> { throw std::runtime_error("y"); }},
    });
    EXPECT_EQ(d.action, ReminderAction::run);
    EXPECT_EQ(d.log_line, "Lembrete: backup agendado (31/12 23:59:59).");
}

// The label follows every state; the log gets one line per change of the shown time, and "--" is
// never logged nor remembered.
TEST(ScheduleLabel, OneLogLinePerChange) {
    // The label shows the next run to the minute, so a + 10 s gives the same text. A state
    // switched off or without a time shows --.
    const LocalDateTime a = make_local(2024, 3, 5, 9, 0, 30), b = make_local(2024, 3, 5, 10, 0, 0);
    struct Step {
        ScheduleState st;
        std::string label;
        bool logged;
    } steps[] = {
        {{true, a, std::nullopt}, "Próximo: 05/03 09:00", true},
        {{true, a + 10s, std::nullopt}, "Próximo: 05/03 09:00", false},  // same minute shown
        {{false, a, std::nullopt}, "Próximo: --", false},
        {{true, std::nullopt, std::nullopt}, "Próximo: --", false},
        {{true, a, std::nullopt}, "Próximo: 05/03 09:00", false},  // on again, time unchanged
        {{true, b, a}, "Próximo: 05/03 10:00", true},
        {{true, a, a}, "Próximo: 05/03 09:00", true},
    };
    // last holds the last logged label, and only a logged line updates it. So switching off and
    // back on with the same time logs nothing new.
    std::string last;
    for (const Step& s : steps) {
        // A line is logged only when the label differs from last and is not --.
        const ScheduleLabel l = schedule_label_for(s.st, last);
        EXPECT_EQ(l.label, s.label);
        EXPECT_EQ(l.log_line.has_value(), s.logged) << s.label;
        if (l.log_line) {
            EXPECT_EQ(*l.log_line, s.label);
            last = *l.log_line;
        }
    }
}
