// Throughput of the archive writer (plain and AES-256), the per-entry cost of the key derivation,
// and the checksum pass. TAVOREL_BENCH_FILE names a file for the checksum pass (default: a fresh
// 256 MiB file); bench/zip_compare.sh sets it to a finished archive.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "backup_app/backup_engine/file_ops.h"
#include "backup_app/backup_engine/zip_writer.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;

namespace {

fs::path scratch(const std::string& name) { return fs::temp_directory_path() / ("tavorel_bench_" + name); }

// Half text-like, half random, in 1 MiB blocks.
const std::string& mixed_data() {
    static const std::string data = [] {
        std::mt19937 gen(42);
        std::string s(64 * 1024 * 1024, '\0');
        const char* words[] = {"backup ", "arquivo ", "pasta ", "cópia ", "dados ", "de ", "o ", "configuração "};
        for (std::size_t block = 0; block < s.size(); block += BLOCK_SIZE) {
            if ((block / BLOCK_SIZE) % 2 == 0) {
                for (std::size_t i = block; i < block + BLOCK_SIZE; ++i) s[i] = static_cast<char>(gen());
            } else {
                std::size_t i = block;
                while (i < block + BLOCK_SIZE) {
                    const char* w = words[gen() % 8];
                    for (; *w && i < block + BLOCK_SIZE; ++w) s[i++] = *w;
                }
            }
        }
        return s;
    }();
    return data;
}

void write_archive(benchmark::State& state, bool encrypt) {
    const std::string& data = mixed_data();
    fs::path path = scratch("writer.zip");
    for (auto _ : state) {
        fs::remove(path);
        ZipWriter zip(path);
        if (encrypt) zip.set_password("benchmark");
        zip.open_entry({.name = "data.bin", .date_time = zip_date_time_now()});
        for (std::size_t pos = 0; pos < data.size(); pos += BLOCK_SIZE) zip.write(data.data() + pos, BLOCK_SIZE);
        zip.close_entry();
        zip.close();
    }
    fs::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_ZipWriterPlain(benchmark::State& state) { write_archive(state, false); }
void BM_ZipWriterAes256(benchmark::State& state) { write_archive(state, true); }

// One small entry: with a password this is dominated by the key derivation.
void BM_SmallEntry(benchmark::State& state) {
    fs::path path = scratch("small.zip");
    fs::remove(path);
    ZipWriter zip(path);
    if (state.range(0)) zip.set_password("benchmark");
    const std::string text(2048, 'x');
    for (auto _ : state) {
        zip.open_entry({.name = "f.txt", .date_time = zip_date_time_now()});
        zip.write(text.data(), text.size());
        zip.close_entry();
    }
    zip.close();
    fs::remove(path);
}

void BM_Sha256File(benchmark::State& state) {
    const char* given = std::getenv("TAVOREL_BENCH_FILE");
    fs::path path = given ? fs::path(given) : scratch("sha.bin");
    if (!given && !fs::exists(path)) {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 4; ++i) out.write(mixed_data().data(), static_cast<std::streamsize>(mixed_data().size()));
    }
    CancelEvent cancel;
    for (auto _ : state) benchmark::DoNotOptimize(_sha256_file(path, cancel));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}

}  // namespace

BENCHMARK(BM_ZipWriterPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipWriterAes256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
