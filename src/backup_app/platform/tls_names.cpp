/*
 * Decides whether one certificate DNS name covers a host, ignoring one trailing dot of the host.
 * Letters are compared without case, and only ASCII letters fold.
 */
#include "backup_app/platform/tls_names.h"

#include <algorithm>

namespace tavorel::platform {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool certificate_name_matches(std::string_view pattern, std::string_view host) {
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    if (pattern.empty() || host.empty())
        return false;
    if (pattern.find('*') == std::string_view::npos)
        return same_text(pattern, host);
    if (pattern.substr(0, 2) != "*.")
        return false;
    const std::string_view rest = pattern.substr(1);  // ".example.com"
    // "*.com" leaves ".com", which has only one dot, so it is refused. A second star or an empty
    // label such as "*.a..b" is refused too.
    if (rest.find('*') != std::string_view::npos || std::count(rest.begin(), rest.end(), '.') < 2 ||
        rest.find("..") != std::string_view::npos)
        return false;
    const std::size_t dot = host.find('.');
    // For "*.example.com", "a.example.com" matches. "a.b.example.com" does not, because its tail
    // from the first dot is ".b.example.com". ".example.com" fails because dot is 0.
    return dot != std::string_view::npos && dot > 0 && same_text(host.substr(dot), rest);
}

}  // namespace tavorel::platform
