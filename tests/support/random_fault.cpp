// Preloaded (LD_PRELOAD) into a child process to make the system's random bytes unavailable, as
// on a system whose entropy source fails: every getrandom call fails with EIO.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

extern "C" ssize_t getrandom(void*, size_t, unsigned int) {
    errno = EIO;
    return -1;
}
