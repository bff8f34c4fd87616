#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backup_app/core/errors.h"
#include "backup_app/ftp/ftp_listing.h"
#include "backup_app/platform/socket.h"
#include "backup_app/platform/tls_socket.h"

// A small FTP client (RFC 959) over one control connection with passive data connections.
// Every wait is bounded by the client's time limit as a whole: resolving the host and connecting
// to all of its addresses share one limit, and each reply must arrive complete within it, however
// slowly its bytes come. A reply is also bounded in size.
namespace tavorel::ftp {

inline constexpr std::chrono::milliseconds FTP_TIMEOUT{30000};

// No FTP reply needs more; a server that sends more is refused before it can fill the memory.
inline constexpr std::size_t FTP_MAX_REPLY_LINES = 1000;
inline constexpr std::size_t FTP_MAX_REPLY_BYTES = 64 * 1024;

// A listing is read whole into memory; a server that sends more is refused before it can fill it.
// Lines longer than FTP_MAX_LISTING_LINE are counted as unreadable and skipped.
inline constexpr std::size_t FTP_MAX_LISTING_ITEMS = 1000000;
inline constexpr std::int64_t FTP_MAX_LISTING_BYTES = 256 * 1024 * 1024;
inline constexpr std::size_t FTP_MAX_LISTING_LINE = 64 * 1024;

// A failure of the network or of the server. For a failure reply (4xx/5xx) what() is the
// reply line, code and text, and reply_code() is the code; network failures have code 0.
class FtpError : public core::BackupError {
public:
    explicit FtpError(const std::string& message, int reply_code = 0)
        : core::BackupError(message), reply_code_(reply_code) {}
    int reply_code() const { return reply_code_; }

private:
    int reply_code_;
};

// A refused rename: the reply line and code of the command refused, and which of the two it was.
class FtpRenameError : public FtpError {
public:
    FtpRenameError(const std::string& message, int reply_code, bool source_refused)
        : FtpError(message, reply_code), source_refused_(source_refused) {}
    // RNFR was refused: the name to rename is missing, or may not be renamed.
    bool source_refused() const { return source_refused_; }

private:
    bool source_refused_;
};

// A refused store: the failure reply to STOR, or to the end of the store (no room, no permission,
// a transfer the server took for broken). The connection stays usable.
class FtpStoreError : public FtpError {
public:
    using FtpError::FtpError;
};

// A refused REST: the server will not start a transfer part-way. Nothing was transferred and the
// connection stays usable; the caller may read from the start instead.
class FtpRestError : public FtpError {
public:
    using FtpError::FtpError;
};

// A server certificate that did not pass the check. what() says what is wrong and ends with the
// server's SHA-256 fingerprint, so the user can compare it with what the server's administrator
// gives.
class FtpCertificateError : public FtpError {
public:
    FtpCertificateError(const std::string& message, platform::TlsCertificateProblem problem,
                        platform::TlsCertificateInfo certificate)
        : FtpError(message), problem_(problem), certificate_(std::move(certificate)) {}
    platform::TlsCertificateProblem problem() const { return problem_; }
    const platform::TlsCertificateInfo& certificate() const { return certificate_; }

private:
    platform::TlsCertificateProblem problem_;
    platform::TlsCertificateInfo certificate_;
};

// A refused certificate as plain data, for a worker to hand to the window: the message and what
// the certificate says.
struct FtpCertificateRefusal {
    std::string message;
    platform::TlsCertificateInfo certificate;
};

// Explicit FTP over TLS for one connection.
struct FtpTls {
    bool enabled = false;
    // The server certificate's SHA-256 (64 lowercase hexadecimal digits) that alone decides
    // whether it is trusted; empty to check it against the system's trusted certificates and the
    // host name.
    std::string fingerprint;
};

// The message of a certificate refused for `problem` when connecting to `host`.
std::string ftp_certificate_message(platform::TlsCertificateProblem problem, const platform::TlsCertificateInfo& cert,
                                    const std::string& host, const std::string& pinned);

// One complete reply: the code and every line as received (without line ends).
struct FtpReply {
    int code = 0;
    std::vector<std::string> lines;

