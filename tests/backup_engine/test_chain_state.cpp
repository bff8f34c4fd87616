// Where the next archive of an incremental chain stands: its number, and whether the chain can go
// on in the folder that receives it, run after run.
#include "backup_app/backup_engine/chain_state.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup_app/backup_engine/backup_chain.h"
#include "backup_app/backup_engine/restore.h"
#include "backup_app/zip/zip_writer.h"
#include "support/temp_dir.h"
#include "zip_test_run.h"

namespace fs = std::filesystem;
using namespace tavorel::backup_engine;
using namespace tavorel::zip;
using namespace tavorel::test;

namespace {

const std::string ID(32, 'a');
const std::string OTHER_ID(32, 'b');

// An archive of chain `id` numbered `seq`, holding one entry with `data`.
void chain_archive(const fs::path& path, const std::string& id, std::uint64_t seq,
                   const std::string& data) {
    fs::create_directories(path.parent_path());
    ZipWriter zip(path);
    zip.open_entry({.name = "a.txt"});
    zip.write(data.data(), data.size());
    zip.close_entry();
    zip.set_comment(format_chain_comment(
        {.chain_id = id, .sequence = seq, .full = seq == 1, .source = "/src/Docs"}));
    zip.close();
}

// Restores `archive` with its chain into a fresh folder below `dir` and gives what came back.
std::map<std::string, std::string> restored(const fs::path& archive, const fs::path& dir) {
    static int n = 0;
    const fs::path back = dir / ("restaurado" + std::to_string(++n));
    const RestoreResult r = restore_backup({.backup = archive, .destination_dir = back});
    EXPECT_EQ(r.failed, 0);
    return files_below(back);
}

std::uint64_t sequence_of(const fs::path& archive) {
    const auto rec = read_chain_record(archive);
    EXPECT_TRUE(rec);
    return rec ? rec->sequence : 0;
}

const std::string NEW_CHAIN_END = "; iniciando nova cadeia com backup completo.";

}  // namespace

// The next number is one past the highest the chain state or the destination's archives of the
// chain show; a destination that lacks an earlier member, or holds two different archives with one
// number, starts a new chain when the destination keeps the chain.
TEST(ChainState, PlanFollowsTheArchivesInTheDestination) {
    struct Archive {
        std::uint64_t seq;
        std::string data;  // "copy" copies the archive before it
    };
    struct Case {
        const char* label;
        std::vector<Archive> archives;
        std::uint64_t state_seq;
        bool confirm;
        int keep_last;
        std::uint64_t want_seq;  // 1: a new chain
        std::string want_reason;
    };
    const std::string incomplete =
        "Incremental: a cadeia atual não está completa em E:\\Backups" + NEW_CHAIN_END;
    const std::string twice =
        "Incremental: a cadeia atual tem mais de um arquivo de sequência 2 em E:\\Backups" +
        NEW_CHAIN_END;
    const std::string retention =
        "Incremental: a cadeia atual já tem 3 backup(s) e a retenção mantém 3" + NEW_CHAIN_END;
    const std::vector<Archive> three = {{1, "1"}, {2, "2"}, {3, "3"}};
    const Case cases[] = {
        {"archive 3 without its chain state", three, 2, false, 0, 4, ""},
        {"the same, the destination keeps the chain", three, 2, true, 0, 4, ""},
        {"the state ahead of a staging folder", {{1, "1"}}, 3, false, 0, 4, ""},
        {"all there", {{1, "1"}, {2, "2"}}, 2, true, 0, 3, ""},
        {"a member elsewhere", {{1, "1"}, {3, "3"}}, 3, true, 0, 1, incomplete},
        {"the newest member elsewhere", {{1, "1"}, {2, "2"}}, 3, true, 0, 1, incomplete},
        {"nothing of the chain", {}, 2, true, 0, 1, incomplete},
        {"two archives numbered 2", {{1, "1"}, {2, "2"}, {2, "outro 2"}}, 2, true, 0, 1, twice},
        {"a copy of archive 2", {{1, "1"}, {2, "2"}, {2, "copy"}}, 2, true, 0, 3, ""},
        {"retention counts the archives found", three, 2, false, 3, 1, retention},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const fs::path dest = dir / "Backups";
        fs::create_directories(dest);
        // Another chain's archive with a higher number is no member.
        chain_archive(dest / "Backup_Outros.zip", OTHER_ID, 9, "9");
        for (std::size_t i = 0; i < c.archives.size(); ++i) {
            const fs::path path = dest / ("Backup_Docs_" + std::to_string(i + 2) + ".zip");
            if (c.archives[i].data == "copy")
                fs::copy_file(dest / ("Backup_Docs_" + std::to_string(i + 1) + ".zip"), path);
            else
                chain_archive(path, ID, c.archives[i].seq, c.archives[i].data);
        }
        const ChainPlan plan = plan_chain(
            {.state = ChainState{.chain_id = ID, .sequence = c.state_seq, .full_time = 100},
             .manifest_empty = false,
             .keep_last = c.keep_last,
             .now = 200,
             .destination = dest,
             .confirm_destination = c.confirm,
             .destination_text = "E:\\Backups"});
        EXPECT_EQ(plan.state.sequence, c.want_seq);
        EXPECT_EQ(plan.record.sequence, c.want_seq);
        EXPECT_EQ(plan.record.full, c.want_seq == 1);
        EXPECT_EQ(plan.state.chain_id == ID, c.want_seq != 1);
        EXPECT_EQ(plan.state.full_time, c.want_seq == 1 ? 200 : 100);
        EXPECT_EQ(plan.new_chain_reason, c.want_reason);
    }
}

