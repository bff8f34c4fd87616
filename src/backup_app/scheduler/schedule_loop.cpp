#include "backup_app/scheduler/schedule_loop.h"

#include "backup_app/scheduler/next_run.h"

namespace tavorel::scheduler {

ScheduleLoop::CfgSig ScheduleLoop::signature(const config::BackupConfig& cfg) {
    return {cfg.schedule_enabled, cfg.schedule_type,           cfg.interval_minutes,
            cfg.daily_time_hhmm,  cfg.normalized_weekly_days(), cfg.monthly_day};
}

std::optional<LocalDateTime> ScheduleLoop::next_run_for(const config::BackupConfig& cfg) const {
    try {
        return compute_next_run(cfg, {.now = args_.now(), .last_run = last_run_});
    } catch (...) {
        // An invalid time text: no next run until the text is valid again.
        return std::nullopt;
    }
}

ScheduleState ScheduleLoop::pass() {
    ScheduleState reported{.enabled = last_enabled_, .next_run = std::nullopt, .last_run = last_run_};
    try {
        run_pass(reported);
    } catch (...) {
        next_run_.reset();
        last_cfg_sig_.reset();
    }
    return reported;
}

void ScheduleLoop::run_pass(ScheduleState& reported) {
    std::optional<config::BackupConfig> cfg;
    try {
        cfg = args_.get_config();
    } catch (...) {
    }

    if (!cfg) {
        // Settings that cannot be read give no next run; it is computed afresh once they can.
        next_run_.reset();
        last_cfg_sig_.reset();
    } else {
        last_enabled_ = cfg->schedule_enabled;
        CfgSig sig = signature(*cfg);
        if (!last_enabled_)
            next_run_.reset();
        else if (!next_run_ || sig != last_cfg_sig_)
            next_run_ = next_run_for(*cfg);
        last_cfg_sig_ = std::move(sig);
    }

    reported = ScheduleState{.enabled = last_enabled_, .next_run = next_run_, .last_run = last_run_};
    try {
        if (args_.on_state) args_.on_state(reported);
    } catch (...) {
    }

    if (!cfg || !last_enabled_ || !next_run_) return;
    const LocalDateTime now = args_.now();
    if (now < *next_run_) return;

    bool busy = true;  // a busy flag that cannot be read holds the run back for a minute
    try {
        busy = args_.is_busy ? args_.is_busy() : false;
    } catch (...) {
    }
    if (busy) {
        next_run_ = args_.now() + std::chrono::minutes{1};
        return;
    }

    last_run_ = now;
    try {
        if (args_.on_due) args_.on_due(now);
    } catch (...) {
    }
    // Recomputed even when on_due failed, so one due time is signalled only once.
    std::optional<config::BackupConfig> fresh;
    try {
        fresh = args_.get_config();
    } catch (...) {
    }
    next_run_ = fresh ? next_run_for(*fresh) : std::nullopt;
}

}  // namespace tavorel::scheduler
