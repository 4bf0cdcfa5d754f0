// segment.cc: the segment protocol of an open Cache, all of it: the list of segments on their
// way to their readers (ActiveDownload records), the downloads themselves (a reader's own, or a
// background thread's), the checks of stored segments against their sums, and segmented reads.
//
// A read is cut at segment boundaries; each piece comes from the data file when its segment is
// present and checked, or from the one download of that segment, which the first reader starts
// (in the background when a slot is free, else in its own thread) and later readers join. The
// download's sink puts the segment's bytes into the record's memory, and the download's own
// thread writes them on into the data file, into blocks reserved for them beforehand
// (space.cc), summing them as they pass. Its readers take their bytes from the data file once
// they are there (a reader that the FUSE host serves by splicing gets them from the page cache
// without a copy of ours), and from the record's memory when a write is held up (the kernel
// holds writers up when it has much dirty data): a reader never waits long for a write.
// A segment there is no room for is served from memory alone and not stored. A reader reading
// on sequentially has the segments after its own fetched in the background meanwhile, each
// with a request of its own, as many at once as the Cache has background slots; they arrive in
// any order and each reader is served in its own.
//
// A stored segment is checked against its sum the first time an open reads it: the check, made
// by the first reader that wants it while the others of that segment wait on its record, either
// finds it right (from then on it is read from disk), or drops it and downloads it again in its
// place.
//
// Background downloads: one detached thread per run of segments fetches them. A running one
// holds one of its Cache's bgdl_sem slots, which bound how many run at once, and holds the Cache
// (Cache_ref), which its last close waits for: letting go is the thread's last touch of it.
// A reader that waits on a segment's record holds the Cache too. The records are this file's
// alone: each is taken off the list by the download or check that it was listed for, before
// that one lets go of the Cache, so the list is empty when the Cache is freed.
//
// Every function here leaves with exactly the locks it entered with; bitmap_lock covers a
// segment's presence test together with the decision to read it from disk, check it, join its
// download or start one, and no lock is held while a reader waits, reads or copies a whole
// segment, or a download runs.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <unistd.h>

#include "cache/cache.h"
#include "content/content.h"
#include "io.h"
#include "log.h"
#include "util.h"

// The length of the segment that starts at seg_start: blksz, or less for the file's last.
static int64_t segment_length(const Cache *cf, int64_t seg_start)
{
    return std::min<int64_t>(cf->blksz, cf->version.size - seg_start);
}

// Segment buffers freed by their downloads, kept for the next ones (fresh pages cost a fault
// each): at most BUFFER_POOL of them, of one size. pool_lock is a leaf.
static const int BUFFER_POOL = 8;
static Mutex pool_lock = MUTEX_INITIALIZER;
static char *pool[BUFFER_POOL] GUARDED_BY(pool_lock);
static int pool_count GUARDED_BY(pool_lock);
static int64_t pool_size GUARDED_BY(pool_lock);

static char *buffer_take(int64_t size)
{
    {
        ScopedLock guard(&pool_lock, HERE);
        if (pool_count > 0 && pool_size == size)
            return pool[--pool_count];
    }
    return static_cast<char *>(checked_calloc(static_cast<size_t>(size), 1, HERE));
}

static void buffer_give(char *buffer, int64_t size)
{
    {
        ScopedLock guard(&pool_lock, HERE);
        if (pool_count > 0 && pool_size != size) {
            while (pool_count > 0)
                checked_free(pool[--pool_count]);
        }
        if (pool_count < BUFFER_POOL) {
            pool_size = size;
            pool[pool_count++] = buffer;
            return;
        }
    }
    checked_free(buffer);
}

ActiveDownload *ActiveDownload_find(Cache *cf, int64_t offset)
{
    for (ActiveDownload *ad = cf->active_downloads; ad; ad = ad->next) {
        checked_mutex_assert_held(ad->lock, HERE);
        if (ad->offset == offset)
            return ad;
    }
    return nullptr;
}

