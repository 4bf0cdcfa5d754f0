// fuse_local.cc: the operations of the read-only mount. Attributes and listings come straight
// from the directory model; reads from the cache or directly from the server; the extended
// attributes user.tarnwick.url and user.tarnwick.cached from the link and the cache's meta file.
#define FUSE_USE_VERSION 314
#include "fuse_local.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <fuse.h>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cache/cache.h"
#include "cache/usage.h"
#include "config.h"
#include "content/content.h"
#include "link/link.h"
#include "log.h"
#include "mounts.h"
#include "network.h"
#include "stats.h"
#include "url.h"

// What an open of a file found, for the life of its handle: the link, whose table stays
// referenced until fs_release, and the file's Cache when it is read through the cache.
//
// Versions: an open reads one version of the file, the one it found as it opened (its first
// request asks the server); its reads give bytes of that version only, from the read-ahead or
// its Cache, or fail with EIO once the server has another and the bytes are not at hand. An open
// that has handed no byte to the kernel yet follows a change its reads meet instead (a new turn).
// The kernel keeps one page cache and one size per file: an open of a version while a
// page-cache open of another one is open passes the page cache by (direct I/O), and the kernel
// is shown the version of the page-cache opens for as long as there are any (open_files).
struct FileHandle {
    Link *link;
    Mutex lock;
    FileVersion version GUARDED_BY(lock);
    // Moved on each time the open follows a change: a read of an earlier turn hands nothing over.
    int turn GUARDED_BY(lock);
    bool returned GUARDED_BY(lock); // a byte of this open went to the kernel
    std::atomic<Cache *> cf;        // null: read from the server
    std::atomic<Prefetch *> pf;     // read from the server: the read-ahead
    // Caches of the versions it followed away from, which reads of its earlier turns may still
    // use: closed with the handle.
    std::vector<Cache *> left GUARDED_BY(lock);
    bool direct; // its reads pass the kernel's page cache by
    ReadRun run; // whether its reads follow each other, and how far they have come
};

// When the mount started: the time of entries whose server gives none and whose table has no
// listing time either.
static int64_t mount_time;

// The entry's modification time. A server that sends no Last-Modified (nginx for its
// directories, say) leaves it at -1, which would show as 1969-12-31: such an entry shows the
// time its directory was listed instead.
static int64_t shown_time(const Link *link)
{
    int64_t time = link->time;
    if (time >= 0)
        return time;
    int64_t listed = link->linktbl->index_time;
    return listed > 0 ? listed : mount_time;
}

// The handles open now. The kernel sends a file's release when it likes, and an unmount may
// come first: the filesystem's end closes what is still open, so that meta files get the
// segments read, and a release after that finds its handle gone.
static Mutex handles_lock = MUTEX_INITIALIZER;
static std::unordered_set<FileHandle *> open_handles GUARDED_BY(handles_lock);

// The opens of one file, as the kernel sees them: how many read through its page cache, and the
// version they read, which is the one the kernel is shown while they are open.
struct OpenFile {
    int opens = 0;
    int page_cache = 0;
    FileVersion shown{};
};
static std::unordered_map<const Link *, OpenFile> open_files GUARDED_BY(handles_lock);
static std::atomic<int> open_file_count{0}; // open_files.size(), read without the lock

// The version the kernel is shown of a file: that of its page-cache opens, while there are any
// (the kernel cuts their reads at the size it knows, and serves them from the pages they
// filled), else the link's.
static FileVersion shown_version(const Link *link)
{
    if (open_file_count.load() > 0) {
        ScopedLock guard(&handles_lock, HERE);
        auto it = open_files.find(link);
        if (it != open_files.end() && it->second.page_cache > 0)
            return it->second.shown;
    }
    return Link_version(link);
}

// Tells the kernel to forget what it holds of the file at `path`: its attributes, which it asks
// for again before it reads on, and its pages. Only where no read of the file can be waiting on
// its pages: such a read holds them locked until it is answered, and the kernel waits for them.
static void kernel_forget(const char *path)
{
    struct fuse_context *context = fuse_get_context();
    if (context && context->fuse)
        fuse_invalidate_path(context->fuse, path);
}

