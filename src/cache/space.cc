// space.cc: the disk space of this mount's cache directory. Counts the bytes the cached files
// take on disk (allocated blocks, not file sizes), holds them within --cache-limit at every
// moment and keeps the file system from going below 5% free whatever the limit: room for a
// segment is reserved before its first byte is written, and a reservation that would pass
// either bound first evicts whole cached files (meta, data and sums files together), least
// recently read first, never one that is open; when nothing is left to evict it fails, and the
// segment is served without being stored. A file that could not be held whole beside the files
// open is read without the cache from its open on, so that it never empties the cache and then
// goes itself. Removes files not read for --cache-max-age seconds, at start-up and, from a
// thread of its own, while mounted.
//
// Each cached file is an entry, by its cache key: the bytes its three files hold as last
// measured, the bytes reserved for its segments on their way, the time of its last read (the
// meta file's modification time, set by the last close, so that it outlives the mount) and how
// many opens hold it. The rest of the directory (the saved tables of listed directories and the
// directories that hold them, one of each per directory listed) is not counted: the limit is
// for file data, and the tables, a few KiB a directory, are replaced at each listing and go
// with --cache-clear.
//
// space_lock guards all of it; it is a leaf, taken with no other lock held. The files of an
// evicted entry are removed under it, so that an open of the same file, which marks its entry
// open under it first, finds them either whole or gone.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ftw.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cache/cache.h"
#include "config.h"
#include "log.h"
#include "util.h"

namespace
{

struct SpaceEntry {
    int64_t bytes = 0;     // its files' blocks, as last measured
    int64_t reserved = 0;  // for segments on their way
    int64_t last_read = 0; // nanoseconds since the epoch
    int32_t open = 0;      // opens that hold it
};

// The free space the cache always leaves on its file system, in parts of a hundred.
const int64_t FLOOR_PERCENT = 5;

} // namespace

static Mutex space_lock = MUTEX_INITIALIZER;
static std::unordered_map<std::string, SpaceEntry> entries GUARDED_BY(space_lock);
// The entries nobody holds, oldest read first: the order of eviction.
static std::set<std::pair<int64_t, std::string>> closed_by_age GUARDED_BY(space_lock);
// The entries some open holds.
static std::unordered_set<std::string> held GUARDED_BY(space_lock);
// Every byte counted: the entries' and their reservations.
static int64_t used GUARDED_BY(space_lock);
// The floor was reached with nothing left to evict: said once, until a segment fits again.
static bool floor_reached GUARDED_BY(space_lock);
// The files said to be read without the cache for their size.
static std::unordered_set<std::string> too_big GUARDED_BY(space_lock);
static int64_t block_size = 4096;

static int64_t now_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// The name an entry goes by: its cache key without leading "/". The keys of listed files begin
// with one; the walk of the directory finds the same files without it.
static std::string entry_key(const char *key)
{
    while (*key == '/')
        key++;
    return key;
}

static int64_t blocks_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) ? 0 : static_cast<int64_t>(st.st_blocks) * 512;
}

// The bytes a key's three files take now.
static int64_t pair_bytes(const std::string &key)
{
    return blocks_of(path_join(meta_dir, key.c_str())) + blocks_of(path_join(data_dir, key.c_str())) +
           blocks_of(path_join(sums_dir, key.c_str()));
}

// The least recently read entry nobody holds, removed with its files: false when there is none.
static bool evict_one(const char *why) REQUIRES(space_lock)
{
    if (closed_by_age.empty())
        return false;
    auto oldest = closed_by_age.begin();
    std::string key = oldest->second;
    closed_by_age.erase(oldest);
    auto it = entries.find(key);
    for (const char *dir : {meta_dir, sums_dir, data_dir}) {
        std::string path = path_join(dir, key.c_str());
        if (unlink(path.c_str()) && errno != ENOENT)
            log_printf(LOG_ERROR, HERE, "unlink(%s): %s\n", path.c_str(), strerror(errno));
    }
    if (it != entries.end()) {
        used -= it->second.bytes;
        entries.erase(it);
    }
    log_printf(LOG_INFO, HERE, "Removed %s from the cache (%s)\n", key.c_str(), why);
    return true;
}

