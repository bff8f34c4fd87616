// Throughput of the archive writer (plain, AES-256 and on random data), the per-entry cost of the
// key derivation (ours against OpenSSL's), whole-buffer compression of small files (libdeflate
// against zlib), and the checksum pass. TAVOREL_BENCH_FILE names a file for the checksum pass
// (default: a fresh 256 MiB file). The ratios against other tools come from bench/zip_compare.sh.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "backup_app/core/file_ops.h"
#include "backup_app/zip/winzip_aes.h"
#include "backup_app/zip/zip_writer.h"

namespace fs = std::filesystem;
using namespace tavorel::zip;
using namespace tavorel::core;

namespace {

// Each name is a fixed path reused across iterations and runs, so callers remove it before writing
// a new archive.
fs::path scratch(const std::string& name) { return fs::temp_directory_path() / ("tavorel_bench_" + name); }

// Half text-like, half random, in 1 MiB blocks.
const std::string& mixed_data() {
    // Built once, on first use, and shared by the writer and checksum benchmarks; the fixed seed
    // gives the same bytes on every run.
    static const std::string data = [] {
        std::mt19937 gen(42);
        std::string s(64 * 1024 * 1024, '\0');
        const char* words[] = {"backup ", "arquivo ", "pasta ", "cópia ", "dados ", "de ", "o ", "configuração "};
        // Even-numbered blocks get random bytes and odd-numbered ones get words, so compressible
        // and incompressible data alternate.
        for (std::size_t block = 0; block < s.size(); block += BLOCK_SIZE) {
            if ((block / BLOCK_SIZE) % 2 == 0) {
                for (std::size_t i = block; i < block + BLOCK_SIZE; ++i) s[i] = static_cast<char>(gen());
            } else {
                std::size_t i = block;
                while (i < block + BLOCK_SIZE) {
                    const char* w = words[gen() % 8];
                    // Copying stops at the block end, so a word, or a multi-byte character in it,
                    // can be cut off rather than spill into the next block.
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
        // Removing first means each iteration writes a fresh archive.
        fs::remove(path);
        ZipWriter zip(path);
        if (encrypt) zip.set_password("benchmark");
        zip.open_entry({.name = "data.bin"});
        // The writes go in BLOCK_SIZE pieces, which needs data.size() to be a multiple of
        // BLOCK_SIZE.
        for (std::size_t pos = 0; pos < data.size(); pos += BLOCK_SIZE) zip.write(data.data() + pos, BLOCK_SIZE);
        zip.close_entry();
        zip.close();
    }
    fs::remove(path);
    // Throughput counts input bytes, not archive bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_ZipWriterPlain(benchmark::State& state) { write_archive(state, false); }
void BM_ZipWriterAes256(benchmark::State& state) { write_archive(state, true); }

// One small entry: with a password this is dominated by the key derivation.
void BM_SmallEntry(benchmark::State& state) {
    fs::path path = scratch("small.zip");
    fs::remove(path);
    ZipWriter zip(path);
    // Argument 0 writes plain entries and 1 encrypted ones (see the registrations below).
    if (state.range(0)) zip.set_password("benchmark");
    const std::string text(2048, 'x');
    for (auto _ : state) {
        // Every iteration adds another entry to one archive that is opened once. Only the
        // per-entry work is timed, since the close after the loop is outside it.
        zip.open_entry({.name = "f.txt"});
        zip.write(text.data(), text.size());
        zip.close_entry();
    }
    zip.close();
    fs::remove(path);
}

// Random data: the writer should move it at about the speed of a copy, into stored blocks.
void BM_ZipWriterIncompressible(benchmark::State& state) {
    // A separate generator and seed fill the data 8 bytes at a time. 64 MiB is a multiple of 8, so
    // every byte gets written.
    static const std::string data = [] {
        std::mt19937_64 gen(7);
        std::string s(64 * 1024 * 1024, '\0');
        for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
            const std::uint64_t x = gen();
            std::memcpy(s.data() + i, &x, 8);
        }
        return s;
    }();
    fs::path path = scratch("random.zip");
    for (auto _ : state) {
        fs::remove(path);
        ZipWriter zip(path);
        zip.open_entry({.name = "random.bin"});
        for (std::size_t pos = 0; pos < data.size(); pos += BLOCK_SIZE) zip.write(data.data() + pos, BLOCK_SIZE);
        zip.close_entry();
        zip.close();
    }
    fs::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// One WinZip AES-256 key (PBKDF2-HMAC-SHA1, 1000 iterations, 66 bytes): ours, then OpenSSL's.
void BM_KeyDerivation(benchmark::State& state) {
    Pbkdf2HmacSha1 kdf("benchmark");
    // Only the first three salt bytes are set and the rest are zero.
    unsigned char salt[WINZIP_AES_SALT_SIZE] = {1, 2, 3};
    unsigned char out[66];
    for (auto _ : state) {
        // Changing the salt each iteration means no call can reuse an earlier result; the byte
        // wraps from 255 to 0.
        ++salt[0];
        // Argument 1 times the project's derivation and 0 times OpenSSL's. OpenSSL is given the
        // password length 9 explicitly, without the terminator.
        if (state.range(0))
            kdf.derive(salt, sizeof salt, WINZIP_AES_PBKDF2_ITERATIONS, out, sizeof out);
        else
            PKCS5_PBKDF2_HMAC("benchmark", 9, salt, sizeof salt, WINZIP_AES_PBKDF2_ITERATIONS, EVP_sha1(), sizeof out, out);
        // Marks the derived bytes as used so the derivation is not optimised away.
        benchmark::DoNotOptimize(out);
    }
}

// Small text-like files compressed whole: libdeflate (what the read-ahead uses) against zlib at
// the same level, both to their own output size (printed as a counter).
void BM_WholeBuffer(benchmark::State& state) {
    // 200 files of 512 to 66,047 bytes from a fixed seed, so both arms compress the same set.
    // Whole words are appended, so a file can overrun its target by part of a word.
    std::vector<std::string> files;
    std::mt19937 gen(3);
    const char* words[] = {"backup ", "arquivo ", "pasta ", "cópia ", "dados ", "de ", "o ", "configuração\n"};
    for (int i = 0; i < 200; ++i) {
        std::string f;
        const std::size_t size = 512 + gen() % (64 * 1024);
        while (f.size() < size) f += words[gen() % 8];
        files.push_back(f);
    }
    WholeBufferDeflater whole;
    z_stream zs{};
    // Negative window bits make zlib write a raw deflate stream with no header or checksum.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // 256 KiB is well above the largest input (under 65 KiB of text), so one Z_FINISH call has
    // room for the whole output.
    std::vector<unsigned char> out(256 * 1024);
    std::size_t in_bytes = 0, out_bytes = 0;
    for (auto _ : state) {
        for (const std::string& f : files) {
            const auto* p = reinterpret_cast<const unsigned char*>(f.data());
            if (state.range(0)) {
                // This arm takes out.size() after the call as the compressed length.
                whole.deflate(p, f.size(), out);
                out_bytes += out.size();
            } else {
                // Resetting reuses the stream allocated once above instead of setting it up again
                // for each file, and out is restored to its full size before each call.
                deflateReset(&zs);
                zs.next_in = const_cast<unsigned char*>(p);
                zs.avail_in = static_cast<uInt>(f.size());
                out.resize(256 * 1024);
                zs.next_out = out.data();
                zs.avail_out = static_cast<uInt>(out.size());
                deflate(&zs, Z_FINISH);
                out_bytes += out.size() - zs.avail_out;
            }
            in_bytes += f.size();
        }
    }
    deflateEnd(&zs);
    state.SetBytesProcessed(static_cast<std::int64_t>(in_bytes));
    // The ratio is output over input bytes across all iterations, e.g. 300 KiB from 1 MiB gives
    // about 0.29.
    state.counters["ratio"] = static_cast<double>(out_bytes) / static_cast<double>(in_bytes);
}

void BM_Sha256File(benchmark::State& state) {
    const char* given = std::getenv("TAVOREL_BENCH_FILE");
    // A given file is used as it is and never created or deleted; the default file is created only
    // if absent, then kept for later runs.
    fs::path path = given ? fs::path(given) : scratch("sha.bin");
    if (!given && !fs::exists(path)) {
        std::ofstream out(path, std::ios::binary);
        // Four copies of the 64 MiB data make the 256 MiB default file.
        for (int i = 0; i < 4; ++i) out.write(mixed_data().data(), static_cast<std::streamsize>(mixed_data().size()));
    }
    // The event is never set, so each pass reads the whole file.
    CancelEvent cancel;
    for (auto _ : state) benchmark::DoNotOptimize(_sha256_file(path, cancel));
    // e.g. 3 iterations over 256 MiB report 768 MiB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}

}  // namespace

BENCHMARK(BM_ZipWriterPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipWriterAes256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZipWriterIncompressible)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyDerivation)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeBuffer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