ActiveDownload *ActiveDownload_add(Cache *cf, int64_t offset)
{
    ActiveDownload *ad = static_cast<ActiveDownload *>(checked_calloc(1, sizeof(ActiveDownload), HERE));
    ad->offset = offset;
    ad->lock = &cf->active_dl_lock;
    checked_mutex_assert_held(ad->lock, HERE);
    ad->refcount = 1;
    ad->wake_at = INT64_MAX;
    checked_cond_init(&ad->cond, nullptr, HERE);
    ad->next = cf->active_downloads;
    cf->active_downloads = ad;
    return ad;
}

void ActiveDownload_remove(Cache *cf, int64_t offset, int64_t result)
{
    for (ActiveDownload **slot = &cf->active_downloads; *slot;) {
        ActiveDownload *ad = *slot;
        checked_mutex_assert_held(ad->lock, HERE);
        if (ad->offset != offset) {
            slot = &ad->next;
            continue;
        }
        *slot = ad->next;
        ad->next = nullptr;
        ad->done = 1;
        ad->result = result;
        checked_cond_broadcast(&ad->cond, HERE);
        ActiveDownload_unref(ad);
        return;
    }
}

void ActiveDownload_unref(ActiveDownload *ad)
{
    if (!ad)
        return;
    if (--ad->refcount == 0) {
        checked_cond_destroy(&ad->cond, HERE);
        if (ad->data)
            buffer_give(ad->data, ad->buffer_size);
        checked_free(ad);
    }
}

// What the launcher hands its thread; the thread releases it first thing.
struct BgdlLaunch {
    Cache *cf;
    int64_t offset;
    int count;
    bool check;
};

void Cache_bgdl_launcher(Cache *cf, int64_t offset, int count, bool check)
{
    BgdlLaunch *launch = static_cast<BgdlLaunch *>(checked_calloc(1, sizeof(BgdlLaunch), HERE));
    launch->cf = cf;
    launch->offset = offset;
    launch->count = count;
    launch->check = check;
    Cache_ref(cf); // the thread's
    int err = start_detached_thread(Cache_bgdl, launch);
    if (err) {
        // No thread to be had (the process's limit): the segments' records go, so that their
        // readers fetch them themselves, and the slot and the hold come back.
        log_printf(LOG_ERROR, HERE, "pthread_create(): %d, %s\n", err, strerror(err));
        {
            ScopedLock guard(&cf->active_dl_lock, HERE);
            for (int i = 0; i < count; i++)
                ActiveDownload_remove(cf, offset + static_cast<int64_t>(i) * cf->blksz);
        }
        checked_free(launch);
        checked_sem_post(&cf->bgdl_sem, HERE);
        Cache_unref(cf);
    }
}

// A download of consecutive segments with one request: their records, and where they are
// stored. Lives on the downloading thread's stack for the length of its transfer.
struct RunDownload {
    Cache *cf;
    int fd; // the data file
    int count;
    ActiveDownload *ad[MAX_RUN];
    int64_t announced[MAX_RUN]; // the bytes a record had when the sink last woke the writer
};

// How many new bytes make the sink wake the download's thread to write them.
static const int64_t WRITE_STEP = 1 << 20;
// How long a write of a stored segment may take before its readers take their bytes from memory
// instead: one held up that long (the kernel throttles writers when it has much dirty data, for
// 10 to 200 ms at a time) no longer holds them up. A write that goes its normal pace (a MiB in a
// millisecond or two) is waited for, and the readers take their bytes from the page cache, which
// costs them no copy: judged by bytes instead (the data file some MiB behind), a writer thread
// merely scheduled late on a busy machine sent most reads to memory, for a fifth more CPU.
static const int64_t WRITE_HELD_MS = 20;

void (*segment_write_seam)(int64_t offset, int64_t len);

// Whether the write under way has been held up.
static bool write_held(const ActiveDownload *ad) REQUIRES(*ad->lock)
{
    return ad->writing_since != 0 && now_milliseconds() - ad->writing_since >= WRITE_HELD_MS;
}

// Whether a reader that needs `need` bytes of the segment may take them now: from the data file
// (*on_disk), or from memory.
static bool bytes_ready(const ActiveDownload *ad, int64_t need, bool *on_disk) REQUIRES(*ad->lock)
{
    *on_disk = ad->to_disk && ad->on_disk >= need;
    return *on_disk || (ad->data && ad->size >= need && (!ad->to_disk || write_held(ad)));
}