// Ends a handle: its Caches closed, its link's table let go.
static void FileHandle_free(FileHandle *fh) NO_THREAD_SAFETY_ANALYSIS
{
    Stats_add(STAT_FILES_OPEN, -1);
    Prefetch_free(fh->pf.load());
    Cache_close(fh->cf.load());
    for (Cache *cf : fh->left)
        Cache_close(cf);
    LinkTable_unref(fh->link->linktbl);
    checked_mutex_destroy(&fh->lock, HERE);
    delete fh;
}

static FileHandle *file_handle(const struct fuse_file_info *fi)
{
    return reinterpret_cast<FileHandle *>(fi->fh);
}

// What a directory shows: the link count of a directory without subdirectories ("." and its
// entry in its parent), and the size of one block, which tools take for a directory that holds
// entries (some read a directory of size 0 as empty). It occupies no blocks: du counts files.
static void stat_directory(struct stat *stbuf)
{
    stbuf->st_mode = S_IFDIR | 0755;
    stbuf->st_nlink = 2;
    stbuf->st_size = 4096;
    stbuf->st_blksize = 4096;
    stbuf->st_blocks = 0;
}

// Nothing here is accessed or changed apart from the file itself: tools that look at the other
// times (find -newer, backup programs) see the modification time there too. Everything belongs
// to the mounting user.
static void stat_owner_and_times(struct stat *stbuf)
{
    stbuf->st_atim = stbuf->st_mtim;
    stbuf->st_ctim = stbuf->st_mtim;
    stbuf->st_uid = getuid();
    stbuf->st_gid = getgid();
}

// What the system sees of the file `link` in its version `version`, in a zeroed record.
static void file_stat(const Link *link, const FileVersion &version, struct stat *stbuf)
{
    stbuf->st_mtim.tv_sec = version.time >= 0 ? version.time : shown_time(link);
    stbuf->st_mtim.tv_nsec = 0;
    stbuf->st_mode = S_IFREG | 0444;
    stbuf->st_nlink = 1;
    stbuf->st_size = version.size;
    stbuf->st_blksize = 128 * 1024;
    // Blocks of 512 bytes, the last one partly used: du of a tree is the sum of its files
    // rounded up, as on a disk.
    stbuf->st_blocks = version.size > 0 ? (version.size + 511) / 512 : 0;
    stat_owner_and_times(stbuf);
}

// What the system sees of a confirmed entry (false for one that is not, which has no
// attributes), in a zeroed record: a file as the kernel is shown it (shown_version).
static bool link_stat(const Link *link, struct stat *stbuf)
{
    switch (Link_type(link)) {
    case LINK_FILE:
        file_stat(link, shown_version(link), stbuf);
        return true;
    case LINK_DIR:
        stbuf->st_mtim.tv_sec = shown_time(link);
        stbuf->st_mtim.tv_nsec = 0;
        stat_directory(stbuf);
        stat_owner_and_times(stbuf);
        return true;
    default:
        return false;
    }
}

static int fs_getattr(const char *path, struct stat *stbuf, struct fuse_file_info *fi) noexcept
{
    memset(stbuf, 0, sizeof(struct stat));
    // Asked for an open file (before a read of it, say): the version that open reads, whatever
    // the server has by now.
    if (FileHandle *fh = fi ? file_handle(fi) : nullptr) {
        FileVersion version;
        {
            ScopedLock guard(&fh->lock, HERE);
            version = fh->version;
        }
        file_stat(fh->link, version, stbuf);
        return 0;
    }
    if (path && strcmp(path, "/") != 0) {
        int err = -ENOENT;
        LinkRef link(path_to_Link(path, &err));
        if (!link)
            return err;
        return link_stat(link.get(), stbuf) ? 0 : -ENOENT;
    }
    stat_directory(stbuf);
    // The root shows the time of its page like every other directory.
    if (const Link *root = LinkSystem_root_head())
        stbuf->st_mtim.tv_sec = shown_time(root);
    stat_owner_and_times(stbuf);
    return 0;
}

