#pragma once

// The backup job tests' fixture: a source of two files, a destination, a temporary program folder,
// and a runner that records what the job posted.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup_app/job/backup_job.h"
#include "support/ftp_servers.h"
#include "support/temp_dir.h"

namespace tavorel::job_test {

// A text as it appears between the quotes of a JSON string (Windows paths carry backslashes).
inline std::string in_json(const std::string& text) {
    const std::string quoted = nlohmann::json(text).dump();
    return quoted.substr(1, quoted.size() - 2);
}

// What a job posted: its log lines in order and its end message.
struct Posted {
    std::vector<std::string> logs;
    std::string end_kind;
    std::string end_text;
    int progress = 0;
    bool end_was_last = true;
};

class BackupJob : public testing::Test {
  protected:
    BackupJob() {
        tavorel::test::write_file(dir / "Docs/a.txt", "alpha");
        tavorel::test::write_file(dir / "Docs/sub/b.txt", "beta");
        std::filesystem::create_directories(dir / "dest");
        cfg.source_dir = (dir / "Docs").string();
        cfg.destination_dir = (dir / "dest").string();
        cfg.include_timestamp = false;
    }

    // Runs the job; `on_log` sees every log line as it is posted (to cancel at a stage).
    Posted run(const std::function<void(const std::string&)>& on_log = {}) {
        Posted p;
        int tick = 0;
        tavorel::job::run_backup_job({
            .cfg = cfg,
            .encrypt_password = password,
            .profile = profile,
            .app_dir = app,
            .cancel_event = cancel,
            .post =
                [&](const std::string& kind, tavorel::job::Payload payload) {
                    if (!p.end_kind.empty())
                        p.end_was_last = false;
                    if (kind == "progress") {
                        ASSERT_TRUE(
                            std::holds_alternative<tavorel::core::ProgressInfo>(payload));
                        ++p.progress;
                        return;
                    }
                    ASSERT_TRUE(std::holds_alternative<std::string>(payload)) << kind;
                    const std::string& text = std::get<std::string>(payload);
                    if (kind == "log") {
                        p.logs.push_back(text);
                        if (on_log)
                            on_log(text);
                    } else {
                        p.end_kind = kind;
                        p.end_text = text;
                    }
                },
            .now_text = [&] { return "2024-03-05T14:07:" + std::to_string(10 + tick++); },
        });
        return p;
    }

    std::vector<std::string> history_lines() {
        std::vector<std::string> lines;
        const std::filesystem::path file = app / "history.jsonl";
        std::string text = std::filesystem::exists(file) ? tavorel::test::read_file(file) : "";
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t end = text.find('\n', pos);
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 1;
        }
        return lines;
    }

    void use_ftp(int port, const std::string& user = "u", const std::string& pass = "p") {
        cfg.ftp_enabled = true;
        cfg.ftp_host = "127.0.0.1";
        cfg.ftp_port = port;
        cfg.ftp_user = user;
        cfg.ftp_pass = pass;
    }

    tavorel::test::TempDir dir;
    std::filesystem::path app = dir / "app";
    tavorel::config::BackupConfig cfg;
    std::string password;
    std::string profile = "Padrão";
    tavorel::core::CancelEvent cancel;
};

// Pyftpdlib and ProFTPD, whichever this machine can start, each with a name for the trace.
using ServerStart = std::function<std::unique_ptr<tavorel::test::FtpServerProcess>()>;
inline std::vector<std::pair<std::string, ServerStart>> real_servers() {
    std::vector<std::pair<std::string, ServerStart>> servers;
    if (tavorel::test::pyftpdlib_unavailable().empty())
        servers.emplace_back("pyftpdlib", [] { return tavorel::test::start_pyftpdlib(); });
    if (tavorel::test::proftpd_unavailable().empty())
        servers.emplace_back("proftpd", [] { return tavorel::test::start_proftpd(); });
    return servers;
}

inline std::unique_ptr<tavorel::test::FtpServerProcess> real_server() {
    if (!tavorel::test::pyftpdlib_unavailable().empty())
        return nullptr;
    return tavorel::test::start_pyftpdlib();
}

}  // namespace tavorel::job_test