// Wakes the readers of the segment when the first of them can go on.
static void wake_readers(ActiveDownload *ad) REQUIRES(*ad->lock)
{
    bool on_disk;
    if (ad->wake_at != INT64_MAX && bytes_ready(ad, ad->wake_at, &on_disk)) {
        ad->wake_at = INT64_MAX;
        checked_cond_broadcast(&ad->cond, HERE);
    }
}

// The sink of a run download: the bytes go into their segment's memory at their place, its
// readers are woken once the first of them may take its bytes from there, and the download's
// own thread every WRITE_STEP bytes, to write them out. Runs inside transfer_lock.
static size_t segment_sink(void *ctx, uint64_t at, const char *data, size_t n) noexcept
{
    RunDownload *run = static_cast<RunDownload *>(ctx);
    int64_t blksz = run->cf->blksz;
    bool wake_writer = false;
    for (size_t done = 0; done < n;) {
        int64_t pos = static_cast<int64_t>(at + done);
        int i = static_cast<int>(pos / blksz);
        if (i >= run->count)
            break;
        ActiveDownload *ad = run->ad[i];
        int64_t from = pos - static_cast<int64_t>(i) * blksz;
        size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n - done), blksz - from));
        int64_t end = from + static_cast<int64_t>(take);
        char *buffer;
        int64_t size;
        {
            ScopedLock list(ad->lock, HERE);
            if (!ad->data) {
                ad->data = buffer_take(blksz);
                ad->buffer_size = blksz;
            }
            buffer = ad->data;
            size = ad->size;
        }
        // The bytes below `size` are there already (an attempt asked again brings the same
        // ones from the start again) and are never written twice; the others go in without the
        // lock, since nobody reads past `size`.
        int64_t fresh = std::max(from, size);
        if (end > fresh)
            memcpy(buffer + fresh, data + done + (fresh - from), static_cast<size_t>(end - fresh));
        ScopedLock list(ad->lock, HERE);
        if (from <= ad->size)
            ad->size = std::max(ad->size, end);
        wake_readers(ad);
        if (ad->to_disk && ad->size - run->announced[i] >= WRITE_STEP) {
            run->announced[i] = ad->size;
            wake_writer = true;
        }
        done += take;
    }
    if (wake_writer)
        transfer_progress();
    return n;
}

// Writes what has come of the stored segments of a run and is not in the data file yet, sums
// it, and wakes the readers that wait for it there. A write that fails leaves its segment in
// memory alone: it is served from there and not stored. Runs in the download's thread, outside
// every lock.
static void segment_write_out(void *ctx) noexcept
{
    RunDownload *run = static_cast<RunDownload *>(ctx);
    for (int i = 0; i < run->count; i++) {
        ActiveDownload *ad = run->ad[i];
        int64_t from, to;
        const char *data;
        {
            ScopedLock list(ad->lock, HERE);
            if (!ad->to_disk || ad->size <= ad->on_disk)
                continue;
            from = ad->on_disk;
            to = ad->size;
            data = ad->data;
            ad->writing_since = now_milliseconds();
            // Readers that wait for bytes this write brings wait for it no longer than
            // WRITE_HELD_MS: they look again with a time bound.
            if (ad->wake_at != INT64_MAX)
                checked_cond_broadcast(&ad->cond, HERE);
        }
        if (segment_write_seam)
            segment_write_seam(ad->offset + from, to - from);
        // The bytes below `size` never change.
        bool written = pwrite_full(run->fd, data + from, to - from, ad->offset + from) == to - from;
        int err = errno ? errno : ENOSPC;
        if (written && from == ad->crc_len) {
            ad->crc = crc32c(ad->crc, data + from, static_cast<size_t>(to - from));
            ad->crc_len = to;
        }
        ScopedLock list(ad->lock, HERE);
        ad->writing_since = 0;
        if (!written) {
            log_printf(LOG_ERROR, HERE, "Cannot store a segment of %s in the cache: %s\n", run->cf->fn,
                       strerror(err));
            ad->to_disk = false;
            ad->wake_at = INT64_MAX;
            checked_cond_broadcast(&ad->cond, HERE);
            continue;
        }
        ad->on_disk = to;
        wake_readers(ad);
    }
}

