/*
 * Provides FTP servers for tests in three forms: real pyftpdlib or proftpd processes forked on
 * Linux (on Windows, one server started outside the program and described by environment
 * variables); a relay that forwards one control connection at a time to a server port and records
 * what the client sent; and an in-process scripted server that answers commands from canned
 * replies and an in-memory file map. Small wrappers hide the differences between Winsock and POSIX
 * sockets so the relay and scripted server share one code path. The relay and scripted server each
 * start a background thread in the constructor; the destructor sets `stop_` and joins, and every
 * wait polls in short slices so the flag is seen quickly. State the tests read back
 * (`client_bytes_`, `commands_`, `stored_`, `stores_`) is guarded by a mutex and returned as
 * copies.
 */
#include "support/ftp_servers.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

namespace tavorel::test {

namespace {

#ifdef _WIN32
using Native = SOCKET;
using pollfd = WSAPOLLFD;
// Winsock has no MSG_NOSIGNAL and no SIGPIPE, so sends need no flag here.
constexpr int SEND_FLAGS = 0;

// WSAStartup runs once per process through a function-local static; later calls only re-check the
// stored result, so a failed startup throws on every use.
void start_sockets() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
}
// Every socket is created through here, so Winsock is started before the first socket without a
// separate setup call.
Native new_socket(int family) {
    start_sockets();
    return ::socket(family, SOCK_STREAM, IPPROTO_TCP);
}
bool valid(Native s) { return s != INVALID_SOCKET; }
void close_socket(Native s) { ::closesocket(s); }
int poll_sockets(pollfd* p, int count, int ms) { return ::WSAPoll(p, static_cast<ULONG>(count), ms); }
Native accept_socket(Native listener) { return ::accept(listener, nullptr, nullptr); }
// Non-blocking mode makes connect return at once; HangingPort relies on this to probe whether a
// connection completes.
void set_non_blocking(Native s) {
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
}
int socket_error() { return ::WSAGetLastError(); }
bool interrupted(int err) { return err == WSAEINTR; }
bool is_reset(int err) { return err == WSAECONNRESET; }
#else
using Native = int;
// MSG_NOSIGNAL turns a send to a peer that has closed into an error return instead of a SIGPIPE
// that would end the test process.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;

// SOCK_CLOEXEC keeps these sockets from being inherited by the server processes that launch()
// forks and execs.
Native new_socket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
bool valid(Native s) { return s >= 0; }
void close_socket(Native s) { ::close(s); }
int poll_sockets(pollfd* p, int count, int ms) { return ::poll(p, static_cast<nfds_t>(count), ms); }
Native accept_socket(Native listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
void set_non_blocking(Native s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }
// errno is only meaningful right after the failing call, so callers read it before anything else,
// such as close, can change it.
int socket_error() { return errno; }
bool interrupted(int err) { return err == EINTR; }
bool is_reset(int err) { return err == ECONNRESET; }
#endif

// SocketHandle is the platform-neutral type the header stores; these casts move between it and the
// native handle type.
Native native(SocketHandle s) { return static_cast<Native>(s); }
SocketHandle handle(Native s) { return static_cast<SocketHandle>(s); }

std::string error_text(int err) {
#ifdef _WIN32
    return "socket error " + std::to_string(err);
#else
    return std::strerror(err);
#endif
}

// SHA-512 crypt of the fixture's password ("senha de teste 1"), as proftpd's AuthUserFile wants it.
const char* const PASSWORD_HASH =
    "$6$tavoreltestsalt$hR2asS2ICPLVPLc2IqMGCBlcG9JlWziaCmOu35B40YQ95Xq.oeOIcbBphXvXlgBj5RDR9COI/8L/j8R5xFVtq.";

// Port 0 asks the kernel for any free port at bind time; port and address are converted to network
// byte order.
sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A listening socket on 127.0.0.1 (or ::1) with any free port; the port chosen is stored in `port`.
Native listen_loopback(int& port, bool ipv6 = false) {
    Native fd = new_socket(ipv6 ? AF_INET6 : AF_INET);
    if (!valid(fd)) throw std::runtime_error("socket failed");
#ifndef _WIN32
    // Windows' SO_REUSEADDR would let another socket take the port over; its default is already safe.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    // sockaddr_storage is large enough for either family and is reused as getsockname's output,
    // which fills in the chosen port.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (ipv6) {
        auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        len = sizeof a6;
    } else {
        reinterpret_cast<sockaddr_in&>(addr) = loopback(0);
        len = sizeof(sockaddr_in);
    }
    // With port 0 the real port is only known after bind, so getsockname reads it back; on any
    // failure the error is captured first, then the socket is closed so it does not leak before
    // the throw.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = socket_error();
        close_socket(fd);
        throw std::runtime_error("listen failed: " + error_text(err));
    }
    // The port comes back in network order; for example a kernel-chosen 40123 is stored in `port`
    // as 40123 after ntohs.
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port : reinterpret_cast<sockaddr_in&>(addr).sin_port);
    return fd;
}

