// cache.h: the on-disk segment cache, the content path of files read with --cache. Owns this
// mount's cache directories (meta_dir, data_dir, sums_dir), the table files it keeps for the
// directory model (its TableStore), the meta, data and sums files of cached files, the disk space
// they take (space.cc: the limit, the free-space floor, eviction and the age limit), the map from
// a file's link to its one open Cache (shared by its openers and counted by who holds it: the
// last to let go writes its files and frees it), and the segment protocol: each absent segment is
// downloaded once, by a reader or a background thread, into the data file while the other
// readers of it take its bytes as they arrive (segment.cc, the one file where ActiveDownload
// records live).
// Above the directory model (links name the files, the listing source names their cache files)
// and the content path (Link_read, whose sink here feeds the readers of a segment).
// Its files in layers, each calling functions of the rows below it only (and of the layers
// below the cache):
//   segment.cc, usage.cc        reads, downloads, checks; a look at a closed file's marks
//   lifecycle.cc                open, hold (Cache_ref, Cache_unref) and release a Cache
//   space.cc, sums.cc,          the disk space, the segments' sums, the table store
//   tablefile.cc
//   format.cc, dirs.cc          the files' layouts, reads and writes; the directories
// Locks, and the only orders in which they nest:
//   cf_lock        before link_lock                 (no lock of a Cache is taken under it)
//   bitmap_lock    before active_dl_lock
//   transfer_lock  before active_dl_lock        (transfer_lock belongs to network.h: the sink of a
//                                                segment download appends under both)
//   space_lock     (space.cc) a leaf, taken with no other lock held
//   pool_lock      (segment.cc, its segment buffers) a leaf
// cf_lock guards the link-to-Cache map and every Cache's counts; it is never held across an HTTP
// transfer or a read, write or sync of a data, meta or sums file, and the last close waits for
// the background downloads on cf_cond, which gives it up. Cache_ref, Cache_unref and Cache_close
// are called with no lock held (the last release writes files and takes bitmap_lock, cf_lock and
// link_lock in turn). No cache file is written under any lock, with one exception: eviction
// removes a file's three files under space_lock (space.cc says why).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <semaphore.h>

#include "content/content.h"
#include "link/link.h"
#include "util.h"

// ---- cache directories (dirs.cc) ----
extern int cache_system_enabled;
extern char *meta_dir;
extern char *data_dir;
extern char *sums_dir;  // the segments' CRC32C files (sums.cc)
extern char *cache_dir; // this mount's cache directory, with a "/" at its end
extern Mutex cf_lock;
// When this mount found its cache directory as a build that kept no sums left it (with neither
// sums/ nor the tag file): the time it made sums/ there (nanoseconds since the epoch, by the file
// system's clock), before which that build last changed the meta files it left. 0 otherwise.
extern int64_t sums_began;

// The cache root: --cache-location, $XDG_CACHE_HOME, $HOME/.cache, or ./.cache. Heap string.
char *CacheSystem_get_cache_dir();
// path is the root URL with calc_dir 1 (the directory is derived from it), or the cache
// directory itself with calc_dir 0, made here when missing (one level, as the cache root is).
// Either way the directory gets the tag file and is locked for the life of the process.
// `rest_dirs` adds the "rest/" directories below meta/, data/ and sums/ that a Sonic mount's
// cache tree has. Runs at start-up only: a directory or tag file that cannot be made ends the
// process with its "Fatal:" line and status 1 but no crash report (log_exit), since the location
// is the user's. False, with a warning, when another mount holds the directory, or when it (or
// R/tarnwick/) is a directory that is neither empty nor a cache already: the cache stays off,
// and nothing is written there.
bool CacheSystem_init(const char *path, int calc_dir, bool rest_dirs = false);
void CacheSystem_cleanup();
// Removes what the cache is made of (meta/, data/, sums/ and the tag file of each cache
// directory, then each directory left empty) and ends the process with status 0, naming on
// standard error whatever else it leaves in place; status 1 when some of the cache cannot be
// removed. Refuses, with status 1 and a message naming the directory, a tree that is no cache
// (see CacheSystem_init) or one a mount uses.
[[noreturn]] void CacheSystem_clear();
// Creates meta_dir/dirn and data_dir/dirn; 0, or -1 (logged) when either cannot be made.
int CacheDir_create(const char *dirn);

