/*
 * Converts UTF-8 to a Windows code page through UTF-16, refusing rather than approximating: a
 * failed conversion or any defaulted character yields nothing. The console code page is the OEM
 * one.
 */
#include "backup_app/platform/code_page.h"

#include "backup_app/platform/windows_api.h"

namespace tavorel::platform {

std::optional<std::string> encode_in_code_page(std::string_view utf8, unsigned code_page) {
    if (code_page == UTF8_CODE_PAGE)
        return std::string(utf8);
    // An empty input would make the size query below return 0, which is read as failure.
    if (utf8.empty())
        return std::string();
    // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail the size query instead of turning into
    // replacement characters.
    const int wide_size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                                static_cast<int>(utf8.size()), nullptr, 0);
    if (wide_size <= 0)
        return std::nullopt;
    std::wstring wide(static_cast<size_t>(wide_size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                          wide.data(), wide_size);
    // Without WC_NO_BEST_FIT_CHARS Windows writes a look-alike ("a" for "ã"), and only the
    // used-default flag tells a character that has no form at all.
    BOOL used_default = FALSE;
    // The first call only measures; both calls must leave used_default false.
    const int size = ::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size,
                                           nullptr, 0, nullptr, &used_default);
    if (size <= 0 || used_default)
        return std::nullopt;
    std::string bytes(static_cast<size_t>(size), '\0');
    used_default = FALSE;
    if (::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size, bytes.data(),
                              size, nullptr, &used_default) != size ||
        used_default)
        return std::nullopt;
    return bytes;
}

unsigned console_code_page() noexcept {
    return ::GetOEMCP();
}

}  // namespace tavorel::platform
