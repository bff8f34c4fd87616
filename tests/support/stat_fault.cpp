// Preloaded (LD_PRELOAD) into a child process to make one path misbehave the way an entry on a
// failing disk or network share does: the path named by TAVOREL_STAT_FAULT_PATH (absolute, as the
// process reaches it) is listed without its kind (DT_UNKNOWN, as on file systems that do not record
// it) and every stat of it fails with the error number TAVOREL_STAT_FAULT_ERRNO (EIO when unset).
// Everything else passes straight through.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* target() {
    static const char* path = std::getenv("TAVOREL_STAT_FAULT_PATH");
    return path && *path ? path : nullptr;
}

int fault_errno() {
    static const int error = [] {
        const char* text = std::getenv("TAVOREL_STAT_FAULT_ERRNO");
        return text && *text ? std::atoi(text) : EIO;
    }();
    return error;
}

template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// The folder an open descriptor (or the current folder, for AT_FDCWD) refers to.
std::string folder_of(int dfd) {
    char buf[PATH_MAX];
    if (dfd == AT_FDCWD) return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
    std::string link = "/proc/self/fd/" + std::to_string(dfd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool is_target(int dfd, const char* path) {
    const char* t = target();
    if (!t || !path || !*path) return false;
    if (path[0] == '/') return std::strcmp(path, t) == 0;
    // Cheap test first: a plain name that is not the target's own needs no lookup.
    const char* slash = std::strrchr(t, '/');
    if (!std::strchr(path, '/') && (!slash || std::strcmp(slash + 1, path) != 0)) return false;
    return folder_of(dfd) + "/" + path == t;
}

bool fail_if_target(int dfd, const char* path) {
    if (!is_target(dfd, path)) return false;
    errno = fault_errno();
    return true;
}

template <typename Dirent>
Dirent* mark_unknown(DIR* dir, Dirent* entry) {
    const char* t = target();
    if (!entry || !t) return entry;
    const char* slash = std::strrchr(t, '/');
    if (slash && std::strcmp(slash + 1, entry->d_name) == 0 &&
        folder_of(::dirfd(dir)) == std::string(t, static_cast<std::size_t>(slash - t)))
        entry->d_type = DT_UNKNOWN;
    return entry;
}

}  // namespace

extern "C" {

int stat(const char* path, struct stat* st) {
    if (fail_if_target(AT_FDCWD, path)) return -1;
    return real<int (*)(const char*, struct stat*)>("stat")(path, st);
}

int lstat(const char* path, struct stat* st) {
    if (fail_if_target(AT_FDCWD, path)) return -1;
    return real<int (*)(const char*, struct stat*)>("lstat")(path, st);
}

int fstatat(int dfd, const char* path, struct stat* st, int flags) {
    if (fail_if_target(dfd, path)) return -1;
    return real<int (*)(int, const char*, struct stat*, int)>("fstatat")(dfd, path, st, flags);
}

int stat64(const char* path, struct stat64* st) {
    if (fail_if_target(AT_FDCWD, path)) return -1;
    return real<int (*)(const char*, struct stat64*)>("stat64")(path, st);
}

int lstat64(const char* path, struct stat64* st) {
    if (fail_if_target(AT_FDCWD, path)) return -1;
    return real<int (*)(const char*, struct stat64*)>("lstat64")(path, st);
}

int fstatat64(int dfd, const char* path, struct stat64* st, int flags) {
    if (fail_if_target(dfd, path)) return -1;
    return real<int (*)(int, const char*, struct stat64*, int)>("fstatat64")(dfd, path, st, flags);
}

int statx(int dfd, const char* path, int flags, unsigned int mask, struct statx* st) {
    if (fail_if_target(dfd, path)) return -1;
    return real<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx")(dfd, path, flags, mask, st);
}

struct dirent* readdir(DIR* dir) {
    return mark_unknown(dir, real<struct dirent* (*)(DIR*)>("readdir")(dir));
}

struct dirent64* readdir64(DIR* dir) {
    return mark_unknown(dir, real<struct dirent64* (*)(DIR*)>("readdir64")(dir));
}

}  // extern "C"