// A further place the archives go to (an FTP server, as listed before the run) must hold every
// earlier member of the chain too; one that could not be listed cannot confirm it. Its archives
// count for the next number, other chains' archives do not.
TEST(ChainState, PlanFollowsTheArchivesElsewhere) {
    struct Case {
        const char* label;
        bool listed;
        std::vector<std::pair<std::string, std::uint64_t>> held;  // chain id and number
        bool manifest_empty;
        std::uint64_t want_seq;  // 1: a new chain
        std::string want_reason;
        bool unreadable = false;  // some archive's chain record could not be read there
    };
    const std::string place = "ftp://srv/bk";
    const std::string incomplete = "Incremental: a cadeia atual não está completa em " + place + NEW_CHAIN_END;
    const Case cases[] = {
        {"all there", true, {{ID, 1}, {ID, 2}}, false, 3, ""},
        {"the server ahead of the state", true, {{ID, 1}, {ID, 2}, {ID, 3}}, false, 4, ""},
        {"a member missing", true, {{ID, 1}, {ID, 3}}, false, 1, incomplete},
        {"the newest member missing", true, {{ID, 1}}, false, 1, incomplete},
        {"another chain's archive is no member", true, {{OTHER_ID, 1}, {ID, 2}}, false, 1, incomplete},
        {"two archives numbered 2", true, {{ID, 1}, {ID, 2}, {ID, 2}}, false, 1,
         "Incremental: a cadeia atual tem mais de um arquivo de sequência 2 em " + place + NEW_CHAIN_END},
        {"not listed", false, {}, false, 1,
         "Incremental: não foi possível listar " + place + " (530 Login incorrect.)" + NEW_CHAIN_END},
        {"not listed, a new chain anyway", false, {}, true, 1, ""},
        {"a member missing, some chains unreadable", true, {{ID, 2}}, false, 1,
         "Incremental: não foi possível ler a cadeia dos arquivos em " + place + NEW_CHAIN_END, true},
        {"all there, some chains unreadable", true, {{ID, 1}, {ID, 2}}, false, 3, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ChainElsewhere elsewhere{.place = place,
                                 .listed = c.listed,
                                 .failure = c.listed ? "" : "530 Login incorrect.",
                                 .chains_unreadable = c.unreadable};
        for (const auto& [id, seq] : c.held)
            elsewhere.archives.push_back(
                {.name = "Backup_Docs_" + std::to_string(seq) + ".zip",
                 .chain = ChainRecord{.chain_id = id, .sequence = seq, .full = seq == 1}});
        // An archive without a chain record is no member either.
        elsewhere.archives.push_back({.name = "Backup_Docs_old.zip"});
        const ChainPlan plan = plan_chain({.state = ChainState{.chain_id = ID, .sequence = 2, .full_time = 100},
                                           .manifest_empty = c.manifest_empty,
                                           .now = 200,
                                           .elsewhere = {elsewhere}});
        EXPECT_EQ(plan.state.sequence, c.want_seq);
        EXPECT_EQ(plan.record.full, c.want_seq == 1);
        EXPECT_EQ(plan.state.chain_id == ID, c.want_seq != 1);
        EXPECT_EQ(plan.new_chain_reason, c.want_reason);
    }
}

// A run that ends after its archive is in place but before its chain state and manifest are kept
// leaves the profile as it was before the run; the next runs do not give the archive's number out
// again, and the newest archive restores the source.
TEST(ChainState, RunEndedBeforeItsChainStateWasKept) {
    TempDir dir;
    const fs::path src = dir / "Docs", dest = dir / "dest",
                   manifest = dir / "app/manifest_Padrao.json";
    const RunBackupArgs args{.source_dir = src,
                             .destination_dir = dest,
                             .compress_zip = true,
                             .include_timestamp = false,
                             .incremental_enabled = true,
                             .incremental_manifest_path = manifest};
    write_file(src / "fixo.txt", "fixo");
    write_file(src / "muda.txt", "versão 1");
    ASSERT_EQ(run_zip(args).error, "");
    const std::string saved_manifest = read_file(manifest);
    const std::string saved_chain = read_file(chain_state_path(manifest));

    write_file(src / "muda.txt", "a versão 2");
    const ZipRun cut = run_zip(args);
    ASSERT_EQ(cut.error, "");
    EXPECT_EQ(sequence_of(cut.out), 2u);
    write_file(manifest, saved_manifest);
    write_file(chain_state_path(manifest), saved_chain);

    write_file(src / "novo.txt", "novo");
    const ZipRun third = run_zip(args);
    ASSERT_EQ(third.error, "");
    EXPECT_EQ(sequence_of(third.out), 3u);
    write_file(src / "outro.txt", "outro");
    const ZipRun fourth = run_zip(args);
    ASSERT_EQ(fourth.error, "");
    EXPECT_EQ(sequence_of(fourth.out), 4u);
    EXPECT_TRUE(find_chain_members(fourth.out).duplicates.empty());
    EXPECT_EQ(restored(fourth.out, dir.path()), files_below(src));
}

// Jobs that alternate destinations, one incremental profile: wherever the destination keeps the
// chain, the newest archive in the folder just written restores the source, and the chain goes on
// wherever its earlier archives are. A staging folder (the chain kept elsewhere) goes on numbering.
TEST(ChainState, AlternatingDestinations) {
    struct Case {
        const char* label;
        std::string folders;  // one letter per job
        bool confirm;
        std::vector<std::uint64_t> sequences;  // of each job's archive
    };
    const Case cases[] = {
        {"two disks, A B B A A B", "ABBAAB", true, {1, 1, 2, 1, 2, 1}},
        {"another folder for two jobs and back", "AABBAA", true, {1, 2, 1, 2, 1, 2}},
        {"staging folders", "ABBA", false, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const fs::path src = dir / "Docs", manifest = dir / "app/manifest_Padrao.json";
        write_file(src / "fixo.txt", "nunca muda");
        for (std::size_t job = 0; job < c.folders.size(); ++job) {
            SCOPED_TRACE("job " + std::to_string(job + 1) + " in " + c.folders[job]);
            const fs::path dest = dir / ("disco " + c.folders.substr(job, 1));
            write_file(src / "muda.txt",
                       "versão " + std::string(job + 1, '*'));  // a new size each time
            write_file(src / "sub" / ("novo" + std::to_string(job + 1) + ".txt"), "novo");
            const ZipRun run = run_zip({.source_dir = src,
                                        .destination_dir = dest,
                                        .compress_zip = true,
                                        .include_timestamp = false,
                                        .incremental_enabled = true,
                                        .incremental_manifest_path = manifest,
                                        .chain_confirm_destination = c.confirm});
            ASSERT_EQ(run.error, "");
            EXPECT_EQ(sequence_of(run.out), c.sequences[job]);
            const bool cut = job > 0 && c.sequences[job] == 1;
            EXPECT_EQ(run.has_message("Incremental: a cadeia atual não está completa em " +
                                      dest.string() + NEW_CHAIN_END),
                      cut);
            if (c.confirm) {
                EXPECT_EQ(restored(run.out, dir.path()), files_below(src));
            }
        }
    }
}
