#include "support/ftp_servers.h"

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

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tavorel::test {

namespace {

// SHA-512 crypt of the fixture's password ("senha de teste 1"), as proftpd's AuthUserFile wants it.
const char* const PASSWORD_HASH =
    "$6$tavoreltestsalt$hR2asS2ICPLVPLc2IqMGCBlcG9JlWziaCmOu35B40YQ95Xq.oeOIcbBphXvXlgBj5RDR9COI/8L/j8R5xFVtq.";

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A listening socket on 127.0.0.1 (or ::1) with any free port; the port chosen is stored in `port`.
int listen_loopback(int& port, bool ipv6 = false) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t len;
    if (ipv6) {
        auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        len = sizeof a6;
    } else {
        reinterpret_cast<sockaddr_in&>(addr) = loopback(0);
        len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("listen failed: ") + std::strerror(errno));
    }
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port : reinterpret_cast<sockaddr_in&>(addr).sin_port);
    return fd;
}

bool port_answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Waits until `fd` is readable (true) or the server is told to stop (false).
bool wait_readable(int fd, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, 100);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
    return false;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

int free_tcp_port() {
    int port = 0;
    int fd = listen_loopback(port);
    ::close(fd);
    return port;
}

HangingPort::HangingPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error(std::string("listen failed: ") + std::strerror(errno));
    port_ = ntohs(addr.sin_port);
    // Connect until one connection no longer completes: from then on the queue is full.
    for (int i = 0; i < 16; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers_.push_back(fd);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) return;
    }
    throw std::runtime_error("the listen queue never filled");
}

HangingPort::~HangingPort() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
}

// ---- real server processes ----------------------------------------------------------------

FtpServerProcess::FtpServerProcess(std::string name) : name_(std::move(name)) {
    root_ = dir_ / "root";
    fs::create_directories(root_);
    log_path_ = dir_ / "server.log";
}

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

std::string FtpServerProcess::log() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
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
    throw std::runtime_error(name_ + " did not start listening on port " + std::to_string(port_) + ":\n" + log());
}

namespace {

class Pyftpdlib : public FtpServerProcess {
public:
    Pyftpdlib() : FtpServerProcess("pyftpdlib") {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_tcp_port();
            if (launch({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(port_), "-w",
                        "-d", root_.string(), "-u", user_, "-P", password_}))
                return;
        }
        throw std::runtime_error("pyftpdlib could not be started:\n" + log());
    }
};

class Proftpd : public FtpServerProcess {
public:
    Proftpd() : FtpServerProcess("proftpd") {
        const passwd* pw = ::getpwuid(::geteuid());
        const group* gr = ::getgrgid(::getegid());
        if (!pw || !gr) throw std::runtime_error("no user or group name for the current process");
        const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
        write_private(dir_ / "passwd", user_ + ":" + PASSWORD_HASH + ":" + uid + ":" + gid + "::" + root_.string() +
                                           ":/bin/false\n");
        write_private(dir_ / "group", user_ + ":x:" + gid + ":\n");

        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_tcp_port();
            const fs::path conf = dir_ / "proftpd.conf";
            write_private(conf, config(pw->pw_name, gr->gr_name));
            if (launch({"proftpd", "-n", "-q", "-c", conf.string()})) return;
        }
        throw std::runtime_error("proftpd could not be started:\n" + log());
    }

private:
    static void write_private(const fs::path& path, const std::string& text) {
        write_file(path, text);
        ::chmod(path.c_str(), 0600);
    }

    // The daemon runs as the current user; the virtual user maps to the same ids and is jailed in
    // its root folder (DefaultRoot ~), so nothing outside the temporary folder is reachable.
    std::string config(const std::string& user, const std::string& group) const {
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
          << "MaxInstances 20\n";
        return c.str();
    }
};

}  // namespace

