#include "backup_app/platform/code_page.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace tavorel::platform {

std::optional<std::string> encode_in_code_page(std::string_view utf8, unsigned code_page) {
    if (code_page == UTF8_CODE_PAGE)
        return std::string(utf8);
    // The C library knows the Windows code pages as CP437, CP850, CP1252...; without //TRANSLIT
    // it refuses a character rather than substitute one.
    const std::string name = "CP" + std::to_string(code_page);
    const iconv_t cd = ::iconv_open(name.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string in(utf8);
    std::vector<char> out(in.size() * 4 + 16);
    char* in_at = in.data();
    size_t in_left = in.size();
    char* out_at = out.data();
    size_t out_left = out.size();
    const size_t n = ::iconv(cd, &in_at, &in_left, &out_at, &out_left);
    ::iconv_close(cd);
    // A positive count is of characters converted "in an implementation-defined way": refused too.
    if (n != 0 || in_left != 0)
        return std::nullopt;
    return std::string(out.data(), out_at);
}

unsigned console_code_page() noexcept {
    return UTF8_CODE_PAGE;
}

}  // namespace tavorel::platform
