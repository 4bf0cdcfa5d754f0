// lifecycle.cc: the life of a cached file. Opens its Cache (shared by every opener through the
// link-to-Cache map, its files validated against the Link and rebuilt when missing or stale),
// counts who holds it, and lets it go: the last opener's close waits until no background
// download holds it any more, and the last holder to let go writes the sums and the bitmap back,
// gives the meta file the time of the last read and frees the Cache. While a Cache exists its
// files are held in the space accounting (space.cc), so that nothing evicts them. cf_lock guards
// the map and the counts only: the files of one file are opened, made and written with no lock
// held, while an open of that same file waits, so that a slow disk or a huge bitmap holds up no
// other file.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <unordered_map>

#include "cache/cache.h"
#include "config.h"
#include "link/link.h"
#include "log.h"
#include "util.h"

// The link-to-Cache map: the one open Cache of each file. A link mapped to null has its Cache
// being made by an opener, and a Cache that nobody holds (refs 0) is being written by its last
// holder: an open of the same file waits for either. cf_cond, with cf_lock, wakes those opens
// and the last closes that wait for a Cache's holders to let go.
static std::unordered_map<const Link *, Cache *> open_caches GUARDED_BY(cf_lock);
static pthread_cond_t cf_cond = PTHREAD_COND_INITIALIZER;

char *Cache_key(const Link *link)
{
    const ListingSource *source = LinkSystem_source();
    return source ? source->cache_key(link) : url_to_cache_path(link->f_url);
}

Cache *Cache_of(const Link *link)
{
    ScopedLock guard(&cf_lock, HERE);
    auto it = open_caches.find(link);
    return it == open_caches.end() ? nullptr : it->second;
}

bool Cache_fits(const Link *link)
{
    char *key = Cache_key(link);
    if (!key)
        return true; // Cache_open says what is wrong
    bool fits = CacheSpace_fits(key, link->content_length, CONFIG.data_blksz);
    checked_free(key);
    return fits;
}

static bool file_bad(const char *path)
{
    struct stat st;
    return stat(path, &st) || st.st_size == 0;
}

bool Cache_exist(const char *key)
{
    std::string meta = path_join(meta_dir, key);
    std::string data = path_join(data_dir, key);
    bool meta_bad = file_bad(meta.c_str());
    bool data_bad = file_bad(data.c_str());
    if (meta_bad != data_bad) {
        log_printf(LOG_WARNING, HERE, "Cache file partially missing or invalid (zero-length).\n");
        const std::string &survivor = meta_bad ? data : meta;
        // One that cannot be removed (a directory in its place) is left; making the pair anew
        // then fails, and the file is read without the cache.
        if (unlink(survivor.c_str()) && errno != ENOENT)
            log_printf(LOG_ERROR, HERE, "unlink(): %s\n", strerror(errno));
    }
    return !meta_bad && !data_bad;
}

// Removes both files of a key; a failure other than "not there" is logged at the caller's site
// when `report`.
static void unlink_pair(const char *key, bool report, const char *file, const char *func, int line)
{
    for (const char *dir : {meta_dir, sums_dir, data_dir}) {
        std::string path = path_join(dir, key);
        if (unlink(path.c_str()) && errno != ENOENT && report)
            log_printf(LOG_ERROR, file, func, line, "unlink(): %s\n", strerror(errno));
    }
}

void Cache_delete(Link *link)
{
    char *key = Cache_key(link);
    if (!key) {
        log_printf(LOG_ERROR, HERE, "Failed to derive cache key from URL: %s\n", link->f_url);
        return;
    }
    unlink_pair(key, true, HERE);
    checked_free(key);
}