    // The final line, which carries the code and the text ("226 Transfer complete.").
    const std::string& last_line() const { return lines.back(); }
};

// One address of the server, with the port filled in.
using FtpAddress = platform::SocketAddress;

// Turns a host name (or an IPv4 or IPv6 address) and a port into the addresses to try, in order.
// It may block; the client runs it on a thread of its own and stops waiting at its limit.
// throws FtpError
using FtpResolver = std::function<std::vector<FtpAddress>(const std::string& host, int port)>;

// The system's resolver (getaddrinfo). throws FtpError
std::vector<FtpAddress> resolve_ftp_host(const std::string& host, int port);

// The reason a name holding CR or LF is never sent: it would end the command early and let the
// rest of the name run as a command of its own.
extern const char* const FTP_LINE_BREAK_REASON;

// The message of a reply that passes FTP_MAX_REPLY_LINES or FTP_MAX_REPLY_BYTES.
extern const char* const FTP_REPLY_TOO_LONG;

// The message of a listing that passes FTP_MAX_LISTING_ITEMS or FTP_MAX_LISTING_BYTES.
extern const char* const FTP_LISTING_TOO_LONG;

// The folder name of a 257 reply: the quoted text with doubled quotes read as one; empty when the
// reply is not a 257 reply with a quoted name.
std::string parse_pwd_reply(const FtpReply& reply);

class FtpClient {
public:
    using Clock = std::chrono::steady_clock;

    // An empty resolver means resolve_ftp_host.
    explicit FtpClient(std::chrono::milliseconds timeout = FTP_TIMEOUT, FtpResolver resolver = {});
    ~FtpClient();  // drops both connections without a command
    FtpClient(FtpClient&& other) noexcept;
    FtpClient& operator=(FtpClient&& other) noexcept;
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Resolves `host`, connects to the first of its addresses that answers and reads the
    // greeting. With `tls` on, then AUTH TLS and the handshake, whose certificate check must pass;
    // a server that refuses AUTH TLS fails the connection (there is no going on in clear text).
    // A pinned fingerprint turns TLS on whatever `tls.enabled` says: a server whose certificate
    // the user named is never sent the login in clear text.
    // throws FtpCertificateError, FtpError
    void connect(const std::string& host, int port, const FtpTls& tls = {});
    // USER then PASS; an empty user logs in as "anonymous". The password never appears in a
    // message. In TLS, PBSZ 0 and PROT P follow, so that data connections are in TLS too.
    // throws FtpError
    void login(const std::string& user, const std::string& password);

    // Sends one command line and returns its final reply; a failure reply throws FtpError with
    // the reply line. A command holding CR or LF is refused before anything is sent.
    FtpReply command(const std::string& line);

    void mkd(const std::string& path) { command("MKD " + path); }
    void cwd(const std::string& path) { command("CWD " + path); }
    void dele(const std::string& path) { command("DELE " + path); }
    // Removes an empty folder. throws FtpError
    void rmd(const std::string& path) { command("RMD " + path); }
    // RNFR and RNTO, sent together so that a rename waits for the server once; after a refused
    // RNFR the server refuses the RNTO as well (503), and that answer is read and dropped.
    // throws FtpRenameError (a refusal), FtpError (the connection)
    void rename(const std::string& from, const std::string& to);
    // The server's current folder; empty when the reply names none. throws FtpError
    std::string pwd();
    void type_binary() {
        command("TYPE I");
        binary_ = true;
    }
    // The size from a 213 reply, or nothing when the reply carries no size; TYPE I goes first
    // when the connection is not in binary mode yet. throws FtpError
    std::optional<std::int64_t> size(const std::string& name);
    // The modification time from a 213 reply (YYYYMMDDHHMMSS[.sss], UTC) in seconds since the
    // Unix epoch; nothing when the server refuses MDTM, does not know the name or gives no valid
    // time. throws FtpError (the connection)
    std::optional<std::int64_t> mdtm(const std::string& name);

    // What the server's FEAT reply announces, asked once per connection: each feature line
    // upper-cased and trimmed ("REST STREAM", "MLST TYPE*;SIZE*;MODIFY*;"), and its first word
    // alone ("REST", "MLST"). A server that refuses FEAT has none. When it announces UTF8, OPTS
    // UTF8 ON follows once, its refusal ignored (names are sent as UTF-8 either way).
    // throws FtpError (the connection)
    const std::set<std::string>& features();
    bool has_feature(const std::string& name) { return features().count(name) != 0; }

    // The items of `folder` (empty: the current folder), read with MLSD where FEAT offers MLST,
    // else with LIST (Unix or DOS lines), over a passive data connection (in TLS when the
    // session is). Unsafe names, names listed as two kinds and unreadable lines are left out and
    // counted (FtpListing). Each wait is bounded by the limit; the listing by
    // FTP_MAX_LISTING_ITEMS and FTP_MAX_LISTING_BYTES, past which it fails with
    // FTP_LISTING_TOO_LONG. A failed listing leaves the connection usable where the control
    // connection still is.
    // throws FtpError (the reply refusing the listing, the connection, the data connection)
    // With `plain_list`, LIST even where MLSD is offered: some servers' MLSD (pyftpdlib) gives a
    // link to a folder as the folder, while their LIST shows it as a link.
    FtpListing list(const std::string& folder, bool plain_list = false);
    // Sends QUIT and waits for its reply, then closes. throws FtpError
    void quit();
    // Closes both connections without a command. Never throws.
    void close() noexcept;

