/*
 * Checks `ProgressTracker` and `_estimate_eta`. The tracker adds up moved bytes and reports
 * percent and ETA through a callback. The ETA is computed from a window of timed samples. Skipped
 * files shrink the total and are logged through a line callback, and `summary` ends with a count
 * and examples of what was skipped. `Recorder` captures both callbacks and supplies a clock the
 * tests move by hand, so sample times are exact.
 */
#include "backup_app/core/progress.h"

#include <gtest/gtest.h>

namespace {
using namespace tavorel::core;
constexpr std::int64_t MiB = 1024 * 1024;

struct Recorder {
    std::vector<ProgressInfo> reports;
    std::vector<std::string> lines;
    double now = 1000.0;
    // The lambdas capture `this`, so the `Recorder` must outlive the tracker it makes.
    ProgressTracker tracker(std::int64_t total, std::int64_t files) {
        return ProgressTracker([this](const ProgressInfo& p) { reports.push_back(p); },
                               [this](const std::string& l) { lines.push_back(l); }, total, files,
                               [this] { return now; });
    }
};
}  // namespace

// The ETA is the bytes left over the rate between the oldest and newest samples. In the
// backwards-clock case, 100 bytes left at 1e8 B/s is the rate 100 moved bytes give over 1e-6 s.
// Going past the total yields 0, never a negative time.
TEST(Progress, EstimateTable) {
    struct Case {
        std::deque<ProgressSample> samples;
        std::int64_t total, done;
        std::optional<double> expected;
    } cases[] = {
        {{}, 100, 0, std::nullopt},
        {{{1.0, 0}}, 100, 0, std::nullopt},                      // one sample
        {{{1.0, 10}, {2.0, 10}}, 100, 10, std::nullopt},          // nothing moved
        {{{1.0, 0}, {3.0, 50}}, 100, 50, 2.0},                    // 25 B/s, 50 left
        {{{1.0, 0}, {1.5, 10}, {3.0, 50}}, 100, 50, 2.0},         // oldest and newest only
        {{{1.0, 0}, {2.0, 200}}, 100, 200, 0.0},                  // past the total
        {{{5.0, 0}, {4.0, 100}}, 200, 100, 100.0 / 1e8},          // clock went backwards
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto eta = _estimate_eta(cases[i].samples, cases[i].total, cases[i].done);
        ASSERT_EQ(eta.has_value(), cases[i].expected.has_value()) << i;
        if (eta) {
            EXPECT_NEAR(*eta, *cases[i].expected, 1e-9) << i;
        }
    }
}

TEST(Progress, ReportKeepsANewestWindowOf25) {
    Recorder r;
    auto t = r.tracker(100 * MiB, 1);
    // Reports fall at 1001 to 1040 s. One MiB is added before each of the first 30, so by 1016 s,
    // 16 MiB have moved.
    for (int i = 0; i < 40; ++i) {
        r.now += 1.0;
        t.add_bytes(i < 30 ? MiB : 0);
        t.report("f");
    }
    ASSERT_EQ(t.samples().size(), 25u);
    EXPECT_EQ(t.samples().front().first, 1016.0);
    EXPECT_EQ(t.samples().back().first, 1040.0);
    // The window spans 16 MiB to 30 MiB over 24 s; 70 MiB are left.
    ASSERT_TRUE(r.reports.back().eta_seconds);
    EXPECT_NEAR(*r.reports.back().eta_seconds, 70.0 / (14.0 / 24.0), 1e-6);
}

TEST(Progress, SkipAdjustsTotalAndPercentCanPass100) {
    Recorder r;
    auto t = r.tracker(100 * MiB, 2);
    t.add_bytes(30 * MiB);
    // Skipping 50 MiB leaves a 50 MiB total. 80 MiB moved then gives 160 percent, and the skip
    // itself reports `big1` as the current file.
    t.skip("/src/big1", 50 * MiB, "Arquivo ignorado (Local): /src/big1");
    EXPECT_EQ(t.total_bytes(), 50 * MiB);
    t.add_bytes(50 * MiB);
    t.report("/src/big2");
    EXPECT_NEAR(r.reports.back().percent, 160.0, 1e-9);
    EXPECT_EQ(r.reports[0].current_file, "/src/big1");
    EXPECT_EQ(r.lines, std::vector<std::string>{"Arquivo ignorado (Local): /src/big1"});

    // The total never drops below what already moved.
    t.skip("/src/x", 500 * MiB, "Arquivo ignorado (Local): /src/x");
    // 100 − 50 − 500 would be negative, so the total stops at the 80 MiB already moved.
    EXPECT_EQ(t.total_bytes(), 80 * MiB);
}

TEST(Progress, SummaryNamesCountAndFirst20Examples) {
    Recorder r;
    auto t = r.tracker(0, 25);
    for (int i = 1; i <= 25; ++i) {
        std::string p = "/src/f" + std::to_string(i);
        t.skip(p, 0, "Arquivo ignorado (Local): " + p);
    }
    r.lines.clear();
    t.summary("Backup");
    // One count line, one heading and the first 20 of the 25 skipped paths.
    ASSERT_EQ(r.lines.size(), 22u);
    EXPECT_EQ(r.lines[0], "Backup concluído com 25 arquivo(s) ignorado(s).");
    EXPECT_EQ(r.lines[1], "Exemplos (até 20):");
    EXPECT_EQ(r.lines[2], "/src/f1");
    EXPECT_EQ(r.lines[21], "/src/f20");
    // Each skip reports once. With a zero total, percent stays 0 rather than dividing by it.
    EXPECT_EQ(r.reports.size(), 25u);
    EXPECT_EQ(r.reports.back().percent, 0.0);  // total 0

    // With nothing skipped, the summary writes no line.
    Recorder clean;
    auto none = clean.tracker(0, 0);
    none.summary("FTP");
    EXPECT_TRUE(clean.lines.empty());
}
