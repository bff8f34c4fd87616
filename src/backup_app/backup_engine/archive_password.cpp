#include "backup_app/backup_engine/archive_password.h"

#include <algorithm>
#include <vector>

#include "backup_app/platform/path_text.h"
#include "backup_app/zip/zip_format.h"

namespace tavorel::backup_engine {

namespace {

// Entries whose authentication failed although their verifier matched, before the password is
// taken as wrong (a damaged entry and a wrong password look the same to one entry alone).
constexpr int MAX_UNDECIDED = 3;

}  // namespace

void check_archive_password(zip::ZipReader& reader, bool password_set, const core::CancelEvent& cancel_event) {
    const std::string archive_name = platform::utf8_text(reader.path().filename());
    std::vector<const zip::ZipReaderEntry*> candidates;
    for (const auto& e : reader.entries())
        if (needs_password(e))
            candidates.push_back(&e);
    if (candidates.empty())
        return;
    if (!password_set)
        throw core::BackupError("O arquivo " + archive_name +
                          " está criptografado: defina a senha em TAVOREL_ZIP_PASSWORD.");
    const core::BackupError wrong("Senha incorreta para " + archive_name + ".");
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) {
        return a->compressed_size < b->compressed_size;
    });
    int undecided = 0;
    for (const zip::ZipReaderEntry* e : candidates) {
        bool matches = false;
        try {
            matches = reader.password_matches(*e);
        } catch (const zip::ZipEntryError&) {
            continue;
        }
        if (!matches)
            throw wrong;
        // An entry we could not read for another reason says nothing about the password.
        if (e->method != zip::zip_format::METHOD_STORED && e->method != zip::zip_format::METHOD_DEFLATED)
            continue;
        try {
            reader.read(
                *e, [](const unsigned char*, std::size_t) {}, cancel_event);
            return;
        } catch (const zip::ZipPasswordError&) {
            throw wrong;
        } catch (const zip::ZipEntryError&) {
            if (++undecided == MAX_UNDECIDED)
                throw wrong;
        }
    }
    if (undecided > 0)
        throw wrong;
}

}  // namespace tavorel::backup_engine
