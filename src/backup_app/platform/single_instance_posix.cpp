#include "backup_app/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace tavorel::platform {

namespace {

// A descriptor that closes itself.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

constexpr std::string_view REQUEST = "show\n";
constexpr std::string_view ANSWER = "ok\n";
// A peer gets this long to send its request or take the answer, so that one that connects and
// then hangs cannot keep the holder from answering the next.
constexpr int PEER_TIMEOUT_MS = 2000;

// An abstract socket address: no file in the file system, so no stale one can be left behind, and
// the name is free again as soon as its holder is gone.
sockaddr_un channel_address(const std::string& name, socklen_t& length) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    addr.sun_path[0] = '\0';
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return addr;
}

void set_timeouts(int fd, int ms) {
    timeval tv{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads up to and including the first line break; false on a timeout, an error or an early end.
bool read_line(int fd, std::string& line) {
    char c;
    while (line.size() < 64) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        line += c;
        if (c == '\n')
            return true;
    }
    return false;
}

enum class LockState { ours, elsewhere, none };

LockState take_lock(const fs::path& folder, Fd& fd) {
    fd =
        Fd(::open((folder / ".tavorel-instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd)
        return LockState::none;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        const int error = errno;
        fd.reset();
        return error == EWOULDBLOCK ? LockState::elsewhere : LockState::none;
    }
    return LockState::ours;
}

// A bound, listening socket on the channel, or an invalid one when the name is taken.
Fd open_channel(const std::string& name) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return fd;
    socklen_t length;
    const sockaddr_un addr = channel_address(name, length);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0 ||
        ::listen(fd.get(), 8) != 0)
        fd.reset();
    return fd;
}

enum class Reply { answered, not_listening, silent };

Reply ask_to_show(const std::string& name, Clock::time_point deadline) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return Reply::not_listening;
    socklen_t length;
    const sockaddr_un addr = channel_address(name, length);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0)
        return Reply::not_listening;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    set_timeouts(fd.get(), static_cast<int>(std::max<long long>(left, 1)));
    std::string line;
    if (!send_all(fd.get(), REQUEST) || !read_line(fd.get(), line) || line != ANSWER)
        return Reply::silent;
    return Reply::answered;
}

}  // namespace

struct InstanceClaim::Native {
    Fd lock;
    Fd channel;
    Fd wake_read, wake_write;
    std::thread server;

    void serve(InstanceClaim& owner) {
        for (;;) {
            pollfd fds[2] = {{.fd = channel.get(), .events = POLLIN, .revents = 0},
                             {.fd = wake_read.get(), .events = POLLIN, .revents = 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents)
                return;
            Fd peer(::accept4(channel.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer)
                continue;
            set_timeouts(peer.get(), PEER_TIMEOUT_MS);
            std::string line;
            if (!read_line(peer.get(), line) || line != REQUEST)
                continue;
            owner.deliver_show();
            send_all(peer.get(), ANSWER);
        }
    }
};

InstanceClaim::InstanceClaim(InstanceOutcome outcome) : outcome_(outcome) {}

InstanceClaim::~InstanceClaim() {
    if (!native)
        return;
    if (native->server.joinable()) {
        const char c = 0;
        while (::write(native->wake_write.get(), &c, 1) < 0 && errno == EINTR) {
        }
        native->server.join();
    }
}

std::unique_ptr<InstanceClaim> claim_instance(const ClaimInstanceArgs& args) {
    const std::string name = instance_channel_name(args.folder);
    const Clock::time_point deadline = Clock::now() + args.wait;
    for (;;) {
        auto native = std::make_unique<InstanceClaim::Native>();
        const LockState lock = take_lock(args.folder, native->lock);
        if (lock != LockState::elsewhere) {
            native->channel = open_channel(name);
            // Without a lock file the channel's name is the lock. With one, a name taken all the
            // same (a stranger squatting it) only costs the hand-over, not the start.
            if (lock == LockState::ours || native->channel) {
                auto claim = std::make_unique<InstanceClaim>(InstanceOutcome::first);
                int wake[2];
                if (native->channel && ::pipe2(wake, O_CLOEXEC) == 0) {
                    native->wake_read = Fd(wake[0]);
                    native->wake_write = Fd(wake[1]);
                    try {
                        native->server =
                            std::thread([n = native.get(), c = claim.get()] { n->serve(*c); });
                    } catch (...) {
                    }
                }
                claim->native = std::move(native);
                return claim;
            }
        }
        // Someone holds the folder. It may still be opening its channel, or have just ended: try
        // again, lock included, until the wait is over.
        switch (ask_to_show(name, deadline)) {
            case Reply::answered:
                return std::make_unique<InstanceClaim>(InstanceOutcome::handed_over);
            case Reply::silent:
                return std::make_unique<InstanceClaim>(InstanceOutcome::unreachable);
            case Reply::not_listening:
                break;
        }
        if (Clock::now() >= deadline)
            return std::make_unique<InstanceClaim>(InstanceOutcome::unreachable);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace tavorel::platform
