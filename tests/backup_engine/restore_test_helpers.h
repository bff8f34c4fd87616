#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backup_app/zip/chain_record.h"
#include "support/run_command.h"

namespace tavorel::test {

// One file of a test archive: its name's bytes and its content.
struct TestEntry {
    std::string name;
    std::string data;
    std::uint32_t attributes = 0x01800000;  // external attributes: a file with mode 0600
};

// Writes an archive with our ZipWriter (password optional) and, when `comment` is not empty, gives
// it that archive comment by rewriting the end record.
void write_our_archive(const std::filesystem::path& archive, const std::vector<TestEntry>& entries,
                       const std::string& password = {}, const std::string& comment = {});

// Sets the archive comment of a finished archive whose end record has no comment yet.
void append_archive_comment(const std::filesystem::path& archive, const std::string& comment);

// Writes an archive with Python's zipfile: `compression` is "stored" or "deflated".
void write_python_archive(const std::filesystem::path& archive,
                          const std::vector<TestEntry>& entries,
                          const std::string& compression = "deflated",
                          const std::string& comment = {});

// `n` pseudo-random bytes from `seed`.
std::string random_text(std::size_t n, unsigned seed);

// Every entry below `root` by relative path: files with their bytes, folders with a slash, links
// with their target. Links are not followed; a missing root gives nothing.
std::map<std::string, std::string> entry_tree(const std::filesystem::path& root);

// Runs tavorel-cli with `args`, the archive password (if any) in TAVOREL_ZIP_PASSWORD.
CommandResult cli(const std::vector<std::string>& args, const std::string& password = {});

// The arguments of `tavorel-cli backup` making the next incremental member of `dir`/src's chain in
// `dir`/dest, created by the first (timestamped names, the manifest `dir`/manifest.json).
std::vector<std::string> incremental_backup_args(const std::filesystem::path& dir);

// A chain comment for member `sequence` of chain `id` (sequence 1 is the full archive).
std::string chain_comment(const std::string& id, std::uint64_t sequence,
                          const std::string& source = "/src");

}  // namespace tavorel::test
