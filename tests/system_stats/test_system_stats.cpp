/*
 * Tests StatsReader against fake /proc and /sys trees in a temporary folder, so every processor,
 * memory and battery reading comes from known file contents. A reader records processor counters
 * when it is made, and each read reports usage since the previous reading. sample_cpu_percent
 * waits through the sources' sleep hook between two readings. The clock, process times and sleep
 * can also be replaced, which drives the fallback used when /proc/stat is missing. Only
 * ThisComputer reads the real machine.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "backup_app/system_stats/system_stats.h"
#include "support/temp_dir.h"

namespace tavorel::system_stats {
namespace {

using test::TempDir;
using test::write_file;

// cpu user nice system idle iowait irq softirq steal guest guest_nice
constexpr const char* kStatBefore =
    "cpu  1000 0 500 8000 500 0 0 0 0 0\ncpu0 1000 0 500 8000 500 0 0 0 0 0\nintr 1 2 3\n";
// +150 user, +50 system, +700 idle, +100 iowait: 200 busy of 1000
constexpr const char* kStatAfter =
    "cpu  1150 0 550 8700 600 0 0 0 25 0\ncpu0 1150 0 550 8700 600 0 0 0 25 0\nintr 1 2 3\n";
// MemTotal is 8000000 kB and MemAvailable is 2000000 kB, so 6000000 kB are in use: the 75 percent
// the first test expects.
constexpr const char* kMeminfo =
    "MemTotal:        8000000 kB\nMemFree:          500000 kB\nMemAvailable:    2000000 kB\n"
    "Buffers:          100000 kB\nCached:          1000000 kB\n";

using Supply = std::map<std::string, std::string>;  // attribute file -> content

// Windows readings come from GetSystemTimes, GlobalMemoryStatusEx and GetSystemPowerStatus, which
// no folder can stand in for; ThisComputer checks them there.
#ifdef _WIN32
#define SKIP_FAKE_TREES_ON_WINDOWS() GTEST_SKIP() << "fake /proc and /sys trees feed the Linux readings only"
#else
#define SKIP_FAKE_TREES_ON_WINDOWS() (void)0
#endif

// A /proc and /sys tree in a temporary folder.
struct FakeSystem {
    TempDir dir;
    std::filesystem::path proc() const { return dir / "proc"; }
    std::filesystem::path sys() const { return dir / "sys"; }

    // A null argument leaves that file out, which models a missing /proc/stat or meminfo.
    FakeSystem(const char* stat = kStatBefore, const char* meminfo = kMeminfo) {
        std::filesystem::create_directories(proc());
        std::filesystem::create_directories(sys());
        if (stat) write_file(proc() / "stat", stat);
        if (meminfo) write_file(proc() / "meminfo", meminfo);
    }
    // Each attribute becomes one file ending in a newline, as sysfs attribute files do.
    void supply(const std::string& name, const Supply& attributes) {
        for (const auto& [file, content] : attributes)
            write_file(sys() / "class" / "power_supply" / name / file, content + "\n");
    }
    StatsSources sources() const { return {.proc_root = proc(), .sys_root = sys()}; }
};

TEST(SystemStats, ProcessorAndMemoryFromTheSystemMetrics) {
    SKIP_FAKE_TREES_ON_WINDOWS();
    FakeSystem system;
    StatsReader reader(system.sources());
    ASSERT_TRUE(reader.metrics_available());
    // The after line also raises guest by 25. Adding that to busy time or to the total would move
    // the result off exactly 20.
    write_file(system.proc() / "stat", kStatAfter);

    Stats stats = reader.read();
    ASSERT_TRUE(stats.cpu_percent.has_value());
    EXPECT_DOUBLE_EQ(*stats.cpu_percent, 20.0);  // since the reader was made, guest time not counted twice
    ASSERT_TRUE(stats.ram_percent.has_value());
    EXPECT_DOUBLE_EQ(*stats.ram_percent, 75.0);

    // Each read moves the baseline, so an unchanged file gives 0 rather than 20 again.
    stats = reader.read();  // nothing happened since the previous reading
    EXPECT_EQ(stats.cpu_percent, 0.0);
}

TEST(SystemStats, CounterRunningBackwardsReadsAsIdle) {
    SKIP_FAKE_TREES_ON_WINDOWS();
    FakeSystem system("cpu  1000 0 500 8000 500 0 0 0\n");
    StatsReader reader(system.sources());
    // Idle rises by 300 while iowait falls by 400; the test expects 0 rather than a negative
    // share.
    write_file(system.proc() / "stat", "cpu  1000 0 500 8300 100 0 0 0\n");  // iowait fell
    EXPECT_EQ(reader.read().cpu_percent, 0.0);

    // With four fields, user rises by 50 and idle by 50: 50 busy of 100 gives 50 percent.
    FakeSystem old_kernel("cpu 100 0 100 800\n");  // four fields only
    StatsReader old_reader(old_kernel.sources());
    write_file(old_kernel.proc() / "stat", "cpu 150 0 100 850\n");
    EXPECT_EQ(old_reader.read().cpu_percent, 50.0);
}

TEST(SystemStats, FailingMemoryReadingLeavesTheProcessorValue) {
    SKIP_FAKE_TREES_ON_WINDOWS();
    struct Case {
        const char* what;
        const char* meminfo;  // nullptr: no file
        std::optional<double> expected;
    };
    // The last case has no MemAvailable: free 100 plus buffers 50 plus cached 250 makes 400 of
    // 1000 kB available, so 60 percent is in use. A zero total must give no value.
    const std::vector<Case> cases = {
        {"no meminfo", nullptr, std::nullopt},
        {"garbage", "nothing to see\n", std::nullopt},
        {"no total", "MemFree: 100 kB\nMemAvailable: 100 kB\n", std::nullopt},
        {"zero total", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
        {"old kernel without MemAvailable", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n",
         60.0},
    };
    for (const auto& c : cases) {
        FakeSystem system(kStatBefore, c.meminfo);
        StatsReader reader(system.sources());
        const Stats stats = reader.read();
        EXPECT_EQ(stats.ram_percent, c.expected) << c.what;
        EXPECT_TRUE(stats.cpu_percent.has_value()) << c.what;
    }

    // A processor reading failing later does not take the memory value with it.
    FakeSystem system;
    StatsReader reader(system.sources());
    // The new stat file has no cpu line, so only the processor reading can fail.
    write_file(system.proc() / "stat", "intr 1 2 3\n");
    const Stats stats = reader.read();
    EXPECT_FALSE(stats.cpu_percent.has_value());
    EXPECT_TRUE(stats.ram_percent.has_value());
}

TEST(SystemStats, BatteryStates) {
    SKIP_FAKE_TREES_ON_WINDOWS();
    const Supply ac_on = {{"type", "Mains"}, {"online", "1"}};
    const Supply ac_off = {{"type", "Mains"}, {"online", "0"}};
    auto battery = [](const char* status) { return Supply{{"type", "Battery"}, {"status", status}}; };
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Supply>> supplies;
        bool on_battery;
    };
    // Any online mains supply means mains power. With every mains supply offline, a present
    // battery means battery power whatever its status, while an empty slot or a device-scoped
    // battery counts as no battery. Without mains supplies, Charging and Not charging mean mains
    // power, while Discharging, Unknown or a battery without a type file mean battery power.
    const std::vector<Case> cases = {
        {"desktop, no power supplies at all", {}, false},
        {"desktop with a mains supply", {{"AC", ac_on}}, false},
        {"desktop with a wireless mouse",
         {{"hid-mouse-battery", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}}, false},
        {"laptop plugged in, charging", {{"AC", ac_on}, {"BAT0", battery("Charging")}}, false},
        {"laptop plugged in, full", {{"ADP1", ac_on}, {"BAT0", battery("Full")}}, false},
        {"laptop unplugged", {{"AC", ac_off}, {"BAT0", battery("Discharging")}}, true},
        {"laptop, mains state wins over battery status", {{"AC", ac_off}, {"BAT0", battery("Full")}}, true},
        {"laptop, one of two mains supplies online", {{"AC", ac_off}, {"USBC", ac_on}, {"BAT0", battery("Unknown")}},
         false},
        {"laptop, plugged-in state undetermined", {{"BAT0", battery("Unknown")}}, true},
        {"laptop, no mains supply, battery discharging", {{"BAT1", battery("Discharging")}}, true},
        {"laptop, no mains supply, battery charging", {{"BAT1", battery("Charging")}}, false},
        {"laptop, held at a charge threshold", {{"BAT0", battery("Not charging")}}, false},
        {"battery slot empty", {{"AC", ac_off}, {"BAT0", {{"type", "Battery"}, {"present", "0"}}}}, false},
        {"battery without a type file", {{"BAT0", {{"status", "Discharging"}}}}, true},
    };
    for (const auto& c : cases) {
        FakeSystem system;
        // With no supplies the whole sys tree is removed, so a missing folder is covered, not only
        // an empty one.
        if (c.supplies.empty()) std::filesystem::remove_all(system.sys());
        for (const auto& [name, attributes] : c.supplies) system.supply(name, attributes);
        StatsReader reader(system.sources());
        EXPECT_EQ(reader.on_battery_power(), c.on_battery) << c.what;
    }
}

TEST(SystemStats, SampleMeasuresOverTwoHundredMilliseconds) {
    SKIP_FAKE_TREES_ON_WINDOWS();
    FakeSystem system;
    std::vector<std::chrono::milliseconds> slept;
    StatsSources sources = system.sources();
    // The hook rewrites /proc/stat during the wait, so the sample sees exactly the 20 percent
    // change and the record shows one 200 ms wait.
    sources.sleep = [&](std::chrono::milliseconds d) {
        slept.push_back(d);
        write_file(system.proc() / "stat", kStatAfter);
    };
    StatsReader reader(sources);
    EXPECT_EQ(reader.sample_cpu_percent(), 20.0);
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds{200}}));

    // Removing the file during the wait makes the second reading fail, so the sample must have no
    // value.
    sources.sleep = [&](std::chrono::milliseconds) { std::filesystem::remove(system.proc() / "stat"); };
    write_file(system.proc() / "stat", kStatBefore);
    StatsReader failing(sources);
    EXPECT_FALSE(failing.sample_cpu_percent().has_value());
}

TEST(SystemStats, FallbackUsesTheProgramsOwnProcessorTime) {
    SKIP_FAKE_TREES_ON_WINDOWS();
    FakeSystem system(nullptr, kMeminfo);  // no /proc/stat: no system metrics
    system.supply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}});
    double clock = 100.0;
    ProcessTimes times{.user = 1.0, .system = 0.5};
    StatsSources sources = system.sources();
    sources.clock = [&] { return clock; };
    sources.process_times = [&] { return times; };
    bool slept = false;
    sources.sleep = [&](std::chrono::milliseconds) { slept = true; };
    StatsReader reader(sources);
    ASSERT_FALSE(reader.metrics_available());

    struct Step {
        const char* what;
        double advance;
        double user;
        double system;
        double expected;
    };
    // In the second step the clock advances 1 s while user plus system time go from 1.5 to 2.0:
    // 0.5 s of processor time in 1 s is 50 percent. In the third, 2.5 s in 1 s gives 250,
    // uncapped. Falling times or a clock going back read as 0, and time used with no elapsed clock
    // reads as 100.
    const std::vector<Step> steps = {
        {"same instant, nothing used", 0.0, 1.0, 0.5, 0.0},
        {"half a processor", 1.0, 1.25, 0.75, 50.0},
        {"several processors, not capped", 1.0, 3.25, 1.25, 250.0},
        {"times reading lower than before", 1.0, 0.1, 0.1, 0.0},
        {"clock going backwards", -5.0, 0.1, 0.1, 0.0},
        {"same instant, a little used", 0.0, 0.1, 0.100001, 100.0},
    };
    for (const auto& s : steps) {
        clock += s.advance;
        times = {s.user, s.system};
        const Stats stats = reader.read();
        ASSERT_TRUE(stats.cpu_percent.has_value()) << s.what;
        EXPECT_NEAR(*stats.cpu_percent, s.expected, 1e-6) << s.what;
        EXPECT_FALSE(stats.ram_percent.has_value()) << s.what;
    }
    // In fallback mode the battery reading is expected to be false despite a discharging BAT0, and
    // sampling returns nothing without sleeping.
    EXPECT_FALSE(reader.on_battery_power());
    EXPECT_FALSE(reader.sample_cpu_percent().has_value());
    EXPECT_FALSE(slept);
}

TEST(SystemStats, ThisComputer) {
    StatsReader reader;
    const Stats stats = reader.read();
    ASSERT_TRUE(stats.cpu_percent.has_value());
#ifdef _WIN32
    // The Win32 readings are always there.
    ASSERT_TRUE(reader.metrics_available());
#endif
    // The 100 percent bound is checked only with system metrics, because the fallback can exceed
    // it across several processors.
    if (reader.metrics_available()) {
        EXPECT_LE(*stats.cpu_percent, 100.0);
        ASSERT_TRUE(stats.ram_percent.has_value());
        EXPECT_GT(*stats.ram_percent, 0.0);
        EXPECT_LE(*stats.ram_percent, 100.0);
        const auto sample = reader.sample_cpu_percent();
        ASSERT_TRUE(sample.has_value());
        EXPECT_GE(*sample, 0.0);
        EXPECT_LE(*sample, 100.0);
    }
}

}  // namespace
}  // namespace tavorel::system_stats