// Whether a file of `n` bytes is read through the cache.
static bool cacheable(const Link *link, int64_t n)
{
    return cache_system_enabled && n > 0 && n >= CONFIG.cache_min_size &&
           static_cast<uint64_t>(n) <= static_cast<uint64_t>(CONFIG.cache_max_size) && Cache_fits(link);
}

// The Cache of the file's `version` for a new open; null (said) when it cannot be had: the file
// is then read from the server directly, and the mount goes on.
static Cache *open_cache(Link *link, const FileVersion &version, const char *path)
{
    Cache *cf = Cache_open(link, version);
    if (!cf)
        log_printf(LOG_ERROR, HERE, "Cache file creation failure for %s.\n", path);
    return cf;
}

// The version the server has of a file whose Cache does not hold it whole: a file of one
// segment is read from its start, which fetches it, as its reader would (the answer says which
// version came); a larger one is asked for with a header request.
static FileVersion cache_check(Cache *cf)
{
    FileVersion now = cf->version;
    if (now.size <= cf->blksz) {
        char byte;
        if (Cache_read(cf, &byte, 1, 0, 0) < 0)
            now = Link_version(cf->link);
    } else {
        Link_check(cf->link, &now);
    }
    return now;
}

// The open's first look at its file, before the handle is shared: its Cache, or its read-ahead
// with its first request made, of the version the server has now, which the open takes when
// it changed. A Cache that holds the whole file needs no request. What goes wrong meanwhile is
// left to the reads. The version.
static FileVersion open_version(FileHandle *fh, const char *path) NO_THREAD_SAFETY_ANALYSIS
{
    Link *link = fh->link;
    FileVersion version = Link_version(link);
    Cache *cf = cacheable(link, version.size) ? open_cache(link, version, path) : nullptr;
    // A file that keeps changing while it is asked for is left to the reads after a few turns.
    for (int turn = 0; turn < 3 && cf && !Cache_holds_all(cf); turn++) {
        FileVersion now = cache_check(cf);
        if (now.same_file(version))
            break;
        Cache_close(cf);
        version = now;
        cf = cacheable(link, now.size) ? open_cache(link, now, path) : nullptr;
    }
    fh->cf = cf;
    if (!cf) {
        Prefetch *pf = Prefetch_new(link, version);
        Prefetch_check(pf);
        version = Prefetch_version(pf);
        fh->pf = pf;
    }
    fh->version = version;
    return version;
}

// Counts a new open of its file, of `version`: true when it reads through the kernel's page
// cache, false when a page-cache open of another version is open (this one then passes the
// cache by). *first: it is the file's first page-cache open, and the kernel is to forget what it
// held of the file (an older version's size and time).
static bool register_open(FileHandle *fh, const FileVersion &version, bool *first) EXCLUDES(handles_lock)
{
    ScopedLock guard(&handles_lock, HERE);
    open_handles.insert(fh);
    OpenFile &of = open_files[fh->link];
    open_file_count.store(static_cast<int>(open_files.size()));
    of.opens++;
    *first = false;
    if (of.page_cache > 0 && !of.shown.same_file(version))
        return false;
    if (of.page_cache == 0) {
        of.shown = version;
        *first = true;
    }
    of.page_cache++;
    return true;
}

// Counts an open of its file less; true when it was the last page-cache open of a version the
// link no longer has: the kernel is to forget it, and show the new one.
static bool unregister_open(FileHandle *fh) REQUIRES(handles_lock)
{
    auto it = open_files.find(fh->link);
    if (it == open_files.end())
        return false;
    OpenFile &of = it->second;
    bool forget = false;
    if (!fh->direct && --of.page_cache == 0)
        forget = !of.shown.same_file(Link_version(fh->link));
    if (--of.opens == 0) {
        open_files.erase(it);
        open_file_count.store(static_cast<int>(open_files.size()));
    }
    return forget;
}

