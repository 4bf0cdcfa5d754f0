// usage.cc: the bytes of a file the cache holds, counted from its meta file's bitmap.
#include "cache/usage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cache/cache.h"
#include "util.h"

// The meta file's header (format.cc): time, size (both 64-bit), segment size (32-bit) and
// segment count (64-bit), packed, then one byte per segment.
static const off_t META_TIME_AT = 0;
static const off_t META_SIZE_AT = 8;
static const off_t META_BLKSZ_AT = 16;
static const off_t META_SEGBC_AT = 20;
static const off_t META_BITMAP_AT = 28;
// The bitmap is read this many bytes at a time: a huge file's costs no more memory.
static const size_t BITMAP_PIECE = 64 * 1024;

// `size` bytes at `at`, whole; false otherwise.
static bool read_at(int fd, void *into, size_t size, off_t at)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, static_cast<char *>(into) + got, size - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The bytes the meta file at `fd` marks present, for a file of `length` bytes and time `time`.
static int64_t held(int fd, int64_t length, int64_t time)
{
    int64_t meta_time = 0, meta_length = 0, segbc = 0;
    int32_t blksz = 0;
    if (!read_at(fd, &meta_time, sizeof meta_time, META_TIME_AT) ||
        !read_at(fd, &meta_length, sizeof meta_length, META_SIZE_AT) ||
        !read_at(fd, &blksz, sizeof blksz, META_BLKSZ_AT) || !read_at(fd, &segbc, sizeof segbc, META_SEGBC_AT))
        return 0;
    // Marks of another version of the file hold nothing of this one.
    if (meta_time != time || meta_length != length || blksz <= 0 || segbc != segment_count(length, blksz))
        return 0;
    int64_t total = 0;
    std::vector<char> piece(BITMAP_PIECE);
    for (int64_t first = 0; first < segbc; first += static_cast<int64_t>(BITMAP_PIECE)) {
        size_t n = static_cast<size_t>(std::min<int64_t>(segbc - first, static_cast<int64_t>(BITMAP_PIECE)));
        if (!read_at(fd, piece.data(), n, META_BITMAP_AT + static_cast<off_t>(first)))
            return 0;
        for (size_t i = 0; i < n; i++) {
            if (!piece[i])
                continue;
            int64_t start = (first + static_cast<int64_t>(i)) * blksz;
            total += std::min<int64_t>(blksz, length - start);
        }
    }
    return std::min(total, length);
}

int64_t Cache_bytes_held(const Link *link)
{
    if (!cache_system_enabled || !meta_dir)
        return 0;
    int64_t length = link->content_length.load();
    if (length <= 0)
        return 0;
    char *key = Cache_key(link);
    if (!key)
        return 0;
    std::string path = path_join(meta_dir, key);
    checked_free(key);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int64_t bytes = held(fd, length, link->time.load());
    close(fd);
    return bytes;
}
