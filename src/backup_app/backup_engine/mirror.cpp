#include "backup_app/backup_engine/mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/file_ops.h"
#include "backup_app/backup_engine/file_walk.h"
#include "backup_app/backup_engine/long_path.h"
#include "backup_app/backup_engine/mirror_copy.h"
#include "backup_app/backup_engine/source_prefetch.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Probes with a short-lived file; `error` gets the system's error when the probe cannot be
// written, and the answer is then false.
bool ignores_case_at(int dfd, int& error) {
    error = 0;
    std::string name;
    int fd = _create_temp_at(dfd, "case", name);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct stat created {};
    bool ok = ::fstat(fd, &created) == 0;
    ::close(fd);
    std::string upper = name;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    struct stat other {};
    bool same = ok && ::fstatat(dfd, upper.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 &&
                other.st_dev == created.st_dev && other.st_ino == created.st_ino;
    ::unlinkat(dfd, name.c_str(), 0);
    return same;
}

locale_t utf8_locale() {
    static locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

char32_t fold_code_point(char32_t c) {
    if (locale_t locale = utf8_locale()) return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;  // À..Þ, the accented capitals of Portuguese
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The relative path of `file` below `root`, "/"-separated; both in the same form, as the walk
// yields them.
std::string relative_to(const fs::path& file, const std::string& root_prefix) {
    const std::string& text = file.native();
    if (text.size() <= root_prefix.size() || text.compare(0, root_prefix.size(), root_prefix) != 0)
        return file.filename().string();
    return text.substr(root_prefix.size());
}

bool is_below(const std::string& rel, const std::string& folder) {
    if (folder.empty()) return true;
    return rel.size() > folder.size() && rel[folder.size()] == '/' && rel.compare(0, folder.size(), folder) == 0;
}

// Decides which mirror files the source still has.
class SourceNames {
public:
    explicit SourceNames(bool ignore_case) : ignore_case_(ignore_case) {}

    void add(const std::string& rel) {
        exact_.insert(rel);
        if (ignore_case_) folded_.insert(_fold_case(rel));
    }
    void add_unlisted(const std::string& folder_rel) {
        unlisted_.push_back(ignore_case_ ? _fold_case(folder_rel) : folder_rel);
    }

    bool keeps(const std::string& rel) const {
        if (exact_.count(rel)) return true;
        if (!ignore_case_ && unlisted_.empty()) return false;
        const std::string key = ignore_case_ ? _fold_case(rel) : rel;
        if (ignore_case_ && folded_.count(key)) return true;
        for (const auto& folder : unlisted_) {
            if (is_below(key, folder)) return true;
        }
        return false;
    }

private:
    bool ignore_case_;
    std::unordered_set<std::string> exact_;
    std::unordered_set<std::string> folded_;
    std::vector<std::string> unlisted_;
};

struct Entries {
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

// One folder of the mirror as the source walk sees a folder: regular files and links to anything
// but a folder are files; real folders are walked; links to folders are neither.
Entries list_entries(int dfd) {
    Entries entries;
    int list_fd = ::dup(dfd);
    if (list_fd < 0) return entries;
    DIR* dir = ::fdopendir(list_fd);
    if (!dir) {
        ::close(list_fd);
        return entries;
    }
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : 0;
        }
        if (type == DT_LNK) {
            struct stat target {};
            if (::fstatat(dfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) continue;
            type = DT_REG;
        }
        if (type == DT_REG)
            entries.files.emplace_back(name);
        else if (type == DT_DIR)
            entries.folders.emplace_back(name);
    }
    ::closedir(dir);
    return entries;
}

// Top-down over the mirror: every folder is entered relative to its parent without following
// links, and files are removed relative to their folder, so nothing outside the mirror is reached.
// A file that cannot be removed is passed over, unless the mirror itself refuses changes.
void prune(int dfd, const std::string& prefix, const SourceNames& names, const CancelEvent& cancel_event,
           const fs::path& mirror_root, long long& deleted) {
    cancel_event.throw_if_set("Cancelado.");
    Entries entries = list_entries(dfd);
    for (const auto& name : entries.files) {
        if (names.keeps(prefix + name)) continue;
        if (::unlinkat(dfd, name.c_str(), 0) == 0)
            ++deleted;
        else if (is_destination_write_failure(errno))
            throw MirrorWriteError(errno, mirror_root);
    }
    for (const auto& name : entries.folders) {
        int sub = ::openat(dfd, name.c_str(), DIR_FLAGS | O_NOFOLLOW);
        if (sub < 0) continue;
        FolderFd held(sub);
        prune(sub, prefix + name + "/", names, cancel_event, mirror_root, deleted);
    }
}

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(path, ec);
    return ec ? path : r;
}

// "a/b" when `inner` lies below `outer`, "" when they are the same folder, nothing otherwise.
std::optional<std::string> nested_rel(const fs::path& inner, const fs::path& outer) {
    fs::path rel = inner.lexically_relative(outer);
    if (rel.empty()) return std::nullopt;
    if (rel == ".") return std::string();
    if (*rel.begin() == "..") return std::nullopt;
    return rel.generic_string();
}

}  // namespace

std::string _fold_case(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char b = *p;
        int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && end - p >= length;
        char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        for (int i = 1; valid && i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (p[i] & 0x3F);
        }
        if (!valid) {
            out += static_cast<char>(b);  // not UTF-8: kept byte for byte
            ++p;
            continue;
        }
        append_utf8(out, fold_code_point(c));
        p += length;
    }
    return out;
}