static int fs_open(const char *path, struct fuse_file_info *fi) noexcept
{
    log_printf(LOG_DEBUG, HERE, "%s\n", path);
    int err = -ENOENT;
    LinkRef link(path_to_Link(path, &err));
    if (!link)
        return err;
    // The mount is read-only: any open for writing is refused.
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    if (cache_system_enabled && link->content_length == 0) {
        fi->fh = 0; // nothing to read, nothing to hold
        Stats_add(STAT_FILES_OPEN);
        return 0;
    }
    FileHandle *fh = new FileHandle{};
    checked_mutex_init(&fh->lock, nullptr, HERE);
    fh->link = link.release();
    FileVersion version = open_version(fh, path);
    Stats_add(STAT_FILES_OPEN);
    bool first;
    fh->direct = !register_open(fh, version, &first);
    fi->direct_io = fh->direct;
    // No read of the file is on its way through the page cache: the kernel may be told now.
    if (first)
        kernel_forget(path);
    fi->fh = reinterpret_cast<uint64_t>(fh);
    return 0;
}

// Reads whose turn a change came between are read again, at most this often.
static const int FOLLOW_TURNS = 3;

// Whether an open may follow a change to `now`: one that has handed nothing over yet, and that
// passes the page cache by, or reads through it alone (the pages are the file's, not the
// open's) and to a version no longer than its own (the kernel cuts reads at the size it was
// shown). The kernel is shown the new version from then on.
static bool may_follow(FileHandle *fh, const FileVersion &now) REQUIRES(fh->lock)
{
    if (fh->returned)
        return false;
    if (fh->direct)
        return true;
    if (now.size > fh->version.size)
        return false;
    ScopedLock guard(&handles_lock, HERE);
    auto it = open_files.find(fh->link);
    if (it == open_files.end() || it->second.page_cache != 1)
        return false;
    it->second.shown = now;
    return true;
}

// The open follows the change a read of its turn `turn` met: a new turn, of the link's version
// now, with a Cache of that version or the read-ahead moved to it. False when it may not.
static bool follow(FileHandle *fh, int turn) EXCLUDES(fh->lock)
{
    ScopedLock guard(&fh->lock, HERE);
    if (fh->turn != turn)
        return true; // another read of the open followed already
    FileVersion now = Link_version(fh->link);
    if (now.same_file(fh->version) || !may_follow(fh, now))
        return false;
    fh->version = now;
    fh->turn++;
    if (Cache *cf = fh->cf.load()) {
        // Reads of the last turn may still use it: it goes with the handle.
        fh->left.push_back(cf);
        fh->cf = cacheable(fh->link, now.size) ? Cache_open(fh->link, now) : nullptr;
    }
    if (fh->cf.load())
        return true;
    if (Prefetch *pf = fh->pf.load())
        Prefetch_follow(pf, now);
    else
        fh->pf = Prefetch_new(fh->link, now);
    return true;
}

// One read of an open, of its version only: the bytes, or a negative errno. *cached: the bytes
// came through its Cache, which named the parts that lie in its data file in *parts.
static int64_t read_handle(FileHandle *fh, char *mem, size_t size, off_t offset, CacheReadParts *parts,
                           bool *cached) EXCLUDES(fh->lock)
{
    int64_t run = ReadRun_advance(&fh->run, offset, static_cast<int64_t>(size));
    for (int turns = 0;; turns++) {
        int turn;
        {
            ScopedLock guard(&fh->lock, HERE);
            turn = fh->turn;
        }
        Cache *cf = fh->cf.load();
        *cached = cf != nullptr;
        int64_t result =
            cf ? Cache_read(cf, mem, static_cast<int64_t>(size), offset, Cache_segments_ahead(cf, run), parts)
               : Prefetch_read(fh->pf.load(), mem, size, offset, run);
        bool changed;
        {
            ScopedLock guard(&fh->lock, HERE);
            if (fh->turn != turn) {
                // Bytes of the version the open followed away from: never handed over.
                if (turns < FOLLOW_TURNS)
                    continue;
                return -EIO;
            }
            if (result >= 0) {
                fh->returned = fh->returned || result > 0;
                return result;
            }
            changed = !Link_version(fh->link).same_file(fh->version);
        }
        if (!changed || turns >= FOLLOW_TURNS || !follow(fh, turn))
            return result;
    }
}

