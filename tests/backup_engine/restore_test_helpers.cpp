/*
 * Builds ZIP archives and command runs for restore tests. Archives come either from ZipWriter or
 * from Python's zipfile, and a comment can be patched onto a finished archive. cli runs
 * tavorel-cli with the ZIP password in its environment. entry_tree snapshots a folder so tests can
 * compare what was restored. chain_comment and incremental_backup_args set up incremental chains.
 */
#include "restore_test_helpers.h"

#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

#include "backup_app/zip/zip_writer.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tavorel::zip;

namespace tavorel::test {

// Requires the archive to end in the 22-byte ZIP end-of-central-directory record, with its final
// two bytes (the comment length) at zero. It overwrites that length in little-endian order and
// appends the comment after it. For example, a 300-byte comment writes the bytes 0x2C then 0x01.
// The length must fit in 16 bits.
void append_archive_comment(const fs::path& archive, const std::string& comment) {
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(-22, std::ios::end);
    char end[22];
    f.read(end, 22);
    if (std::string(end, 4) != std::string("PK\x05\x06", 4) || end[20] != 0 || end[21] != 0)
        throw std::runtime_error("no comment-free end record at the end of " + archive.string());
    // seekp moves to the length field; the writes then continue straight into the comment at the
    // end of the file.
    f.seekp(-2, std::ios::end);
    const char size[2] = {static_cast<char>(comment.size() & 0xff),
                          static_cast<char>(comment.size() >> 8)};
    f.write(size, 2);
    f.write(comment.data(), static_cast<std::streamsize>(comment.size()));
}

void write_our_archive(const fs::path& archive, const std::vector<TestEntry>& entries,
                       const std::string& password, const std::string& comment) {
    {
        ZipWriter zip(archive);
        // An empty password leaves the archive unencrypted.
        if (!password.empty())
            zip.set_password(password);
        for (const auto& e : entries) {
            zip.open_entry({.name = e.name,
                            .modified = std::time(nullptr),
                            .external_attributes = e.attributes,
                            .expected_size = e.data.size()});
            zip.write(e.data.data(), e.data.size());
            zip.close_entry();
        }
        zip.close();
    }
    if (!comment.empty())
        append_archive_comment(archive, comment);
}

void write_python_archive(const fs::path& archive, const std::vector<TestEntry>& entries,
                          const std::string& compression, const std::string& comment) {
    // Names and contents pass through files, so any bytes survive.
    const fs::path spec = archive.string() + ".spec";
    // The spec folder holds i.name and i.data for each entry, numbered from 0. The script reads
    // until the first missing index, so it needs no count argument. It decodes each name as UTF-8,
    // falls back to cp437, and gives every entry the same fixed timestamp. Any compression other
    // than "stored" gives deflated.
    fs::create_directories(spec);
    std::vector<std::string> argv = {"python3",   "-c",    R"(
import sys, zipfile, os
archive, method, comment, spec = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
m = zipfile.ZIP_STORED if method == "stored" else zipfile.ZIP_DEFLATED
with zipfile.ZipFile(archive, "w", m) as z:
    i = 0
    while os.path.exists(os.path.join(spec, "%d.name" % i)):
        name = open(os.path.join(spec, "%d.name" % i), "rb").read()
        data = open(os.path.join(spec, "%d.data" % i), "rb").read()
        try:
            text = name.decode("utf-8")
        except UnicodeDecodeError:
            text = name.decode("cp437")
        info = zipfile.ZipInfo(text, (2024, 3, 5, 14, 7, 10))
        info.compress_type = m
        z.writestr(info, data)
        i += 1
    z.comment = comment.encode("utf-8", "surrogateescape")
)",          archive.string(),
                                     compression, comment, spec.string()};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::ofstream(spec / (std::to_string(i) + ".name"), std::ios::binary) << entries[i].name;
        std::ofstream(spec / (std::to_string(i) + ".data"), std::ios::binary) << entries[i].data;
    }
    CommandResult r = run_command(argv);
    // The spec folder is removed before the exit check, so it is gone even when python3 reports a
    // failure.
    fs::remove_all(spec);
    if (r.exit_code != 0)
        throw std::runtime_error("python3 zipfile failed: " + r.err);
}

std::string chain_comment(const std::string& id, std::uint64_t sequence,
                          const std::string& source) {
    return format_chain_comment(
        {.chain_id = id, .sequence = sequence, .full = sequence == 1, .source = source});
}

// Gives the same bytes for the same seed and length. Each byte is the low 8 bits of one generator
// output, so zero bytes can occur.
std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

CommandResult cli(const std::vector<std::string>& args, const std::string& password) {
    std::vector<std::string> argv = {cli_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env;
    // An empty password adds no environment entry at all.
    if (!password.empty())
        env["TAVOREL_ZIP_PASSWORD"] = password;
    return run_command(argv, env);
}

std::vector<std::string> incremental_backup_args(const std::filesystem::path& dir) {
    return {"backup", "--source", (dir / "src").string(), "--dest", (dir / "dest").string(), "--create-dest",
            "--zip", "--timestamp", "--manifest", (dir / "manifest.json").string()};
}

std::map<std::string, std::string> entry_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    // symlink_status checks the root itself without following a link, and a missing root returns
    // the empty map.
    if (!std::filesystem::exists(std::filesystem::symlink_status(root))) return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).generic_string();
        // Links are checked before is_directory, because is_directory follows links, and a link to
        // a folder would otherwise be listed as a folder.
        if (e.is_symlink())
            out[rel] = "->" + std::filesystem::read_symlink(e.path()).string();
        else if (e.is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = read_file(e.path());
    }
    return out;
}

}  // namespace tavorel::test