// Readies one segment of a run: blocks of its own, reserved and allocated before a byte comes
// (its writes then neither fail for space nor find the disk filled from elsewhere meanwhile),
// else memory alone. Its buffer comes with its first byte.
static void segment_begin(Cache *cf, ActiveDownload *ad, int fd) EXCLUDES(cf->active_dl_lock)
{
    int64_t len = segment_length(cf, ad->offset);
    int64_t reserved = CacheSpace_segment_bytes(ad->offset, len);
    bool to_disk = !cf->stale.load() && CacheSpace_reserve(cf->fn, reserved);
    if (!to_disk) {
        reserved = 0;
    } else if (fallocate(fd, 0, ad->offset, len) == 0) {
        // The blocks are the file's now: counted as it is measured, no longer as reserved.
        CacheSpace_settle(cf->fn, reserved);
        reserved = 0;
    } else if (errno != EOPNOTSUPP) {
        // Taken from elsewhere since the floor was looked at: this segment is not stored.
        CacheSpace_settle(cf->fn, reserved);
        reserved = 0;
        to_disk = false;
    }
    ScopedLock list(&cf->active_dl_lock, HERE);
    checked_mutex_assert_held(ad->lock, HERE);
    ad->to_disk = to_disk;
    ad->refcount++; // the download's, for its sink
    ad->crc = 0;
    ad->crc_len = 0;
    ad->reserved = reserved;
}

// Ends one segment of a run with the run's result: published whole to its readers, marked
// present with its sum when it is whole in the data file, its reservation settled, and its
// record taken off the list.
static void segment_end(Cache *cf, ActiveDownload *ad, int64_t result, bool final)
    EXCLUDES(cf->bitmap_lock, cf->active_dl_lock)
{
    int64_t len = segment_length(cf, ad->offset);
    if (result >= 0) {
        bool stored;
        {
            ScopedLock list(&cf->active_dl_lock, HERE);
            checked_mutex_assert_held(ad->lock, HERE);
            ad->size = len;
            stored = ad->to_disk && ad->on_disk == len && ad->crc_len == len;
            checked_cond_broadcast(&ad->cond, HERE);
        }
        // Whole in the data file: present, with its sum, and right for this open.
        if (stored) {
            ScopedLock bitmap(&cf->bitmap_lock, HERE);
            int64_t index = ad->offset / cf->blksz;
            Cache_segment_mark(cf, index);
            if (index < cf->segbc && cf->sums && cf->checked) {
                cf->sums[index] = ad->crc;
                cf->checked[index] = 1;
            }
        }
        result = len;
    }
    if (ad->reserved)
        CacheSpace_settle(cf->fn, ad->reserved);
    // Marked before removed: a reader that looks after the removal finds it on disk.
    ScopedLock list(&cf->active_dl_lock, HERE);
    checked_mutex_assert_held(ad->lock, HERE);
    ad->final = final;
    ActiveDownload_remove(cf, ad->offset, result);
    ActiveDownload_unref(ad);
}

// Downloads `count` consecutive segments, whose records are listed, with one request.
static int64_t run_download(Cache *cf, ActiveDownload *const *ads, int count)
    EXCLUDES(cf->bitmap_lock, cf->active_dl_lock)
{
    RunDownload run{};
    run.cf = cf;
    run.fd = fileno(cf->dfp);
    run.count = count;
    bool any_to_disk = false;
    int64_t first = ads[0]->offset;
    int64_t len = 0;
    for (int i = 0; i < count; i++) {
        run.ad[i] = ads[i];
        segment_begin(cf, ads[i], run.fd);
        len += segment_length(cf, ads[i]->offset);
        ScopedLock list(&cf->active_dl_lock, HERE);
        checked_mutex_assert_held(ads[i]->lock, HERE);
        any_to_disk = any_to_disk || ads[i]->to_disk;
    }
    FetchSink sink{segment_sink, &run};
    bool changed = false;
    bool gave_up = false;
    ReadOptions options;
    options.sink = &sink;
    options.changed = &changed;
    options.gave_up = &gave_up;
    if (any_to_disk) {
        options.between = segment_write_out;
        options.between_ctx = &run;
    }
    int64_t received = Link_read(cf->link, cf->version, nullptr, static_cast<uint64_t>(len), first, options);
    if (changed)
        Cache_drop_changed(cf);
    int64_t last = ads[count - 1]->offset;
    if (received >= 0 && received != len &&
        !Cache_segment_length_ok(cf, last, received - (last - first), HERE))
        received = -EIO;
    if (received >= 0)
        segment_write_out(&run);
    bool final = received < 0 && (changed || gave_up);
    for (int i = 0; i < count; i++)
        segment_end(cf, ads[i], received, final);
    return received;
}