// Waits until `fd` is readable (true) or the server is told to stop (false).
bool wait_readable(Native fd, const std::atomic<bool>& stop) {
    // The 100 ms poll timeout bounds how long a stop request goes unnoticed; a timeout loops
    // again, EINTR retries, and any other poll error gives false.
    while (!stop) {
        pollfd p{};
        p.fd = fd;
        p.events = POLLIN;
        int rc = poll_sockets(&p, 1, 100);
        if (rc > 0) return true;
        if (rc < 0 && !interrupted(socket_error())) return false;
    }
    return false;
}

// Used to compare FTP verbs without regard to case, so "stor" becomes "STOR"; the cast to unsigned
// char keeps toupper defined for bytes above 127.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The listener is closed before returning, so nothing holds the port afterwards; the launchers
// below retry with a fresh port when a server exits instead of listening.
int free_tcp_port() {
    int port = 0;
    close_socket(listen_loopback(port));
    return port;
}

// Builds a listener with a backlog of 0 that never accepts, then fills its queue so a further
// client's connect hangs without being refused.
HangingPort::HangingPort() {
    const Native listener = new_socket(AF_INET);
    listener_ = handle(listener);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (!valid(listener) || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 0) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("listen failed: " + error_text(socket_error()));
    port_ = ntohs(addr.sin_port);
    // Connect until one connection no longer completes: from then on the queue is full.
    for (int i = 0; i < 16; ++i) {
        const Native fd = new_socket(AF_INET);
        fillers_.push_back(handle(fd));
        set_non_blocking(fd);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        pollfd p{};
        p.fd = fd;
        p.events = POLLOUT;
        if (poll_sockets(&p, 1, 200) == 0) return;
    }
    // Reached only when all 16 connections completed within their 200 ms each.
    throw std::runtime_error("the listen queue never filled");
}

// The fillers are closed before the listener they were queued on.
HangingPort::~HangingPort() {
    for (SocketHandle fd : fillers_) close_socket(native(fd));
    close_socket(native(listener_));
}

// ---- real server processes ----------------------------------------------------------------

FtpServerProcess::FtpServerProcess(std::string name) : name_(std::move(name)) {
    // The served root and the log file both live inside `dir_`, so a server's files stay in one
    // folder per instance.
    root_ = dir_ / "root";
    fs::create_directories(root_);
    log_path_ = dir_ / "server.log";
}

// Reads the whole log the child wrote to; gives an empty string when the file cannot be opened.
std::string FtpServerProcess::log() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

#ifdef _WIN32

namespace {

// Reads the variable as UTF-16 and converts it to UTF-8 so non-ASCII values survive; the first
// call measures the size including the terminating NUL, which is then popped. For "abc", size is
// 4, text becomes "abc\0" and then "abc"; a failed conversion leaves a single NUL that pops to an
// empty string.
std::optional<std::string> environment_value(const char* name) {
    const std::wstring wide(name, name + std::strlen(name));
    const wchar_t* value = ::_wgetenv(wide.c_str());
    if (!value) return std::nullopt;
    int size = ::WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
    if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, value, -1, text.data(), size, nullptr, nullptr);
    text.pop_back();
    return text;
}

// A server the test script started on the Linux side, as the environment names it.
class ExternalServer : public FtpServerProcess {
public:
    // Host, user and password fall back to the defaults when unset, and the port to 0; only the
    // root is required.
    ExternalServer() : FtpServerProcess("pyftpdlib") {
        host_ = environment_value(FTP_SERVER_HOST_ENV).value_or("127.0.0.1");
        port_ = std::stoi(environment_value(FTP_SERVER_PORT_ENV).value_or("0"));
        user_ = environment_value(FTP_SERVER_USER_ENV).value_or(user_);
        password_ = environment_value(FTP_SERVER_PASSWORD_ENV).value_or(password_);
        std::string root = environment_value(FTP_SERVER_ROOT_ENV).value_or("");
        if (root.empty()) throw std::runtime_error(std::string(FTP_SERVER_ROOT_ENV) + " is not set");
        // A Linux path: wine shows the Linux root as drive Z:.
        if (root.front() == '/') root = "Z:" + root;
        // Building the path from a u8string makes it read the bytes as UTF-8 rather than in the
        // ANSI code page.
        root_ = fs::path(std::u8string(root.begin(), root.end())).make_preferred();
    }
};

}  // namespace

// There is no child process on Windows, so nothing needs stopping.
FtpServerProcess::~FtpServerProcess() = default;

bool FtpServerProcess::launch(const std::vector<std::string>&) {
    throw std::runtime_error("FTP server processes cannot be started on Windows");
}

