#include "backup_app/ftp/ftp_safe_store.h"

#include <exception>
#include <optional>

#include "backup_app/core/errors.h"

namespace tavorel::ftp {

namespace {

std::string beside(const std::string& remote_path, const char* prefix) {
    const std::size_t slash = remote_path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    return remote_path.substr(0, name) + prefix + remote_path.substr(name);
}

// `text` with the temporary name of `remote_path` (whole, or its last part as servers often quote
// it) given as the user's own name: the user never chose the temporary name and does not know it.
std::string users_names(std::string text, const std::string& remote_path) {
    const std::string part = _ftp_part_name(remote_path);
    const std::size_t slash = remote_path.rfind('/');
    const std::string name = slash == std::string::npos ? remote_path : remote_path.substr(slash + 1);
    const std::size_t part_slash = part.rfind('/');
    const std::string part_name = part_slash == std::string::npos ? part : part.substr(part_slash + 1);
    for (const auto& [from, to] : {std::pair{part, remote_path}, std::pair{part_name, name}}) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    return text;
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

void FtpSafeStore::store(const std::string& remote_path, const std::function<std::int64_t()>& send_bytes) {
    if (mode_ == Mode::undecided) decide(remote_path);
    const bool direct = mode_ == Mode::direct;
    const std::string target = direct ? remote_path : _ftp_part_name(remote_path);
    ftp_.type_binary();
    try {
        ftp_.begin_store(target);
    } catch (const FtpStoreError& e) {
        const std::string reply = users_names(e.what(), remote_path);
        throw FtpFileError(reply, reply);
    }
    std::int64_t sent = 0;
    try {
        sent = send_bytes();
    } catch (const core::CancelledError&) {
        cut_short(target);
        throw;
    } catch (const FtpError& e) {
        // Sending failed: the connection's failure, not this file's.
        throw FtpError(e.what() + cut_short(target));
    } catch (const core::BackupError& e) {
        // The file's own bytes could not be read.
        throw FtpFileError(e.what() + cut_short(target));
    } catch (...) {
        cut_short(target);
        throw;
    }
    try {
        ftp_.finish_store();
    } catch (const FtpStoreError& e) {
        // The server refused the end of the store (disk full, quota, a broken transfer): whatever
        // it kept under the temporary name is not the file.
        const std::string reply = users_names(e.what(), remote_path);
        if (direct) throw FtpFileError(reply, reply);
        throw FtpFileError(reply + remove_part(target), reply);
    }
    check_size(target, remote_path, sent);
    if (!direct) place(target, remote_path);
}

void FtpSafeStore::decide(const std::string& remote_path) {
    mode_ = Mode::rename;
    const std::string part = _ftp_part_name(remote_path);
    try {
        ftp_.begin_store(part);
        ftp_.finish_store();
    } catch (const FtpStoreError& e) {
        // A server that will not take the temporary name may still take the real one. A busy
        // server (4xx) decides nothing, and the store itself meets it. Any other failure (the
        // connection, TLS on the data connection) is no answer about names and ends the upload.
        if (e.reply_code() >= 500) {
            mode_ = Mode::direct;
            core::emit(on_message_, std::string("Servidor FTP recusou o nome temporário (") + e.what() +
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
        core::emit(on_message_, FTP_NO_RENAME_LINE);
        // The empty file just stored is this client's own; an account that may not rename
        // usually may not delete either, and then it stays, empty.
        try {
            ftp_.dele(part);
        } catch (const FtpError& e) {
            if (connection_lost(e)) throw;
        }
    }
}

void FtpSafeStore::check_size(const std::string& stored, const std::string& remote_path, std::int64_t sent) {
    if (size_unknown_) return;
    const bool direct = mode_ == Mode::direct;
    std::string reason;
    try {
        const std::optional<std::int64_t> size = ftp_.size(stored);
        if (!size) {
            // A reply without a size tells as little as none.
            size_unknown_ = true;
            core::emit(on_message_, FTP_NO_SIZE_LINE);
            return;
        }
        if (*size == sent) return;
        reason = "Tamanho FTP diferente (" + std::to_string(*size) + " != " + std::to_string(sent) + ")";
    } catch (const FtpError& e) {
        if (connection_lost(e)) throw;
        if (e.reply_code() == 500 || e.reply_code() == 502) {
            size_unknown_ = true;
            core::emit(on_message_, FTP_NO_SIZE_LINE);
            return;
        }
        reason = "O servidor FTP não confirmou o tamanho: " + users_names(e.what(), remote_path);
    }
    // Stored directly, the file already took the place of the previous copy, and an account that
    // may not rename seldom may delete: it stays, and the message says so.
    if (direct)
        throw FtpFileError(reason + "; envio direto: a cópia anterior no servidor já foi substituída", reason);
    throw FtpFileError(reason + remove_part(stored, "cópia enviada"), reason);
}

void FtpSafeStore::place(const std::string& part, const std::string& remote_path) {
    std::string refusal;
    try {
        ftp_.rename(part, remote_path);
        return;
    } catch (const FtpRenameError& e) {
        refusal = users_names(e.what(), remote_path);
        if (e.source_refused()) {
            drop_part(part);
            throw FtpFileError(refusal, refusal);
        }
    }

    // RFC 959 leaves a rename onto an existing name to the server, and many refuse it: the old
    // copy steps aside, the new one takes the name, and only then does the old one go.
    const std::string aside = _ftp_aside_name(remote_path);
    if (!set_aside(remote_path, aside)) {
        drop_part(part);
        throw FtpFileError(refusal, refusal);
    }
    try {
        ftp_.rename(part, remote_path);
    } catch (const FtpRenameError& e) {
        bool restored = false;
        try {
            ftp_.rename(aside, remote_path);
            restored = true;
        } catch (const FtpRenameError&) {
        }
        drop_part(part);
        const std::string reply = users_names(e.what(), remote_path);
        if (!restored)
            throw FtpFileError(reply + "; a cópia anterior ficou no servidor como " + aside, reply);
        throw FtpFileError(reply, reply);
    }
    try {
        ftp_.dele(aside);
    } catch (const FtpError& e) {
        // A spare old copy; the next store to this target clears it.
        if (connection_lost(e)) throw;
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

std::string FtpSafeStore::remove_part(const std::string& part, const char* what) noexcept {
    try {
        ftp_.dele(part);
        return std::string("; ") + what + " removida do servidor";
    } catch (const std::exception& e) {
        return std::string("; não foi possível remover a ") + what + " do servidor: " + e.what();
    }
}

}  // namespace tavorel::ftp