int64_t Cache_segment_download(Cache *cf, ActiveDownload *ad)
{
    return run_download(cf, &ad, 1);
}

static bool segment_check(Cache *cf, ActiveDownload *ad);

void *Cache_bgdl(void *arg)
{
    BgdlLaunch *launch = static_cast<BgdlLaunch *>(arg);
    Cache *cf = launch->cf;
    int64_t offset = launch->offset;
    int count = launch->count;
    bool check = launch->check;
    checked_free(launch);

    ActiveDownload *ads[MAX_RUN];
    int found = 0;
    {
        ScopedLock list(&cf->active_dl_lock, HERE);
        // The records were listed for this thread, and only it takes them off the list.
        for (int i = 0; i < count; i++) {
            ActiveDownload *ad = ActiveDownload_find(cf, offset + static_cast<int64_t>(i) * cf->blksz);
            if (!ad)
                break;
            ads[found++] = ad;
        }
    }
    if (found > 0 && check && segment_check(cf, ads[0])) {
        ScopedLock list(&cf->active_dl_lock, HERE);
        ActiveDownload_remove(cf, offset);
    } else if (found > 0) {
        int64_t received = run_download(cf, ads, found);
        // A failed download was said where it was decided; this line is counted per file, so a
        // read-ahead that fails segment after segment does not repeat it.
        if (received < 0)
            log_repeated(LOG_ERROR, HERE, cf->fn, strerror(static_cast<int>(-received)),
                         "thread %lx received %ld bytes, which doesn't make sense\n", thread_id(), received);
    }
    checked_sem_post(&cf->bgdl_sem, HERE);
    // The thread's last touch of the Cache: should it be the last holder, it writes and frees it.
    Cache_unref(cf);
    pthread_exit(nullptr);
}

namespace
{

// One piece of a request: the bytes [p, p + len) of the segment that starts at seg_start.
struct Piece {
    char *dest;
    int64_t len;
    int64_t p;
    int64_t seg_start;
    int64_t index;
    int64_t seg_off; // where the piece starts inside its segment
    int64_t need;    // bytes of the segment, from its start, that the piece requires
    CacheReadPart *part; // where to name the piece instead of copying it, when it is on disk
};

// What a reader does about its piece, decided under bitmap_lock and active_dl_lock.
enum Plan {
    PLAN_READ,     // the segment is present and checked: read it from the data file
    PLAN_CHECK,    // it is present but not checked by this open: check it in this thread
    PLAN_JOIN,     // a download (or check) of it runs: wait on its record
    PLAN_DELEGATE, // a background slot was free: a background download of it is to start
    PLAN_FETCH,    // no slot: download it in this thread
};

// What a join came to when it brought no bytes.
const int64_t JOIN_ENDED = INT64_MIN; // the download ended without the segment: look again

} // namespace

// Decides, with the segment's presence and its download list seen in one step, what the
// reader does. For PLAN_JOIN, PLAN_CHECK and PLAN_FETCH, *ad is the record, with a reference for
// the reader; for PLAN_DELEGATE it is the new record, whose slot the caller now holds for the
// background download.
static Plan segment_plan(Cache *cf, const Piece &pc, bool may_delegate, ActiveDownload **ad)
    EXCLUDES(cf->bitmap_lock, cf->active_dl_lock)
{
    ScopedLock bitmap(&cf->bitmap_lock, HERE);
    bool present = Cache_segment_present(cf, pc.index);
    if (present && (!cf->checked || cf->checked[pc.index]))
        return PLAN_READ;
    ScopedLock list(&cf->active_dl_lock, HERE);
    *ad = ActiveDownload_find(cf, pc.seg_start);
    Plan plan;
    if (*ad) {
        plan = PLAN_JOIN;
    } else if (present) {
        *ad = ActiveDownload_add(cf, pc.seg_start);
        plan = PLAN_CHECK;
    } else if (may_delegate && checked_sem_trywait(&cf->bgdl_sem, HERE) == 0) {
        *ad = ActiveDownload_add(cf, pc.seg_start);
        return PLAN_DELEGATE;
    } else {
        *ad = ActiveDownload_add(cf, pc.seg_start);
        plan = PLAN_FETCH;
    }
    checked_mutex_assert_held((*ad)->lock, HERE);
    (*ad)->refcount++;
    return plan;
}

