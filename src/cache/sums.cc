// sums.cc: the sums file of a cached file, the CRC32C of each of its stored segments, which
// tells a stored segment that is still right from one the disk has damaged since (a byte
// changed, a hole punched, a bitmap byte set for a segment never written). The file sits below
// sums_dir by the cache key, beside the meta file whose bitmap says which segments are present;
// it is made first when the pair is made, and written whole by the last close, before the meta
// file. So every pair made by this build has one, and a pair without one is either older than
// sums or has lost them. The two are told apart by the cache directory (dirs.cc): a build that
// keeps sums leaves sums/ and the tag file in it, and when a mount finds neither, the pairs whose
// meta file was last changed before it made sums/ (by ctime, which no program sets back) are an
// earlier build's and trusted once. Any other pair without sums has its segments dropped: its
// data file may have been changed since as freely as its sums file was removed.
// The sums are ISA-L's CRC32C (crc32_iscsi), which uses the processor's CRC instructions.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <isa-l/crc.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/cache.h"
#include "io.h"
#include "log.h"
#include "util.h"

static const char SUMS_MAGIC[8] = {'T', 'W', 'S', 'U', 'M', 'S', '3', '2'};

uint32_t crc32c(uint32_t crc, const void *data, size_t len)
{
    // crc32_iscsi keeps the register without its final inversion and takes an int length.
    uint32_t reg = ~crc;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (len > 0) {
        size_t n = len < (1u << 30) ? len : (1u << 30);
        reg = crc32_iscsi(const_cast<unsigned char *>(p), static_cast<int>(n), reg);
        p += n;
        len -= n;
    }
    return ~reg;
}

// Whether the open pair was left by a build that kept no sums: this mount found its cache so,
// and the meta file was last changed before this mount made sums/.
static bool predates_sums(const Cache *cf)
{
    struct stat st;
    if (sums_began == 0 || !cf->mfp || fstat(fileno(cf->mfp), &st))
        return false;
    return st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec < sums_began;
}

void Sums_read(Cache *cf)
{
    checked_free(cf->sums);
    cf->sums = static_cast<uint32_t *>(checked_calloc(static_cast<size_t>(cf->segbc), sizeof(uint32_t), HERE));
    cf->sums_trusted = false;
    std::string path = path_join(sums_dir, cf->fn);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (predates_sums(cf)) {
            cf->sums_trusted = true;
        } else {
            log_printf(LOG_WARNING, HERE,
                       "The sums file of %s is missing: its stored segments are fetched again\n", cf->fn);
            memset(cf->seg, 0, static_cast<size_t>(cf->segbc));
        }
        return;
    }
    if (fd < 0) {
        log_printf(LOG_ERROR, HERE, "open(%s): %s\n", path.c_str(), strerror(errno));
        return;
    }
    char header[SUMS_HEADER_SIZE];
    int32_t blksz = 0;
    int64_t segbc = 0;
    bool ours = pread_full(fd, header, sizeof(header), 0) == static_cast<int64_t>(sizeof(header)) &&
                memcmp(header, SUMS_MAGIC, sizeof(SUMS_MAGIC)) == 0;
    if (ours) {
        memcpy(&blksz, header + 8, sizeof(blksz));
        memcpy(&segbc, header + 12, sizeof(segbc));
    }
    if (ours && blksz == cf->blksz && segbc == cf->segbc) {
        // What a short file lacks stays 0, and its segments fail their check.
        size_t want = static_cast<size_t>(segbc) * sizeof(uint32_t);
        size_t got = static_cast<size_t>(pread_full(fd, cf->sums, static_cast<int64_t>(want), SUMS_HEADER_SIZE));
        got -= got % sizeof(uint32_t);
        memset(reinterpret_cast<char *>(cf->sums) + got, 0, want - got);
    } else {
        log_printf(LOG_WARNING, HERE, "The sums file of %s is damaged: its stored segments are fetched again\n",
                   cf->fn);
    }
    close(fd);
}

// mkdir -p of the directories of `path` below sums_dir.
static void make_parents(const std::string &path)
{
    size_t base = strlen(sums_dir);
    for (size_t slash = path.find('/', base); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) && errno != EEXIST)
            return;
    }
}

// The sums file's bytes, taken under bitmap_lock; empty when there are no sums.
static std::string sums_bytes(Cache *cf) EXCLUDES(cf->bitmap_lock)
{
    ScopedLock bitmap(&cf->bitmap_lock, HERE);
    if (!cf->sums || cf->segbc <= 0)
        return std::string();
    std::string bytes(SUMS_HEADER_SIZE, '\0');
    memcpy(bytes.data(), SUMS_MAGIC, sizeof(SUMS_MAGIC));
    memcpy(bytes.data() + 8, &cf->blksz, sizeof(cf->blksz));
    memcpy(bytes.data() + 12, &cf->segbc, sizeof(cf->segbc));
    bytes.append(reinterpret_cast<const char *>(cf->sums), static_cast<size_t>(cf->segbc) * sizeof(uint32_t));
    return bytes;
}

int Sums_write(Cache *cf)
{
    std::string bytes = sums_bytes(cf);
    if (bytes.empty())
        return -1;
    std::string path = path_join(sums_dir, cf->fn);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT) {
        // A cache of an older build has no sums directories yet.
        make_parents(path);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        log_printf(LOG_ERROR, HERE, "open(%s): %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    int64_t size = static_cast<int64_t>(bytes.size());
    int result = 0;
    if (pwrite_full(fd, bytes.data(), size, 0) < size || ftruncate(fd, static_cast<off_t>(size))) {
        log_printf(LOG_ERROR, HERE, "Cannot write %s: %s\n", path.c_str(), strerror(errno ? errno : ENOSPC));
        result = -1;
    }
    close(fd);
    return result;
}
