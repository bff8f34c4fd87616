#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "backup_app/platform/file_error.h"

namespace tavorel::platform {

// Replaces the whole content of `target` so that an interruption at any point leaves either the
// old file or the new one: the bytes go to a temporary file in the same folder, are flushed to
// disk, and the temporary file is then renamed over `target`. A replaced file keeps its
// permission bits; a new one is readable and writable by its owner only. With `permissions_from`,
// the file takes that existing file's permission bits instead, new or replaced (a file that belongs
// with another, such as the checksum file beside an archive). Windows has no permission bits: every
// file takes its folder's access rules.
// throws FileError
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           const std::filesystem::path& permissions_from = {});

// Hands each piece of the content to the file being written.
using ContentSink = std::function<void(std::string_view piece)>;

// The same for content made a piece at a time: `produce` calls the sink with each piece in turn,
// so large content is never held whole. Whatever `produce` throws leaves `target` as it was and is
// passed on. throws FileError
void write_file_atomically(const std::filesystem::path& target,
                           const std::function<void(const ContentSink&)>& produce,
                           const std::filesystem::path& permissions_from = {});

namespace _testing {
// Called with the temporary file's path after it was written and flushed, right before the
// rename. Lets tests stop a writer at the most delicate point.
extern std::function<void(const std::filesystem::path& temp)> before_rename;
}  // namespace _testing

}  // namespace tavorel::platform
