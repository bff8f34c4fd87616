#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// TCP client connections whose every wait ends at a deadline: BSD sockets with poll on POSIX,
// Winsock on Windows. Sockets are non-blocking underneath; a write to a connection the peer has
// closed fails with an error, never with a signal.
namespace tavorel::platform {

using SocketClock = std::chrono::steady_clock;
using SocketDeadline = SocketClock::time_point;

// A failed socket call. what() is the system's error text (strerror, or the Windows message in
// UTF-8); code() is errno or the Winsock error.
class SocketError : public std::runtime_error {
public:
    // The text of `code` is looked up.
    explicit SocketError(int code);
    SocketError(const std::string& text, int code) : std::runtime_error(text), code_(code) {}
    int code() const { return code_; }
    // True for a connection attempt that the deadline (or the system's own limit) ended.
    bool timed_out() const { return timed_out_; }

    static SocketError timeout();

private:
    int code_;
    bool timed_out_ = false;
};

// One address of a peer, port included: the system's socket address, kept as bytes so that no
// system header leaks out of this layer.
struct SocketAddress {
    std::array<unsigned char, 128> bytes{};
    int length = 0;
    // True when the user wrote this very address rather than a name that led to it: the peer's
    // certificate must then be made out for the address.
    bool literal = false;

    // Replaces the port, for IPv4 and IPv6 alike.
    void set_port(int port);
    // The address without its port: 4 bytes for IPv4, 16 for IPv6 (network order).
    std::string ip_bytes() const;
};

// `host` as an address with `port` when it is strictly one: four decimal numbers from 0 to 255
// without leading zeros and nothing else ("0177.0.0.1", "127.1" and " 127.0.0.1" are not), or an
// IPv6 address as inet_pton reads it. Nothing for anything else, which is a name. The result is
// marked `literal`.
std::optional<SocketAddress> parse_ip_literal(const std::string& host, int port);

// The addresses of `host` with `port`, in the system's order of preference: the one address when
// parse_ip_literal takes it, else those the system's resolver finds for the name. It may block for
// as long as the resolver takes. throws SocketError
std::vector<SocketAddress> resolve_tcp(const std::string& host, int port);

// A connected TCP socket that closes itself. Not copyable.
class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket() { close(); }
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Connects to `address`, with Nagle's delay off, or fails when `deadline` passes first
    // (timed_out() then says so). throws SocketError
    static TcpSocket connect(const SocketAddress& address, SocketDeadline deadline);

    bool is_open() const;
    // The address connected to, as it was given to connect (`literal` included).
    const SocketAddress& peer() const { return peer_; }

    // Sends every byte. Each wait for the connection to take more ends at `deadline`. Returns false
    // when a wait ran out first. throws SocketError
    bool send_all(const void* data, std::size_t size, SocketDeadline deadline);
    // As send_all, but each wait may last `idle_limit` from its start, so a slow transfer that
    // keeps moving goes on as long as it moves. throws SocketError
    bool send_all_idle(const void* data, std::size_t size, std::chrono::milliseconds idle_limit);

    // Receives what has arrived, up to `size` bytes, waiting until `deadline` for anything to
    // come. The count received, 0 when the peer ended the connection, nothing when the deadline
    // passed first. throws SocketError
    std::optional<std::size_t> receive(void* buffer, std::size_t size, SocketDeadline deadline);

    // Closes with the orderly end of the connection. Never throws.
    void close() noexcept;
    // Closes with a reset, so the peer sees a broken connection rather than the end of the data.
    // Never throws.
    void reset() noexcept;

private:
    // The native handle (a descriptor, or a SOCKET on Windows); -1 when closed.
    std::intptr_t handle_ = -1;
    SocketAddress peer_;
};

}  // namespace tavorel::platform
