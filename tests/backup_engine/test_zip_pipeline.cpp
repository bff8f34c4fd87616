#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "backup_app/backup_engine/backup_run.h"
#include "backup_app/core/file_walk.h"
#include "backup_app/zip/zip_pipeline.h"
#include "support/archive_readers.h"
#include "support/temp_dir.h"
#include "zip_test_run.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::zip;
using namespace tavorel::core;
using namespace tavorel::test;

namespace {

constexpr std::size_t MIB = 1024 * 1024;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

std::string text_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    const char* words[] = {"backup ", "arquivo ", "pasta ", "cópia ", "relatório ", "espelho\n"};
    std::string s;
    while (s.size() < n) s += words[gen() % 6];
    s.resize(n);
    return s;
}

class ZipPipeline : public ZipRunFixture {};

}  // namespace

// Hundreds of small files go through the read-ahead thread, files around the one-block limit and
// larger ones through the writer, and one source fails part-way: the archive holds every other
// file in walk order, byte for byte, for every reader, with and without a password.
TEST_F(ZipPipeline, SmallFilesReadAheadKeepWalkOrderAndContents) {
    std::map<std::string, std::string> contents;
    auto add = [&](const std::string& name, std::string data) {
        write_file(src / name, data);
        contents[name] = std::move(data);
    };
    for (int i = 0; i < 400; ++i) {
        const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
        std::size_t size = (i * 7919) % 9000;
        add(name, i % 3 == 0 ? random_bytes(size, i) : text_bytes(size, i));
    }
    add("limite/vazio.txt", "");
    add("limite/menos.bin", text_bytes(MIB - 1, 1));
    add("limite/exato.bin", random_bytes(MIB, 2));
    add("limite/mais.bin", text_bytes(MIB + 1, 3));
    add("limite/grande.bin", random_bytes(MIB, 4) + text_bytes(MIB + MIB / 2, 5));
#ifdef _WIN32
    // Windows has no file that opens and then fails to read; one that another program holds open
    // without sharing fails at the open instead, and is skipped the same way.
    write_file(src / "d3" / "memoria", "bloqueado");
    Unreadable locked(src / "d3" / "memoria");
#else
    // Reading /proc/self/mem from offset 0 fails with an I/O error although opening it works.
    fs::create_symlink("/proc/self/mem", src / "d3" / "memoria");
#endif

    for (std::string password : {"", "senha çã"}) {
        SCOPED_TRACE("password=" + password);
        fs::remove_all(dst);
        auto a = args();
        a.encrypt_enabled = !password.empty();
        a.encrypt_password = password;
        ZipRun run = run_zip(a);
        ASSERT_EQ(run.error, "");
        auto skips = run.messages_starting("Arquivo ignorado (ZIP): ");
        ASSERT_EQ(skips.size(), 1u);
        EXPECT_TRUE(skips[0].starts_with("Arquivo ignorado (ZIP): " + (src / "d3" / "memoria").string() + " ("));
        EXPECT_EQ(run.reports.back().files_done, static_cast<std::int64_t>(contents.size()));

        ZipFacts facts = python_zip_facts(run.out);  // checks every CRC when there is no password
        ASSERT_TRUE(facts.opened) << facts.error;
        EXPECT_FALSE(facts.bad_entry);
        std::vector<std::string> walk;
        for (const fs::path& f : list_files(src))
            if (f.filename() != "memoria") walk.push_back(fs::relative(f, src).generic_string());
        std::vector<std::string> names;
        for (const auto& e : facts.entries) names.push_back(e.name);
        EXPECT_EQ(names, walk);
        for (const auto& e : facts.entries) {
            SCOPED_TRACE(e.name);
            EXPECT_EQ(e.compress_type, password.empty() ? 8 : 99);
            EXPECT_EQ(e.file_size, contents[e.name].size());
            EXPECT_EQ(e.external_attr, 0x01800000u);
            const bool random = e.name.starts_with("d") && std::stoi(e.name.substr(e.name.find("/f") + 2)) % 3 == 0;
            if (password.empty() && random) {
                EXPECT_LE(e.compress_size, e.file_size + e.file_size / 1000 + 16);  // stored blocks
            }
        }

        fs::path out = dir / ("7z" + password);
        auto x = seven_zip_extract(run.out, out, password);
        ASSERT_EQ(x.exit_code, 0) << x.out << x.err;
        std::vector<fs::path> outs = {out};
        if (password.empty()) {
            ASSERT_EQ(unzip_extract(run.out, dir / "unzip").exit_code, 0);
            ASSERT_EQ(bsdtar_extract(run.out, dir / "bsdtar").exit_code, 0);
            outs.push_back(dir / "unzip");
            outs.push_back(dir / "bsdtar");
        }
        for (const fs::path& o : outs)
            for (const auto& [name, data] : contents) EXPECT_EQ(read_file(o / name), data) << o / name;
    }
}