// Each *_unavailable function returns an empty string when the server can be used and otherwise
// the reason a test should be skipped.
std::string pyftpdlib_unavailable() {
    if (!environment_value(FTP_SERVER_PORT_ENV))
        return std::string("no FTP server on the Linux side: ") + FTP_SERVER_PORT_ENV +
               " is not set (scripts/test-windows.sh starts one)";
    return {};
}

std::string own_server_folder_unavailable() {
    return "the Linux side's one pyftpdlib serves every test from one folder at once";
}

std::string proftpd_unavailable() {
    return "proftpd cannot be started from a Windows program; the Linux side serves one pyftpdlib only";
}

// Only the default pyftpdlib exists on Windows, as the external server; every other variant
// throws.
std::unique_ptr<FtpServerProcess> start_pyftpdlib() { return std::make_unique<ExternalServer>(); }
std::unique_ptr<FtpServerProcess> start_proftpd() { throw std::runtime_error(proftpd_unavailable()); }
std::unique_ptr<FtpServerProcess> start_proftpd(const std::string&) {
    throw std::runtime_error(proftpd_unavailable());
}
std::unique_ptr<FtpServerProcess> start_pyftpdlib(const std::string&) {
    throw std::runtime_error("the Linux side serves one pyftpdlib with every permission only");
}
std::string pyftpdlib_tls_unavailable() {
    return "a Windows program cannot start a server; FtpTlsWindows uses the one of the Linux side";
}
std::unique_ptr<FtpServerProcess> start_pyftpdlib_tls(const FtpServerTls&) {
    throw std::runtime_error(pyftpdlib_tls_unavailable());
}
std::unique_ptr<FtpServerProcess> start_proftpd_tls(const FtpServerTls&, const fs::path&) {
    throw std::runtime_error(proftpd_unavailable());
}

#else

namespace {

// A completed TCP connect is the readiness signal; the connection is closed at once, which the
// server sees as a client that left.
bool port_answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// `pid_` at or below 0 means no running child: never launched, or launch saw it exit. The negative
// pid signals the whole process group created in the child, then waits up to 300 × 10 ms = 3 s
// before SIGKILL and a blocking waitpid that reaps it.
FtpServerProcess::~FtpServerProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// The child becomes its own process group leader, reads from /dev/null and appends stdout and
// stderr to the log, so log() shows why a start failed.
bool FtpServerProcess::launch(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);  // its own group, so the server and its session processes stop together
        int null_fd = ::open("/dev/null", O_RDONLY);
        int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        std::vector<char*> args;
        // execvp takes non-const char pointers; the strings in `argv` stay alive until exec
        // replaces the process. execvp searches PATH, which is how the bare "proftpd" is found.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // _exit reports 127 when exec fails, without running the parent's atexit handlers or
        // flushing its copied buffers in the child.
        _exit(127);
    }
    // For up to 15 s the parent alternates: a child that has exited (for example because its port
    // was taken after free_tcp_port) gives false so the caller retries, and an answering port
    // gives true.
    pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (port_answers(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still alive but not listening after 15 s is treated as a hard failure, with the log
    // attached.
    throw std::runtime_error(name_ + " did not start listening on port " + std::to_string(port_) + ":\n" + log());
}

namespace {

class Pyftpdlib : public FtpServerProcess {
public:
    Pyftpdlib() : FtpServerProcess("pyftpdlib") {
        // Up to five attempts, each on a new port; -w grants the user write permissions, and the
        // credentials are the base class's `user_` and `password_`.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_tcp_port();
            if (launch({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(port_), "-w",
                        "-d", root_.string(), "-u", user_, "-P", password_}))
                return;
        }
        throw std::runtime_error("pyftpdlib could not be started:\n" + log());
    }
};

// pyftpdlib through its classes, for a user with chosen permissions (the command line grants all or
// none).
class PyftpdlibWithPerm : public FtpServerProcess {
public:
    explicit PyftpdlibWithPerm(const std::string& perm) : FtpServerProcess("pyftpdlib") {
        // The script reads its settings from sys.argv in the order launch passes them: 1 port, 2
        // root, 3 user, 4 password, 5 permission letters.
        const char* script =
            "import sys\n"
            "from pyftpdlib.authorizers import DummyAuthorizer\n"
            "from pyftpdlib.handlers import FTPHandler\n"
            "from pyftpdlib.servers import FTPServer\n"
            "a = DummyAuthorizer()\n"
            "a.add_user(sys.argv[3], sys.argv[4], sys.argv[2], perm=sys.argv[5])\n"
            "FTPHandler.authorizer = a\n"
            "FTPServer(('127.0.0.1', int(sys.argv[1])), FTPHandler).serve_forever()\n";
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_tcp_port();
            if (launch(
                    {"/usr/bin/python3", "-c", script, std::to_string(port_), root_.string(), user_, password_, perm}))
                return;
        }
        throw std::runtime_error("pyftpdlib could not be started:\n" + log());
    }
};

