#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_command.h"
#include "support/temp_dir.h"

// FTP servers for tests, all on 127.0.0.1 with a free port: real servers from Debian's packages
// (pyftpdlib, proftpd) run as child processes over a temporary root, and a scripted server in a
// thread of the test for what real servers will not do on demand.
//
// On Windows (under wine) no real server can be started from the test: the test script starts one
// on the Linux side and names it in these environment variables, and the pyftpdlib tests use it.
namespace tavorel::test {

// The server's port; without it the real-server tests are skipped.
inline constexpr const char* FTP_SERVER_PORT_ENV = "TAVOREL_TEST_FTP_PORT";
// Its address (default 127.0.0.1), user, password, and the folder it serves as "/" (a Windows
// path, or a Linux path, which is reached through wine's drive Z:).
inline constexpr const char* FTP_SERVER_HOST_ENV = "TAVOREL_TEST_FTP_HOST";
inline constexpr const char* FTP_SERVER_USER_ENV = "TAVOREL_TEST_FTP_USER";
inline constexpr const char* FTP_SERVER_PASSWORD_ENV = "TAVOREL_TEST_FTP_PASSWORD";
inline constexpr const char* FTP_SERVER_ROOT_ENV = "TAVOREL_TEST_FTP_ROOT";

// A native socket handle (a descriptor, or a SOCKET on Windows).
using SocketHandle = std::intptr_t;

// A port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();


// A port on 127.0.0.1 where connecting hangs: its listener never accepts and its queue is full,
// so the system drops every further connection request unanswered, as a silent host would.
class HangingPort {
public:
    HangingPort();
    ~HangingPort();
    HangingPort(const HangingPort&) = delete;
    HangingPort& operator=(const HangingPort&) = delete;

    int port() const { return port_; }

private:
    SocketHandle listener_ = -1;
    int port_ = 0;
    std::vector<SocketHandle> fillers_;
};

// A real FTP server process with one user who owns a temporary root folder.
class FtpServerProcess {
public:
    virtual ~FtpServerProcess();
    FtpServerProcess(const FtpServerProcess&) = delete;
    FtpServerProcess& operator=(const FtpServerProcess&) = delete;

    const std::string& name() const { return name_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // The user's folder on disk: "/" on the server.
    const std::filesystem::path& root() const { return root_; }
    // The server's own log, for failure messages.
    std::string log() const;

protected:
    explicit FtpServerProcess(std::string name);
    // Starts argv (a new process group, output to the log) and waits until the port answers.
    // Returns false when the process ended first (e.g. the port was taken meanwhile).
    bool launch(const std::vector<std::string>& argv);

    std::string name_;
    std::string host_ = "127.0.0.1";
    TempDir dir_;
    std::filesystem::path root_;
    std::filesystem::path log_path_;
    std::string user_ = "tavorel";
    std::string password_ = "senha de teste 1";
    int port_ = 0;
    pid_t pid_ = -1;
};

// `python3 -m pyftpdlib` with a user allowed to write. Throws when it cannot be started.
std::unique_ptr<FtpServerProcess> start_pyftpdlib();
// `proftpd -n` with a private configuration, a virtual user (AuthUserFile) jailed in its root,
// pid, scoreboard and logs in the temporary folder. Throws when it cannot be started.
std::unique_ptr<FtpServerProcess> start_proftpd();

// The same, with lines added to the configuration (such as "HiddenStores on", or a <Limit> block).
std::unique_ptr<FtpServerProcess> start_proftpd(const std::string& extra_config);
// pyftpdlib whose user has exactly the permissions `perm` (pyftpdlib's letters: "elrmw" may list,
// read, make folders and store, but neither rename nor delete).
std::unique_ptr<FtpServerProcess> start_pyftpdlib(const std::string& perm);

// The TLS side of a real server: its certificate and key (PEM), and whether it refuses sessions
// and data connections in clear text.
struct FtpServerTls {
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    bool required = false;
};
// proftpd with mod_tls; its TLS log goes to `tls_log` when not empty.
std::unique_ptr<FtpServerProcess> start_proftpd_tls(const FtpServerTls& tls, const std::filesystem::path& tls_log = {});
// pyftpdlib's TLS_FTPHandler (needs pyOpenSSL).
std::unique_ptr<FtpServerProcess> start_pyftpdlib_tls(const FtpServerTls& tls);
std::string pyftpdlib_tls_unavailable();

// Why a server cannot be used here (tool missing, not root for proftpd's chroot), or empty.
std::string pyftpdlib_unavailable();
// Why no server with a folder of the test's own can be had (the Windows run's one server serves
// every test, several at once, from one folder); empty where each test starts its own.
std::string own_server_folder_unavailable();
std::string proftpd_unavailable();

// A relay on 127.0.0.1 for the control connection of a server on 127.0.0.1, which the test can cut
// at any moment, as a network that fails would: both ends get a reset. Data connections do not
// pass through it (the client opens them to the control connection's host, the same address).
class FtpControlRelay {
public:
    explicit FtpControlRelay(int server_port);
    ~FtpControlRelay();
    FtpControlRelay(const FtpControlRelay&) = delete;
    FtpControlRelay& operator=(const FtpControlRelay&) = delete;

