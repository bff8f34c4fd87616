#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "backup_app/core/callbacks.h"
#include "backup_app/ftp/ftp_client.h"

// Storing a file on the server so that a store that does not complete never costs the copy
// already there: the bytes go to a temporary name beside the target and take the target's name
// only after the server confirmed the store.
namespace tavorel::ftp {

// The log line of a connection whose server refuses renames: its files are stored directly.
inline constexpr const char* FTP_NO_RENAME_LINE =
    "Servidor FTP não permite renomear: envio direto, sem nome temporário.";

// The log line of a connection whose server does not know SIZE (500 or 502): the stores on it
// go unchecked.
inline constexpr const char* FTP_NO_SIZE_LINE =
    "Servidor FTP não informa o tamanho dos arquivos (SIZE): tamanhos não verificados.";

// One file that did not take its place on the server while the connection stays usable: the
// server refused it (a failure reply to its store or its rename, or a stored size that is not
// what was sent), or its own bytes could not be read here. A folder upload skips such a file and
// goes on; every other failure (the connection, TLS) ends the upload. `server_reply()` is what
// the server answered, empty when the failure was on this side.
class FtpFileError : public core::BackupError {
public:
    explicit FtpFileError(const std::string& message, std::string server_reply = {})
        : core::BackupError(message), server_reply_(std::move(server_reply)) {}
    const std::string& server_reply() const { return server_reply_; }

private:
    std::string server_reply_;
};

// The names beside a target ("a/b/c.zip"): where its bytes go while they travel
// ("a/b/.tavorel-part-c.zip") and where the previous copy waits while the new one takes its
// place ("a/b/.tavorel-old-c.zip"). One fixed name each, so a run that dies leaves at most one of
// each per target, and the next store to that target reuses it.
std::string _ftp_part_name(const std::string& remote_path);
std::string _ftp_aside_name(const std::string& remote_path);

// The stores of one connection. The first store finds out, once, whether the server renames:
// an empty file stored under the temporary name, then RNFR of it (and RNTO onto the same name).
// A server that refuses the name or RNFR is sent every file directly under its own name, as a
// plain STOR that is never deleted.
class FtpSafeStore {
public:
    FtpSafeStore(FtpClient& ftp, core::MessageFn on_message) : ftp_(ftp), on_message_(std::move(on_message)) {}

    // TYPE I, a data connection and STOR of the temporary name, `send_bytes` (which sends the
    // file's bytes with send_data, returns how many it sent, and may throw to cut the store
    // short), the final reply, SIZE of the temporary name, then RNFR/RNTO onto `remote_path`.
    // Where the server does not rename onto an existing name, the old copy is renamed aside
    // first, the new one renamed in, and the aside copy deleted (or renamed back when the new one
    // could not take its place). A store cut short is aborted and only its temporary name
    // deleted; so is a store whose size on the server is not what was sent, or whose size the
    // server will not tell (a server that does not know SIZE at all is trusted, with one log
    // line). The failure's message then says whether the deletion worked (the cancellation's
    // message stays as it is). Where the server's answer quotes the temporary name, the message
    // gives the file's own name instead.
    // throws CancelledError; FtpFileError (this file failed: refused by the server, or its bytes
    // could not be read); BackupError, FtpError (the connection or TLS failed: nothing more can
    // be stored)
    void store(const std::string& remote_path, const std::function<std::int64_t()>& send_bytes);

    // Whether the server confirmed the size of every store that succeeded so far: false once it
    // turned out not to know SIZE, since those stores went unchecked.
    bool sizes_confirmed() const { return !size_unknown_; }

private:
    enum class Mode { undecided, rename, direct };

    void decide(const std::string& remote_path);
    void check_size(const std::string& stored, const std::string& remote_path, std::int64_t sent);
    void place(const std::string& part, const std::string& remote_path);
    bool set_aside(const std::string& remote_path, const std::string& aside);
    std::string cut_short(const std::string& target);
    // Deletes the temporary name (`what` says which copy it holds) and says how that went, for
    // the failure's message.
    std::string remove_part(const std::string& part, const char* what = "cópia parcial") noexcept;
    // Deletes the temporary name of a complete store that could not take its place.
    void drop_part(const std::string& part) noexcept;

    FtpClient& ftp_;
    core::MessageFn on_message_;
    Mode mode_ = Mode::undecided;
    // The server answered SIZE with 500/502: it does not know the command.
    bool size_unknown_ = false;
};

}  // namespace tavorel::ftp
