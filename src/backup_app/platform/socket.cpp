/*
 * Implements socket.h over Winsock or POSIX sockets, with the branch chosen at compile time. Both
 * branches supply the same small helpers: error text, the last error code, closing, waiting for
 * readiness and telling would-block and interrupted codes apart. The shared code above them parses
 * and resolves addresses, connects, sends and receives. Every socket is non-blocking, so a call
 * that would block is followed by wait_ready against a deadline and then retried. Addresses travel
 * as SocketAddress byte arrays and are copied into a sockaddr_storage before any system call reads
 * them.
 */
#include "backup_app/platform/socket.h"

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
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace tavorel::platform {

namespace {

// Lets every memcpy of sizeof(sockaddr_storage) into or out of SocketAddress::bytes stay inside
// the array.
static_assert(sizeof(sockaddr_storage) <= sizeof(SocketAddress::bytes));

#ifdef _WIN32
using Native = SOCKET;
constexpr Native NO_SOCKET = INVALID_SOCKET;
// SocketError compares its code with this to set timed_out(), so a deadline that runs out here and
// a timeout reported by the system look the same to callers.
constexpr int TIMED_OUT = WSAETIMEDOUT;
#else
using Native = int;
constexpr Native NO_SOCKET = -1;
constexpr int TIMED_OUT = ETIMEDOUT;
#endif

// handle_ is an intptr_t, wide enough for a Winsock SOCKET as well as a POSIX descriptor; this
// casts it back for system calls.
Native native(std::intptr_t handle) { return static_cast<Native>(handle); }

// Milliseconds left until `deadline`, 0 when it has passed.
int remaining_ms(SocketDeadline deadline) {
    // Rounds up, so a deadline 1500.2 ms away gives 1501 and a deadline not yet reached never
    // reads as 0, which callers take to mean it has passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SocketClock::now()).count();
    if (left <= 0) return 0;
    // A far deadline is clamped to INT_MAX because select's timeval and poll take an int count.
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

#ifdef _WIN32

// The length is passed explicitly, so the result holds exactly `length` characters and no
// terminator is added.
std::string utf8_of(const wchar_t* text, int length) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// Empty input returns at once without a conversion call; otherwise the first call sizes the buffer
// and the second fills it.
std::wstring wide_of(const std::string& text) {
    if (text.empty()) return {};
    int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(size > 0 ? static_cast<std::size_t>(size) : 0, L'\0');
    if (size > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string error_text(int code) {
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    // FormatMessageW allocated the buffer (FORMAT_MESSAGE_ALLOCATE_BUFFER), so it is released with
    // LocalFree whether or not conversion happened.
    if (length > 0 && buffer) text = utf8_of(buffer, static_cast<int>(length));
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // When the system has no text for the code, the message falls back to a fixed prefix followed
    // by the number.
    return text.empty() ? "Erro de rede " + std::to_string(code) : text;
}

int last_error() { return ::WSAGetLastError(); }

// Winsock is started once for the whole process and never stopped: sockets may be used until exit.
void start_winsock() {
    // A function-local static runs WSAStartup once, even with several threads; its result is kept,
    // so after a failure every later call throws the same code.
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) throw SocketError(started);
}

void close_native(Native s) { ::closesocket(s); }

// Waits until the socket is ready (readable, or writable when `write`), or until `deadline`.
// A failed connection attempt shows in the exception set, so it counts as ready. throws SocketError
bool wait_ready(Native s, bool write, SocketDeadline deadline) {
    for (;;) {
        const int ms = remaining_ms(deadline);
        fd_set ready;
        fd_set failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(s, &ready);
        FD_SET(s, &failed);
        // Splits the milliseconds into seconds and microseconds; 2500 ms becomes {2, 500000}.
        timeval limit{ms / 1000, (ms % 1000) * 1000};
        // Only one set is watched for readiness, chosen by `write`, while the exception set always
        // holds the socket.
        int rc = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &limit);
        if (rc > 0) return true;
        if (rc == SOCKET_ERROR) throw SocketError(last_error());
        // Unlike the POSIX branch, a passed deadline still gets one select with a zero timeout, so
        // a socket that is already ready reports true.
        if (ms == 0) return false;
    }
}

bool would_block(int code) { return code == WSAEWOULDBLOCK; }
bool interrupted(int code) { return code == WSAEINTR; }

int pton(int family, const std::string& text, void* out) {
    return ::InetPtonA(family, text.c_str(), out);
}

#else

std::string error_text(int code) { return std::strerror(code); }

int last_error() { return errno; }

void close_native(Native fd) { ::close(fd); }

// Waits until the descriptor is ready (readable, or writable when `write`), or until `deadline`.
// throws SocketError
bool wait_ready(Native fd, bool write, SocketDeadline deadline) {
    // The events stay the same across retries, so the struct is built once outside the loop.
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    for (;;) {
        int ms = remaining_ms(deadline);
        // A deadline that has already passed returns false without polling at all.
        if (ms == 0) return false;
        int rc = ::poll(&p, 1, ms);
        if (rc > 0) return true;
        // An interrupted poll loops and recomputes the time left; any other failure is thrown with
        // its errno.
        if (rc < 0 && errno != EINTR) throw SocketError(errno);
    }
}

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool interrupted(int code) { return code == EINTR; }

int pton(int family, const std::string& text, void* out) {
    return ::inet_pton(family, text.c_str(), out);
}

#endif

}  // namespace

// The message is looked up from the code, and timed_out_ is set only when the code is the
// platform's timeout value.
SocketError::SocketError(int code) : std::runtime_error(error_text(code)), code_(code), timed_out_(code == TIMED_OUT) {}

// Built from TIMED_OUT, so the result reports timed_out() true.
SocketError SocketError::timeout() { return SocketError(TIMED_OUT); }

void SocketAddress::set_port(int port) {
    sockaddr_storage addr{};
    // Works on an aligned copy, because the byte array has no alignment for sockaddr fields.
    std::memcpy(&addr, bytes.data(), sizeof addr);
    // Any family other than AF_INET6 is written as IPv4, since sin_port and the family field share
    // the same layout position.
    if (addr.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(addr).sin6_port = htons(static_cast<std::uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in&>(addr).sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(bytes.data(), &addr, sizeof addr);
}

std::string SocketAddress::ip_bytes() const {
    sockaddr_storage addr{};
    std::memcpy(&addr, bytes.data(), sizeof addr);
    if (addr.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
        // Returns the raw address in network byte order: 16 bytes here, 4 bytes for IPv4.
        return std::string(reinterpret_cast<const char*>(&in6), sizeof in6);
    }
    if (addr.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(addr).sin_addr;
        return std::string(reinterpret_cast<const char*>(&in4), sizeof in4);
    }
    // An address of any other family, including an unset one, yields an empty string.
    return {};
}

namespace {

// Four decimal numbers from 0 to 255, each without a leading zero, separated by single dots. The
// system's own parsers differ here (some read "0177" as octal, or take fewer than four parts).
bool is_strict_ipv4(const std::string& host) {
    int parts = 0;
    std::size_t i = 0;
    for (;;) {
        const std::size_t start = i;
        int value = 0;
        // Reads at most three digits per part, so "1234.0.0.1" stops after "123" and then fails
        // because the next character is '4', not a dot.
        while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) {
            value = value * 10 + (host[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        // Rejects an empty part, a value such as 256, and a leading zero such as "0177" (read as
        // "017", which starts with '0').
        if (digits == 0 || value > 255 || (digits > 1 && host[start] == '0'))
            return false;
        ++parts;
        // Reaching the end is success only after exactly four parts, so "127.1" fails with two.
        if (i == host.size())
            return parts == 4;
        // A fifth part is refused here, so "1.2.3.4.5" fails at the dot after "4".
        if (host[i] != '.' || parts == 4)
            return false;
        ++i;
    }
}

}  // namespace

std::optional<SocketAddress> parse_ip_literal(const std::string& host, int port) {
    sockaddr_storage addr{};
    int length = 0;
#ifdef _WIN32
    // InetPtonA runs under Winsock, so startup comes first.
    start_winsock();
#endif
    // Text that is not a strict IPv4 literal goes to the IPv6 parser only when it contains a
    // colon, so names are never passed to inet_pton.
    if (is_strict_ipv4(host)) {
        auto& in4 = reinterpret_cast<sockaddr_in&>(addr);
        if (pton(AF_INET, host, &in4.sin_addr) != 1)
            return std::nullopt;
        in4.sin_family = AF_INET;
        length = sizeof in4;
    } else if (host.find(':') != std::string::npos) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
        if (pton(AF_INET6, host, &in6.sin6_addr) != 1)
            return std::nullopt;
        in6.sin6_family = AF_INET6;
        length = sizeof in6;
    } else {
        return std::nullopt;
    }
    SocketAddress a;
    std::memcpy(a.bytes.data(), &addr, sizeof addr);
    a.length = length;
    a.literal = true;
    // The port is set last, once the family field it depends on is in place.
    a.set_port(port);
    return a;
}

std::vector<SocketAddress> resolve_tcp(const std::string& host, int port) {
    // A literal skips the resolver entirely and becomes the single result, marked literal.
    if (std::optional<SocketAddress> literal = parse_ip_literal(host, port))
        return {*literal};
    const std::string service = std::to_string(port);
    std::vector<SocketAddress> addresses;
    auto add = [&](const sockaddr* address, std::size_t length) {
        // An entry too long for the byte array is skipped rather than truncated.
        if (length > sizeof(sockaddr_storage)) return;
        SocketAddress& a = addresses.emplace_back();
        std::memcpy(a.bytes.data(), address, length);
        a.length = static_cast<int>(length);
    };
#ifdef _WIN32
    start_winsock();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is always the decimal port, so AI_NUMERICSERV keeps the resolver from looking it
    // up as a name.
    hints.ai_flags = AI_NUMERICSERV;
    ADDRINFOW* found = nullptr;
    int rc = ::GetAddrInfoW(wide_of(host).c_str(), wide_of(service).c_str(), &hints, &found);
    if (rc != 0) throw SocketError(rc);
    for (ADDRINFOW* ai = found; ai; ai = ai->ai_next) add(ai->ai_addr, ai->ai_addrlen);
    ::FreeAddrInfoW(found);
#else
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM means the real cause is in errno, which then gives both the code and its
        // text.
        if (rc == EAI_SYSTEM) throw SocketError(errno);
        // Other resolver failures keep the resolver's own code with gai_strerror's text, since
        // errno would not describe them.
        throw SocketError(::gai_strerror(rc), rc);
    }
    for (addrinfo* ai = found; ai; ai = ai->ai_next) add(ai->ai_addr, ai->ai_addrlen);
    ::freeaddrinfo(found);
#endif
    return addresses;
}

// The source is left at -1, so its destructor closes nothing; the peer address is copied.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), peer_(other.peer_) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        // The socket this object held is closed before it takes over the other's handle, so the
        // old handle is not leaked.
        close();
        handle_ = std::exchange(other.handle_, -1);
        peer_ = other.peer_;
    }
    return *this;
}

bool TcpSocket::is_open() const { return handle_ != -1; }

TcpSocket TcpSocket::connect(const SocketAddress& address, SocketDeadline deadline) {
    sockaddr_storage addr{};
    // Copied into aligned storage before the bytes are viewed as a sockaddr.
    std::memcpy(&addr, address.bytes.data(), sizeof addr);
    const auto* target = reinterpret_cast<const sockaddr*>(&addr);
#ifdef _WIN32
    start_winsock();
    Native s = ::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == NO_SOCKET) throw SocketError(last_error());
    // Programs the CLI or the window start must not inherit the connection.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long non_blocking = 1;
    // Non-blocking mode is set before connect so the attempt can be bounded by the deadline
    // instead of the system's own timeout.
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        int err = last_error();
        close_native(s);
        throw SocketError(err);
    }
    // A connect that would block is still in progress; any other failure closes the socket and is
    // thrown.
    if (::connect(s, target, address.length) != 0) {
        int err = last_error();
        if (!would_block(err)) {
            close_native(s);
            throw SocketError(err);
        }
        bool ready = false;
        try {
            // The socket is closed on every exit path before the error leaves, so nothing leaks
            // when select fails.
            ready = wait_ready(s, true, deadline);
        } catch (...) {
            close_native(s);
            throw;
        }
        if (!ready) {
            close_native(s);
            throw SocketError::timeout();
        }
        err = 0;
        int err_len = sizeof err;
        // Writability only says the attempt ended; SO_ERROR tells whether it succeeded, and 0
        // means connected.
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &err_len) != 0) err = last_error();
        if (err != 0) {
            close_native(s);
            throw SocketError(err);
        }
    }
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
#else
    // Non-blocking and close-on-exec are set atomically at creation, so no child process can
    // inherit the descriptor.
    Native s = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) throw SocketError(errno);
    if (::connect(s, target, static_cast<socklen_t>(address.length)) != 0) {
        if (errno != EINPROGRESS) {
            int err = errno;
            close_native(s);
            throw SocketError(err);
        }
        // An in-progress connect is awaited for writability, retrying only on EINTR with the time
        // left recomputed.
        pollfd p{s, POLLOUT, 0};
        int rc = 0;
        for (;;) {
            int ms = remaining_ms(deadline);
            if (ms == 0) {
                rc = 0;
                break;
            }
            rc = ::poll(&p, 1, ms);
            if (rc > 0 || (rc < 0 && errno != EINTR)) break;
        }
        // Ready gives 0 (checked next through SO_ERROR), a poll failure gives its errno, and a
        // passed deadline gives ETIMEDOUT, which makes the thrown error report timed_out().
        int err = rc > 0 ? 0 : rc < 0 ? errno : ETIMEDOUT;
        if (err == 0) {
            socklen_t err_len = sizeof err;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
        }
        if (err != 0) {
            close_native(s);
            throw SocketError(err);
        }
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#endif
    // The handle moves into the object only after every check has passed, so a thrown error never
    // leaves an open TcpSocket behind.
    TcpSocket socket;
    socket.handle_ = static_cast<std::intptr_t>(s);
    socket.peer_ = address;
    return socket;
}