// A reply of `count` buffers for the FUSE host, which releases it and every memory buffer in it
// with free().
static struct fuse_bufvec *bufvec_new(size_t count)
{
    size_t bytes = sizeof(struct fuse_bufvec) + (count > 1 ? count - 1 : 0) * sizeof(struct fuse_buf);
    struct fuse_bufvec *vec = static_cast<struct fuse_bufvec *>(calloc(1, bytes));
    if (vec)
        vec->count = count;
    return vec;
}

// Reads a file, into buffers the FUSE host sends on: the bytes of a cached file that
// lie checked in its data file are named by descriptor and place, so that the host splices them
// from the page cache to the kernel without a copy of ours; the rest come in memory.
static int fs_read_buf(const char *, struct fuse_bufvec **bufp, size_t size, off_t offset,
                       struct fuse_file_info *fi) noexcept
{
    FileHandle *fh = file_handle(fi);
    char *mem = static_cast<char *>(malloc(size > 0 ? size : 1));
    CacheReadParts parts;
    int64_t result = 0;
    bool cached = false;
    if (!mem)
        result = -ENOMEM;
    else if (fh)
        result = read_handle(fh, mem, size, offset, &parts, &cached);
    if (result > 0) {
        Stats_add(STAT_SERVED, result);
        if (cached)
            Stats_add(STAT_SERVED_CACHE, parts.from_disk);
    }
    if (result <= 0 || !cached) {
        parts.count = 0;
        if (result > 0)
            parts.part[parts.count++] = CacheReadPart{-1, offset, 0, result};
    }
    struct fuse_bufvec *vec = result >= 0 ? bufvec_new(static_cast<size_t>(parts.count)) : nullptr;
    if (!vec) {
        free(mem);
        return result < 0 ? static_cast<int>(result) : -ENOMEM;
    }
    bool mem_used = false;
    for (int i = 0; i < parts.count; i++) {
        const CacheReadPart &part = parts.part[i];
        struct fuse_buf &buf = vec->buf[i];
        buf.size = static_cast<size_t>(part.len);
        if (part.fd >= 0) {
            buf.flags = static_cast<enum fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
            buf.fd = part.fd;
            buf.pos = part.offset;
        } else if (part.at == 0 && !mem_used) {
            buf.mem = mem;
            mem_used = true;
        } else {
            // Each memory buffer is released on its own: a part after another gets its own copy.
            buf.mem = malloc(static_cast<size_t>(part.len));
            if (!buf.mem) {
                vec->count = static_cast<size_t>(i);
                result = -ENOMEM;
                break;
            }
            memcpy(buf.mem, mem + part.at, static_cast<size_t>(part.len));
        }
    }
    if (!mem_used)
        free(mem);
    if (result < 0) {
        for (size_t i = 0; i < vec->count; i++)
            if (!(vec->buf[i].flags & FUSE_BUF_IS_FD))
                free(vec->buf[i].mem);
        free(vec);
        return static_cast<int>(result);
    }
    *bufp = vec;
    return 0;
}

static int fs_release(const char *path, struct fuse_file_info *fi) noexcept
{
    log_printf(LOG_DEBUG, HERE, "%s\n", path);
    FileHandle *fh = file_handle(fi);
    if (!fh) {
        Stats_add(STAT_FILES_OPEN, -1); // an empty file's open, which holds nothing
        return 0;
    }
    bool forget;
    {
        ScopedLock guard(&handles_lock, HERE);
        // Gone already: the filesystem's end has closed it.
        if (open_handles.erase(fh) == 0)
            return 0;
        forget = unregister_open(fh);
    }
    FileHandle_free(fh);
    // The last reader of the file's pages is gone: nothing waits on them.
    if (forget)
        kernel_forget(path);
    return 0;
}

static int fs_opendir(const char *path, struct fuse_file_info *fi) noexcept
{
    int err = -ENOENT;
    LinkTable *linktbl = path_to_LinkTable(path, &err);
    if (!linktbl)
        return err;
    fi->fh = reinterpret_cast<uint64_t>(linktbl); // the look-up's reference, dropped in fs_releasedir
    return 0;
}

