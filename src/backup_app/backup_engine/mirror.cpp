#include "backup_app/backup_engine/mirror.h"

#include <vector>

#include "backup_app/backup_engine/mirror_copy.h"
#include "backup_app/backup_engine/name_set.h"
#include "backup_app/backup_engine/source_prefetch.h"
#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/file_walk.h"
#include "backup_app/core/left_out_folders.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/mirror_folder.h"
#include "backup_app/platform/path_text.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

#ifdef _WIN32
// UTF-8 text of a path with "/" separators, as relative names are kept.
std::string generic_text_of(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}
#endif

// The relative path of `file` below `root`, "/"-separated; both in the same form, as the walk
// yields them.
std::string relative_to(const fs::path& file, const fs::path::string_type& root_prefix) {
    const fs::path::string_type& text = file.native();
    if (text.size() <= root_prefix.size() || text.compare(0, root_prefix.size(), root_prefix) != 0)
        return platform::utf8_text(file.filename());
#ifdef _WIN32
    return generic_text_of(fs::path(text.substr(root_prefix.size())));
#else
    return text.substr(root_prefix.size());
#endif
}

bool is_below(const std::string& rel, const std::string& folder) {
    if (folder.empty()) return true;
    return rel.size() > folder.size() && rel[folder.size()] == '/' && rel.compare(0, folder.size(), folder) == 0;
}

std::string parent_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Decides which mirror files and folders the source still has.
class SourceNames {
public:
    explicit SourceNames(bool ignore_case) : ignore_case_(ignore_case) {}

    void add(const std::string& rel) {
        exact_.insert(rel);
        if (ignore_case_) folded_.insert(platform::fold_letter_case(rel));
        add_folder(parent_of(rel));
    }
    // A folder of the source, and with it every folder it lies in.
    void add_folder(std::string folder_rel) {
        // A folder known already came with the folders it lies in.
        while (!folder_rel.empty() && !folders_.contains(folder_rel)) {
            folders_.insert(folder_rel);
            if (ignore_case_) folded_folders_.insert(platform::fold_letter_case(folder_rel));
            folder_rel = parent_of(folder_rel);
        }
    }
    void add_unlisted(const std::string& folder_rel) {
        unlisted_.push_back(ignore_case_ ? platform::fold_letter_case(folder_rel) : folder_rel);
        add_folder(folder_rel);
    }

    bool keeps(const std::string& rel) const {
        if (exact_.contains(rel))
            return true;
        if (!ignore_case_ && unlisted_.empty())
            return false;
        const std::string key = ignore_case_ ? platform::fold_letter_case(rel) : rel;
        if (ignore_case_ && folded_.contains(key))
            return true;
        return below_unlisted(key);
    }

    // Whether the mirror folder `rel` is one the source still has, or lies below a source folder
    // whose listing failed (what is there is unknown, not gone).
    bool keeps_folder(const std::string& rel) const {
        if (folders_.contains(rel))
            return true;
        const std::string key = ignore_case_ ? platform::fold_letter_case(rel) : rel;
        if (ignore_case_ && folded_folders_.contains(key))
            return true;
        return below_unlisted(key);
    }

private:
    bool below_unlisted(const std::string& key) const {
        for (const auto& folder : unlisted_) {
            if (key == folder || is_below(key, folder)) return true;
        }
        return false;
    }

    bool ignore_case_;
    NameSet exact_;
    NameSet folded_;
    NameSet folders_;
    NameSet folded_folders_;
    std::vector<std::string> unlisted_;
};

// Top-down over the mirror: every folder is entered from its parent without following links, and
// files are removed from their own folder, so nothing outside the mirror is reached. A file that
// cannot be removed is passed over, unless the mirror itself refuses changes.
//
// A folder the source no longer has goes too, once its own pruning left it empty; the system
// refuses to remove one that still holds anything (a file that could not be removed, a link, a
// folder the source has), so it stays with what it holds. The mirror folder itself always stays.
void prune(const platform::MirrorFolder& folder, const std::string& prefix, const SourceNames& names,
           const core::CancelEvent& cancel_event, const fs::path& mirror_root, long long& deleted) {
    cancel_event.throw_if_set("Cancelado.");
    platform::FolderEntries entries = folder.list();
    for (const auto& name : entries.files) {
        if (names.keeps(prefix + name)) continue;
        const int error = folder.remove_file(name);
        if (error == 0)
            ++deleted;
        else if (core::is_destination_write_failure(error))
            throw MirrorWriteError(error, mirror_root);
    }
    for (const auto& name : entries.folders) {
        {
            int error = 0;
            bool creating = false;
            platform::MirrorFolder sub = folder.open_child(name, false, error, creating);
            if (error != 0) continue;
            prune(sub, prefix + name + "/", names, cancel_event, mirror_root, deleted);
        }  // closed first: Windows does not remove an open folder
        if (names.keeps_folder(prefix + name)) continue;
        const int error = folder.remove_folder(name);
        if (error != 0 && core::is_destination_write_failure(error)) throw MirrorWriteError(error, mirror_root);
    }
}

}  // namespace