// The directory model's table store: ".LinkTable" files below meta_dir (tablefile.cc), a
// directory's loaded while younger than --refresh-timeout.
const TableStore *CacheSystem_table_store();
int LinkTable_disk_save(LinkTable *linktbl, const char *cache_path);
LinkTable *LinkTable_disk_open(const char *cache_path);
void LinkTable_disk_delete(const char *cache_path);
// Removes the temporary files of saves that never ended (a process killed while saving) below
// meta_dir. Start-up calls it once, before any save.
void LinkTable_disk_sweep();

// ---- records ----
// One segment on its way to its readers, found by offset in its Cache's list (segment.cc): a
// download from the server, or the check of a stored segment against its sum. Its Cache's
// active_dl_lock (`lock`) guards it; code that found it under that lock says so with
// checked_mutex_assert_held(ad->lock) before touching it.
struct ActiveDownload {
    int64_t offset; // set when made, then fixed
    Mutex *lock;    // its Cache's active_dl_lock
    // The segment's bytes as they arrive, from its first: `size` of them are in `data`, owned
    // by the record until its last reference goes. A segment that is stored (`to_disk`: blocks
    // were reserved for it) goes on from there to the data file, written by its download's own
    // thread while the transfers move on, and `on_disk` of its bytes are there. A reader takes
    // its bytes from the data file once they are there, else from `data` when the segment is
    // not stored or a write has been held up (the kernel holds writers up when it has much dirty
    // data; `writing_since` is when the write under way began, in ms, 0 for none): it never
    // waits long for a write. A write that fails ends `to_disk`. The bytes below `size` never
    // change once there (an attempt asked again brings the same ones and they are not written
    // twice), so a reader or writer that has seen `size` under the lock and holds a reference
    // takes them without it.
    bool to_disk GUARDED_BY(*lock);
    char *data GUARDED_BY(*lock);
    int64_t size GUARDED_BY(*lock);
    int64_t on_disk GUARDED_BY(*lock);
    int64_t writing_since GUARDED_BY(*lock);
    // The smallest count of bytes a waiting reader needs: the sink wakes the readers only once
    // that many have come (INT64_MAX: nobody waits).
    int64_t wake_at GUARDED_BY(*lock);
    int64_t result GUARDED_BY(*lock); // the download's result, once done
    // Its failure speaks for every reader of the segment (the retries were used up, or the file
    // changed): they fail with it instead of asking again.
    bool final GUARDED_BY(*lock);
    pthread_cond_t cond;                // with *lock: bytes came, or the download ended
    int32_t refcount GUARDED_BY(*lock); // the list's, the download's, one per reader
    int32_t done GUARDED_BY(*lock);     // set when taken off the list
    ActiveDownload *next GUARDED_BY(*lock);
    // The download's own, touched by its thread alone: the CRC32C of the first crc_len bytes
    // (those written to the data file), and the disk space reserved for the segment.
    uint32_t crc;
    int64_t crc_len;
    int64_t reserved;
    int64_t buffer_size; // of `data`, set with it
};

// A test's hold on the writes of stored segments, as the kernel's throttling of writers holds
// them: called by a download's thread before it writes the file bytes [offset, offset + len) to
// the data file, outside every lock. Null in the program.
extern void (*segment_write_seam)(int64_t offset, int64_t len);