// Whether `bytes` more leave the file system at least FLOOR_PERCENT free.
static bool above_floor(int64_t bytes)
{
    struct statvfs vfs;
    if (statvfs(cache_dir, &vfs))
        return true; // nothing known: the writes themselves will tell
    int64_t unit = static_cast<int64_t>(vfs.f_frsize);
    int64_t free_bytes = static_cast<int64_t>(vfs.f_bavail) * unit;
    int64_t floor = static_cast<int64_t>(vfs.f_blocks) * unit * FLOOR_PERCENT / 100;
    return free_bytes - bytes >= floor;
}

// Evicts until `used` is within the limit again (after a measure found more than was reserved).
static void hold_limit() REQUIRES(space_lock)
{
    while (CONFIG.cache_limit > 0 && used > CONFIG.cache_limit && evict_one("the cache limit"))
        ;
}

static SpaceEntry &entry_of(const std::string &key) REQUIRES(space_lock)
{
    return entries[key];
}

void CacheSpace_open(const char *key)
{
    std::string name = entry_key(key);
    ScopedLock guard(&space_lock, HERE);
    SpaceEntry &e = entry_of(name);
    if (e.open++ == 0) {
        closed_by_age.erase({e.last_read, name});
        held.insert(name);
    }
}

void CacheSpace_close(const char *key, int64_t last_read)
{
    std::string name = entry_key(key);
    int64_t bytes = pair_bytes(name);
    ScopedLock guard(&space_lock, HERE);
    auto it = entries.find(name);
    if (it == entries.end())
        return;
    SpaceEntry &e = it->second;
    used += bytes - e.bytes;
    e.bytes = bytes;
    if (last_read > 0)
        e.last_read = last_read;
    if (--e.open > 0)
        return;
    held.erase(name);
    if (bytes == 0 && e.reserved == 0) {
        entries.erase(it); // its files are gone
        return;
    }
    closed_by_age.insert({e.last_read, name});
    hold_limit();
}

bool CacheSpace_reserve(const char *key, int64_t bytes)
{
    std::string name = entry_key(key);
    ScopedLock guard(&space_lock, HERE);
    for (;;) {
        bool within = CONFIG.cache_limit <= 0 || used + bytes <= CONFIG.cache_limit;
        bool floor_ok = above_floor(bytes);
        if (within && floor_ok) {
            used += bytes;
            entry_of(name).reserved += bytes;
            floor_reached = false;
            return true;
        }
        if (!evict_one(within ? "the free space of its disk" : "the cache limit"))
            break;
    }
    if (!above_floor(bytes) && !floor_reached) {
        floor_reached = true;
        log_printf(LOG_WARNING, HERE,
                   "The disk of the cache %s is nearly full (less than %" PRId64 "%% free): what is read "
                   "now is not stored\n",
                   cache_dir, FLOOR_PERCENT);
    }
    return false;
}

void CacheSpace_settle(const char *key, int64_t reserved)
{
    std::string name = entry_key(key);
    int64_t bytes = pair_bytes(name);
    ScopedLock guard(&space_lock, HERE);
    SpaceEntry &e = entry_of(name);
    e.reserved -= reserved;
    used -= reserved;
    // While other segments of the file are on their way, what is measured may already hold
    // some of their blocks, which their reservations count too: the count only grows then.
    if (e.reserved == 0 || bytes > e.bytes) {
        used += bytes - e.bytes;
        e.bytes = bytes;
    }
    hold_limit();
}

int64_t CacheSpace_segment_bytes(int64_t offset, int64_t len)
{
    int64_t first = offset - offset % block_size;
    int64_t end = offset + len;
    end += (block_size - end % block_size) % block_size;
    return end - first + block_size;
}

int64_t CacheSpace_used()
{
    ScopedLock guard(&space_lock, HERE);
    return used;
}

// The bytes the files of others than `key` that opens hold take, with their reservations.
static int64_t held_bytes(const std::string &key) REQUIRES(space_lock)
{
    int64_t bytes = 0;
    for (const std::string &other : held) {
        auto it = entries.find(other);
        if (other != key && it != entries.end())
            bytes += it->second.bytes + it->second.reserved;
    }
    return bytes;
}

