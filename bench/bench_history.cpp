// Cost of one history append on a full file (1000 records: append, read back, trim, atomic
// rewrite) and of the viewer's read of the newest 30 records.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "backup_app/history/history.h"

namespace {

using namespace tavorel::history;
namespace fs = std::filesystem;

// Each benchmark gets its own history file in a new temporary folder, so runs never share or
// inherit records, and the folder is removed when the benchmark ends.
struct BenchFile {
    fs::path dir;
    fs::path file;
    BenchFile() {
        // The random suffix keeps two runs started together, or a folder left by an interrupted
        // run, from colliding.
        dir = fs::temp_directory_path() / ("tavorel_bench_history_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        file = dir / "history.jsonl";
        // Filling the file with 1000 appends happens in the constructor, before the timed loop, so
        // only the later appends are measured.
        for (int i = 0; i < 1000; ++i) append_history({.path = file, .entry = record(i)});
    }
    ~BenchFile() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir, ec);
    }
    // `i` makes records differ: it ends the local output name and sets skipped to i % 7 (i = 10
    // gives 3).
    static Record record(int i) {
        return to_record(SuccessRecord{.started_at = "2024-05-31T23:58:00",
                                       .ended_at = "2024-05-31T23:59:07",
                                       .profile = "Padrão",
                                       .local_output = "C:\\Users\\joão\\Backups\\Backup_Documentos_2024-05-31_23-58-00_" +
                                                       std::to_string(i) + ".zip",
                                       .ftp_output = "/backups/Backup_Documentos_2024-05-31_23-58-00.zip",
                                       .skipped = i % 7,
                                       .zip = true,
                                       .sha256 = true});
    }
};

void BM_AppendToFullHistory(benchmark::State& state) {
    BenchFile bench;
    int i = 1000;
    // Numbering continues at 1000 so every timed record is new after the 1000 seeded ones.
    for (auto _ : state) append_history({.path = bench.file, .entry = BenchFile::record(i++)});
    // The counter reports the file's size once all timed appends are done.
    state.counters["bytes"] = static_cast<double>(fs::file_size(bench.file));
}
BENCHMARK(BM_AppendToFullHistory)->Unit(benchmark::kMicrosecond);

void BM_ReadNewest30(benchmark::State& state) {
    BenchFile bench;
    // DoNotOptimize keeps the result in use so the read cannot be dropped.
    for (auto _ : state) benchmark::DoNotOptimize(read_history({.path = bench.file, .limit = 30}));
}
BENCHMARK(BM_ReadNewest30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
