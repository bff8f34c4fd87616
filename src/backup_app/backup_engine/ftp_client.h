#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup_app/backup_engine/errors.h"

// A small FTP client (RFC 959) over one control connection with passive data connections.
// Every wait (connecting, each read, each write) is bounded by the client's time limit.
namespace tavorel::backup_engine {

inline constexpr std::chrono::milliseconds FTP_TIMEOUT{30000};

// A failure of the network or of the server. For a failure reply (4xx/5xx) what() is the
// reply line, code and text, and reply_code() is the code; network failures have code 0.
class FtpError : public BackupError {
public:
    explicit FtpError(const std::string& message, int reply_code = 0)
        : BackupError(message), reply_code_(reply_code) {}
    int reply_code() const { return reply_code_; }

private:
    int reply_code_;
};

// One complete reply: the code and every line as received (without line ends).
struct FtpReply {
    int code = 0;
    std::vector<std::string> lines;

    // The final line, which carries the code and the text ("226 Transfer complete.").
    const std::string& last_line() const { return lines.back(); }
};

// The reason a name holding CR or LF is never sent: it would end the command early and let the
// rest of the name run as a command of its own.
extern const char* const FTP_LINE_BREAK_REASON;

// The folder name of a 257 reply: the quoted text with doubled quotes read as one; empty when the
// reply is not a 257 reply with a quoted name.
std::string parse_pwd_reply(const FtpReply& reply);

class FtpClient {
public:
    explicit FtpClient(std::chrono::milliseconds timeout = FTP_TIMEOUT);
    ~FtpClient();  // drops both connections without a command
    FtpClient(FtpClient&& other) noexcept;
    FtpClient& operator=(FtpClient&& other) noexcept;
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Resolves `host` (name, IPv4 or IPv6 address), connects and reads the greeting.
    // throws FtpError
    void connect(const std::string& host, int port);
    // USER then PASS; an empty user logs in as "anonymous". The password never appears in a
    // message. throws FtpError
    void login(const std::string& user, const std::string& password);

    // Sends one command line and returns its final reply; a failure reply throws FtpError with
    // the reply line. A command holding CR or LF is refused before anything is sent.
    FtpReply command(const std::string& line);

    void mkd(const std::string& path) { command("MKD " + path); }
    void cwd(const std::string& path) { command("CWD " + path); }
    // The server's current folder; empty when the reply names none. throws FtpError
    std::string pwd();
    void type_binary() { command("TYPE I"); }
    // The size from a 213 reply, or nothing when the reply carries no size. throws FtpError
    std::optional<std::int64_t> size(const std::string& name);
    // Sends QUIT and waits for its reply, then closes. throws FtpError
    void quit();
    // Closes both connections without a command. Never throws.
    void close() noexcept;

    // Store: open a passive data connection, send STOR and wait for the preliminary reply.
    // throws FtpError
    void begin_store(const std::string& remote_name);
    // Sends bytes on an open store. throws FtpError
    void send_data(const void* data, std::size_t size);
    // Closes the data connection and waits for the final reply. throws FtpError
    void finish_store();
    // Ends a store that failed or was cancelled: closes the data connection and reads the reply
    // the server owes for it, so the control connection stays usable. Never throws.
    void abort_store() noexcept;

    bool is_connected() const { return control_ >= 0; }

private:
    int open_data_connection();
    std::optional<int> epsv_port();
    int pasv_port();
    int connect_to(const sockaddr* addr, socklen_t len);
    FtpReply read_reply();
    std::string read_line();
    void send_all(int fd, const char* data, std::size_t size, const char* what);
    void wait_for(int fd, short events, const char* what);
    void mark_broken() noexcept;

    std::chrono::milliseconds timeout_;
    int control_ = -1;
    int data_ = -1;
    bool store_open_ = false;
    bool epsv_refused_ = false;
    sockaddr_storage peer_{};
    socklen_t peer_len_ = 0;
    std::string host_;
    std::string in_buffer_;
};

}  // namespace tavorel::backup_engine