// One open cached file ("cf" in messages).
struct Cache {
    // Who holds the Cache: each opener, each background download and each reader while it waits
    // on one of its segments. The last to let go writes its files and frees it (lifecycle.cc).
    int32_t refs GUARDED_BY(cf_lock);
    // What that count cannot tell apart: how many of its holders are openers, and how many last
    // closes wait (holding it) for the others to let go.
    int32_t cache_opened GUARDED_BY(cf_lock);
    int32_t closers_waiting GUARDED_BY(cf_lock);
    FILE *dfp;  // the data file; read and written with pread and pwrite on its descriptor
    FILE *mfp;  // the meta file; only its opener and its last closer touch it
    char *fn;   // the cache key
    Link *link; // not owned; its table is referenced while the Cache exists
    int32_t blksz;
    int64_t segbc;
    char *seg PT_GUARDED_BY(bitmap_lock); // one byte per segment, 1 = present
    // The CRC32C of each present segment (sums.cc), and whether this open has found the bytes
    // on disk to match it: a stored segment is checked the first time an open reads it, and
    // one that does not match is dropped and fetched again. `sums_trusted`: the pair came from
    // a build that kept no sums (Sums_read); its segments are taken as they are once, and
    // summed then.
    uint32_t *sums PT_GUARDED_BY(bitmap_lock);
    char *checked PT_GUARDED_BY(bitmap_lock);
    bool sums_trusted;
    bool damage_reported;
    Mutex bitmap_lock ACQUIRED_BEFORE(active_dl_lock);
    // The background downloads that may run at once: bgdl_slots (the connection limit, at most
    // MAX_WINDOW), each holding a slot of bgdl_sem.
    sem_t bgdl_sem;
    int32_t bgdl_slots;
    Mutex active_dl_lock;
    ActiveDownload *active_downloads GUARDED_BY(active_dl_lock); // newest first
    // The version of the file the pair was made for: every download judges its replies by it,
    // and the meta file is validated against it and written with it, whatever the link says by
    // then.
    FileVersion version;
    // When a reader last read the file (nanoseconds since the epoch): the meta file's time once
    // it is closed, which eviction and the age limit go by.
    std::atomic<int64_t> last_read;
    // The file changed on the server. `changed` is set once, by the download that found it (or
    // by the open of the new version), which then removes the pair; `stale` follows, and from
    // then on the Cache serves only the segments it holds, stores none, and its last close writes
    // nothing.
    std::atomic<bool> changed;
    std::atomic<bool> stale;
};

// ---- file formats (format.cc) ----
// ceil(content_length / blksz), at most 2147483647; 0 unless both are positive.
int64_t segment_count(int64_t content_length, int32_t blksz);
// 1 when segment `index` is present in the bitmap.
int Cache_segment_present(const Cache *cf, int64_t index) REQUIRES(cf->bitmap_lock);
// Whether every segment of the file is present: its reads need no request.
bool Cache_holds_all(Cache *cf) EXCLUDES(cf->bitmap_lock);
// Marks segment `index` present; an index without a bitmap byte is ignored. Called after the
// segment's bytes are in the data file.
void Cache_segment_mark(Cache *cf, int64_t index) REQUIRES(cf->bitmap_lock);
// Whether `received` bytes downloaded for the segment at seg_start are all it should have: a
// whole segment, or any length for the file's last, partial one. Otherwise logs the error, at
// the caller's site, and gives false.
bool Cache_segment_length_ok(const Cache *cf, int64_t seg_start, int64_t received, const char *file,
                             const char *func, int line);

// The meta file's header: time, content_length, blksz and segbc, packed; the bitmap follows.
static const int64_t META_HEADER_SIZE = 28;
struct MetaHeader {
    int64_t time;
    int64_t content_length;
    int32_t blksz;
    int64_t segbc;
};
// The header of the meta file open at `fd`, as stored: true, or false when it is short or
// cannot be read. Checks nothing of what it holds.
bool Meta_header_read(int fd, MetaHeader *header);
// Meta_create and Data_create return 0, or -1 (logged) when the file cannot be made.
int Meta_create(Cache *cf);
int Meta_open(Cache *cf);
int Meta_read(Cache *cf);
int Meta_write(Cache *cf);
int Data_create(Cache *cf);
int64_t Data_size(const char *fn);
int Data_open(Cache *cf);
// Bytes read at `offset`, cut at the link's size (0 at or past it), or -EINVAL. Takes no lock.
int64_t Data_read(Cache *cf, char *buf, int64_t len, int64_t offset);
// Bytes written to the data file, or -EINVAL / -EIO. Only a full count means the segment may
// be marked present. Takes no lock.
int64_t Data_write(Cache *cf, const char *buf, int64_t len, int64_t offset);

// ---- segment sums (sums.cc) ----
// The CRC32C (Castagnoli) of `len` bytes, continued from `crc`, the sum of what came before (0
// for nothing): crc32c(crc32c(0, a), b) is the sum of a followed by b.
uint32_t crc32c(uint32_t crc, const void *data, size_t len);
// The sums file of a pair, below sums_dir by the cache key: a header (the 8 bytes "TWSUMS32",
// blksz as 4 bytes and segbc as 8, little-endian) and then the CRC32C of each segment, 4 bytes
// each, in the order of the segments; 0 where none is kept.
static const int64_t SUMS_HEADER_SIZE = 20;
// Allocates cf->sums and fills it from the sums file. A file that is damaged or of another
// layout gives the sums it holds whole, zeros for the others, whose segments then fail their
// check. No file: when the pair was left by a build that kept none (sums_began, and a meta
// file last changed before it), its segments are taken as they are once (cf->sums_trusted);
// otherwise the sums were lost, and the pair's stored segments are dropped (its bitmap cleared).
void Sums_read(Cache *cf) REQUIRES(cf->bitmap_lock);
// Writes the whole sums file (making its directories below sums_dir when missing): 0, or -1
// (logged). Takes bitmap_lock to copy the sums, and writes them without it.
int Sums_write(Cache *cf) EXCLUDES(cf->bitmap_lock);

