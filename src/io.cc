// io.cc: the loops behind pread_full and pwrite_full.
#include "io.h"

#include <cerrno>
#include <unistd.h>

int64_t pread_full(int fd, void *buf, int64_t len, int64_t offset)
{
    char *into = static_cast<char *>(buf);
    int64_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, into + got, static_cast<size_t>(len - got), offset + got);
        // A signal that interrupts the call before any byte moves is retried at the same place,
        // not returned as a short count.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero errno lets the caller tell a short count from end of file apart from a failure,
            // whose errno pread left set.
            if (n == 0)
                errno = 0;
            break;
        }
        got += n;
    }
    return got;
}

int64_t pwrite_full(int fd, const void *buf, int64_t len, int64_t offset)
{
    const char *from = static_cast<const char *>(buf);
    int64_t put = 0;
    while (put < len) {
        size_t want = static_cast<size_t>(len - put);
        // A negative offset writes at the descriptor's own position; otherwise each call starts
        // past what is already put, e.g. offset 100 with 40 of 64 put writes 24 at 140.
        ssize_t n = offset < 0 ? write(fd, from + put, want) : pwrite(fd, from + put, want, offset + put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero errno marks a write that took nothing, so the short count is not mistaken for a
            // failure.
            if (n == 0)
                errno = 0;
            break;
        }
        put += n;
    }
    return put;
}
