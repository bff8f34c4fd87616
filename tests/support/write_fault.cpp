// Preloaded (LD_PRELOAD) into a child process to make writes into one kind of file fail the way a
// network share that went away or a pulled drive does: once more than TAVOREL_WRITE_FAULT_AFTER
// bytes were written to files whose path contains TAVOREL_WRITE_FAULT_MATCH, every further write
// to such a file fails with the error number TAVOREL_WRITE_FAULT_ERRNO. Everything else passes
// straight through.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* match() {
    static const char* text = std::getenv("TAVOREL_WRITE_FAULT_MATCH");
    return text && *text ? text : nullptr;
}

long long allowance() {
    static const long long after = [] {
        const char* text = std::getenv("TAVOREL_WRITE_FAULT_AFTER");
        return text && *text ? std::atoll(text) : 0LL;
    }();
    return after;
}

int fault_errno() {
    static const int error = [] {
        const char* text = std::getenv("TAVOREL_WRITE_FAULT_ERRNO");
        return text && *text ? std::atoi(text) : EIO;
    }();
    return error;
}

std::atomic<long long> written{0};

bool is_target(int fd) {
    const char* m = match();
    if (!m)
        return false;
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    return std::strstr(buf, m) != nullptr;
}

// True when this write must fail; counts the bytes of the writes let through.
bool must_fail(int fd, size_t count) {
    if (!is_target(fd))
        return false;
    if (written.fetch_add(static_cast<long long>(count)) + static_cast<long long>(count) <=
        allowance())
        return false;
    errno = fault_errno();
    return true;
}

template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
    static auto fn = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (must_fail(fd, count))
        return -1;
    return fn(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static auto fn = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (must_fail(fd, count))
        return -1;
    return fn(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    static auto fn = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (must_fail(fd, count))
        return -1;
    return fn(fd, buf, count, offset);
}

}  // extern "C"