bool CacheSpace_fits(const char *key, int64_t size, int32_t blksz)
{
    std::string name = entry_key(key);
    // The whole file as stored: its data, and its meta and sums files.
    int64_t segments = blksz > 0 ? segment_count(size, blksz) : 0;
    int64_t need = CacheSpace_segment_bytes(0, size) + CacheSpace_segment_bytes(0, META_HEADER_SIZE + segments) +
                   CacheSpace_segment_bytes(0, SUMS_HEADER_SIZE + 4 * segments);
    const char *why = nullptr;
    struct statvfs vfs;
    ScopedLock guard(&space_lock, HERE);
    if (CONFIG.cache_limit > 0 && need > CONFIG.cache_limit)
        why = "larger than the cache limit";
    else if (!statvfs(cache_dir, &vfs) && size > static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize))
        why = "larger than the free space of the cache";
    else if (blksz <= 0 || size / blksz >= 2147483647)
        why = "larger than the cache can count segments";
    else if (CONFIG.cache_limit > 0 && need > CONFIG.cache_limit - held_bytes(name))
        why = "larger than the room the cache limit leaves beside the files open";
    if (!why)
        return true;
    if (too_big.insert(name).second)
        log_printf(LOG_WARNING, HERE, "%s (%" PRId64 " bytes) is %s: it is read without the cache\n", key, size,
                   why);
    return false;
}

// ---- the walk of the directory ----

namespace
{
// What a walk of the cache directory found: each key's files and times.
std::unordered_map<std::string, SpaceEntry> *walking;
const char *walk_dir; // the directory walked: meta_dir, data_dir or sums_dir
size_t walk_len;
} // namespace

// One file of the walk: a meta file makes the entry of its key, with its time; a data or sums
// file adds to the entry of its key. Table files, and files without a meta file, are no cached
// files.
static int walk_entry(const char *path, const struct stat *st, int type, struct FTW *) noexcept
{
    const char *base = strrchr(path, '/');
    if (type != FTW_F || (base && strcmp(base + 1, ".LinkTable") == 0) || strlen(path) <= walk_len)
        return 0;
    int64_t bytes = static_cast<int64_t>(st->st_blocks) * 512;
    std::string key = entry_key(path + walk_len);
    if (walk_dir == meta_dir) {
        SpaceEntry &e = (*walking)[key];
        e.bytes += bytes;
        e.last_read = st->st_mtim.tv_sec * 1000000000LL + st->st_mtim.tv_nsec;
    } else if (auto it = walking->find(key); it != walking->end()) {
        it->second.bytes += bytes;
    }
    return 0;
}

// Walks the meta, data and sums directories, in this order, so that data and sums files find
// their key.
static std::unordered_map<std::string, SpaceEntry> walk_cache()
{
    std::unordered_map<std::string, SpaceEntry> found;
    walking = &found;
    for (const char *dir : {meta_dir, data_dir, sums_dir}) {
        walk_dir = dir;
        walk_len = strlen(dir);
        nftw(dir, walk_entry, 32, FTW_PHYS);
    }
    walking = nullptr;
    return found;
}

// Removes the entries nobody holds that were read longer than --cache-max-age ago.
static void sweep_age() EXCLUDES(space_lock)
{
    if (CONFIG.cache_max_age <= 0)
        return;
    int64_t before = now_ns() - CONFIG.cache_max_age * 1000000000LL;
    ScopedLock guard(&space_lock, HERE);
    while (!closed_by_age.empty() && closed_by_age.begin()->first < before)
        evict_one("not read for --cache-max-age");
}

void CacheSpace_init()
{
    struct statvfs vfs;
    if (!statvfs(cache_dir, &vfs) && vfs.f_frsize > 0)
        block_size = static_cast<int64_t>(vfs.f_frsize);
    std::unordered_map<std::string, SpaceEntry> walk = walk_cache();
    {
        ScopedLock guard(&space_lock, HERE);
        entries.clear();
        closed_by_age.clear();
        held.clear();
        too_big.clear();
        floor_reached = false;
        used = 0;
        for (auto &[key, found] : walk) {
            SpaceEntry &e = entries[key];
            e.bytes = found.bytes;
            e.last_read = found.last_read;
            used += e.bytes;
            closed_by_age.insert({e.last_read, key});
        }
        hold_limit();
    }
    sweep_age();
}

// Removes what came of age, every so often.
static void *space_thread(void *) noexcept
{
    int64_t period = std::max<int64_t>(1, std::min<int64_t>(60, CONFIG.cache_max_age / 4));
    for (;;) {
        sleep(static_cast<unsigned int>(period));
        sweep_age();
    }
    return nullptr;
}

void CacheSpace_serve()
{
    if (!cache_system_enabled || CONFIG.cache_max_age <= 0)
        return;
    int err = start_detached_thread(space_thread, nullptr);
    if (err)
        log_printf(LOG_ERROR, HERE, "pthread_create(): %d, %s\n", err, strerror(err));
}
