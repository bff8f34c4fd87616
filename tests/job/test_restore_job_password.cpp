#include <filesystem>

#include <gtest/gtest.h>

#include "backup_app/job/restore_job.h"
#include "support/archive_readers.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::job;
using namespace tavorel::test;

// Entries with the traditional ZIP encryption are left out by the restore, so an archive whose
// only encrypted entries use it asks for no password.
TEST(RestoreJob, TraditionalEncryptionAsksForNoPassword) {
    if (!have_tool("zip"))
        GTEST_SKIP() << "Info-ZIP zip is missing";
    TempDir dir;
    write_traditionally_encrypted_zip(dir / "src", dir / "t.zip");
    EXPECT_FALSE(backup_needs_password(dir / "t.zip"));
}
