/*
 * Decides which of the program's own folders lie inside a source. Paths are first resolved to
 * where they really are, then compared lexically part by part by _folder_below, on case-folded
 * copies when letter case is ignored. folders_inside_source drops candidates covered by another
 * one and rebuilds each kept one from source_root, so it matches what a FileWalk of that root
 * reaches. left_out_line formats the result for the log.
 */
#include "backup_app/core/left_out_folders.h"

#include "backup_app/core/long_path.h"
#include "backup_app/platform/path_text.h"

namespace fs = std::filesystem;

namespace tavorel::core {

namespace {

// Free of "." and ".." parts and of a trailing separator.
fs::path clean(const fs::path& path) {
    fs::path p = path.lexically_normal();
    // lexically_normal leaves "a/b/" with an empty last part, which is dropped here. A bare root
    // such as "/" has no relative path and is kept.
    if (p.has_relative_path() && p.filename().empty())
        p = p.parent_path();
    return p;
}

// Used only for the comparison; the text returned by _folder_below comes from the unfolded path.
fs::path folded(const fs::path& path) {
    return platform::path_from_utf8(platform::fold_letter_case(platform::utf8_text(path)));
}

std::string generic_text(const fs::path& path) {
#ifdef _WIN32
    // generic_u8string gives "/" separators and UTF-8 text, which is copied byte for byte into a
    // std::string.
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
#else
    return path.generic_string();
#endif
}

// Where a folder really is; the extended-length form is only for asking the system.
fs::path real_path(const fs::path& folder) {
    return platform::real_folder_path(_long(folder));
}

}  // namespace

std::optional<std::string> _folder_below(const fs::path& inner, const fs::path& outer,
                                         bool ignore_case) {
    const fs::path in = clean(inner);
    const fs::path out = clean(outer);
    // Example: inner "/src/Dest/Sub", outer "/SRC" with ignore_case gives rel "dest/sub", and the
    // loops below return "Dest/Sub".
    const fs::path rel =
        ignore_case ? folded(in).lexically_relative(folded(out)) : in.lexically_relative(out);
    // An empty rel means the two paths share no common root, for example one absolute and one
    // relative, or two different drives.
    if (rel.empty())
        return std::nullopt;
    if (rel == ".")
        return std::string();
    // A leading ".." means inner lies beside or above outer. For example, "/x/Backups2" against
    // "/x/Backups" gives "../Backups2".
    if (*rel.begin() == "..")
        return std::nullopt;
    // The parts below `outer` as `inner` spells them.
    fs::path below;
    auto part = in.begin();
    // Skips as many parts of `in` as `out` has. This is valid because rel held no "..", so out's
    // parts lead in's parts.
    for (auto o = out.begin(); o != out.end() && part != in.end(); ++o) ++part;
    for (; part != in.end(); ++part) below /= *part;
    return generic_text(below);
}

bool folder_within(const fs::path& inner, const fs::path& outer) {
    return _folder_below(real_path(_absolute(inner)), real_path(_absolute(outer))).has_value();
}

std::vector<fs::path> folders_inside_source(const fs::path& source_root,
                                            const std::vector<fs::path>& candidates) {
    const fs::path real_source = real_path(source_root);
    std::vector<std::string> below;
    for (const fs::path& candidate : candidates) {
        if (candidate.empty())
            continue;
        const std::optional<std::string> rel =
            _folder_below(real_path(_absolute(candidate)), real_source);
        // Only candidates strictly below the source are kept; the source itself ("") and outside
        // folders (nothing) are dropped.
        if (rel && !rel->empty())
            below.push_back(*rel);
    }
    std::vector<fs::path> folders;
    for (std::size_t i = 0; i < below.size(); ++i) {
        bool covered = false;
        for (std::size_t j = 0; j < below.size() && !covered; ++j) {
            if (j == i)
                continue;
            // Example: below = ["a", "a/b", "a"]. "a/b" is covered by "a"; the second "a" is
            // covered by the first (j < i). The first "a" is kept, because the later duplicate has
            // j > i.
            const std::optional<std::string> inside = _folder_below(
                platform::path_from_utf8(below[i]), platform::path_from_utf8(below[j]));
            // Of two names for the same folder the first is kept.
            covered = inside && (!inside->empty() || j < i);
        }
        if (covered)
            continue;
        // Built from source_root as given, not from its real path, so the result matches the
        // walk's paths exactly.
        fs::path folder = source_root;
        for (const fs::path& part : platform::path_from_utf8(below[i])) folder /= part;
        folders.push_back(std::move(folder));
    }
    return folders;
}

std::string left_out_line(const std::vector<fs::path>& folders) {
    // One folder takes the singular wording; the folders are joined with "; ".
    std::string line = folders.size() == 1
                           ? "Pasta deixada de fora da origem (destino dentro da origem): "
                           : "Pastas deixadas de fora da origem (destino dentro da origem): ";
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (i > 0)
            line += "; ";
        line += platform::utf8_text(folders[i]);
    }
    return line;
}

}  // namespace tavorel::core