int Cache_create(Link *link, const FileVersion &version)
{
    int64_t content_length = version.size;
    if (content_length == 0) {
        log_printf(LOG_ERROR, HERE, "Zero-length files are not supported in cache system\n");
        return 1;
    }
    char *key = Cache_key(link);
    if (!key) {
        log_printf(LOG_ERROR, HERE, "Failed to derive cache key/name from URL or linkname\n");
        return 1;
    }

    Cache *cf = Cache_alloc();
    cf->fn = checked_strndup(key, MAX_PATH_LEN, HERE);
    cf->link = link;
    cf->version = version;
    cf->blksz = CONFIG.data_blksz;
    cf->segbc = segment_count(content_length, cf->blksz);
    // The meta and sums files take their room at once; the data file none until segments come.
    int64_t reserved = CacheSpace_segment_bytes(0, META_HEADER_SIZE + cf->segbc) +
                       CacheSpace_segment_bytes(0, SUMS_HEADER_SIZE + 4 * cf->segbc);
    if (!CacheSpace_reserve(key, reserved)) {
        log_printf(LOG_INFO, HERE, "No room in the cache for %s: it is read without the cache\n", key);
        Cache_free(cf);
        checked_free(key);
        return 1;
    }
    {
        ScopedLock bitmap(&cf->bitmap_lock, HERE);
        cf->seg = static_cast<char *>(checked_calloc(static_cast<size_t>(cf->segbc), 1, HERE));
        cf->sums = static_cast<uint32_t *>(checked_calloc(static_cast<size_t>(cf->segbc), sizeof(uint32_t), HERE));
    }

    int result = 0;
    if (Sums_write(cf)) {
        result = 1;
    } else if (Meta_create(cf)) {
        result = 1;
    } else if (Meta_open(cf)) {
        log_printf(LOG_ERROR, HERE, "cannot open metadata file, %s.\n", key);
        result = 1;
    } else {
        if (Meta_write(cf))
            log_printf(LOG_ERROR, HERE, "Meta_write() failed!\n");
        if (fclose(cf->mfp))
            log_printf(LOG_ERROR, HERE, "cannot close metadata after write, %s.\n", strerror(errno));
        cf->mfp = nullptr;
        int data_made = Data_create(cf);
        log_printf(LOG_CACHE_DEBUG, HERE, "Flushing cache file for %s after creating.\n", key);
        // Files that could not be made whole (a full disk, an unwritable cache directory) fail
        // this file's cache; the filesystem then reads it without one.
        if (data_made || !Cache_exist(key)) {
            log_printf(LOG_ERROR, HERE, "Cache file creation failed for %s\n", key);
            unlink_pair(key, false, HERE);
            result = 1;
        }
    }
    Cache_free(cf);
    CacheSpace_settle(key, reserved);
    checked_free(key);
    return result;
}

// A new Cache is seen by no other thread yet: its guarded fields are set without their locks.
Cache *Cache_alloc() NO_THREAD_SAFETY_ANALYSIS
{
    Cache *cf = static_cast<Cache *>(checked_calloc(1, sizeof(Cache), HERE));
    cf->refs = 1;
    cf->cache_opened = 1;
    checked_mutex_init(&cf->bitmap_lock, nullptr, HERE);
    checked_mutex_init(&cf->active_dl_lock, nullptr, HERE);
    // As many as the connection limit, so that a sequential reader has that many segments on
    // their way at once, each on a connection of its own; at most MAX_WINDOW, whose buffers of a
    // segment each are the memory a reader of the file holds.
    cf->bgdl_slots = static_cast<int32_t>(std::clamp<int64_t>(CONFIG.max_conns, 1, MAX_WINDOW));
    checked_sem_init(&cf->bgdl_sem, 0, static_cast<unsigned int>(cf->bgdl_slots), HERE);
    return cf;
}

void Cache_free(Cache *cf)
{
    {
        // Every download took its records off the list before it let go of the Cache.
        ScopedLock list(&cf->active_dl_lock, HERE);
        if (cf->active_downloads)
            log_fatal(HERE, "Cache_free: a download of %s is still listed\n", cf->fn);
    }
    checked_free(cf->fn);
    cf->fn = nullptr;
    {
        ScopedLock bitmap(&cf->bitmap_lock, HERE);
        checked_free(cf->seg);
        checked_free(cf->sums);
        checked_free(cf->checked);
        cf->seg = nullptr;
        cf->sums = nullptr;
        cf->checked = nullptr;
    }
    checked_mutex_destroy(&cf->bitmap_lock, HERE);
    checked_mutex_destroy(&cf->active_dl_lock, HERE);
    checked_sem_destroy(&cf->bgdl_sem, HERE);
    checked_free(cf);
}

