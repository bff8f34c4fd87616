/*
 * Checks the queue that carries messages from worker threads to the window, and the pass that
 * merges runs of progress messages before they are applied. Producers post kind and payload pairs,
 * and take_all drains everything posted so far.
 */
#include <gtest/gtest.h>

#include <thread>

#include "backup_app/gui_logic/message_queue.h"

namespace tavorel::gui_logic {
namespace {

using core::ProgressInfo;

// Builds a progress record whose transferred bytes equal its percent, so a merged record's bytes
// show which record's figures it kept.
ProgressInfo progress(double percent, std::string file) {
    return {percent, static_cast<std::int64_t>(percent), 100, std::nullopt, std::move(file), 0, 0};
}

TEST(MessageQueue, KeepsEachProducersOrder) {
    MessageQueue q;
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t)
        producers.emplace_back([&q, t] {
            for (int i = 0; i < 1000; ++i) q.post("log", std::to_string(t) + ":" + std::to_string(i));
        });
    for (auto& p : producers) p.join();
    // Threads may interleave, but each producer's own messages must keep their order, and a second
    // take_all finds nothing left.
    const auto all = q.take_all();
    ASSERT_EQ(all.size(), 3000u);
    int next[3] = {0, 0, 0};
    for (const auto& m : all) {
        const auto& text = std::get<std::string>(m.payload);
        const int t = text[0] - '0';
        EXPECT_EQ(text.substr(2), std::to_string(next[t]++));
    }
    EXPECT_TRUE(q.take_all().empty());
}

// A merged record keeps the last record's figures but the last non-empty file name, since an empty
// name leaves the status line as it was. Log messages don't break a run and end up after the
// merged record, while other kinds end the run.
TEST(CoalesceProgress, SameFinalEffectAsApplyingEachRecord) {
    std::vector<Message> msgs;
    msgs.push_back({"progress", progress(1, "a/um.txt")});
    msgs.push_back({"progress", progress(2, "a/dois.txt")});
    msgs.push_back({"progress", progress(3, "")});  // leaves "dois.txt" on the status line
    msgs.push_back({"log", std::string("linha")});
    msgs.push_back({"progress", progress(4, "")});
    msgs.push_back({"progress", progress(5, "")});
    msgs.push_back({"unknown", std::monostate{}});
    msgs.push_back({"progress", progress(6, "b/tres.txt")});
    coalesce_progress(msgs);
    // Log lines show elsewhere, so the records on both sides of "linha" merge; the unknown kind
    // ends the stretch.
    ASSERT_EQ(msgs.size(), 4u);
    const auto& first = std::get<ProgressInfo>(msgs[0].payload);
    EXPECT_EQ(first.percent, 5);
    EXPECT_EQ(first.transferred_bytes, 5);
    EXPECT_EQ(first.current_file, "a/dois.txt");
    EXPECT_EQ(msgs[1].kind, "log");
    EXPECT_EQ(msgs[2].kind, "unknown");
    EXPECT_EQ(std::get<ProgressInfo>(msgs[3].payload).current_file, "b/tres.txt");

    std::vector<Message> barrier;
    barrier.push_back({"progress", progress(1, "x")});
    // A done message ends a run, so the progress messages on its two sides are not merged.
    barrier.push_back({"done", std::string("/out")});
    barrier.push_back({"progress", progress(2, "")});
    coalesce_progress(barrier);
    EXPECT_EQ(barrier.size(), 3u);  // the job's end message stays between them
}

}  // namespace
}  // namespace tavorel::gui_logic
