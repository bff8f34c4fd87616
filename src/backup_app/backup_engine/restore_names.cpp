#include "backup_app/backup_engine/restore_names.h"

#include <vector>

#include "backup_app/backup_engine/zip_writer.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= name.size()) {
        const std::size_t slash = std::min(name.find('/', at), name.size());
        const std::string_view part = name.substr(at, slash - at);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        at = slash + 1;
    }
    return parts;
}

fs::path component_path(std::string_view part) {
#ifdef _WIN32
    if (is_utf8(part))
        return fs::path(std::u8string(part.begin(), part.end()));
    std::wstring wide;
    for (unsigned char c : part) wide.push_back(static_cast<wchar_t>(c));
    return fs::path(wide);
#else
    return fs::path(std::string(part));
#endif
}

}  // namespace

std::optional<std::string> unsafe_entry_name(std::string_view name, PathStyle style) {
    if (name.find('\0') != std::string_view::npos)
        return "caractere NUL no nome";
    if (!name.empty() && name.front() == '/')
        return "nome absoluto";
    if (style == PathStyle::windows) {
        if (name.find('\\') != std::string_view::npos)
            return "barra invertida no nome";
        if (name.find(':') != std::string_view::npos)
            return "dois-pontos ou letra de unidade no nome";
    }
    const auto parts = components(name);
    if (parts.empty())
        return "nome vazio";
    for (auto part : parts)
        if (part == "..")
            return "componente '..' no nome";
    return std::nullopt;
}

fs::path entry_relative_path(std::string_view name) {
    fs::path rel;
    for (auto part : components(name)) rel /= component_path(part);
    return rel;
}

}  // namespace tavorel::backup_engine