// A reader's way out of a record it joined or fetched: its reference goes.
static void segment_leave(Cache *cf, ActiveDownload *ad) EXCLUDES(cf->active_dl_lock)
{
    ScopedLock list(&cf->active_dl_lock, HERE);
    checked_mutex_assert_held(ad->lock, HERE);
    ActiveDownload_unref(ad);
}

// The piece from the data file: named in its part when the caller takes parts, else read into
// its destination. Its length, or -EIO (logged).
static int64_t piece_from_disk(Cache *cf, const Piece &pc)
{
    int fd = fileno(cf->dfp);
    if (pc.part) {
        *pc.part = CacheReadPart{fd, pc.p, 0, pc.len};
        return pc.len;
    }
    if (pread_full(fd, pc.dest, pc.len, pc.p) == pc.len)
        return pc.len;
    log_printf(LOG_ERROR, HERE, "Cannot read %s in the cache: %s\n", cf->fn,
               errno ? strerror(errno) : "the data file is short");
    return -EIO;
}

// Waits on the segment's record until the piece's bytes are there, and takes them: from the
// data file once they are written there, else from the record's memory when a write has been
// held up WRITE_HELD_MS or the segment is not stored, without the lock (bytes below `size` never
// change, and this reader's reference keeps the memory). Returns the piece's length, a
// negative errno when the download failed for good, or JOIN_ENDED when it ended without the
// segment for another reason (a check ends so: the segment is read from disk then).
static int64_t segment_wait(Cache *cf, const Piece &pc, ActiveDownload *ad) EXCLUDES(cf->active_dl_lock)
{
    const char *data = nullptr;
    bool on_disk = false;
    int64_t result = 0;
    {
        ScopedLock list(&cf->active_dl_lock, HERE);
        checked_mutex_assert_held(ad->lock, HERE);
        for (;;) {
            if (bytes_ready(ad, pc.need, &on_disk)) {
                data = on_disk ? nullptr : ad->data;
                break;
            }
            if (ad->done) {
                // A download that used up its retries, or found the file changed, has spoken
                // for every reader of the segment; after any other end, one looks again.
                result = ad->final ? ad->result : JOIN_ENDED;
                break;
            }
            ad->wake_at = std::min(ad->wake_at, pc.need);
            if (ad->writing_since != 0 && ad->size >= pc.need) {
                // The bytes are in memory and a write is under way: they are taken from there
                // should it be held up.
                int64_t left = ad->writing_since + WRITE_HELD_MS - now_milliseconds();
                struct timespec until = realtime_after_ms(left);
                checked_cond_timedwait(&ad->cond, &cf->active_dl_lock, &until, HERE);
            } else {
                checked_cond_wait(&ad->cond, &cf->active_dl_lock, HERE);
            }
        }
    }
    if (on_disk) {
        result = piece_from_disk(cf, pc);
    } else if (data) {
        memcpy(pc.dest, data + pc.seg_off, static_cast<size_t>(pc.len));
        result = pc.len;
    }
    segment_leave(cf, ad);
    return result;
}

