#include "backup_app/backup_engine/restore_writer.h"

#include "backup_app/core/errors.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/crypto.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/system_errors.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace _testing {
std::function<void(const fs::path& temp)> temp_created;
}  // namespace _testing

namespace {

// Folders kept open from the root down; deeper ones are opened again for each file, so a deep tree
// costs no more descriptors than this.
constexpr std::size_t MAX_KEPT_OPEN = 64;

// Tries at a fresh name when one is taken; with 128 random bits only someone who lists the folder
// and copies our names can take one, and never the next.
constexpr int TEMP_NAME_ATTEMPTS = 16;

// A name nobody can guess before it exists: 128 bits from the system's secure generator, drawn
// afresh for every file.
fs::path temp_name() {
    unsigned char bytes[16];
    platform::random_bytes(bytes, sizeof bytes);
    static const char* hex = "0123456789abcdef";
    std::string s = ".tavorel-tmp-restore-";
    for (unsigned char b : bytes) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return fs::path(s);
}

[[noreturn]] void fail_write(int error, const fs::path& path) {
    if (core::is_destination_write_failure(error))
        throw core::DestinationWriteError(error, platform::utf8_text(path));
    throw core::FileSystemError(error, platform::utf8_text(path));
}

}  // namespace

DestinationWriter::DestinationWriter(fs::path root, bool overwrite)
    : root_(std::move(root)), overwrite_(overwrite) {
    int error = 0;
    root_folder_ = platform::RestoreFolder::open(core::_long(root_), error);
    if (error != 0)
        throw core::FileSystemError(error, platform::utf8_text(root_));
}

const platform::RestoreFolder& DestinationWriter::enter(const fs::path& rel) {
    std::vector<fs::path> parts;
    for (const auto& part : rel)
        if (!part.empty())
            parts.push_back(part);
    // The folders kept open serve as long as each still stands under its name; from the first that
    // moved, the names are looked up again, so a link put in a folder's place is found.
    std::size_t keep = 0;
    const platform::RestoreFolder* parent = &root_folder_;
    while (keep < chain_.size() && keep < parts.size() && chain_[keep].name == parts[keep] &&
           parent->holds(parts[keep], chain_[keep].folder)) {
        parent = &chain_[keep].folder;
        ++keep;
    }
    chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(keep), chain_.end());
    deep_ = platform::RestoreFolder();
    bool deep = false;
    fs::path done;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        done /= parts[i];
        if (i < keep)
            continue;
        const platform::RestoreFolder& from = deep             ? deep_
                                              : chain_.empty() ? root_folder_
                                                               : chain_.back().folder;
        int error = 0;
        bool creating = false;
        platform::RestoreFolder child = from.open_child(parts[i], true, error, creating);
        if (!child.is_open()) {
            const fs::path dir = root_ / done;
            platform::EntryKind kind = platform::EntryKind::other;
            if (!creating && from.kind_of(parts[i], kind) == 0) {
                if (kind == platform::EntryKind::link)
                    throw ItemFailure{
                        "o caminho passa por uma ligação simbólica existente no destino"};
                if (kind != platform::EntryKind::folder)
                    throw ItemFailure{"um arquivo ocupa o lugar da pasta " +
                                      platform::utf8_text(dir)};
            }
            if (creating && core::is_destination_write_failure(error))
                throw core::DestinationWriteError(error, platform::utf8_text(dir));
            throw ItemFailure{core::FileSystemError(error, platform::utf8_text(dir)).what()};
        }
        if (!deep && chain_.size() < MAX_KEPT_OPEN) {
            chain_.push_back({parts[i], std::move(child)});
        } else {
            deep = true;
            deep_ = std::move(child);
        }
    }
    if (deep)
        return deep_;
    return chain_.empty() ? root_folder_ : chain_.back().folder;
}

void DestinationWriter::make_folder(const fs::path& rel) {
    enter(rel);
}

void DestinationWriter::write_file(const fs::path& rel, std::int64_t time_ns,
                                   const std::function<void(core::File&)>& fill) {
    const platform::RestoreFolder& folder = enter(rel.parent_path());
    const fs::path name = rel.filename();
    const fs::path final_path = root_ / rel;
    platform::EntryKind kind = platform::EntryKind::other;
    if (folder.kind_of(name, kind) == 0 && kind == platform::EntryKind::folder)
        throw ItemFailure{"uma pasta ocupa o lugar do arquivo"};
    fs::path temp;
    platform::NativeFile file;
    int error = 0;
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        temp = temp_name();
        file = folder.create_file(temp, error);
        if (!platform::is_already_exists(error))
            break;
    }
    if (error != 0)
        fail_write(error, final_path);
    if (_testing::temp_created)
        _testing::temp_created(folder.path() / temp);
    core::File out(std::move(file), final_path);
    try {
        fill(out);
        if (time_ns != 0)
            (void)out.native().set_times({.access_ns = time_ns, .modify_ns = time_ns});
        if (int commit_error = folder.commit(out.native(), temp, name, overwrite_))
            fail_write(commit_error, final_path);
    } catch (...) {
        // Through the folder itself, so the file goes even when the folder was moved meanwhile.
        folder.discard(out.native(), temp);
        throw;
    }
}

}  // namespace tavorel::backup_engine