// A cancellation among small files read ahead: nothing is written after it and the run fails
// with the usual message, leaving no archive.
TEST_F(ZipPipeline, CancelAmongFilesReadAheadStopsAtOnce) {
    for (int i = 0; i < 300; ++i) write_file(src / ("f" + std::to_string(1000 + i) + ".txt"), text_bytes(3000, i));
    std::vector<std::string> seen;
    ZipRun run = run_zip(args(), [&](const ProgressInfo& p, CancelEvent& cancel) {
        if (!p.current_file.empty()) seen.push_back(p.current_file);
        if (seen.size() == 50) cancel.set();
    });
    EXPECT_EQ(run.error, "Backup cancelado.");
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_TRUE(fs::is_empty(dst));
    EXPECT_TRUE(run.messages_starting("Arquivo ignorado").empty());
}

namespace {

// Runs the backup on its own thread and gives it `limit` to end. A run that hangs cannot be
// stopped from outside, so the test program ends at once with the failure instead of hanging.
ZipRun run_zip_within(const RunBackupArgs& a, std::chrono::seconds limit) {
    auto done = std::make_shared<std::promise<ZipRun>>();
    std::future<ZipRun> result = done->get_future();
    std::thread([a, done] { done->set_value(run_zip(a)); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "the ZIP run did not end within %lld s\n", static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    return result.get();
}

}  // namespace

// Files that do not compress fill the read-ahead queue in fewer entries than a batch; files that
// do, and mixes of both, must never stall the two sides of the pipeline either.
TEST_F(ZipPipeline, NoShapeOfFilesStallsTheReadAhead) {
    struct Shape {
        const char* name;
        int small_text_files;  // written first
        int files;
        std::size_t size;
    };
    const Shape shapes[] = {
        {"40 x 700 KiB", 0, 40, 716800},
        {"36 x 1 MiB", 0, 36, MIB},
        {"40 x 560 KiB", 0, 40, 560 * 1024},
        {"300 small, then 40 x 900 KiB", 300, 40, 900 * 1024},
    };
    for (const Shape& shape : shapes) {
        fs::remove_all(src);
        std::map<std::string, std::string> contents;
        for (int i = 0; i < shape.small_text_files; ++i)
            contents["a/t" + std::to_string(1000 + i) + ".txt"] = text_bytes(2000 + i, i);
        for (int i = 0; i < shape.files; ++i)
            contents["b/foto" + std::to_string(100 + i) + ".jpg"] = random_bytes(shape.size, i);
        for (const auto& [name, data] : contents) write_file(src / name, data);
        for (std::string password : {"", "s3nha"}) {
            SCOPED_TRACE(std::string(shape.name) + (password.empty() ? "" : ", encrypted"));
            fs::remove_all(dst);
            auto a = args();
            a.encrypt_enabled = !password.empty();
            a.encrypt_password = password;
            // A hang is for ever; the limit only has to be far above a slow machine's time (about 1 s here).
            ZipRun run = run_zip_within(a, std::chrono::seconds(180));
            ASSERT_EQ(run.error, "");
            const fs::path out = dir / "out";
            fs::remove_all(out);
            auto x = seven_zip_extract(run.out, out, password);
            ASSERT_EQ(x.exit_code, 0) << x.out << x.err;
            EXPECT_EQ(list_files(out).size(), contents.size());
            for (const auto& [name, data] : contents) EXPECT_EQ(read_file(out / name), data) << name;
        }
    }
}

#ifndef _WIN32
// The writer waits for a lane that is stuck reading a source (here a pipe nobody writes to yet):
// "Cancelar" ends that wait at once, without waiting for the source.
TEST(ZipPipelineWaits, CancelEndsTheWritersWaitForALane) {
    TempDir dir;
    const fs::path fifo = dir / "fila";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    PathList list(dir.path());
    list.push_back(fifo);
    const FileSelection files(list);
    CancelEvent cancel;
    int writer_end = -1;
    {
        SmallEntryPrefetcher ahead(files, cancel);
        // The lane now sits in the pipe's open; holding the other end lets it reach the read.
        writer_end = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(writer_end, 0);
        auto next = std::async(std::launch::async, [&] { return ahead.next(); });
        EXPECT_EQ(next.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        cancel.set();
        const bool ended = next.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        ::close(writer_end);  // lets the lane finish either way
        ASSERT_TRUE(ended) << "the writer kept waiting after the cancellation";
        EXPECT_FALSE(next.get().prepared);
    }
}
#endif
