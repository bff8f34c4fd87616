#pragma once

#include <string>

#include "backup_app/core/cancel_event.h"
#include "backup_app/zip/zip_reader.h"

namespace tavorel::backup_engine {

// An entry encrypted with the traditional ZIP method, which we do not read: it is left out and
// named, and never asks for a password.
inline bool uses_traditional_encryption(const zip::ZipReaderEntry& entry) {
    return entry.encrypted() && entry.aes_version == 0;
}

// An entry that can be read only with the archive's password (WinZip AES).
inline bool needs_password(const zip::ZipReaderEntry& entry) {
    return entry.encrypted() && entry.aes_version != 0;
}

// Makes sure the password the reader was given opens the archive before anything is done with it.
// The two-byte verifier lets one wrong password in 65,536 through, so the smallest encrypted entry
// is read whole and its authentication code checked; when that fails although the verifier
// matched, the next smallest decides whether the password or the entry is at fault. Entries whose
// headers cannot be read are left to be reported on their own.
// throws BackupError("O arquivo {arquivo} está criptografado: defina a senha em
// TAVOREL_ZIP_PASSWORD."), BackupError("Senha incorreta para {arquivo}."), FileSystemError,
// CancelledError("Cancelado.")
void check_archive_password(zip::ZipReader& reader, bool password_set, const core::CancelEvent& cancel_event);

}  // namespace tavorel::backup_engine