// A listing is handed over in pieces, each from the offset of the last entry the kernel has:
// "." is 1, ".." 2, and the link at index i of the table i + 2. A table only grows by appending
// while it is open, so an offset names the same entry for the life of the handle.
static int fs_readdir(const char *, void *buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) noexcept
{
    LinkTable *linktbl = reinterpret_cast<LinkTable *>(fi->fh);
    if (!linktbl)
        return -ENOENT;
    const auto none = static_cast<fuse_fill_dir_flags>(0);
    if (offset < 1 && filler(buf, ".", nullptr, 1, none))
        return 0;
    if (offset < 2 && filler(buf, "..", nullptr, 2, none))
        return 0;
    // When the kernel asks for attributes with the names, confirmed entries come with theirs, so
    // that `ls -l` and `du` find them in the kernel's cache instead of asking for each one.
    bool plus = flags & FUSE_READDIR_PLUS;
    for (int32_t i = std::max<int32_t>(1, static_cast<int32_t>(offset) - 1); i < linktbl->size; i++) {
        Link *link = linktbl->links[i];
        // Entries that temporary failures left unconfirmed show again once confirmed; entries a
        // refresh found gone no more.
        if (Link_type(link) == LINK_INVALID || link->deferred.load() || link->gone.load())
            continue;
        struct stat st {
        };
        bool full = plus && link_stat(link, &st) ? filler(buf, link->linkname, &st, i + 2, FUSE_FILL_DIR_PLUS)
                                                 : filler(buf, link->linkname, nullptr, i + 2, none);
        if (full)
            break;
    }
    return 0;
}

static int fs_releasedir(const char *path, struct fuse_file_info *fi) noexcept
{
    LinkTable *linktbl = reinterpret_cast<LinkTable *>(fi->fh);
    if (linktbl) {
        // Tables are remembered for --dir-cache-time; with 0, every directory but the root is
        // dropped once nobody holds it, and built again at its next use.
        if (CONFIG.dir_cache_time <= 0 && strcmp(path, "/") != 0)
            LinkTable_mark_orphaned(linktbl);
        LinkTable_unref(linktbl);
    }
    return 0;
}

// The extended attributes of every entry: where it comes from, and for a file how much of it the
// cache holds. Both come from memory and the cache's meta file: listing or reading them makes no
// request of its own (the look-up of the path is the one its stat made).
static const char XATTR_URL[] = "user.tarnwick.url";
static const char XATTR_CACHED[] = "user.tarnwick.cached";

// An attribute's value (or the list of names) as the host wants it: its length for a size of
// 0, -ERANGE when it does not fit.
static int xattr_reply(const std::string &text, char *value, size_t size)
{
    if (size == 0)
        return static_cast<int>(text.size());
    if (size < text.size())
        return -ERANGE;
    memcpy(value, text.data(), text.size());
    return static_cast<int>(text.size());
}

// The URL of the entry at `path`, whether it is a file, and, unless `cached` is null, the bytes
// the cache holds of a file. 0, or a negative errno.
static int entry_attributes(const char *path, std::string *url, bool *is_file, int64_t *cached)
{
    *is_file = false;
    if (strcmp(path, "/") == 0) {
        const Link *root = LinkSystem_root_head();
        if (!root)
            return -ENOENT;
        *url = url_for_log(root->f_url);
        return 0;
    }
    int err = -ENOENT;
    LinkRef link(path_to_Link(path, &err));
    if (!link)
        return err;
    LinkType type = Link_type(link.get());
    if (type != LINK_FILE && type != LINK_DIR)
        return -ENOENT;
    // Credentials never show: url_for_log masks them.
    *url = url_for_log(link->f_url);
    *is_file = type == LINK_FILE;
    if (cached && *is_file)
        *cached = Cache_bytes_held(link.get());
    return 0;
}

