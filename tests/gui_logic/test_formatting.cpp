/*
 * Checks the text helpers for the progress label, the status line and the percentage readout
 * against fixed values and their edges.
 */
#include <gtest/gtest.h>

#include "backup_app/gui_logic/formatting.h"

namespace tavorel::gui_logic {
namespace {

using core::ProgressInfo;

TEST(ProgressLabel, ExampleAndEdges) {
    // 1536 bytes show as 1.5 KB, 1048576 as 1.0 MB, and 3661 s as 01:01:01 (1 h, 1 min, 1 s).
    ProgressInfo p{45.678, 1536, 1048576, 3661.0, "", 1, 2};
    EXPECT_EQ(progress_label_text(p), "45.7% • 1.5 KB / 1.0 MB • ETA 01:01:01");

    // The label clamps percent to 0..100, and an absent ETA shows as dashes.
    p.percent = 120;
    p.eta_seconds.reset();
    EXPECT_EQ(progress_label_text(p), "100.0% • 1.5 KB / 1.0 MB • ETA --:--:--");
    p.percent = -3;
    EXPECT_EQ(progress_label_text(p).substr(0, 5), "0.0% ");
}

// The status line takes the name after the last / or \, and there is no status at all when the
// file name is empty.
TEST(ProgressStatus, NamesOnlyTheLastComponentAndKeepsTheStatusForNoFile) {
    ProgressInfo p{10, 0, 0, std::nullopt, "", 0, 0};
    EXPECT_FALSE(progress_status_text(p).has_value());
    p.current_file = "/home/ana/Documentos/relatório final.pdf";
    EXPECT_EQ(progress_status_text(p), "Copiando: relatório final.pdf");
    p.current_file = "C:\\Users\\ana\\foto.jpg";
    EXPECT_EQ(progress_status_text(p), "Copiando: foto.jpg");
}

// The readout rounds half to even, so 12.5 gives 12 and 13.5 gives 14, and unlike the label it
// keeps 150.
TEST(Readout, RoundsHalfToEvenAndIsNotCapped) {
    EXPECT_EQ(readout_text(12.5), "12%");
    EXPECT_EQ(readout_text(13.5), "14%");
    EXPECT_EQ(readout_text(99.6), "100%");
    EXPECT_EQ(readout_text(150.2), "150%");
    EXPECT_EQ(readout_text(14.6), "15%");
    EXPECT_EQ(readout_text(std::nullopt), "--%");
}

}  // namespace
}  // namespace tavorel::gui_logic