class Proftpd : public FtpServerProcess {
public:
    // The virtual user is written into private passwd and group files with the current uid and gid
    // and `root_` as home, e.g. "name:hash:1000:1000::/tmp/x/root:/bin/false"; the gecos field is
    // left empty.
    explicit Proftpd(const std::string& extra_config = "") : FtpServerProcess("proftpd"), extra_config_(extra_config) {
        const passwd* pw = ::getpwuid(::geteuid());
        const group* gr = ::getgrgid(::getegid());
        if (!pw || !gr) throw std::runtime_error("no user or group name for the current process");
        const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
        write_private(dir_ / "passwd", user_ + ":" + PASSWORD_HASH + ":" + uid + ":" + gid + "::" + root_.string() +
                                           ":/bin/false\n");
        write_private(dir_ / "group", user_ + ":x:" + gid + ":\n");

        // The config embeds the port, so it is rewritten on each attempt; -n keeps proftpd in the
        // foreground so `pid_` is the daemon itself and launch can see it exit.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_tcp_port();
            const fs::path conf = dir_ / "proftpd.conf";
            write_private(conf, config(pw->pw_name, gr->gr_name));
            if (launch({"proftpd", "-n", "-q", "-c", conf.string()})) return;
        }
        throw std::runtime_error("proftpd could not be started:\n" + log());
    }

private:
    // Writes the file, then restricts it to the owner, since the passwd file holds the password
    // hash.
    static void write_private(const fs::path& path, const std::string& text) {
        write_file(path, text);
        ::chmod(path.c_str(), 0600);
    }

    // The daemon runs as the current user; the virtual user maps to the same ids and is jailed in
    // its root folder (DefaultRoot ~), so nothing outside the temporary folder is reachable.
    std::string config(const std::string& user, const std::string& group) const {
        // Pid, scoreboard, delay table and logs all go under the server's folder, so the daemon
        // writes no system paths; `extra_config_` is appended last so callers can add directives
        // such as the TLS ones.
        const std::string d = dir_.path().string();
        std::ostringstream c;
        c << "ServerType standalone\n"
          << "ServerName \"Tavorel test\"\n"
          << "Port " << port_ << "\n"
          << "DefaultAddress 127.0.0.1\n"
          << "SocketBindTight on\n"
          << "UseIPv6 off\n"
          << "User " << user << "\n"
          << "Group " << group << "\n"
          << "PidFile " << d << "/proftpd.pid\n"
          << "ScoreboardFile " << d << "/proftpd.scoreboard\n"
          << "DelayTable " << d << "/proftpd.delay\n"
          << "ControlsEngine off\n"
          << "SystemLog " << d << "/proftpd.system.log\n"
          << "TransferLog " << d << "/proftpd.xfer.log\n"
          << "WtmpLog off\n"
          << "UseReverseDNS off\n"
          << "UseFtpUsers off\n"
          << "AuthOrder mod_auth_file.c\n"
          << "AuthUserFile " << d << "/passwd\n"
          << "AuthGroupFile " << d << "/group\n"
          << "RequireValidShell off\n"
          << "RootLogin on\n"
          << "DefaultRoot ~\n"
          << "AllowOverwrite on\n"
          << "Umask 022\n"
          << "MaxInstances 20\n"
          << extra_config_ << "\n";
        return c.str();
    }

    std::string extra_config_;
};

class PyftpdlibTls : public FtpServerProcess {
public:
    // The script takes the certificate and key as argv 5 and 6; argv 7 of "1" makes TLS required
    // on both control and data connections, anything else leaves it optional.
    explicit PyftpdlibTls(const FtpServerTls& tls) : FtpServerProcess("pyftpdlib-tls") {
        const char* script =
            "import sys\n"
            "from pyftpdlib.authorizers import DummyAuthorizer\n"
            "from pyftpdlib.handlers import TLS_FTPHandler\n"
            "from pyftpdlib.servers import FTPServer\n"
            "a = DummyAuthorizer()\n"
            "a.add_user(sys.argv[3], sys.argv[4], sys.argv[2], perm='elradfmwMT')\n"
            "h = TLS_FTPHandler\n"
            "h.authorizer = a\n"
            "h.certfile = sys.argv[5]\n"
            "h.keyfile = sys.argv[6]\n"
            "h.tls_control_required = h.tls_data_required = sys.argv[7] == '1'\n"
            "FTPServer(('127.0.0.1', int(sys.argv[1])), h).serve_forever()\n";
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_tcp_port();
            if (launch({"/usr/bin/python3", "-c", script, std::to_string(port_), root_.string(), user_, password_,
                        tls.cert_file.string(), tls.key_file.string(), tls.required ? "1" : "0"}))
                return;
        }
        throw std::runtime_error("pyftpdlib (TLS) could not be started:\n" + log());
    }
};

}  // namespace