    // Store: open a passive data connection, send STOR and wait for the preliminary reply.
    // throws FtpStoreError (STOR refused), FtpCertificateError, FtpError (the connection, the
    // data connection included: a 425 reply)
    void begin_store(const std::string& remote_name);
    // Sends bytes on an open store; a wait in which no byte moves is bounded by the limit.
    // throws FtpError
    void send_data(const void* data, std::size_t size);
    // Closes the data connection and waits for the final reply. throws FtpStoreError (the store
    // refused), FtpError
    void finish_store();
    // Ends a store that must not complete: sends ABOR, resets the data connection so the server
    // sees a broken transfer rather than the end of the file (in TLS too: no closing alert, which
    // would tell the server the file ended there), and reads the reply the server owes for the
    // store, so the control connection stays usable. Never throws.
    void abort_store() noexcept;

    // Retrieve: TYPE I (once per connection), a passive data connection, REST `offset` when it is
    // above 0, RETR, and the preliminary reply.
    // throws FtpRestError (REST refused: nothing was retrieved), FtpCertificateError, FtpError
    // (RETR refused, with the reply line; the connection)
    void begin_retrieve(const std::string& remote_name, std::int64_t offset = 0);
    // Reads the next bytes of an open retrieve, 0 at its end. A wait in which no byte comes is
    // bounded by the limit. After a failure, abort_retrieve gives the connection back.
    // throws FtpError (the data connection, with the system's words; a wait past the limit)
    std::size_t receive_data(void* buffer, std::size_t size);
    // Once receive_data gave 0: closes the data connection and reads the final reply.
    // throws FtpError (a failure reply: the transfer did not complete; the connection)
    void finish_retrieve();
    // Ends a retrieve before its end (or after a failure): ABOR, the data connection dropped, and
    // the replies the server owes read, so the control connection stays usable. A retrieve whose
    // data had all come is finished instead. Never throws.
    void abort_retrieve() noexcept;

    bool is_connected() const { return control_.is_open(); }
    // A store in TLS was cut short on this connection. Some servers (ProFTPD) then drop the TLS
    // session that every data connection must resume and refuse all later ones: more stores need
    // a new connection.
    bool tls_session_spent() const { return tls_session_spent_; }

private:
    using Deadline = Clock::time_point;

    Deadline deadline() const { return Clock::now() + timeout_; }
    FtpReply command(const std::string& line, Deadline deadline);
    platform::TlsSocket open_data_connection();
    std::optional<FtpReply> start_transfer(const std::string& line, std::int64_t rest_offset);
    void abort_transfer(bool store) noexcept;
    void start_tls(platform::TlsSocket& socket, const platform::TlsSocket* resume_from, Deadline deadline);
    std::optional<int> epsv_port(Deadline deadline);
    int pasv_port(Deadline deadline);
    FtpReply read_final_reply(Deadline deadline);
    FtpReply read_reply(Deadline deadline);
    std::string read_line(Deadline deadline, std::size_t& budget);
    void send_all(platform::TlsSocket& socket, const char* data, std::size_t size, std::optional<Deadline> deadline,
                  const char* what);
    void mark_broken() noexcept;

    std::chrono::milliseconds timeout_;
    FtpResolver resolver_;
    FtpTls tls_;
    platform::TlsSocket control_;
    platform::TlsSocket data_;
    bool store_open_ = false;
    bool retrieve_open_ = false;
    // The data of the open retrieve came to its end (its data connection is closed).
    bool retrieve_ended_ = false;
    bool binary_ = false;
    std::optional<std::set<std::string>> features_;
    bool epsv_refused_ = false;
    bool tls_session_spent_ = false;
    // After ABOR the server may owe one more reply beyond the one read: the answer to ABOR
    // (225/226), or, from a server that answered ABOR first, the store's 426.
    enum class AbortLeftover { none, abor_reply, abor_or_store_reply };
    AbortLeftover abort_leftover_ = AbortLeftover::none;
    FtpAddress peer_;
    std::string host_;
    std::string in_buffer_;
};

// The connection of one operation, logged in. However the operation ends, the session ends with
// QUIT, or with a plain close when QUIT fails or the connection is already broken; nothing of that
// changes the operation's outcome.
class FtpSession {
public:
    explicit FtpSession(FtpClient client) : client_(std::move(client)) {}
    ~FtpSession() { end(); }
    FtpSession(FtpSession&&) noexcept = default;
    FtpSession& operator=(FtpSession&&) = delete;

    FtpClient& client() { return client_; }
    FtpClient* operator->() { return &client_; }

    void end() noexcept;

private:
    FtpClient client_;
};

}  // namespace tavorel::ftp