// Checks the stored segment of the record `ad` against its sum (a pair of an older build has
// none: its segment is summed instead). True when it is right, and from now on read from disk;
// false when it is not, or cannot be read: it is dropped then, and not present any more.
static bool segment_check(Cache *cf, ActiveDownload *ad)
{
    static const int64_t CHUNK = 1 << 20;
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer)
        buffer.reset(new char[CHUNK]);
    int64_t len = segment_length(cf, ad->offset);
    int fd = fileno(cf->dfp);
    uint32_t crc = 0;
    bool readable = true;
    for (int64_t done = 0; done < len && readable; done += CHUNK) {
        int64_t n = std::min(CHUNK, len - done);
        readable = pread_full(fd, buffer.get(), n, ad->offset + done) == n;
        if (readable)
            crc = crc32c(crc, buffer.get(), static_cast<size_t>(n));
    }
    int64_t index = ad->offset / cf->blksz;
    ScopedLock bitmap(&cf->bitmap_lock, HERE);
    if (readable && cf->sums_trusted && !cf->checked[index]) {
        cf->sums[index] = crc;
    } else if (!readable || cf->sums[index] != crc) {
        if (!cf->damage_reported) {
            cf->damage_reported = true;
            log_printf(LOG_WARNING, HERE,
                       "A stored segment of %s does not match its checksum (segment %jd): it is fetched "
                       "again\n",
                       cf->fn, static_cast<intmax_t>(index));
        }
        cf->seg[index] = 0;
        return false;
    }
    cf->checked[index] = 1;
    return true;
}

// Readies the segments among the `ahead` after the one at seg_start in the background, while
// slots are free: a stored one that this open has not checked is checked, and absent ones that
// are not being downloaded are downloaded, consecutive ones in runs of up to ahead / bgdl_slots
// (rounded up, at most MAX_RUN) with one request each, so that a reader far from its server has
// several segments on their way per round trip.
static void read_ahead(Cache *cf, int64_t seg_start, int ahead) EXCLUDES(cf->bitmap_lock, cf->active_dl_lock)
{
    int64_t content_length = cf->version.size;
    int max_run = std::min(MAX_RUN, std::max(1, (ahead + cf->bgdl_slots - 1) / cf->bgdl_slots));
    int i = 1;
    while (i <= ahead) {
        int64_t first = seg_start + static_cast<int64_t>(i) * cf->blksz;
        if (first >= content_length)
            return;
        int count = 0;
        bool check = false;
        {
            ScopedLock bitmap(&cf->bitmap_lock, HERE);
            ScopedLock list(&cf->active_dl_lock, HERE);
            if (ActiveDownload_find(cf, first)) {
                i++;
                continue;
            }
            check = Cache_segment_present(cf, first / cf->blksz);
            if (check && (!cf->checked || cf->checked[first / cf->blksz])) {
                i++;
                continue;
            }
            if (checked_sem_trywait(&cf->bgdl_sem, HERE))
                return; // every slot is taken: nothing further can start either
            ActiveDownload_add(cf, first);
            count = 1;
            for (int64_t at = first + cf->blksz; !check && count < max_run && i + count <= ahead &&
                                                  at < content_length && !Cache_segment_present(cf, at / cf->blksz) &&
                                                  !ActiveDownload_find(cf, at);
                 at += cf->blksz) {
                ActiveDownload_add(cf, at);
                count++;
            }
        }
        Cache_bgdl_launcher(cf, first, count, check);
        i += count;
    }
}

int64_t Cache_read_segment(Cache *cf, char *dest, int64_t len, int64_t p, int ahead, CacheReadPart *part,
                           bool *from_disk)
{
    Piece pc;
    pc.dest = dest;
    pc.len = len;
    pc.p = p;
    pc.seg_start = p - p % cf->blksz;
    pc.index = pc.seg_start / cf->blksz;
    pc.seg_off = p - pc.seg_start;
    pc.need = pc.seg_off + len;
    pc.part = part;
    // A reader hands a segment to the background once per piece: should that download end
    // before the reader has joined it, the reader fetches the segment itself instead of
    // starting one background download after another.
    bool delegated = false;
    // A reader that waits for its piece holds the Cache itself from then on, read-ahead included.
    bool held = false;

    for (;;) {
        ActiveDownload *ad = nullptr;
        int64_t r;
        Plan plan = segment_plan(cf, pc, !delegated, &ad);
        if (plan != PLAN_READ && !held) {
            Cache_ref(cf);
            held = true;
        }
        switch (plan) {
        case PLAN_READ:
            r = piece_from_disk(cf, pc);
            if (from_disk)
                *from_disk = true;
            break;
        case PLAN_DELEGATE:
            // The slot now belongs to the background download; the next look joins it.
            Cache_bgdl_launcher(cf, pc.seg_start, 1);
            delegated = true;
            continue;
        case PLAN_CHECK:
            if (segment_check(cf, ad)) {
                {
                    ScopedLock list(&cf->active_dl_lock, HERE);
                    ActiveDownload_remove(cf, pc.seg_start);
                }
                segment_leave(cf, ad);
                continue; // read from disk now, as every reader that waited on the check
            }
            [[fallthrough]]; // dropped: downloaded again, its readers waiting on the same record
        case PLAN_FETCH:
        default:
            r = Cache_segment_download(cf, ad);
            if (r >= 0) {
                // This reader's own download: its bytes are where the record says.
                r = segment_wait(cf, pc, ad);
                if (r == JOIN_ENDED)
                    r = -EIO;
            } else {
                segment_leave(cf, ad);
            }
            break;
        case PLAN_JOIN:
            r = segment_wait(cf, pc, ad);
            if (r == JOIN_ENDED)
                continue;
            break;
        }
        if (r >= 0)
            read_ahead(cf, pc.seg_start, ahead);
        if (held)
            Cache_unref(cf);
        return r;
    }
}