// The IfModule block loads mod_tls only when it is not already built into proftpd; an empty
// `tls_log` leaves TLSLog out.
std::unique_ptr<FtpServerProcess> start_proftpd_tls(const FtpServerTls& tls, const fs::path& tls_log) {
    std::ostringstream c;
    c << "<IfModule !mod_tls.c>\n"
      << "  LoadModule mod_tls.c\n"
      << "</IfModule>\n"
      << "TLSEngine on\n"
      << "TLSProtocol TLSv1.2 TLSv1.3\n"
      << "TLSRSACertificateFile " << tls.cert_file.string() << "\n"
      << "TLSRSACertificateKeyFile " << tls.key_file.string() << "\n"
      << "TLSVerifyClient off\n"
      << "TLSRequired " << (tls.required ? "on" : "off") << "\n";
    if (!tls_log.empty()) c << "TLSLog " << tls_log.string() << "\n";
    return std::make_unique<Proftpd>(c.str());
}

std::unique_ptr<FtpServerProcess> start_pyftpdlib_tls(const FtpServerTls& tls) {
    return std::make_unique<PyftpdlibTls>(tls);
}

// The pyftpdlib check comes first so its reason wins; pyOpenSSL is probed by importing it in a
// shell, and a nonzero exit status means it is missing.
std::string pyftpdlib_tls_unavailable() {
    if (std::string why = pyftpdlib_unavailable(); !why.empty()) return why;
    if (std::system("/usr/bin/python3 -c 'import OpenSSL' >/dev/null 2>&1") != 0)
        return "pyOpenSSL (python3-openssl) is missing";
    return {};
}

