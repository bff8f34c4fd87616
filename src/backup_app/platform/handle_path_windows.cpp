/*
 * Asks the system where an open handle really leads and compares such paths, for the Windows code
 * that must check an entry's true location before changing it.
 */
#include "backup_app/platform/handle_path.h"

namespace tavorel::platform {

std::wstring handle_final_path(HANDLE handle) {
    std::wstring buffer(512, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        // When the buffer is too small the call returns the size it needs, terminator included, so
        // the buffer grows and the call repeats; e.g. 512 units for a 700-unit path gives 701,
        // then 702 fits.
        buffer.resize(n + 1);
    }
    return {};
}

bool same_path_ignoring_case(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace tavorel::platform
