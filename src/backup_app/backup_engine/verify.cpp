#include "backup_app/backup_engine/verify.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <set>
#include <vector>

#include "backup_app/backup_engine/backup_chain.h"
#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/file_ops.h"
#include "backup_app/backup_engine/file_walk.h"
#include "backup_app/backup_engine/long_path.h"
#include "backup_app/backup_engine/zip_reader.h"
#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/system_errors.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

constexpr const char* CANCELLED = "Verificação cancelada.";

struct Checker {
    const VerifyBackupArgs& args;
    VerifyResult result;
    std::unique_ptr<ProgressTracker> progress;

    void problem(const std::string& line) {
        ++result.problems;
        emit(args.on_problem, line);
    }
};

// The digest recorded in `archive`'s checksum file, or nothing when there is none.
// throws FileSystemError
std::optional<std::string> recorded_digest(const fs::path& archive, std::string& name_in_file) {
    const fs::path sums = archive.string() + ".sha256";
    if (!fs::exists(_as_given(sums)))
        return std::nullopt;
    File in = _open_long(sums, OpenMode::read_bytes);
    std::string text(4096, '\0');
    text.resize(in.read(text.data(), text.size()));
    const auto space = text.find("  ");
    if (space == std::string::npos)
        return std::string();
    name_in_file = text.substr(space + 2);
    while (!name_in_file.empty() && (name_in_file.back() == '\n' || name_in_file.back() == '\r'))
        name_in_file.pop_back();
    return text.substr(0, space);
}

void verify_archive(Checker& c, const fs::path& archive) {
    const std::string archive_name = platform::utf8_text(archive.filename());
    // The checksum file's digest is computed on the other core while the entries are read.
    std::string name_in_file;
    std::optional<std::string> recorded;
    try {
        recorded = recorded_digest(archive, name_in_file);
    } catch (const FileSystemError& e) {
        c.problem(archive_name + ".sha256: " + e.what());
    }
    std::future<std::string> digest;
    if (recorded)
        digest = std::async(std::launch::async,
                            [&] { return _sha256_file(archive, c.args.cancel_event); });

    auto check_digest = [&] {
        if (recorded) {
            try {
                const std::string actual = digest.get();
                if (*recorded != actual) {
                    c.problem(archive_name +
                              ".sha256: o SHA-256 do arquivo não confere com o arquivo de soma");
                } else if (name_in_file != archive_name) {
                    c.problem(archive_name + ".sha256: o arquivo de soma nomeia outro arquivo (" +
                              name_in_file + ")");
                }
            } catch (const CancelledError&) {
                throw CancelledError(CANCELLED);
            } catch (const std::exception& e) {
                c.problem(archive_name + ".sha256: " + e.what());
            }
        }
    };
    std::unique_ptr<ZipReader> reader;
    try {
        reader = std::make_unique<ZipReader>(archive);
    } catch (const BackupError& e) {
        c.problem(archive_name + ": " + e.what());
        check_digest();
        return;
    }
    if (!c.args.password.empty())
        reader->set_password(c.args.password);
    for (const auto& e : reader->entries()) {
        if (!e.encrypted())
            continue;
        if (c.args.password.empty())
            throw BackupError("O arquivo " + archive_name +
                              " está criptografado: defina a senha em TAVOREL_ZIP_PASSWORD.");
        bool matches = false;
        try {
            matches = reader->password_matches(e);
        } catch (const ZipEntryError&) {
            continue;  // reported with the entry below
        }
        if (!matches)
            throw BackupError("Senha incorreta para " + archive_name + ".");
        break;
    }

    std::int64_t total = 0;
    for (const auto& e : reader->entries()) total += static_cast<std::int64_t>(e.size);
    c.progress->set_totals(
        c.progress->total_bytes() + total,
        c.progress->files_total() + static_cast<std::int64_t>(reader->entries().size()));
    std::int64_t since_report = 0;
    try {
        for (const auto& e : reader->entries()) {
            c.args.cancel_event.throw_if_set(CANCELLED);
            if (!e.is_folder())
                ++c.result.files;
            try {
                reader->read(
                    e,
                    [&](const unsigned char*, std::size_t n) {
                        c.progress->add_bytes(static_cast<std::int64_t>(n));
                        since_report += static_cast<std::int64_t>(n);
                        if (since_report >= static_cast<std::int64_t>(BLOCK_SIZE)) {
                            since_report = 0;
                            c.progress->report(e.name);
                        }
                    },
                    c.args.cancel_event);
            } catch (const CancelledError&) {
                throw;
            } catch (const std::exception& ex) {
                c.problem(archive_name + ": " + e.name + ": " + ex.what());
            }
            c.progress->file_done();
        }
    } catch (const CancelledError&) {
        // The digest thread sees the same flag and ends too.
        if (digest.valid())
            digest.wait();
        throw CancelledError(CANCELLED);
    }
    c.progress->report("");
    check_digest();
}