// ---- lifecycle (lifecycle.cc) ----
// The link's Cache of the file's `version`, shared by the openers of that version, with its
// files validated or rebuilt; or null. An open Cache of another version stays with its openers,
// its pair taken out of the directories (Cache_drop_changed), and this version gets a pair of
// its own. The caller holds a look-up reference on the link's table for the call; a new Cache
// takes one of its own, which its last close gives back.
Cache *Cache_open(Link *link, const FileVersion &version) EXCLUDES(cf_lock);
// Cache_open of the link's version now.
Cache *Cache_open(Link *link) EXCLUDES(cf_lock);
// Lets one opener go. The last one first waits until no background download holds the Cache,
// so that the segments they store are marked in the meta file by the time it returns (unless an
// open of the file comes meanwhile and takes the Cache over).
void Cache_close(Cache *cf) EXCLUDES(cf_lock);
// One more holder of the Cache, for a caller that holds it already: a reader for its wait, a
// launcher for its background download.
void Cache_ref(Cache *cf) EXCLUDES(cf_lock);
// Lets one holder go; the last one writes the sums and the bitmap back and frees the Cache.
void Cache_unref(Cache *cf) EXCLUDES(cf_lock);
// The open Cache of a link, or null.
Cache *Cache_of(const Link *link) EXCLUDES(cf_lock);
// Whether the link's file may be cached at all (CacheSpace_fits); when not, it is read without
// the cache, as one line has said.
bool Cache_fits(const Link *link);
// Whether both files of `key` exist and are not empty (a lone survivor is removed).
bool Cache_exist(const char *key);
// Removes the pair of the link's cache files.
void Cache_delete(Link *link);
// Makes the pair anew for the file's `version`, with an empty bitmap: 0, or 1 when it cannot be
// made.
int Cache_create(Link *link, const FileVersion &version);
// A Cache held once, by one opener, with no files; Cache_free ends one that never had a holder
// besides (its release, in Cache_close and Cache_unref, calls it).
Cache *Cache_alloc();
void Cache_free(Cache *cf);
// The name of a file's cache files (the listing source's), a heap string; null when none.
char *Cache_key(const Link *link);

// The file changed on the server (a download found it so, or an open of the new version came):
// the pair is removed from the directories once, and the Cache is stale from then on: its
// openers read what it holds (its files stay open), fetch nothing more into it, and its last
// close writes nothing. Takes no lock.
void Cache_drop_changed(Cache *cf);

// ---- disk space (space.cc) ----
// The cache directory's bytes on disk are its files' allocated blocks. Each cached file (a key:
// its meta, data and sums files together) counts what it holds, plus what is reserved for
// segments on their way; everything else there (directories, table files) counts as found at
// start-up and every minute after. --cache-limit bounds the sum at every moment: a reservation
// that would pass it evicts whole files, least recently read first, never one that is open, or
// fails. Whatever the limit, a reservation never takes the file system below 5% free.
// The state at start-up: the cached files, their bytes and last-read times (the meta files'
// times), and files past --cache-max-age removed. Without it the accounting starts from
// nothing. Tables and directories are not counted.
void CacheSpace_init();
// Once the FUSE host serves: with an age limit, a thread that removes files as they come of age.
void CacheSpace_serve();
// Whether a file of `size` bytes in segments of `blksz` may be cached now: not when it would
// need, with its meta and sums files, more than the limit, or more than the limit leaves beside
// the other files held open, nor when it is larger than the free space or than a bitmap can
// count. Otherwise one line (once per file) says it is read without the cache.
bool CacheSpace_fits(const char *key, int64_t size, int32_t blksz);
// A key's files are in use from CacheSpace_open to CacheSpace_close: never evicted meanwhile.
// The close gives the time of the last read, 0 when none was made while open.
void CacheSpace_open(const char *key);
void CacheSpace_close(const char *key, int64_t last_read);
// Room for `bytes` more on disk for the key's files: true, counted from now on, or false (the
// limit or the floor, with nothing left to evict).
bool CacheSpace_reserve(const char *key, int64_t bytes);
// A reservation is over (used or not): the key's files are measured again.
void CacheSpace_settle(const char *key, int64_t reserved);
// The bytes a segment may add to the disk: its span rounded out to the file system's blocks,
// and one block more for the file system's own records.
int64_t CacheSpace_segment_bytes(int64_t offset, int64_t len);
// The bytes the cache directory takes as accounted now (for tests and counters).
int64_t CacheSpace_used();

