#pragma once

#include <filesystem>
#include <string>

namespace tavorel::core {

enum class PathStyle { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle native_path_style = PathStyle::windows;
#else
inline constexpr PathStyle native_path_style = PathStyle::posix;
#endif

// The Windows extended-length form of an absolute path's text ("\\?\C:\x", "\\?\UNC\server\share\x").
// On other systems the text comes back unchanged. `style` exists so the Windows form can be
// exercised anywhere.
std::string _to_long_path(const std::string& path, PathStyle style = native_path_style);

// The path made absolute (joined to the current folder) and free of "." and ".." parts and of a
// trailing separator. Purely lexical. throws FileSystemError when the current folder is unknown.
std::filesystem::path _absolute(const std::filesystem::path& path);

// _absolute followed by _to_long_path: the form handed to the file system.
std::filesystem::path _long(const std::filesystem::path& path);

// The form handed to the file system for a path that is used in the form given (the walks and
// existence tests): the extended-length form on Windows, where short limits would apply, and the
// path unchanged elsewhere.
std::filesystem::path _as_given(const std::filesystem::path& path);

}  // namespace tavorel::core
