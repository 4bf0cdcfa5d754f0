// usage.cc: the bytes of a file the cache holds, counted from its meta file's bitmap, whose
// header format.cc reads.
#include "cache/usage.h"

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cache/cache.h"
#include "io.h"
#include "util.h"

// The bitmap is read this many bytes at a time: a huge file's costs no more memory.
static const size_t BITMAP_PIECE = 64 * 1024;

// The bytes the meta file at `fd` marks present, for a file of `length` bytes and time `time`.
static int64_t held(int fd, int64_t length, int64_t time)
{
    MetaHeader header;
    if (!Meta_header_read(fd, &header))
        return 0;
    // Marks of another version of the file hold nothing of this one.
    int32_t blksz = header.blksz;
    int64_t segbc = header.segbc;
    if (header.time != time || header.content_length != length || blksz <= 0 ||
        segbc != segment_count(length, blksz))
        return 0;
    int64_t total = 0;
    std::vector<char> piece(BITMAP_PIECE);
    for (int64_t first = 0; first < segbc; first += static_cast<int64_t>(BITMAP_PIECE)) {
        size_t n = static_cast<size_t>(std::min<int64_t>(segbc - first, static_cast<int64_t>(BITMAP_PIECE)));
        if (pread_full(fd, piece.data(), static_cast<int64_t>(n), META_HEADER_SIZE + first) != static_cast<int64_t>(n))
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
