/*
 * Checks how history records become display lines, and how the exported log is named and its line
 * ends converted. Records are parsed from JSON text, so missing, null, mistyped and empty fields
 * all go through the same parsing.
 */
#include <gtest/gtest.h>

#include "backup_app/gui_logic/history_view.h"

namespace tavorel::gui_logic {
namespace {

using history::Record;

// Lines follow the reverse of the stored order, not a sort by time, so the record with no time
// stays where it was stored. The shown time is ended_at when it is non-empty, else started_at;
// only a true success reads OK, so 1 reads as ERRO.
TEST(HistoryView, LinesNewestFirstWithValuesAsStored) {
    const std::vector<Record> records = {
        Record::parse(R"({"started_at": "2024-03-05T10:00:00", "ended_at": "2024-03-05T10:01:00", "success": true,
                          "profile": "Padrão", "local_output": "/b/Backup_x.zip", "ftp_output": "/up/Backup_x.zip",
                          "skipped": 3})"),
        // A failure: no outputs and no skipped.
        Record::parse(R"({"started_at": "2024-03-06T10:00:00", "ended_at": null, "success": false,
                          "profile": "Trabalho", "error": "falhou"})"),
        Record::parse(R"({"ended_at": "", "local_output": "/src"})"),
        Record::parse(R"({"started_at": "2024-03-07T08:00:00", "success": 1, "skipped": 0, "ftp_output": ""})"),
        // A new record: files, size and the job's time; a figure stored as text is not one.
        Record::parse(R"({"ended_at": "2024-03-08T09:00:00", "success": true, "profile": "Casa",
                          "local_output": "/b/y", "skipped": 1, "files": 335, "bytes": 37958452, "duration_s": 125.4})"),
        Record::parse(R"({"ended_at": "2024-03-09T09:00:00", "success": true, "files": "3", "bytes": 0,
                          "duration_s": 0.04})"),
    };
    // Local and FTP lines appear only for non-empty outputs. 37958452 bytes / 1048576 gives 36,2
    // MB and 125.4 s gives 2 min 05 s, with a decimal comma. A missing profile leaves an empty
    // field between bullets, and a missing skipped count shows 0.
    const std::vector<std::string> expected = {
        "2024-03-09T09:00:00 • OK •  • 0 B • 0,0 s • ignorados 0",
        "2024-03-08T09:00:00 • OK • Casa • 335 arquivo(s) • 36,2 MB • 2 min 05 s • ignorados 1",
        "  Local: /b/y",
        "2024-03-07T08:00:00 • ERRO •  • ignorados 0",
        " • ERRO •  • ignorados 0",
        "  Local: /src",
        "2024-03-06T10:00:00 • ERRO • Trabalho • ignorados 0",
        "2024-03-05T10:01:00 • OK • Padrão • ignorados 3",
        "  Local: /b/Backup_x.zip",
        "  FTP: /up/Backup_x.zip",
    };
    EXPECT_EQ(history_view_lines(records), expected);
    EXPECT_TRUE(history_view_lines({}).empty());
}

TEST(ExportLog, DefaultNameAndLineEnds) {
    EXPECT_EQ(export_log_name(scheduler::make_local(2024, 3, 5, 14, 7, 9)), "log_2024-03-05_14-07-09.txt");
    // Each \n becomes the given line end, so "\n" leaves the text unchanged.
    EXPECT_EQ(with_line_ends("a\nb\n", "\r\n"), "a\r\nb\r\n");
    EXPECT_EQ(with_line_ends("a\nb\n", "\n"), "a\nb\n");
}

}  // namespace
}  // namespace tavorel::gui_logic