std::string pyftpdlib_unavailable() {
    // Checked by path because every pyftpdlib variant runs /usr/bin/python3 explicitly.
    if (::access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is missing";
    return {};
}

std::string own_server_folder_unavailable() { return {}; }

std::string proftpd_unavailable() {
    // The jail of the virtual user (chroot) needs root.
    if (::geteuid() != 0) return "proftpd's DefaultRoot jail needs root";
    return {};
}

std::unique_ptr<FtpServerProcess> start_pyftpdlib() { return std::make_unique<Pyftpdlib>(); }
std::unique_ptr<FtpServerProcess> start_proftpd() { return std::make_unique<Proftpd>(); }
std::unique_ptr<FtpServerProcess> start_proftpd(const std::string& extra_config) {
    return std::make_unique<Proftpd>(extra_config);
}
std::unique_ptr<FtpServerProcess> start_pyftpdlib(const std::string& perm) {
    return std::make_unique<PyftpdlibWithPerm>(perm);
}

#endif

// ---- control connection relay ------------------------------------------------------------------

namespace {

// Closes with a reset rather than the orderly end of the stream.
void reset_socket(Native fd) {
    // A zero linger timeout makes close send a reset and drop unsent data instead of the usual
    // orderly shutdown.
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    close_socket(fd);
}

}  // namespace

// Ignoring SIGPIPE is process-wide, so writes to a closed peer anywhere in the test fail with an
// error instead of ending the process. The listener exists before the thread starts, so `port_` is
// valid when the constructor returns.
FtpControlRelay::FtpControlRelay(int server_port) : server_port_(server_port) {
#ifndef _WIN32
    ::signal(SIGPIPE, SIG_IGN);
#endif
    listener_ = handle(listen_loopback(port_));
    thread_ = std::thread([this] { serve(); });
}

// `stop_` is set before the join so the thread leaves its polls (100 ms or 20 ms) and returns; the
// listener is closed only after that, so the thread never polls a closed handle.
FtpControlRelay::~FtpControlRelay() {
    stop_ = true;
    thread_.join();
    close_socket(native(listener_));
}

// Returned as a copy under the lock because the relay thread appends to it while a test reads.
std::string FtpControlRelay::client_bytes() const {
    std::lock_guard lock(bytes_mutex_);
    return client_bytes_;
}

// Connections are relayed one at a time; a second client waits in the listen queue until the first
// ends. `cut_` is cleared for each new connection so an earlier cut does not end the next relay at
// once.
void FtpControlRelay::serve() {
    while (wait_readable(native(listener_), stop_)) {
        Native fd = accept_socket(native(listener_));
        if (!valid(fd)) continue;
        cut_ = false;
        relay(handle(fd));
    }
}

// If the server cannot be reached the client is reset, so it sees the connection fail rather than
// hang.
void FtpControlRelay::relay(SocketHandle client_handle) {
    const Native client = native(client_handle);
    const Native server = new_socket(AF_INET);
    sockaddr_in addr = loopback(server_port_);
    if (!valid(server) || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (valid(server)) close_socket(server);
        reset_socket(client);
        return;
    }
    char buf[65536];
    while (!stop_ && !cut_) {
        pollfd p[2]{};
        p[0].fd = client;
        p[0].events = POLLIN;
        p[1].fd = server;
        p[1].events = POLLIN;
        // The 20 ms timeout lets `stop_` and `cut_` end the relay promptly even while both sides
        // are idle.
        const int rc = poll_sockets(p, 2, 20);
        if (rc < 0 && !interrupted(socket_error())) break;
        if (rc <= 0) continue;
        bool open = true;
        for (int i = 0; i < 2 && open; ++i) {
            // Hang-up and error events also lead to recv, which then returns 0 or an error and
            // ends the relay.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const Native from = i == 0 ? client : server;
            const Native to = i == 0 ? server : client;
            auto n = ::recv(from, buf, sizeof buf, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            // Only client-to-server bytes are recorded, which is what client_bytes() reports.
            if (i == 0) {
                std::lock_guard lock(bytes_mutex_);
                client_bytes_.append(buf, static_cast<std::size_t>(n));
            }
            std::size_t sent = 0;
            // send may write only part of the buffer, so it loops until all `n` bytes are
            // forwarded or a send fails.
            while (sent < static_cast<std::size_t>(n)) {
                auto m = ::send(to, buf + sent, static_cast<int>(static_cast<std::size_t>(n) - sent), SEND_FLAGS);
                if (m <= 0) {
                    open = false;
                    break;
                }
                sent += static_cast<std::size_t>(m);
            }
        }
        if (!open) break;
    }
    // Both ends are reset, never closed in order, so client and server both see an abrupt loss
    // once either side ends.
    reset_socket(client);
    reset_socket(server);
}

// ---- scripted server ------------------------------------------------------------------------

ScriptedFtpServer::ScriptedFtpServer(bool ipv6) : ipv6_(ipv6) {
#ifndef _WIN32
    ::signal(SIGPIPE, SIG_IGN);
#endif
    // `ipv6_` selects the family of the control listener here and of every data listener opened by
    // EPSV or PASV.
    listener_ = handle(listen_loopback(port_, ipv6_));
    thread_ = std::thread([this] { serve(); });
}

ScriptedFtpServer::~ScriptedFtpServer() {
    stop_ = true;
    thread_.join();
    close_socket(native(listener_));
}

std::vector<std::string> ScriptedFtpServer::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::map<std::string, std::string> ScriptedFtpServer::stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

// Preloads or replaces a file that RETR, SIZE, RNFR, RNTO and DELE then act on.
void ScriptedFtpServer::put_file(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    stored_[name] = std::move(bytes);
}

std::vector<ScriptedFtpServer::StoreRecord> ScriptedFtpServer::stores() const {
    std::lock_guard lock(mutex_);
    return stores_;
}

// One session runs at a time on this thread; the control socket is closed once the session
// returns.
void ScriptedFtpServer::serve() {
    while (wait_readable(native(listener_), stop_)) {
        Native fd = accept_socket(native(listener_));
        if (!valid(fd)) continue;
        session(handle(fd));
        close_socket(fd);
    }
}

// Loops over partial sends; false when the peer is gone or the send fails.
bool ScriptedFtpServer::send_text(SocketHandle fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        auto n = ::send(native(fd), text.data() + sent, static_cast<int>(text.size() - sent), SEND_FLAGS);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Lines end only at CRLF; bytes after the first line stay in `buffer` for the next call. For "USER
// a\r\nPASS b\r\n", `line` becomes "USER a" and `buffer` keeps "PASS b\r\n". Returns false on
// stop, peer close or error.
bool ScriptedFtpServer::read_line(SocketHandle fd, std::string& buffer, std::string& line) {
    for (;;) {
        std::size_t eol = buffer.find("\r\n");
        if (eol != std::string::npos) {
            line = buffer.substr(0, eol);
            buffer.erase(0, eol + 2);
            return true;
        }
        if (!wait_readable(native(fd), stop_)) return false;
        char buf[4096];
        auto n = ::recv(native(fd), buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffer.append(buf, static_cast<std::size_t>(n));
    }
}

bool ScriptedFtpServer::send_greeting(SocketHandle fd) {
    // A positive delay sends the greeting one byte at a time, sleeping before each byte and
    // stopping early on `stop_`.
    if (greeting_byte_delay.count() > 0) {
        for (char c : greeting) {
            std::this_thread::sleep_for(greeting_byte_delay);
            if (stop_ || !send_text(fd, std::string(1, c))) return false;
        }
    } else if (!send_text(fd, greeting)) {
        return false;
    }
    if (endless_after_greeting.empty()) return true;
    // The filler is repeated into a chunk of at least 64 KiB, then sent until about 16 MiB has
    // gone or the server stops; a 10-byte filler gives 6554 copies, 65540 bytes per chunk and 256
    // chunks.
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += endless_after_greeting;
    for (std::size_t sent = 0; sent < 16 * 1024 * 1024 && !stop_; sent += chunk.size())
        if (!send_text(fd, chunk)) return false;
    return true;
}

void ScriptedFtpServer::session(SocketHandle fd) {
    if (!send_greeting(fd)) return;
    std::string buffer, line;
    // A data listener lasts for one transfer only: each EPSV or PASV opens a new one, and a
    // transfer closes it whether or not a client connected.
    std::optional<Native> data_listener;
    std::optional<std::string> rename_from;
    long long rest_offset = 0;
    auto close_listener = [&] {
        if (data_listener) close_socket(*data_listener);
        data_listener.reset();
    };
    // Sends `bytes` over the next data connection with 150 before and the final reply after;
    // false when the control connection is gone.
    auto send_over_data = [&](const std::string& bytes) -> bool {
        // Without EPSV or PASV the client gets 425; the return value is only whether that reply
        // could be sent, so the session goes on.
        if (!data_listener) return send_text(fd, "425 Use EPSV or PASV first.\r\n");
        if (!send_text(fd, "150 Opening data connection.\r\n")) return false;
        std::optional<Native> accepted;
        // When the server stops or no client connects, the listener is still closed, and false
        // ends the session.
        if (wait_readable(*data_listener, stop_)) accepted = accept_socket(*data_listener);
        close_listener();
        if (!accepted || !valid(*accepted)) return false;
        const Native data = *accepted;
        ++data_connections_;
        // A negative `reset_data_after_bytes` disables the cut; with 1000 bytes and a limit of
        // 300, 300 bytes go out, then the connection is reset and 426 follows. A limit at or above
        // the size sends everything normally.
        std::size_t limit = bytes.size();
        const bool cut = reset_data_after_bytes >= 0 && static_cast<std::size_t>(reset_data_after_bytes) < limit;
        if (cut) limit = static_cast<std::size_t>(reset_data_after_bytes);
        bool broken = false;
        for (std::size_t sent = 0; sent < limit;) {
            const int chunk = static_cast<int>(std::min<std::size_t>(limit - sent, 64 * 1024));
            auto n = ::send(data, bytes.data() + sent, chunk, SEND_FLAGS);
            if (n <= 0) {
                broken = true;
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (cut) {
            reset_socket(data);
            return send_text(fd, "426 Connection closed; transfer aborted.\r\n");
        }
        close_socket(data);
        return send_text(fd, broken ? "426 Connection closed; transfer aborted.\r\n" : "226 Transfer complete.\r\n");
    };
    // Every line is recorded before anything answers it, including lines answered by canned
    // replies.
    while (read_line(fd, buffer, line)) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(line);
        }
        std::size_t space = line.find(' ');
        const std::string verb = upper(line.substr(0, space));
        const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);

        // Whatever the answer, RNTO ends the rename that RNFR began, as on real servers.
        std::optional<std::string> renaming;
        if (verb == "RNTO") renaming = std::exchange(rename_from, std::nullopt);
        // Each verb's queue gives one reply per command, in order. An empty string falls through
        // to the other handlers for that command, and "<silent>" sends nothing. With PASS mapped
        // to {"530 No.\r\n", ""}, the first PASS gets 530 and the second the default 230.
        auto in_turn = replies_in_turn.find(verb);
        if (in_turn != replies_in_turn.end() && !in_turn->second.empty()) {
            const std::string text = in_turn->second.front();
            in_turn->second.erase(in_turn->second.begin());
            if (!text.empty()) {
                if (text != "<silent>" && !send_text(fd, text)) break;
                continue;
            }
        }
        // A fixed reply for every use of the verb, checked after the queued replies; "<silent>"
        // again sends nothing.
        auto custom = replies.find(verb);
        if (custom != replies.end()) {
            if (custom->second != "<silent>" && !send_text(fd, custom->second)) break;
            continue;
        }
        std::string reply;
        if (verb == "USER") {
            reply = "331 Password required.\r\n";
        } else if (verb == "PASS") {
            reply = "230 Logged in.\r\n";
        } else if (verb == "TYPE") {
            reply = "200 Type set.\r\n";
        } else if (verb == "MKD") {
            reply = "257 \"" + arg + "\" created.\r\n";
        } else if (verb == "CWD") {
            reply = "250 OK.\r\n";
        } else if (verb == "PWD") {
            reply = "257 \"/\" is the current directory.\r\n";
        } else if (verb == "EPSV" || verb == "PASV") {
            // Any previous data listener is closed, so only the port from the latest EPSV or PASV
            // is served. For PASV the port is split into high and low bytes: 50000 gives 195,80,
            // since 195 × 256 + 80 = 50000.
            close_listener();
            int port = 0;
            data_listener = listen_loopback(port, ipv6_);
            if (verb == "EPSV")
                reply = "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)\r\n";
            else
                reply = "227 Entering Passive Mode (" + pasv_address + "," + std::to_string(port / 256) + "," +
                        std::to_string(port % 256) + ").\r\n";
        } else if (verb == "SIZE") {
            std::lock_guard lock(mutex_);
            auto it = stored_.find(arg);
            reply = it == stored_.end() ? "550 No such file.\r\n" : "213 " + std::to_string(it->second.size()) + "\r\n";
        } else if (verb == "QUIT") {
            // The reply's failure is ignored because the session ends either way.
            send_text(fd, "221 Bye.\r\n");
            break;
        } else if (verb == "STOR") {
            // Data is read until the client closes; a non-negative `drop_after_bytes` stops once
            // at least that many bytes have arrived. What did arrive is still stored and recorded
            // with its size and whether a reset was seen.
            if (!data_listener) {
                reply = "425 Use EPSV or PASV first.\r\n";
            } else {
                if (!send_text(fd, "150 Opening data connection.\r\n")) break;
                std::optional<Native> accepted;
                if (wait_readable(*data_listener, stop_)) accepted = accept_socket(*data_listener);
                close_listener();
                if (!accepted || !valid(*accepted)) break;
                const Native data = *accepted;
                ++data_connections_;
                std::string received;
                bool dropped = false;
                bool reset = false;
                char buf[65536];
                while (wait_readable(data, stop_)) {
                    auto n = ::recv(data, buf, sizeof buf, 0);
                    // A reset is recognised only when recv fails with a connection-reset error,
                    // and it turns the final reply into 426.
                    if (n < 0 && is_reset(socket_error())) reset = true;
                    if (n <= 0) break;
                    received.append(buf, static_cast<std::size_t>(n));
                    if (drop_after_bytes >= 0 && static_cast<long long>(received.size()) >= drop_after_bytes) {
                        dropped = true;
                        break;
                    }
                }
                {
                    std::lock_guard lock(mutex_);
                    stored_[arg] = received;
                    stores_.push_back({arg, received.size(), reset});
                }
                // After a drop, no reply is sent; the session ends and serve() closes the control
                // socket, which the zero linger set here turns into a reset as well.
                if (dropped) {
                    // Reset both connections, as a crashed server would leave them.
                    linger hard{};
                    hard.l_onoff = 1;
                    hard.l_linger = 0;
                    const char* option = reinterpret_cast<const char*>(&hard);
                    ::setsockopt(data, SOL_SOCKET, SO_LINGER, option, sizeof hard);
                    ::setsockopt(native(fd), SOL_SOCKET, SO_LINGER, option, sizeof hard);
                    close_socket(data);
                    break;
                }
                close_socket(data);
                reply = reset ? "426 Connection reset; transfer aborted.\r\n" : "226 Transfer complete.\r\n";
            }
        } else if (verb == "LIST" || verb == "MLSD") {
            // A listing kept for the exact argument wins; any other argument gets the common
            // `listing`.
            auto own = listings.find(arg);
            if (!send_over_data(own == listings.end() ? listing : own->second)) break;
            continue;
        } else if (verb == "REST") {
            // The offset applies to the next RETR only, which sets it back to 0 whether or not the
            // file exists.
            rest_offset = std::stoll(arg);
            reply = "350 Restarting at " + arg + ".\r\n";
        } else if (verb == "RETR") {
            std::optional<std::string> bytes;
            {
                std::lock_guard lock(mutex_);
                auto it = stored_.find(arg);
                if (it != stored_.end())
                    bytes = it->second.substr(std::min<std::size_t>(static_cast<std::size_t>(rest_offset), it->second.size()));
            }
            rest_offset = 0;
            if (!bytes) {
                reply = "550 No such file.\r\n";
            } else {
                if (!send_over_data(*bytes)) break;
                continue;
            }
        } else if (verb == "RMD") {
            reply = "250 Removed.\r\n";
        } else if (verb == "ABOR") {
            reply = "226 No transfer to abort.\r\n";
        } else if (verb == "RNFR") {
            std::lock_guard lock(mutex_);
            // Only a stored file can start a rename; otherwise `rename_from` keeps any earlier
            // pending value.
            if (stored_.count(arg)) {
                rename_from = arg;
                reply = "350 Ready for RNTO.\r\n";
            } else {
                reply = "550 No such file.\r\n";
            }
        } else if (verb == "RNTO") {
            std::lock_guard lock(mutex_);
            if (!renaming) {
                reply = "503 Bad sequence of commands.\r\n";
            } else if (stored_.count(arg) && !rename_replaces) {
                reply = "553 File exists.\r\n";
            } else {
                std::string bytes = std::move(stored_[*renaming]);
                stored_.erase(*renaming);
                stored_[arg] = std::move(bytes);
                reply = "250 Renamed.\r\n";
            }
        } else if (verb == "DELE") {
            std::lock_guard lock(mutex_);
            // erase returns the number of entries removed, so 0 means the file was never stored.
            reply = stored_.erase(arg) ? "250 Deleted.\r\n" : "550 No such file.\r\n";
        } else {
            // Any verb without a canned or built-in answer gets 502.
            reply = "502 Command not implemented.\r\n";
        }
        if (!send_text(fd, reply)) break;
    }
    // A data listener left open by an unused EPSV or PASV is closed when the session ends.
    close_listener();
}

}  // namespace tavorel::test