static int fs_getxattr(const char *path, const char *name, char *value, size_t size) noexcept
{
    bool want_url = strcmp(name, XATTR_URL) == 0;
    // Tools ask every entry for attributes of other namespaces (ls -l for security.selinux and
    // ACLs): "not supported" makes them stop asking for the rest of the filesystem, where "no
    // such attribute" would cost `ls -l` two requests per entry.
    if (strncmp(name, "user.", 5) != 0)
        return -EOPNOTSUPP;
    if (!want_url && strcmp(name, XATTR_CACHED) != 0)
        return -ENODATA;
    std::string url;
    bool is_file;
    int64_t cached = 0;
    int err = entry_attributes(path, &url, &is_file, want_url ? nullptr : &cached);
    if (err)
        return err;
    if (want_url)
        return xattr_reply(url, value, size);
    // A directory has no bytes in the cache.
    return is_file ? xattr_reply(std::to_string(cached), value, size) : -ENODATA;
}

static int fs_listxattr(const char *path, char *list, size_t size) noexcept
{
    std::string url;
    bool is_file;
    int err = entry_attributes(path, &url, &is_file, nullptr);
    if (err)
        return err;
    std::string names(XATTR_URL, sizeof XATTR_URL);
    if (is_file)
        names.append(XATTR_CACHED, sizeof XATTR_CACHED);
    return xattr_reply(names, list, size);
}

// Whether the FUSE host detaches: it stays in the foreground only for -f or -d, which the option
// loop hands over as entries of their own.
static bool host_detaches;

// The front end's part once the mount serves (fuse_local_init).
static void (*serving)(bool detached);

// The mount point, as the FUSE host mounts it (the last entry of its vector).
static std::string mount_point;

// The kernel's read-ahead of this mount, in KiB: its reads then reach the filesystem in
// requests of up to a MiB (with max_write, which sets the largest request), instead of 128 KiB
// each, and a sequential reader has several in flight.
static const int READ_AHEAD_KB = 4096;

// Raises the read-ahead of the mount's backing device (/sys/class/bdi/MAJ:MIN/read_ahead_kb),
// which the kernel lets only root change; the INIT reply can only lower it. The device comes
// from /proc/self/mountinfo, not from a stat of the mount point, which would wait for this
// very INIT to end.
static void raise_read_ahead()
{
    MountEntry mounted;
    if (!mount_at(mount_point, &mounted))
        return;
    std::ofstream knob("/sys/class/bdi/" + mounted.device + "/read_ahead_kb");
    knob << READ_AHEAD_KB << "\n";
    knob.flush();
    if (!knob)
        log_printf(LOG_DEBUG, HERE, "read-ahead of %s stays the kernel's\n", mount_point.c_str());
}

// The largest read of a mount with the cache (see fuse_local_init): 252 pages.
static const unsigned SPLICE_MAX_READ = 252 * 4096;

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *) noexcept
{
    serving(host_detaches);
    std::string url = url_for_log(mounted_origin_url());
    log_printf(LOG_NOTICE, HERE, "Mounted %s on %s\n", url.c_str(), mount_point.c_str());
    // Read requests of up to a MiB (libfuse sizes them after max_write), and as much read-ahead
    // as the kernel offers.
    conn->max_write = 1 << 20;
    conn->max_readahead = UINT32_MAX;
    conn->max_background = 16;
    // Attributes with every listing (the kernel's own choice would leave most of a large
    // directory to one look-up per entry): `ls -l` then asks nothing more.
    if (conn->capable & FUSE_CAP_READDIRPLUS)
        conn->want = (conn->want | FUSE_CAP_READDIRPLUS) & ~FUSE_CAP_READDIRPLUS_AUTO;
    // Replies named by descriptor (cached bytes in their data files) go from the page cache to
    // the kernel by splice. Memory replies would take a copy more that way: only a mount with
    // the cache asks for it.
    if (cache_system_enabled) {
        conn->max_read = SPLICE_MAX_READ;
        if (conn->capable & FUSE_CAP_SPLICE_WRITE)
            conn->want |= FUSE_CAP_SPLICE_WRITE;
    }
    raise_read_ahead();
    return nullptr;
}

