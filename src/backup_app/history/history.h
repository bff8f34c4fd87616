#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The run history file: one compact JSON record per job, the newest 1000 kept.
// Neither operation ever reports a failure: history is best effort and never stops a job.
namespace tavorel::history {

using Record = nlohmann::ordered_json;

// What a completed job leaves behind.
struct SuccessRecord {
    std::string started_at;
    std::string ended_at;
    std::string profile;
    std::string local_output;
    std::string ftp_output;
    std::int64_t skipped = 0;
    bool zip = false;
    bool incremental = false;
    bool sha256 = false;
    bool encrypted = false;
    std::int64_t files = 0;  // files stored by the local run, or uploaded when there was none
    std::int64_t bytes = 0;
    double duration_s = 0;  // the whole job
};

// What a failed or cancelled job leaves behind.
struct FailureRecord {
    std::string started_at;
    std::string ended_at;
    std::string profile;
    std::string error;
};

// The record as stored, members in file order.
Record to_record(const SuccessRecord& r);
Record to_record(const FailureRecord& r);

// A local wall-clock time as the records hold it: 2024-05-31T23:59:07.
std::string history_time_text(std::chrono::system_clock::time_point t);

struct AppendHistoryArgs {
    std::filesystem::path path;
    Record entry;
    int limit = 1000;  // at least 1
};

// Adds one line and trims the file to the newest `limit` lines. Never fails.
void append_history(const AppendHistoryArgs& args);

struct ReadHistoryArgs {
    std::filesystem::path path;
    int limit = 200;  // at least 1
};

// The objects among the last `limit` lines, oldest first; damaged lines are skipped. Never fails.
std::vector<Record> read_history(const ReadHistoryArgs& args);

// One record as one line: compact, ", " and ": " between items, non-ASCII unescaped, no line end.
std::string serialize_history_line(const Record& entry);

}  // namespace tavorel::history
