#pragma once

// Where an open handle really is, for the Windows halves that write through folder handles.
// Include inside #ifdef _WIN32 only.
#include <string>

#include "backup_app/platform/windows_api.h"

namespace tavorel::platform {

// The path the system gives for an open handle, in extended-length form ("\\?\C:\..."), or
// nothing when it cannot say.
std::wstring handle_final_path(HANDLE handle);

// Whether two paths name one entry, letter case aside, as the file system compares names.
bool same_path_ignoring_case(const std::wstring& a, const std::wstring& b);

}  // namespace tavorel::platform