bool _folder_ignores_case(const fs::path& folder) {
    fs::path p = _long(folder);
    FolderFd dfd(::open(p.c_str(), DIR_FLAGS));
    if (dfd.get() < 0) throw FileSystemError(errno, p.string());
    int error = 0;
    const bool ignores = ignores_case_at(dfd.get(), error);
    if (error != 0) throw FileSystemError(error, p.string());
    return ignores;
}

void mirror_local(const MirrorLocalArgs& args) {
    const fs::path source_root = _absolute(args.source_dir);
    const fs::path mirror_root = _absolute(args.mirror_dir);
    try {
        _makedirs_long(mirror_root);
    } catch (const FileSystemError& e) {
        if (is_destination_write_failure(e.error_code())) throw MirrorWriteError(e.error_code(), mirror_root);
        throw;
    }
    const fs::path mirror_long = _long(mirror_root);
    FolderFd root_fd(::open(mirror_long.c_str(), DIR_FLAGS));
    if (root_fd.get() < 0) throw FileSystemError(errno, mirror_long.string());

    // The same folders may be reached under other names (links along the way); compare where they
    // really are. A mirror that is the source or holds it would overwrite and remove source files.
    const fs::path real_source = resolved(source_root);
    const fs::path real_mirror = resolved(mirror_root);
    if (nested_rel(real_source, real_mirror))
        throw BackupError("A pasta espelho não pode ser a pasta de origem nem conter a pasta de origem.");
    const std::optional<std::string> mirror_in_source = nested_rel(real_mirror, real_source);

    bool ignore_case = false;
    if (args.ignore_case) {
        ignore_case = *args.ignore_case;
    } else {
        // A mirror that cannot take even this small file fails here, before anything is read.
        int error = 0;
        ignore_case = ignores_case_at(root_fd.get(), error);
        if (is_destination_write_failure(error)) throw MirrorWriteError(error, mirror_root);
    }
    const std::string folded_mirror_rel =
        mirror_in_source ? (ignore_case ? _fold_case(*mirror_in_source) : *mirror_in_source) : std::string();
    auto inside_mirror = [&](const std::string& rel) {
        return mirror_in_source && is_below(ignore_case ? _fold_case(rel) : rel, folded_mirror_rel);
    };

    std::string root_prefix = source_root.native();
    if (!root_prefix.ends_with('/')) root_prefix += '/';

    SourceNames names(ignore_case);
    MirrorWriter writer(root_fd.get(), mirror_root);
    FileWalk walk = iter_files(source_root);
    SourcePrefetch prefetch(source_root);
    while (auto file = walk.next()) {
        prefetch.advance();
        args.cancel_event.throw_if_set("Cancelado.");
        const std::string rel = relative_to(*file, root_prefix);
        if (inside_mirror(rel)) continue;  // the mirror's own files, when it lies in the source
        names.add(rel);
        const std::size_t slash = rel.rfind('/');
        const std::string folder_rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
        const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        writer.copy(*file, folder_rel, name, args.cancel_event);
    }

    // Files below a folder the walk could not list are unknown, not gone: their copies stay.
    for (const WalkFailure& failure : walk.failures()) {
        const std::string rel = failure.folder == source_root ? std::string() : relative_to(failure.folder, root_prefix);
        if (!rel.empty() && inside_mirror(rel)) continue;
        names.add_unlisted(rel);
    }

    writer.finish();  // the replaced files, under temporary names until then, are gone

    long long deleted = 0;
    prune(root_fd.get(), "", names, args.cancel_event, mirror_root, deleted);
    if (deleted > 0)
        emit(args.on_message, "Espelho: removidos " + std::to_string(deleted) + " arquivo(s) no destino.");
}

}  // namespace tavorel::backup_engine