std::string _fold_case(const std::string& text) { return platform::fold_letter_case(text); }

bool _folder_ignores_case(const fs::path& folder) {
    fs::path p = core::_long(folder);
    int error = 0;
    platform::MirrorFolder dir = platform::MirrorFolder::open(p, error);
    if (error != 0) throw core::FileSystemError(error, platform::utf8_text(p));
    const bool ignores = dir.ignores_case(error);
    if (error != 0) throw core::FileSystemError(error, platform::utf8_text(p));
    return ignores;
}

void mirror_local(const MirrorLocalArgs& args) {
    const fs::path source_root = core::_absolute(args.source_dir);
    const fs::path mirror_root = core::_absolute(args.mirror_dir);
    try {
        core::_makedirs_long(mirror_root);
    } catch (const core::FileSystemError& e) {
        if (core::is_destination_write_failure(e.error_code())) throw MirrorWriteError(e.error_code(), mirror_root);
        throw;
    }
    const fs::path mirror_long = core::_long(mirror_root);
    int open_error = 0;
    const platform::MirrorFolder root = platform::MirrorFolder::open(mirror_long, open_error);
    if (open_error != 0) throw core::FileSystemError(open_error, platform::utf8_text(mirror_long));

    // The same folders may be reached under other names (links along the way); compare where they
    // really are. A mirror that is the source or holds it would overwrite and remove source files.
    const fs::path real_source = platform::real_folder_path(core::_long(source_root));
    const fs::path real_mirror = platform::real_folder_path(mirror_long);
    if (core::_folder_below(real_source, real_mirror))
        throw core::BackupError("A pasta espelho não pode ser a pasta de origem nem conter a pasta de origem.");

    bool ignore_case = false;
    if (args.ignore_case) {
        ignore_case = *args.ignore_case;
    } else {
        // A mirror that cannot take even this small file fails here, before anything is read.
        int error = 0;
        ignore_case = root.ignores_case(error);
        if (core::is_destination_write_failure(error)) throw MirrorWriteError(error, mirror_root);
    }

    // A mirror inside the source would be copied into itself, one level deeper each time, and the
    // backups beside it into the mirror: both are left out of the walk.
    std::vector<fs::path> candidates{mirror_root};
    candidates.insert(candidates.end(), args.leave_out.begin(), args.leave_out.end());
    const core::LeftOutFolders left_out{.folders = core::folders_inside_source(source_root, candidates),
                                  .ignore_case = ignore_case || platform::paths_ignore_case};
    if (!left_out.folders.empty() && args.announce_left_out)
        core::emit(args.on_message, core::left_out_line(left_out.folders));

    fs::path::string_type root_prefix = source_root.native();
    if (!root_prefix.ends_with(fs::path::preferred_separator)) root_prefix += fs::path::preferred_separator;

    SourceNames names(ignore_case);
    MirrorWriter writer(root, mirror_root);
    core::FileWalk walk = core::iter_files(source_root, left_out);
    SourcePrefetch prefetch(source_root, left_out);
    while (auto file = walk.next()) {
        prefetch.advance();
        args.cancel_event.throw_if_set("Cancelado.");
        const std::string rel = relative_to(*file, root_prefix);
        names.add(rel);
        const std::size_t slash = rel.rfind('/');
        const std::string folder_rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
        const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        writer.copy(*file, folder_rel, name, args.cancel_event);
    }

    // The source's empty folders are part of its tree: the mirror has them too. One that cannot be
    // made is passed over like a failed copy; when a file of the mirror stands in its way, the
    // removals take that file (the source has a folder there) and the next refresh makes it.
    for (const fs::path& folder : walk.empty_folders()) {
        args.cancel_event.throw_if_set("Cancelado.");
        const std::string rel = relative_to(folder, root_prefix);
        names.add_folder(rel);
        try {
            writer.make_folder(rel);
        } catch (const MirrorWriteError&) {
            throw;
        } catch (const core::FileSystemError&) {
        }
    }

    // Files below a folder the walk could not list are unknown, not gone: their copies stay.
    for (const core::WalkFailure& failure : walk.failures())
        names.add_unlisted(failure.folder == source_root ? std::string() : relative_to(failure.folder, root_prefix));

    writer.finish();  // the replaced files, under temporary names until then, are gone

    long long deleted = 0;
    prune(root, "", names, args.cancel_event, mirror_root, deleted);
    if (deleted > 0)
        core::emit(args.on_message, "Espelho: removidos " + std::to_string(deleted) + " arquivo(s) no destino.");
}

}  // namespace tavorel::backup_engine