// One attempt at opening the existing pair of `key` for the file's `version`; the Cache, or
// null after the pair was found unusable or of another version (and removed).
static Cache *Cache_open_attempt(const char *key, Link *link, const FileVersion &version)
{
    Cache *cf = Cache_alloc();
    cf->fn = checked_strndup(key, MAX_PATH_LEN, HERE);
    cf->link = link;
    cf->version = version;

    int64_t size;
    if (Meta_open(cf)) {
        log_printf(LOG_ERROR, HERE, "cannot open metadata file %s.\n", key);
    } else if (Meta_read(cf)) {
        log_printf(LOG_ERROR, HERE, "metadata error: %s.\n", key);
    } else if ((size = Data_size(key)) < 0) {
        log_printf(LOG_ERROR, HERE, "cannot stat data file %s.\n", key);
    } else if (version.size > size) {
        log_printf(LOG_ERROR, HERE,
                   "metadata inconsistency %s, cf->link->content_length: %jd, Data_size(fn): %jd.\n", key,
                   static_cast<intmax_t>(version.size), static_cast<intmax_t>(size));
    } else if (Data_open(cf)) {
        log_printf(LOG_ERROR, HERE, "cannot open data file %s.\n", key);
    } else {
        ScopedLock bitmap(&cf->bitmap_lock, HERE);
        Sums_read(cf);
        cf->checked = static_cast<char *>(checked_calloc(static_cast<size_t>(cf->segbc), 1, HERE));
        // Until it is read, the file keeps the time of its last read (the meta file's).
        struct stat st;
        if (fstat(fileno(cf->mfp), &st) == 0)
            cf->last_read.store(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
        return cf;
    }

    if (cf->mfp)
        fclose(cf->mfp);
    if (cf->dfp)
        fclose(cf->dfp);
    cf->mfp = nullptr;
    cf->dfp = nullptr;
    Cache_free(cf);
    Cache_delete(link);
    return nullptr;
}

// The new Cache of a link that has none open of `version`: its pair validated, or made anew
// when missing, unusable or of another version (a pair that fails validation is removed by the
// first attempt and made anew by the second). Called without cf_lock, the link mapped to null.
static Cache *Cache_open_new(Link *link, const FileVersion &version) EXCLUDES(cf_lock)
{
    char *key = Cache_key(link);
    if (!key) {
        log_printf(LOG_ERROR, HERE, "Failed to derive cache path from URL: %s\n", link->f_url);
        return nullptr;
    }
    Cache *cf = nullptr;
    if (version.size == 0) {
        log_printf(LOG_ERROR, HERE, "Zero-length files are not supported in cache system\n");
    } else {
        // Held from here: eviction leaves the files alone until the last close.
        CacheSpace_open(key);
        for (int attempt = 0; attempt < 2 && !cf; attempt++) {
            if (!Cache_exist(key)) {
                Cache_delete(link);
                if (Cache_create(link, version))
                    break;
            }
            cf = Cache_open_attempt(key, link, version);
        }
        if (!cf)
            CacheSpace_close(key, 0);
    }
    checked_free(key);
    return cf;
}

void Cache_drop_changed(Cache *cf)
{
    if (cf->changed.exchange(true))
        return;
    unlink_pair(cf->fn, true, HERE);
    // Only now may an open make a new pair under the same name.
    cf->stale.store(true);
}

Cache *Cache_open(Link *link)
{
    return Cache_open(link, Link_version(link));
}

Cache *Cache_open(Link *link, const FileVersion &version)
{
    log_printf(LOG_CACHE_DEBUG, HERE, "thread %lx: locking cf_lock;\n", thread_id());
    Cache *other = nullptr;
    {
        ScopedLock guard(&cf_lock, HERE);
        while (true) {
            auto it = open_caches.find(link);
            if (it == open_caches.end())
                break;
            Cache *cf = it->second;
            // Another opener makes the files, or the last holder writes them: wait for it.
            if (!cf || cf->refs == 0) {
                checked_cond_wait(&cf_cond, &cf_lock, HERE);
                continue;
            }
            if (cf->stale.load() || !cf->version.same_file(version)) {
                // Another version of the file, opened before it changed: its openers keep it,
                // with the bytes it holds, and this open gets a pair of its own version. It is
                // held here until its pair is out of the directories.
                open_caches.erase(it);
                cf->refs++;
                other = cf;
                break;
            }
            // A last close waiting for the downloads leaves the Cache to this opener.
            if (cf->cache_opened++ == 0)
                checked_cond_broadcast(&cf_cond, HERE);
            cf->refs++;
            log_printf(LOG_CACHE_DEBUG, HERE, "thread %lx: unlocking cf_lock;\n", thread_id());
            return cf;
        }
        open_caches[link] = nullptr;
    }
    // The other version's pair goes from the directories (its openers keep reading the files
    // they hold open) before this version's is made under the same name.
    if (other) {
        Cache_drop_changed(other);
        Cache_unref(other);
    }
    Cache *cf = Cache_open_new(link, version);
    {
        ScopedLock guard(&cf_lock, HERE);
        if (cf) {
            open_caches[link] = cf;
            // The Cache keeps the link's table for as long as it lives.
            ScopedLock links(&link_lock, HERE);
            LinkTable_ref_locked(link->linktbl, false);
        } else {
            open_caches.erase(link);
        }
        checked_cond_broadcast(&cf_cond, HERE);
    }
    log_printf(LOG_CACHE_DEBUG, HERE, "thread %lx: unlocking cf_lock;\n", thread_id());
    return cf;
}

// A pair of a build that kept no sums is summed whole at its last close: its present segments
// that no read has checked are summed as they are, so that the sums file written next covers
// them all.
static void sum_unchecked(Cache *cf)
{
    std::string buffer;
    for (int64_t index = 0; index < cf->segbc; index++) {
        {
            ScopedLock bitmap(&cf->bitmap_lock, HERE);
            if (!Cache_segment_present(cf, index) || cf->checked[index])
                continue;
        }
        int64_t offset = index * cf->blksz;
        int64_t len = std::min<int64_t>(cf->blksz, cf->version.size - offset);
        buffer.resize(static_cast<size_t>(len));
        bool whole = Data_read(cf, buffer.data(), len, offset) == len;
        ScopedLock bitmap(&cf->bitmap_lock, HERE);
        if (whole)
            cf->sums[index] = crc32c(0, buffer.data(), static_cast<size_t>(len));
        else
            cf->seg[index] = 0;
        cf->checked[index] = 1;
    }
}

// The last holder's work, without cf_lock (an open of the file waits meanwhile): the sums and
// the bitmap to their files, both files closed, the Cache out of the map and freed, and its hold
// on the link's table given back.
static void Cache_release(Cache *cf) EXCLUDES(cf_lock)
{
    // No sync: a segment the disk lost or damaged before its mark reached the meta file fails
    // its check at a later open and is fetched again. The sums go first, so that a crash between
    // the two files leaves marks without sums (checked and dropped), never the other way round.
    if (cf->mfp && !cf->stale.load()) {
        if (cf->sums_trusted)
            sum_unchecked(cf);
        if (Sums_write(cf) || Meta_write(cf))
            log_printf(LOG_ERROR, HERE, "Meta_write() error.\n");
        // The meta file's time is the time of the last read, which eviction and the age limit
        // go by, at later mounts too.
        int64_t last = cf->last_read.load();
        struct timespec times[2] = {{last / 1000000000LL, last % 1000000000LL},
                                    {last / 1000000000LL, last % 1000000000LL}};
        if (fflush(cf->mfp) == 0 && last > 0)
            futimens(fileno(cf->mfp), times);
    }
    if (cf->mfp) {
        if (fclose(cf->mfp))
            log_printf(LOG_ERROR, HERE, "cannot close metadata: %s.\n", strerror(errno));
        cf->mfp = nullptr;
    }
    if (cf->dfp) {
        if (fclose(cf->dfp))
            log_printf(LOG_ERROR, HERE, "cannot close data file %s.\n", strerror(errno));
        cf->dfp = nullptr;
    }
    CacheSpace_close(cf->fn, cf->last_read.load());
    Link *link = cf->link;
    {
        ScopedLock guard(&cf_lock, HERE);
        // A Cache of an older version is no longer in the map.
        auto it = open_caches.find(link);
        if (it != open_caches.end() && it->second == cf)
            open_caches.erase(it);
        checked_cond_broadcast(&cf_cond, HERE);
    }
    log_printf(LOG_CACHE_DEBUG, HERE, "thread %lx: cache closed: %s\n", thread_id(), cf->fn);
    Cache_free(cf);
    // Freeing tables takes no cache lock.
    LinkTable_unref(link->linktbl);
}

void Cache_ref(Cache *cf)
{
    ScopedLock guard(&cf_lock, HERE);
    if (cf->refs <= 0)
        log_fatal(HERE, "Cache_ref: %s is held by nobody\n", cf->fn);
    cf->refs++;
}

void Cache_unref(Cache *cf)
{
    bool last;
    {
        ScopedLock guard(&cf_lock, HERE);
        last = --cf->refs == 0;
        // A last close may wait for this.
        checked_cond_broadcast(&cf_cond, HERE);
    }
    if (last)
        Cache_release(cf);
}

void Cache_close(Cache *cf)
{
    if (!cf)
        return;
    bool last;
    {
        log_printf(LOG_CACHE_DEBUG, HERE, "thread %lx: locking cf_lock: %s\n", thread_id(), cf->fn);
        ScopedLock guard(&cf_lock, HERE);
        if (--cf->cache_opened == 0) {
            // The last opener waits until no background download holds the Cache any more, so
            // that the segments they store are in the meta file when the close returns. The wait
            // gives cf_lock up, so that a stalled download of this file holds up no other file;
            // an open of this file meanwhile shares this Cache and ends the wait. Closes that
            // wait at once each hold the Cache once.
            log_printf(LOG_CACHE_DEBUG, HERE, "thread %lx: waiting for background download to finish for %s\n",
                       thread_id(), cf->fn);
            cf->closers_waiting++;
            while (cf->cache_opened == 0 && cf->refs > cf->closers_waiting)
                checked_cond_wait(&cf_cond, &cf_lock, HERE);
            cf->closers_waiting--;
        }
        last = --cf->refs == 0;
    }
    if (last)
        Cache_release(cf);
}