// ---- the segment protocol (segment.cc) ----
// The list of downloads in progress, with the Cache's active_dl_lock held.
ActiveDownload *ActiveDownload_find(Cache *cf, int64_t offset) REQUIRES(cf->active_dl_lock);
// A new record for `offset` at the head of the list, holding the list's reference; returned.
ActiveDownload *ActiveDownload_add(Cache *cf, int64_t offset) REQUIRES(cf->active_dl_lock);
// Takes the record off the list with the download's result, marks it done, wakes its readers
// and drops the list's reference.
void ActiveDownload_remove(Cache *cf, int64_t offset, int64_t result = 0) REQUIRES(cf->active_dl_lock);
// Drops one reference; the last frees the record and its bytes.
void ActiveDownload_unref(ActiveDownload *ad) REQUIRES(*ad->lock);

// The most segments one download fetches with one request.
static const int MAX_RUN = 8;
// The most segments a Cache has on their way at once in the background (its bgdl_slots: the
// connection limit, up to this).
static const int MAX_WINDOW = 16;
// The caller holds the Cache and a slot of bgdl_sem, and has listed an ActiveDownload for each
// of the `count` (at most MAX_RUN) segments from `offset` on, which the background thread
// fetches with one request; with `check`, the one stored segment at `offset`, which the thread
// checks against its sum (and downloads again should it not match). The thread holds the Cache
// and the slot until it has taken its records off the list.
void Cache_bgdl_launcher(Cache *cf, int64_t offset, int count = 1, bool check = false)
    EXCLUDES(cf->active_dl_lock);
void *Cache_bgdl(void *arg);
// Downloads the segment of the listed record `ad` in this thread: into the record's memory,
// and on into the data file, in blocks reserved for it, when there is room; either way its
// joined readers take its bytes as they arrive. A segment stored whole is marked present with
// its sum, already checked for this open. The record is then taken off the list with the
// result: the byte count, or a negative errno.
int64_t Cache_segment_download(Cache *cf, ActiveDownload *ad) EXCLUDES(cf->bitmap_lock, cf->active_dl_lock);

// Where the bytes of a read went: a part lies in the data file `fd` at `offset` (fd >= 0;
// nothing was copied for it), or was copied into the caller's buffer at `at`. Parts follow each
// other in the order of the file.
struct CacheReadPart {
    int fd;
    int64_t offset;
    int64_t at;
    int64_t len;
};
struct CacheReadParts {
    static const int MAX = 8;
    CacheReadPart part[MAX];
    int count = 0;
    // Bytes of the read that came from the data file rather than from a download: what the
    // counters call served from the cache.
    int64_t from_disk = 0;
};

// Segments a cached reader has fetched ahead for a run of sequential reads `run` bytes long.
int Cache_segments_ahead(const Cache *cf, int64_t run);
// Bytes placed in buf, 0 at or past the end, or a negative errno. The caller holds the Cache (it
// reads for an opener, between Cache_open and Cache_close). `ahead`: how many segments
// after the one read may be fetched in the background meanwhile (the reader reads on
// sequentially); 0 for a random access, which fetches only what it touches. With `parts`, the
// pieces checked and stored in the data file are not copied but named there (the FUSE host
// splices them to the kernel), as long as there is room for parts; the rest is copied.
int64_t Cache_read(Cache *cf, char *buf, int64_t len, int64_t offset, int ahead = 1,
                   CacheReadParts *parts = nullptr);
int64_t Cache_read_segment(Cache *cf, char *dest, int64_t len, int64_t p, int ahead = 1,
                           CacheReadPart *part = nullptr, bool *from_disk = nullptr);
