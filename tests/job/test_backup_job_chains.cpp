// Incremental jobs with retention, job after job: whatever retention removed, the newest archive
// still restores the whole source, and old chains are released.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/chain_state.h"
#include "backup_app/backup_engine/restore.h"
#include "backup_app/job/backup_job.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::job;
using tavorel::test::files_below;
using tavorel::test::read_file;
using tavorel::test::set_file_times;
using tavorel::test::TempDir;
using tavorel::test::write_file;

namespace {

int archives_in(const fs::path& dest) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dest)) n += e.path().extension() == ".zip";
    return n;
}

// Moves every output in `dest`, and the profile's chain, one day into the past: the next job runs
// a day later.
void one_day_passes(const fs::path& dest, const fs::path& manifest) {
    for (const auto& e : fs::directory_iterator(dest)) {
        const auto t = fs::last_write_time(e.path()) - std::chrono::hours(24);
        fs::last_write_time(e.path(), t);
    }
    if (auto state = tavorel::backup_engine::read_chain_state(manifest)) {
        state->full_time -= 86400;
        tavorel::backup_engine::write_chain_state(manifest, *state);
    }
}

// What one job of the "Padrão" profile said: its log lines and how it ended.
struct JobOutcome {
    std::vector<std::string> logs;
    std::string kind;  // "done" or "error"
    std::string text;  // the output path, or the error
};

JobOutcome run_job(const tavorel::config::BackupConfig& cfg, const fs::path& app) {
    JobOutcome end;
    tavorel::core::CancelEvent cancel;
    run_backup_job({
        .cfg = cfg,
        .profile = "Padrão",
        .app_dir = app,
        .cancel_event = cancel,
        .post =
            [&](const std::string& kind, Payload payload) {
                if (kind == "log") end.logs.push_back(std::get<std::string>(payload));
                if (kind == "done" || kind == "error") {
                    end.kind = kind;
                    end.text = std::get<std::string>(payload);
                }
            },
    });
    return end;
}

bool logged_line_starting(const JobOutcome& end, const std::string& start) {
    return std::any_of(end.logs.begin(), end.logs.end(),
                       [&](const std::string& line) { return line.starts_with(start); });
}

}  // namespace

TEST(BackupJobChains, NewestArchiveAlwaysRestoresTheWholeSource) {
    struct Case {
        const char* label;
        int keep_last;
        int keep_days;
        int jobs;
        bool daily;  // a day passes between jobs
    };
    const Case cases[] = {
        {"keep the last 4", 4, 0, 9, false},
        {"keep the last 2", 2, 0, 7, false},
        {"keep the last 1", 1, 0, 4, false},
        {"keep 3 days", 0, 3, 9, true},
        {"keep the last 3 and 2 days", 3, 2, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const fs::path src = dir / "Docs", dest = dir / "dest", app = dir / "app";
        for (int i = 0; i < 6; ++i) write_file(src / ("fixo" + std::to_string(i) + ".txt"), "nunca muda " + std::to_string(i));
        fs::create_directories(dest);
        tavorel::config::BackupConfig cfg;
        cfg.source_dir = src.string();
        cfg.destination_dir = dest.string();
        cfg.include_timestamp = false;
        cfg.compress_zip = true;
        cfg.incremental_enabled = true;
        cfg.sha256_enabled = true;
        cfg.retention_enabled = true;
        cfg.retention_keep_last = c.keep_last;
        cfg.retention_keep_days = c.keep_days;
        for (int job = 1; job <= c.jobs; ++job) {
            SCOPED_TRACE("job " + std::to_string(job));
            write_file(src / "muda.txt", "versão " + std::to_string(job));
            write_file(src / "sub" / ("novo" + std::to_string(job) + ".txt"), "novo " + std::to_string(job));
            const JobOutcome end = run_job(cfg, app);
            ASSERT_EQ(end.kind, "done") << end.text;
            const std::string& out = end.text;
            ASSERT_TRUE(fs::exists(out)) << "the job removed its own output";
            if (c.keep_last > 0 && !c.daily) {
                EXPECT_EQ(logged_line_starting(end, "Incremental: a cadeia atual já tem "),
                          job > 1 && (job - 1) % c.keep_last == 0);
            }

            const fs::path back = dir / ("restaurado" + std::to_string(job));
            tavorel::backup_engine::restore_backup({.backup = out, .destination_dir = back});
            EXPECT_EQ(files_below(back), files_below(src));
            if (c.keep_last > 0) {
                EXPECT_LE(archives_in(dest), 2 * c.keep_last - 1);
            }
            if (c.daily) one_day_passes(dest, manifest_path(app, "Padrão"));
        }
    }
}

// Two external disks taken in turns (A, B, B, A, A, B): the disk just written always holds a whole
// chain, so its newest archive restores the source as it is now.
TEST(BackupJobChains, AlternatingDisksEachHoldAWholeChain) {
    TempDir dir;
    const fs::path src = dir / "Docs", app = dir / "app";
    write_file(src / "fixo.txt", "nunca muda");
    tavorel::config::BackupConfig cfg;
    cfg.source_dir = src.string();
    cfg.include_timestamp = false;
    cfg.compress_zip = true;
    cfg.incremental_enabled = true;
    cfg.sha256_enabled = true;
    const char* order = "ABBAAB";
    for (int job = 1; order[job - 1] != '\0'; ++job) {
        const std::string disk(1, order[job - 1]);
        SCOPED_TRACE("job " + std::to_string(job) + " on disk " + disk);
        const fs::path dest = dir / ("disco" + disk);
        fs::create_directories(dest);
        cfg.destination_dir = dest.string();
        write_file(src / "muda.txt", "versão " + std::to_string(job));
        write_file(src / "sub" / ("novo" + std::to_string(job) + ".txt"), "novo " + std::to_string(job));
        const JobOutcome end = run_job(cfg, app);
        ASSERT_EQ(end.kind, "done") << end.text;
        const std::string& out = end.text;
        // A new chain starts whenever the disk changes to one that lacks the current chain.
        EXPECT_EQ(logged_line_starting(end, "Incremental: a cadeia atual não está completa em "),
                  job > 1 && order[job - 1] != order[job - 2]);
        const fs::path back = dir / ("restaurado" + std::to_string(job));
        tavorel::backup_engine::restore_backup({.backup = out, .destination_dir = back});
        EXPECT_EQ(files_below(back), files_below(src));
    }
}
