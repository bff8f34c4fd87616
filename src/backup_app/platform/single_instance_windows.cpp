#include "backup_app/platform/single_instance.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

#include "backup_app/platform/windows_api.h"

using Clock = std::chrono::steady_clock;

namespace tavorel::platform {

namespace {

constexpr std::string_view REQUEST = "show\n";
constexpr std::string_view ANSWER = "ok\n";
// A peer gets this long to send its request or take the answer, so that one that connects and
// then hangs cannot keep the holder from answering the next.
constexpr DWORD PEER_TIMEOUT_MS = 2000;

// A handle that closes itself; null and INVALID_HANDLE_VALUE both mean none.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        reset();
        h_ = std::exchange(other.h_, nullptr);
        return *this;
    }
    void reset() {
        if (h_)
            ::CloseHandle(h_);
        h_ = nullptr;
    }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE get() const { return h_; }

  private:
    HANDLE h_ = nullptr;
};

std::wstring widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// Pipe names, unlike mutex names, are not kept apart per logon session: the session is part of it.
std::wstring pipe_name(const std::string& name) {
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    return L"\\\\.\\pipe\\" + widen(name) + L"-" + std::to_wstring(session);
}

DWORD ms_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 1, 600000));
}

// Waits at most `ms` for an overlapped read or write on `h` that `started` began; cancels it then.
bool finish_io(HANDLE h, OVERLAPPED& ov, BOOL started, DWORD ms, DWORD& done) {
    if (!started && ::GetLastError() != ERROR_IO_PENDING)
        return false;
    if (::WaitForSingleObject(ov.hEvent, ms) != WAIT_OBJECT_0) {
        ::CancelIo(h);
        ::GetOverlappedResult(h, &ov, &done, TRUE);
        return false;
    }
    return ::GetOverlappedResult(h, &ov, &done, FALSE) != 0;
}

bool write_all(HANDLE h, std::string_view text, DWORD ms) {
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event)
        return false;
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD done = 0;
    const BOOL started = ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), nullptr, &ov);
    return finish_io(h, ov, started, ms, done) && done == text.size();
}

// Reads up to and including the first line break; false on a timeout, an error or an early end.
bool read_line(HANDLE h, std::string& line, DWORD ms) {
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event)
        return false;
    char c;
    while (line.size() < 64) {
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        ::ResetEvent(event.get());
        DWORD done = 0;
        const BOOL started = ::ReadFile(h, &c, 1, nullptr, &ov);
        if (!finish_io(h, ov, started, ms, done) || done != 1)
            return false;
        line += c;
        if (c == '\n')
            return true;
    }
    return false;
}

enum class Reply { answered, not_listening, silent };

Reply ask_to_show(const std::wstring& pipe, Clock::time_point deadline) {
    Handle h;
    for (;;) {
        h = Handle(::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        if (h)
            break;
        if (::GetLastError() != ERROR_PIPE_BUSY || Clock::now() >= deadline)
            return Reply::not_listening;
        ::WaitNamedPipeW(pipe.c_str(), std::min<DWORD>(ms_until(deadline), 500));
    }
    // Windows lets a background process take the foreground only when the one the user has just
    // started allows it; this one is that process.
    ::AllowSetForegroundWindow(ASFW_ANY);
    std::string line;
    if (!write_all(h.get(), REQUEST, ms_until(deadline)) ||
        !read_line(h.get(), line, ms_until(deadline)) || line != ANSWER)
        return Reply::silent;
    return Reply::answered;
}

}  // namespace

struct InstanceClaim::Native {
    Handle mutex;
    Handle pipe;
    Handle stop;
    Handle connected;
    std::thread server;

    bool stopping() const { return ::WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0; }

    void serve(InstanceClaim& owner) {
        while (!stopping()) {
            OVERLAPPED ov{};
            ov.hEvent = connected.get();
            ::ResetEvent(connected.get());
            DWORD error =
                ::ConnectNamedPipe(pipe.get(), &ov) ? ERROR_PIPE_CONNECTED : ::GetLastError();
            if (error == ERROR_IO_PENDING) {
                HANDLE waits[2] = {stop.get(), connected.get()};
                DWORD done = 0;
                if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                    ::CancelIo(pipe.get());
                    ::GetOverlappedResult(pipe.get(), &ov, &done, TRUE);
                    return;
                }
                error = ::GetOverlappedResult(pipe.get(), &ov, &done, FALSE) ? ERROR_PIPE_CONNECTED
                                                                             : ::GetLastError();
            }
            if (error == ERROR_PIPE_CONNECTED) {
                std::string line;
                if (read_line(pipe.get(), line, PEER_TIMEOUT_MS) && line == REQUEST) {
                    owner.deliver_show();
                    // Disconnecting drops what the peer has not read yet: wait for it to hang up.
                    std::string rest;
                    if (write_all(pipe.get(), ANSWER, PEER_TIMEOUT_MS))
                        read_line(pipe.get(), rest, PEER_TIMEOUT_MS);
                }
            } else if (error != ERROR_NO_DATA) {
                ::WaitForSingleObject(stop.get(),
                                      50);  // not a peer that left early: do not spin on it
            }
            ::DisconnectNamedPipe(pipe.get());
        }
    }
};

InstanceClaim::InstanceClaim(InstanceOutcome outcome) : outcome_(outcome) {}

InstanceClaim::~InstanceClaim() {
    if (!native || !native->server.joinable())
        return;
    ::SetEvent(native->stop.get());
    native->server.join();
}

std::unique_ptr<InstanceClaim> claim_instance(const ClaimInstanceArgs& args) {
    const std::string name = instance_channel_name(args.folder);
    const std::wstring mutex_name = L"Local\\" + widen(name);
    const std::wstring pipe = pipe_name(name);
    const Clock::time_point deadline = Clock::now() + args.wait;
    for (;;) {
        // Whoever creates the mutex holds the folder; it exists for as long as a handle to it does.
        Handle mutex(::CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
        const DWORD error = ::GetLastError();
        if ((mutex && error != ERROR_ALREADY_EXISTS) || (!mutex && error != ERROR_ACCESS_DENIED)) {
            auto native = std::make_unique<InstanceClaim::Native>();
            native->mutex = std::move(mutex);
            if (native->mutex) {
                native->pipe = Handle(::CreateNamedPipeW(
                    pipe.c_str(),
                    PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                    512, 512, 0, nullptr));
                native->stop = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
                native->connected = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            }
            auto claim = std::make_unique<InstanceClaim>(InstanceOutcome::first);
            if (native->pipe && native->stop && native->connected) {
                try {
                    native->server =
                        std::thread([n = native.get(), c = claim.get()] { n->serve(*c); });
                } catch (...) {
                }
            }
            claim->native = std::move(native);
            return claim;
        }
        // Held elsewhere. Let go of the name at once: an open handle would keep the mutex alive
        // after its holder has ended.
        mutex.reset();
        switch (ask_to_show(pipe, deadline)) {
            case Reply::answered:
                return std::make_unique<InstanceClaim>(InstanceOutcome::handed_over);
            case Reply::silent:
                return std::make_unique<InstanceClaim>(InstanceOutcome::unreachable);
            case Reply::not_listening:
                break;
        }
        if (Clock::now() >= deadline)
            return std::make_unique<InstanceClaim>(InstanceOutcome::unreachable);
        ::Sleep(50);
    }
}

}  // namespace tavorel::platform