    int port() const { return port_; }
    // Resets the connection being relayed; later connections are relayed again. Safe from any
    // thread.
    void cut() { cut_ = true; }
    // Every byte the client sent through the relay so far.
    std::string client_bytes() const;

private:
    void serve();
    void relay(SocketHandle client);

    int server_port_;
    SocketHandle listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    mutable std::mutex bytes_mutex_;
    std::string client_bytes_;
    std::thread thread_;
};

// A small FTP server in a thread, serving one session at a time. It logs every command line it
// receives, accepts any login unless told otherwise, creates no folders (MKD always succeeds with
// 257), keeps every stored file in memory by the name given to STOR (a store cut short by a reset
// keeps what arrived, as real servers do; DELE removes it), and can be told per command verb to
// answer differently, or not at all.
class ScriptedFtpServer {
public:
    // Listens on 127.0.0.1, or on ::1 when `ipv6` is set (data connections likewise).
    explicit ScriptedFtpServer(bool ipv6 = false);
    ~ScriptedFtpServer();
    ScriptedFtpServer(const ScriptedFtpServer&) = delete;
    ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

    int port() const { return port_; }

    // Configuration; set before the client connects.
    std::string greeting = "220 Scripted FTP ready.\r\n";
    // When set, the greeting goes out one byte at a time with this pause before each byte.
    std::chrono::milliseconds greeting_byte_delay{0};
    // When not empty, sent again and again after the greeting, as a server that never ends its
    // reply (it stops after 16 MiB and then only waits, so a client without limits hangs, not
    // the test machine).
    std::string endless_after_greeting;
    // Raw reply text (with CRLF) for a verb ("CWD", "PASS", "SIZE", "EPSV", ...), replacing the
    // built-in answer. The text "<silent>" makes the server never answer that verb.
    std::map<std::string, std::string> replies;
    // The address a PASV reply names (the data listener is always on the loopback address).
    std::string pasv_address = "127,0,0,1";
    // When >= 0: during STOR, after this many bytes the server drops the data and the control
    // connection without a reply.
    long long drop_after_bytes = -1;
    // Answers for the first commands of a verb, one each in order, before `replies` and the
    // built-in answer take over; an empty text stands for the answer the command would get anyway.
    std::map<std::string, std::vector<std::string>> replies_in_turn;
    // Whether RNTO onto a stored name replaces it; when false it is refused, as many servers do.
    bool rename_replaces = true;
    // What LIST and MLSD send over their data connection (the same text for either).
    std::string listing;
    // What LIST and MLSD of one folder send (by the command's argument), instead of `listing`.
    std::map<std::string, std::string> listings;
    // When >= 0: during RETR, LIST or MLSD, after this many bytes the server resets the data
    // connection and answers 426.
    long long reset_data_after_bytes = -1;

    // A file on the server, as if stored; RETR reads it (from a REST offset), SIZE gives its size.
    void put_file(const std::string& name, std::string bytes);

    // What the server saw, safe to read while it runs.
    std::vector<std::string> commands() const;
    std::map<std::string, std::string> stored() const;
    // Data connections that reached the listener.
    int data_connections() const { return data_connections_; }
    // Every STOR that got its data connection, in order: the name, the bytes that arrived, and
    // whether the connection ended in a reset rather than a clean close.
    struct StoreRecord {
        std::string name;
        std::size_t bytes = 0;
        bool reset = false;
    };
    std::vector<StoreRecord> stores() const;

private:
    void serve();
    void session(SocketHandle fd);
    bool send_greeting(SocketHandle fd);
    bool send_text(SocketHandle fd, const std::string& text);
    bool read_line(SocketHandle fd, std::string& buffer, std::string& line);

    bool ipv6_ = false;
    SocketHandle listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> data_connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::map<std::string, std::string> stored_;
    std::vector<StoreRecord> stores_;
    std::thread thread_;
};

}  // namespace tavorel::test