namespace {

// Sends everything; `next_deadline` gives the end of each wait. throws SocketError
template <class NextDeadline>
bool send_everything(Native s, const char* data, std::size_t size, NextDeadline next_deadline) {
    while (size > 0) {
#ifdef _WIN32
        // Winsock takes an int length, so a larger buffer goes out in chunks of at most INT_MAX
        // bytes across iterations.
        int n = ::send(s, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
#else
        // MSG_NOSIGNAL: a connection the server has reset fails the send instead of raising SIGPIPE.
        ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
#endif
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        // A zero return has no error code, so err stays 0 for that case.
        const int err = n < 0 ? last_error() : 0;
        if (n < 0 && would_block(err)) {
            // next_deadline is called afresh for each wait, which is how send_all and
            // send_all_idle differ.
            if (!wait_ready(s, true, next_deadline())) return false;
        } else if (n < 0 && interrupted(err)) {
            continue;
        } else {
#ifdef _WIN32
            // A send that accepts zero bytes without an error is reported as a broken connection.
            throw SocketError(n < 0 ? err : WSAECONNRESET);
#else
            throw SocketError(n < 0 ? err : EPIPE);
#endif
        }
    }
    return true;
}

}  // namespace

bool TcpSocket::send_all(const void* data, std::size_t size, SocketDeadline deadline) {
    if (!is_open()) throw SocketError("A conexão não está aberta.", 0);
    // Every wait shares the one fixed deadline.
    return send_everything(native(handle_), static_cast<const char*>(data), size, [deadline] { return deadline; });
}

// Each wait gets a new deadline idle_limit from its start, so only a stall longer than idle_limit
// ends the send.
bool TcpSocket::send_all_idle(const void* data, std::size_t size, std::chrono::milliseconds idle_limit) {
    if (!is_open()) throw SocketError("A conexão não está aberta.", 0);
    return send_everything(native(handle_), static_cast<const char*>(data), size,
                           [idle_limit] { return SocketClock::now() + idle_limit; });
}

std::optional<std::size_t> TcpSocket::receive(void* buffer, std::size_t size, SocketDeadline deadline) {
    if (!is_open()) throw SocketError("A conexão não está aberta.", 0);
    const Native s = native(handle_);
    for (;;) {
#ifdef _WIN32
        int n = ::recv(s, static_cast<char*>(buffer), static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
#else
        ssize_t n = ::recv(s, buffer, size, 0);
#endif
        // Zero is returned as is, meaning the peer ended the connection; data and end of stream
        // both leave the loop.
        if (n >= 0) return static_cast<std::size_t>(n);
        const int err = last_error();
        if (interrupted(err)) continue;
        if (!would_block(err)) throw SocketError(err);
        // Interrupted calls retry at once; a would-block waits for readability and returns nothing
        // once the deadline passes.
        if (!wait_ready(s, false, deadline)) return std::nullopt;
    }
}

void TcpSocket::close() noexcept {
    if (!is_open()) return;
    close_native(native(handle_));
    // Marking the handle closed makes later close, reset and destructor calls do nothing.
    handle_ = -1;
}

void TcpSocket::reset() noexcept {
    if (!is_open()) return;
    linger hard{};
    // Linger on with a zero timeout makes the close that follows discard unsent data and send a
    // reset instead of an orderly end.
    hard.l_onoff = 1;
    hard.l_linger = 0;
    ::setsockopt(native(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    close();
}

}  // namespace tavorel::platform