// Reads every file of `root` to its end; with a source, compares the two byte for byte.
void verify_folder(Checker& c) {
    const fs::path& root = c.args.backup;
    std::vector<WalkFailure> failures;
    const std::vector<fs::path> files = list_files(root, &failures);
    for (const auto& f : failures) c.problem(platform::utf8_text(f.folder) + ": " + f.error);
    std::set<fs::path> rels;
    std::int64_t total = 0;
    for (const auto& f : files) {
        rels.insert(f.lexically_relative(root));
        try {
            total += _stat_size(f);
        } catch (const FileSystemError&) {
        }
    }
    c.progress->set_totals(total, static_cast<std::int64_t>(files.size()));
    const bool compare = !c.args.source_dir.empty();
    std::vector<unsigned char> a(BLOCK_SIZE), b(BLOCK_SIZE);
    for (const auto& f : files) {
        c.args.cancel_event.throw_if_set(CANCELLED);
        const fs::path rel = f.lexically_relative(root);
        const std::string name = platform::utf8_text(rel.generic_string());
        ++c.result.files;
        try {
            File in = _open_long(f, OpenMode::read_bytes);
            File src;
            if (compare) {
                if (!fs::exists(_as_given(c.args.source_dir / rel))) {
                    c.problem(name + ": não existe na origem");
                } else {
                    src = _open_long(c.args.source_dir / rel, OpenMode::read_bytes);
                }
            }
            bool differs = false;
            for (;;) {
                c.args.cancel_event.throw_if_set(CANCELLED);
                const std::size_t n = in.read(a.data(), a.size());
                if (src.is_open() && !differs) {
                    // Fill the same number of bytes from the source (reads may come back short).
                    std::size_t m = 0;
                    while (m < n) {
                        const std::size_t got = src.read(b.data() + m, n - m);
                        if (got == 0)
                            break;
                        m += got;
                    }
                    if (m != n || std::memcmp(a.data(), b.data(), n) != 0)
                        differs = true;
                    if (n == 0 && !differs) {
                        unsigned char extra;
                        if (src.read(&extra, 1) != 0)
                            differs = true;
                    }
                }
                if (n == 0)
                    break;
                c.progress->add_bytes(static_cast<std::int64_t>(n));
                c.progress->report(platform::utf8_text(f));
            }
            if (differs)
                c.problem(name + ": difere da origem");
        } catch (const CancelledError&) {
            throw CancelledError(CANCELLED);
        } catch (const std::exception& e) {
            c.problem(name + ": " + e.what());
        }
        c.progress->file_done();
    }
    if (compare) {
        for (const auto& f : list_files(c.args.source_dir)) {
            const fs::path rel = f.lexically_relative(c.args.source_dir);
            if (!rels.count(rel))
                c.problem(platform::utf8_text(rel.generic_string()) + ": falta no backup");
        }
    }
    c.progress->report("");
}

}  // namespace

VerifyResult verify_backup(const VerifyBackupArgs& args) {
    Checker c{args, {}, std::make_unique<ProgressTracker>(args.on_progress, MessageFn(), 0, 0)};
    platform::EntryInfo info;
    if (int error = platform::stat_entry(_long(args.backup), true, info))
        throw FileSystemError(error, platform::utf8_text(args.backup));
    if (info.kind == platform::EntryKind::folder) {
        verify_folder(c);
        return c.result;
    }
    std::vector<fs::path> archives = {args.backup};
    if (args.chain) {
        const ChainMembers members = find_chain_members(args.backup);
        archives = members.archives;
        for (auto seq : members.missing)
            c.problem("Cadeia incremental: falta o arquivo de sequência " + std::to_string(seq) +
                      ".");
    }
    for (const auto& a : archives) verify_archive(c, a);
    return c.result;
}

std::string verify_summary(const VerifyResult& result) {
    return "Verificação concluída: " + std::to_string(result.files) + " arquivo(s), " +
           std::to_string(result.problems) + " problema(s).";
}

}  // namespace tavorel::backup_engine
