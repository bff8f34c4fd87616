#include "backup_app/platform/single_instance.h"

#include <cstdint>
#include <cwctype>
#include <system_error>

namespace fs = std::filesystem;

namespace tavorel::platform {

void InstanceClaim::set_on_show(std::function<void()> on_show) {
    std::lock_guard lock(on_show_mutex_);
    on_show_ = std::move(on_show);
}

void InstanceClaim::deliver_show() noexcept {
    std::lock_guard lock(on_show_mutex_);
    if (!on_show_)
        return;
    try {
        on_show_();
    } catch (...) {
    }
}

std::string instance_channel_name(const fs::path& folder) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec)
        canonical = folder;
    std::string bytes;
#ifdef _WIN32
    // Windows names are case-blind: C:\Tavorel and c:\tavorel are one folder.
    std::wstring text = canonical.wstring();
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    for (wchar_t c : text) {
        bytes += static_cast<char>(c & 0xff);
        bytes += static_cast<char>((c >> 8) & 0xff);
    }
#else
    bytes = canonical.string();
#endif
    // FNV-1a: a stable 64-bit name for the folder; it needs no secrecy, only to tell folders apart.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string name = "tavorel-";
    for (int shift = 60; shift >= 0; shift -= 4) name += DIGITS[(hash >> shift) & 0xf];
    return name;
}

}  // namespace tavorel::platform