std::string pyftpdlib_unavailable() {
    if (::access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is missing";
    return {};
}

std::string proftpd_unavailable() {
    // The jail of the virtual user (chroot) needs root.
    if (::geteuid() != 0) return "proftpd's DefaultRoot jail needs root";
    return {};
}

std::unique_ptr<FtpServerProcess> start_pyftpdlib() { return std::make_unique<Pyftpdlib>(); }
std::unique_ptr<FtpServerProcess> start_proftpd() { return std::make_unique<Proftpd>(); }

// ---- scripted server ------------------------------------------------------------------------

ScriptedFtpServer::ScriptedFtpServer(bool ipv6) : ipv6_(ipv6) {
    ::signal(SIGPIPE, SIG_IGN);
    listener_ = listen_loopback(port_, ipv6_);
    thread_ = std::thread([this] { serve(); });
}

ScriptedFtpServer::~ScriptedFtpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

std::vector<std::string> ScriptedFtpServer::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::map<std::string, std::string> ScriptedFtpServer::stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

std::vector<ScriptedFtpServer::StoreRecord> ScriptedFtpServer::stores() const {
    std::lock_guard lock(mutex_);
    return stores_;
}

void ScriptedFtpServer::serve() {
    while (wait_readable(listener_, stop_)) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        session(fd);
        ::close(fd);
    }
}

bool ScriptedFtpServer::send_text(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool ScriptedFtpServer::read_line(int fd, std::string& buffer, std::string& line) {
    for (;;) {
        std::size_t eol = buffer.find("\r\n");
        if (eol != std::string::npos) {
            line = buffer.substr(0, eol);
            buffer.erase(0, eol + 2);
            return true;
        }
        if (!wait_readable(fd, stop_)) return false;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffer.append(buf, static_cast<std::size_t>(n));
    }
}

bool ScriptedFtpServer::send_greeting(int fd) {
    if (greeting_byte_delay.count() > 0) {
        for (char c : greeting) {
            std::this_thread::sleep_for(greeting_byte_delay);
            if (stop_ || !send_text(fd, std::string(1, c))) return false;
        }
    } else if (!send_text(fd, greeting)) {
        return false;
    }
    if (endless_after_greeting.empty()) return true;
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += endless_after_greeting;
    for (std::size_t sent = 0; sent < 16 * 1024 * 1024 && !stop_; sent += chunk.size())
        if (!send_text(fd, chunk)) return false;
    return true;
}

void ScriptedFtpServer::session(int fd) {
    if (!send_greeting(fd)) return;
    std::string buffer, line;
    int data_listener = -1;
    auto close_listener = [&] {
        if (data_listener >= 0) ::close(data_listener);
        data_listener = -1;
    };
    while (read_line(fd, buffer, line)) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(line);
        }
        std::size_t space = line.find(' ');
        const std::string verb = upper(line.substr(0, space));
        const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);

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
            send_text(fd, "221 Bye.\r\n");
            break;
        } else if (verb == "STOR") {
            if (data_listener < 0) {
                reply = "425 Use EPSV or PASV first.\r\n";
            } else {
                if (!send_text(fd, "150 Opening data connection.\r\n")) break;
                int data = -1;
                if (wait_readable(data_listener, stop_)) data = ::accept4(data_listener, nullptr, nullptr, SOCK_CLOEXEC);
                close_listener();
                if (data < 0) break;
                ++data_connections_;
                std::string received;
                bool dropped = false;
                bool reset = false;
                char buf[65536];
                while (wait_readable(data, stop_)) {
                    ssize_t n = ::recv(data, buf, sizeof buf, 0);
                    if (n < 0 && errno == ECONNRESET) reset = true;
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
                if (dropped) {
                    // Reset both connections, as a crashed server would leave them.
                    linger hard{1, 0};
                    ::setsockopt(data, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    ::close(data);
                    break;
                }
                ::close(data);
                reply = reset ? "426 Connection reset; transfer aborted.\r\n" : "226 Transfer complete.\r\n";
            }
        } else if (verb == "ABOR") {
            reply = "226 No transfer to abort.\r\n";
        } else if (verb == "DELE") {
            std::lock_guard lock(mutex_);
            reply = stored_.erase(arg) ? "250 Deleted.\r\n" : "550 No such file.\r\n";
        } else {
            reply = "502 Command not implemented.\r\n";
        }
        if (!send_text(fd, reply)) break;
    }
    close_listener();
}

}  // namespace tavorel::test
