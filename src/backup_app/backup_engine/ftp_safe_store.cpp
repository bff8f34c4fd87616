#include "backup_app/backup_engine/ftp_safe_store.h"

#include <exception>

#include "backup_app/backup_engine/errors.h"

namespace tavorel::backup_engine {

namespace {

std::string beside(const std::string& remote_path, const char* prefix) {
    const std::size_t slash = remote_path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    return remote_path.substr(0, name) + prefix + remote_path.substr(name);
}

// A failure without a reply code is the connection's: nothing more can be sent on it.
bool connection_lost(const FtpError& e) {
    return e.reply_code() == 0;
}

}  // namespace

std::string _ftp_part_name(const std::string& remote_path) {
    return beside(remote_path, ".tavorel-part-");
}
std::string _ftp_aside_name(const std::string& remote_path) {
    return beside(remote_path, ".tavorel-old-");
}

void FtpSafeStore::store(const std::string& remote_path, const std::function<void()>& send_bytes) {
    if (mode_ == Mode::undecided) decide(remote_path);
    const std::string target = mode_ == Mode::direct ? remote_path : _ftp_part_name(remote_path);
    ftp_.type_binary();
    ftp_.begin_store(target);
    try {
        send_bytes();
    } catch (const CancelledError&) {
        cut_short(target);
        throw;
    } catch (const BackupError& e) {
        throw BackupError(e.what() + cut_short(target));
    } catch (...) {
        cut_short(target);
        throw;
    }
    try {
        ftp_.finish_store();
    } catch (const FtpError& e) {
        // The server refused the end of the store (disk full, quota, a broken transfer): whatever
        // it kept under the temporary name is not the file.
        if (mode_ == Mode::direct) throw;
        throw BackupError(e.what() + remove_part(target));
    }
    if (mode_ == Mode::rename) place(target, remote_path);
}

void FtpSafeStore::decide(const std::string& remote_path) {
    mode_ = Mode::rename;
    const std::string part = _ftp_part_name(remote_path);
    try {
        ftp_.begin_store(part);
        ftp_.finish_store();
    } catch (const FtpError& e) {
        // A server that will not take the temporary name may still take the real one. A failure
        // that is not a refusal (a broken connection, a busy server) decides nothing and the
        // store itself meets it.
        if (e.reply_code() >= 500) {
            mode_ = Mode::direct;
            emit(on_message_, std::string("Servidor FTP recusou o nome temporário (") + e.what() +
                                  "): envio direto, sem nome temporário.");
        }
        return;
    }
    try {
        // Onto the same name: only whether RNFR is accepted counts.
        ftp_.rename(part, part);
    } catch (const FtpRenameError& e) {
        if (!e.source_refused() || e.reply_code() < 500) return;
        mode_ = Mode::direct;
        emit(on_message_, FTP_NO_RENAME_LINE);
        // The empty file just stored is this client's own; an account that may not rename
        // usually may not delete either, and then it stays, empty.
        try {
            ftp_.dele(part);
        } catch (const FtpError&) {
        }
    } catch (const FtpError&) {
    }
}

void FtpSafeStore::place(const std::string& part, const std::string& remote_path) {
    std::string refusal;
    try {
        ftp_.rename(part, remote_path);
        return;
    } catch (const FtpRenameError& e) {
        if (e.source_refused()) {
            drop_part(part);
            throw;
        }
        refusal = e.what();
    }

    // RFC 959 leaves a rename onto an existing name to the server, and many refuse it: the old
    // copy steps aside, the new one takes the name, and only then does the old one go.
    const std::string aside = _ftp_aside_name(remote_path);
    if (!set_aside(remote_path, aside)) {
        drop_part(part);
        throw BackupError(refusal);
    }
    try {
        ftp_.rename(part, remote_path);
    } catch (const FtpError& e) {
        bool restored = false;
        try {
            ftp_.rename(aside, remote_path);
            restored = true;
        } catch (const FtpError&) {
        }
        drop_part(part);
        if (!restored)
            throw BackupError(std::string(e.what()) + "; a cópia anterior ficou no servidor como " + aside);
        throw;
    }
    try {
        ftp_.dele(aside);
    } catch (const FtpError&) {
        // A spare old copy; the next store to this target clears it.
    }
}

// Renames the existing copy at `remote_path` to `aside`; false when there is none to move, or it
// cannot be moved.
bool FtpSafeStore::set_aside(const std::string& remote_path, const std::string& aside) {
    try {
        ftp_.rename(remote_path, aside);
        return true;
    } catch (const FtpRenameError& e) {
        if (e.source_refused()) return false;  // nothing there: the rename was refused for another reason
    }
    // A run that stopped between its renames and the deletion left an old copy aside; the
    // target holds a complete copy, so that stale one can go.
    try {
        ftp_.dele(aside);
        ftp_.rename(remote_path, aside);
        return true;
    } catch (const FtpError& e) {
        if (connection_lost(e)) throw;
        return false;
    }
}

std::string FtpSafeStore::cut_short(const std::string& target) {
    ftp_.abort_store();
    // A direct store is never deleted: on a server that writes to a hidden name and renames at
    // the end, the name may still hold the previous complete copy.
    if (mode_ == Mode::direct) return "; a cópia parcial ficou no servidor";
    return remove_part(target);
}

void FtpSafeStore::drop_part(const std::string& part) noexcept {
    try {
        ftp_.dele(part);
    } catch (const std::exception&) {
    }
}

std::string FtpSafeStore::remove_part(const std::string& part) noexcept {
    try {
        ftp_.dele(part);
        return "; cópia parcial removida do servidor";
    } catch (const std::exception& e) {
        return std::string("; não foi possível remover a cópia parcial do servidor: ") + e.what();
    }
}

}  // namespace tavorel::backup_engine
