#include "backup_app/core/long_path.h"

#include <algorithm>

#include "backup_app/core/errors.h"
#include "backup_app/platform/path_text.h"

namespace fs = std::filesystem;

namespace tavorel::core {

std::string _to_long_path(const std::string& path, PathStyle style) {
    if (style != PathStyle::windows) return path;
    std::string text = path;
    std::replace(text.begin(), text.end(), '/', '\\');
    if (text.starts_with("\\\\?\\")) return text;
    if (text.starts_with("\\\\")) {
        std::size_t first = text.find_first_not_of('\\');
        return "\\\\?\\UNC\\" + (first == std::string::npos ? std::string() : text.substr(first));
    }
    return "\\\\?\\" + text;
}

fs::path _absolute(const fs::path& path) {
#ifdef _WIN32
    // Already absolute and final; std::filesystem would take it for a relative path.
    if (platform::utf8_text(path).starts_with("\\\\?\\")) return path;
#endif
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) throw FileSystemError(ec.value(), platform::utf8_text(path));
    abs = abs.lexically_normal();
    // "/a/b/" normalises to "/a/b/"; drop the empty last part but keep a root as it is.
    if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
    return abs;
}

fs::path _long(const fs::path& path) {
#ifdef _WIN32
    return platform::path_from_utf8(_to_long_path(platform::utf8_text(_absolute(path))));
#else
    return _absolute(path);
#endif
}

fs::path _as_given(const fs::path& path) {
#ifdef _WIN32
    return _long(path);
#else
    return path;
#endif
}

}  // namespace tavorel::core
