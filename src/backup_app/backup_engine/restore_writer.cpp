#include "backup_app/backup_engine/restore_writer.h"

#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/long_path.h"
#include "backup_app/platform/crypto.h"
#include "backup_app/platform/folder_ops.h"
#include "backup_app/platform/system_errors.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

std::string random_suffix() {
    unsigned char bytes[6];
    platform::random_bytes(bytes, sizeof bytes);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

}  // namespace

DestinationWriter::DestinationWriter(fs::path root, bool overwrite)
    : root_(std::move(root)),
      overwrite_(overwrite),
      temp_prefix_(".tavorel-tmp-restore-" + random_suffix() + "-") {}

fs::path DestinationWriter::prepare_parent(const fs::path& rel) {
    fs::path dir = root_;
    fs::path done;
    for (const auto& part : rel.parent_path()) {
        dir /= part;
        done /= part;
        if (checked_.count(done.native()))
            continue;
        ensure_folder(dir);
        checked_.insert(done.native());
    }
    return dir;
}

void DestinationWriter::make_folder(const fs::path& rel) {
    const fs::path dir = prepare_parent(rel) / rel.filename();
    ensure_folder(dir);
    checked_.insert(rel.native());
}

void DestinationWriter::write_file(const fs::path& rel, std::int64_t time_ns,
                                   const std::function<void(File&)>& fill) {
    const fs::path dir = prepare_parent(rel);
    const fs::path final_path = dir / rel.filename();
    platform::EntryInfo info;
    if (platform::stat_entry(_long(final_path), false, info) == 0 &&
        info.kind == platform::EntryKind::folder)
        throw ItemFailure{"uma pasta ocupa o lugar do arquivo"};
    const fs::path temp = dir / (temp_prefix_ + std::to_string(++temp_count_));
    File out = _open_long(temp, OpenMode::write_bytes);
    try {
        fill(out);
        if (time_ns != 0)
            (void)out.native().set_times({.access_ns = time_ns, .modify_ns = time_ns});
        out.close();
        commit(temp, final_path);
    } catch (...) {
        out = File();
        std::error_code ec;
        fs::remove(_long(temp), ec);
        throw;
    }
}

void DestinationWriter::ensure_folder(const fs::path& dir) {
    platform::EntryInfo info;
    const fs::path longp = _long(dir);
    int error = platform::stat_entry(longp, false, info);
    if (error == 0) {
        if (info.kind == platform::EntryKind::folder)
            return;
        if (info.kind == platform::EntryKind::link)
            throw ItemFailure{"o caminho passa por uma ligação simbólica existente no destino"};
        throw ItemFailure{"um arquivo ocupa o lugar da pasta " + platform::utf8_text(dir)};
    }
    error = platform::create_folder(longp);
    if (error != 0 && platform::stat_entry(longp, false, info) == 0 &&
        info.kind == platform::EntryKind::folder)
        return;
    if (error != 0) {
        if (is_destination_write_failure(error))
            throw DestinationWriteError(error, platform::utf8_text(dir));
        throw ItemFailure{FileSystemError(error, platform::utf8_text(dir)).what()};
    }
}

void DestinationWriter::commit(const fs::path& temp, const fs::path& final_path) {
    if (overwrite_) {
        std::error_code ec;
        fs::rename(_long(temp), _long(final_path), ec);
        if (ec)
            throw FileSystemError(ec.value(), platform::utf8_text(final_path));
        return;
    }
    if (int error = platform::rename_no_replace(_long(temp), _long(final_path), false))
        throw FileSystemError(error, platform::utf8_text(final_path));
}

}  // namespace tavorel::backup_engine
