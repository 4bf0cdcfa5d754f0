// io.h: whole reads and writes of a file descriptor, through interruptions (EINTR) and short
// counts. The bottom of the base layer: it calls nothing of this program and takes no lock, so
// that log, which every other module calls, uses it as well as the cache does.
#pragma once

#include <cstdint>

// Reads `len` bytes at `offset`: the count read, which is `len` unless the file ends first
// (errno 0 then) or a read fails (errno says why).
int64_t pread_full(int fd, void *buf, int64_t len, int64_t offset);
// Writes `len` bytes at `offset`, or at the descriptor's own position for offset -1 (a pipe, a
// terminal, a file opened to append): the count written, which is `len` unless a write fails
// (errno says why; 0 for a write that took nothing).
int64_t pwrite_full(int fd, const void *buf, int64_t len, int64_t offset);