static void fs_destroy(void *) noexcept
{
    // The mount is over: every transfer and every wait on one ends now, and tables being saved
    // are written to the end.
    NetworkSystem_shutdown();
    LinkSystem_shutdown();
    std::unordered_set<FileHandle *> open;
    {
        ScopedLock guard(&handles_lock, HERE);
        open.swap(open_handles);
        open_files.clear();
        open_file_count.store(0);
    }
    for (FileHandle *fh : open)
        FileHandle_free(fh);
    // The last counts of repeated failures, whatever their age, and what the mount did.
    log_repeats_flush(true);
    log_printf(LOG_NOTICE, HERE, "Unmounted %s; %s\n", mount_point.c_str(), Stats_line().c_str());
}

// Whether the host will mount (no -h or -V in the vector), and whether it then detaches.
static bool host_mounts(int argc, char **argv, bool *detaches)
{
    *detaches = true;
    bool mounting = true;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-o") == 0)
            i++;
        else if (strcmp(argv[i], "-f") == 0 || strcmp(argv[i], "-d") == 0)
            *detaches = false;
        else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "-V") == 0)
            mounting = false;
    }
    return mounting;
}

// The host's vector: the front end's, with what the host needs of this adapter around it, and
// a null entry at its end.
static std::vector<char *> host_vector(int argc, char **argv)
{
    // libfuse 3.14 hands its own default idle-thread limit (UINT_MAX) to a check that refuses it
    // with "Ignoring invalid max threads value 4294967295 > max (100000)." on every mount. The
    // largest valid value keeps what that default means (idle threads are never ended); it
    // stands first, so a max_idle_threads of the user's own later in the vector still wins.
    static char idle_option[] = "-o";
    static char idle_value[] = "max_idle_threads=100000";
    // The file system's type is fuse.tarnwick whatever the program is called, so that a second
    // mount on top of this one is recognised (and mount -t finds its helper). The mount is
    // read-only to the kernel, which then refuses every change with EROFS itself; "ro" comes
    // last, so that no "rw" of the user's undoes it.
    static char type_option[] = "-o";
    static char type_value[] = "subtype=tarnwick";
    static char ro_option[] = "-o";
    static char ro_value[] = "ro";
    std::vector<char *> host_argv = {argv[0], idle_option, idle_value, type_option, type_value};
    // A reply spliced to the kernel passes through a pipe, which an unprivileged process may
    // not grow past 1 MiB (/proc/sys/fs/pipe-max-size): the host needs room for the reply, its
    // header and a page for each buffer besides. Reads of a mount with the cache are kept to
    // 252 pages, so that their replies fit.
    static char splice_option[] = "-o";
    static std::string splice_value = "max_read=" + std::to_string(SPLICE_MAX_READ);
    if (cache_system_enabled) {
        host_argv.push_back(splice_option);
        host_argv.push_back(splice_value.data());
    }
    host_argv.insert(host_argv.end(), argv + 1, argv + argc);
    host_argv.push_back(ro_option);
    host_argv.push_back(ro_value);
    host_argv.push_back(nullptr);
    return host_argv;
}

int fuse_local_init(int argc, char **argv, void (*serving_hook)(bool detached))
{
    mount_time = time(nullptr);
    serving = serving_hook;
    if (argc > 1)
        mount_point = argv[argc - 1];
    bool mounting = host_mounts(argc, argv, &host_detaches);
    // Said while the terminal still shows it: once detached, standard error is /dev/null.
    if (mounting && host_detaches && !log_has_file() && !log_syslog_reachable())
        log_printf(LOG_WARNING, HERE,
                   "The system log cannot be reached: in the background this mount's log lines go "
                   "nowhere; --log-file FILE keeps them\n");
    std::vector<char *> host_argv = host_vector(argc, argv);

    struct fuse_operations ops {
    };
    ops.getattr = fs_getattr;
    ops.open = fs_open;
    ops.read_buf = fs_read_buf;
    ops.release = fs_release;
    ops.opendir = fs_opendir;
    ops.readdir = fs_readdir;
    ops.releasedir = fs_releasedir;
    ops.getxattr = fs_getxattr;
    ops.listxattr = fs_listxattr;
    ops.init = fs_init;
    ops.destroy = fs_destroy;
    return fuse_main_real(static_cast<int>(host_argv.size()) - 1, host_argv.data(), &ops, sizeof(ops),
                          nullptr);
}