// Adds a piece's part to `parts`, as a part of its own or as the continuation of the last one.
static void add_part(CacheReadParts *parts, const CacheReadPart &part)
{
    if (parts->count > 0) {
        CacheReadPart &last = parts->part[parts->count - 1];
        bool follows = part.fd >= 0 ? last.fd == part.fd && last.offset + last.len == part.offset
                                    : last.fd < 0 && last.at + last.len == part.at;
        if (follows) {
            last.len += part.len;
            return;
        }
    }
    parts->part[parts->count++] = part;
}

// Segments a cached reader has fetched ahead: none for a read that does not follow the earlier
// ones (random access fetches only what it touches), one at the start of a sequential run, and
// twice as many for every segment the run has read, up to one per background slot (each on a
// connection of its own).
int Cache_segments_ahead(const Cache *cf, int64_t run)
{
    if (run < 0)
        return 0;
    int64_t segments = run / cf->blksz;
    int64_t window = segments >= 30 ? INT64_MAX : int64_t{1} << segments;
    return static_cast<int>(std::min<int64_t>(window, cf->bgdl_slots));
}

int64_t Cache_read(Cache *cf, char *buf, int64_t len, int64_t offset, int ahead, CacheReadParts *parts)
{
    if (parts) {
        parts->count = 0;
        parts->from_disk = 0;
    }
    if (!cf || !cf->link || cf->blksz <= 0) {
        log_printf(LOG_ERROR, HERE, "Invalid cache or link in Cache_read\n");
        return -EINVAL;
    }
    if (len < 0) {
        log_printf(LOG_ERROR, HERE, "requested to read negative bytes: %jd\n", len);
        return -EINVAL;
    }
    int64_t content_length = cf->version.size;
    if (offset < 0 || offset >= content_length)
        return 0;
    if (len > content_length - offset)
        len = content_length - offset;
    if (len == 0)
        return 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    cf->last_read.store(now.tv_sec * 1000000000LL + now.tv_nsec, std::memory_order_relaxed);

    int64_t end = offset + len;
    int64_t total = 0;
    for (int64_t p = offset; p < end;) {
        int64_t seg_start = p - p % cf->blksz;
        int64_t piece_end = seg_start + cf->blksz < end ? seg_start + cf->blksz : end;
        int64_t piece = piece_end - p;
        // The last free place of `parts` is kept for a piece that is copied.
        CacheReadPart part{-1, p, p - offset, piece};
        bool named = parts && parts->count < CacheReadParts::MAX - 1;
        bool disk = false;
        int64_t r = Cache_read_segment(cf, buf + (p - offset), piece, p, ahead, named ? &part : nullptr, &disk);
        // A failed piece fails the read, whatever earlier pieces delivered.
        if (r < 0)
            return r;
        if (parts) {
            parts->from_disk += disk ? r : 0;
            part.len = r;
            if (part.fd < 0)
                part.at = p - offset;
            add_part(parts, part);
        }
        total += r;
        if (r < piece)
            return total;
        p = piece_end;
    }
    return total;
}
