// link/table.h: the records of the directory model, its bottom layer. Owns the Link and
// LinkTable records with their texts and versions, their references and orphan marks, the
// arrays a refresh replaced (retired until nobody walks them), each table's name index and the
// names its server had not, the list of tables held in memory with its bound, and the
// process-wide root_link_table, root_url_len and link_lock.
// May call: the base (util, log, url, config, stats). Nothing of the layers above it (the
// listing parsers, link/parse.h; the model, link/link.h), which it knows only as the opaque
// Fill a table points to.
// link_lock guards every table's refcount, orphaned, parent, parent_link, name index, names
// missed, retired arrays and fills, and every link's next. Tables are built unlocked and
// attached under it. Locks, and the only orders in which they nest:
//   link_lock     before lru_lock (a leaf)
//   transfer_lock before version_lock (a leaf: a header request's completion writes a version)
// The model takes threads_lock inside link_lock (link.h). Readers walk a published table's
// array without link_lock: the array only grows by appending (LinkTable_append_links), and
// what it replaces is freed once nobody holds the table (LinkTable_tidy).
// References: the functions of table.cc are the only code that changes a refcount; every other
// function (LinkTable_ref, LinkTable_unref, the walks of path.cc, the LinkRef guard) goes
// through them.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "url.h"
#include "util.h"

struct Fill;
struct LinkTable;
struct LinkNameIndex;
struct NameMisses;
struct RetiredArrays;

extern Mutex link_lock;

#define MAX_FILENAME_LEN 255
#define MAX_PATH_LEN 1024

// The character codes are also the bytes stored in table files.
enum LinkType : int32_t {
    LINK_HEAD = 'H',
    LINK_DIR = 'D',
    LINK_FILE = 'F',
    LINK_INVALID = 'I',
    LINK_UNINITIALISED_FILE = 'U',
    LINK_UNINITIALISED_DIR = 'V',
};

// What tells one content of a file from another: its size, its time and, where its server
// sends one, a hash of its strong ETag (0: none known). Two versions are the same file when size
// and time agree and their ETags do wherever both are known (same_file).
struct FileVersion {
    int64_t size;
    int64_t time;
    uint64_t etag = 0;
    bool same_file(const FileVersion &o) const
    {
        return size == o.size && time == o.time && (etag == 0 || o.etag == 0 || etag == o.etag);
    }
};

// One directory entry. Always allocated zeroed by Link_new (or the loaders), never copied.
// Its strings are heap strings at their own length (a directory of 200,000 entries must not
// cost fixed-size arrays per entry), never null, set only through Link_set_text, and not
// changed once the table is published to other threads.
struct Link {
    LinkTable *linktbl; // the table holding this link; not owned
    char *linkname;     // shown name, no trailing "/"; at most 255 bytes
    char *linkpath;     // listing mode: the reference below the directory, encoded; empty from disk
    char *f_url;        // absolute URL of the entry, whole
    // type, content_length and time may change on an attached table (a re-request of
    // uninitialised links) while other threads read them: each is one atomic value.
    std::atomic<int32_t> type;
    std::atomic<int64_t> content_length;
    LinkTable *next GUARDED_BY(link_lock); // child table of a directory
    std::atomic<int64_t> time;
    // The hash of the file's strong ETag (FileVersion::etag), 0 when none is known. Size, time
    // and ETag of a published link change together, through Link_set_version.
    std::atomic<uint64_t> etag;
    // Left unconfirmed by temporary failures of its header requests: not listed, and asked
    // again when its directory is next opened.
    std::atomic<bool> deferred;
    // The server was found not to serve ranges for this file, and the line saying so is out.
    std::atomic<bool> no_ranges_reported;
    // No longer listed by its directory's page: not listed, not found by look-ups; still the
    // link of the files opened before.
    std::atomic<bool> gone;
    char *sonic_id; // Sonic mode: the server's id (at most 255 bytes), else null
    int32_t sonic_depth;
};

// A table's array of links, read without a lock while a refresh may publish a larger one: a
// reader loads `size` first and then the array, which holds at least that many links, the
// earlier ones unchanged (LinkTable_append_links grows it only by appending).
class LinkArray
{
  public:
    Link *&operator[](size_t i) const { return array_.load(std::memory_order_acquire)[i]; }
    operator Link **() const { return array_.load(std::memory_order_acquire); }
    LinkArray &operator=(Link **array)
    {
        array_.store(array, std::memory_order_release);
        return *this;
    }

  private:
    std::atomic<Link **> array_;
};

// One directory; links[0] is the head link (the directory itself).
struct LinkTable {
    std::atomic<int32_t> size;
    std::atomic<int64_t> index_time;
    LinkArray links;
    int32_t refcount GUARDED_BY(link_lock);
    int32_t orphaned GUARDED_BY(link_lock);
    LinkTable *parent GUARDED_BY(link_lock);
    Link *parent_link GUARDED_BY(link_lock);
    // The links of a large table by name, made by the first look-up in it (LinkTable_find).
    // Not part of the table file.
    LinkNameIndex *name_index GUARDED_BY(link_lock);
    // Links of this table that are deferred (Link::deferred), and whether a fill is asking
    // them again now.
    std::atomic<int32_t> deferred_count;
    std::atomic<bool> refilling;
    // The confirmation of its links while it runs (link.h), for look-ups that want one now, and
    // the fills queued behind it (refreshes' checks of their entries), which run one after the
    // other.
    Fill *fill GUARDED_BY(link_lock);
    Fill *queued GUARDED_BY(link_lock);
    // Names its listing does not hold that the server was asked for and had not: not
    // asked for again for the directory time. Dropped by the next listing.
    NameMisses *misses GUARDED_BY(link_lock);
    // How long it is remembered (link.h), in seconds of now_seconds(): listed afresh in
    // the background once fresh_until has passed (0: never), dropped first when memory is short
    // by last_used; `generation` is the refresh generation of its listing (SIGHUP starts one).
    std::atomic<int64_t> fresh_until;
    std::atomic<int64_t> last_used;
    int64_t generation GUARDED_BY(link_lock);
    bool refreshing GUARDED_BY(link_lock); // a refresh of it runs
    // Arrays a refresh replaced, which readers may still be walking; freed with the table or
    // once nobody holds it.
    RetiredArrays *retired GUARDED_BY(link_lock);
    // It holds retired arrays or gone links to free once nobody holds it (LinkTable_tidy).
    std::atomic<bool> garbage;
    // In the list of held tables (under lru_lock): attached below a parent.
    LinkTable *lru_prev;
    LinkTable *lru_next;
    bool lru_listed;
    int32_t lru_counted; // the links it counts in the list's total
};

// ---- records and references (table.cc) ----
extern LinkTable *root_link_table;
// The length of the root URL without its trailing "/", which cache keys leave out: of the URL
// its listing came from, once the root table is built.
extern int32_t root_url_len;
// The root's head link (the mounted directory itself), or null before the root is built. A
// refresh replaces the root's array of links and frees the old one once nobody holds the root,
// but never the head: code that holds no reference on the root (a cache key, the root's own
// attributes) asks here instead of reading root_link_table->links[0]. Takes link_lock.
Link *LinkSystem_root_head() EXCLUDES(link_lock);

// The largest size a file can have here: 4 EiB (2^62 bytes), so that an offset in a file, with
// a read, a request or a cache segment behind it, or a size rounded up to blocks, stays far
// from the end of int64_t.
constexpr int64_t FILE_SIZE_MAX = INT64_C(1) << 62;
// Whether a file of `size` bytes can be served; a negative or larger size is said (once per
// directory `dir` and minute, with the file's `url`) and the caller makes the entry invalid.
bool file_size_fits(int64_t size, const char *url, const char *dir);
// An entry whose listing gives its type, its size and its time, made what that says: a
// directory (`directory`, or a file of no bytes under --zero-len-is-dir when `zero_len_dir`), a
// file of `size` bytes, or invalid when no file can have that size here (file_size_fits says
// so, with `url` and `dir`). Sets the link's type, its time and a file's size.
void Link_set_listed(Link *link, bool directory, int64_t size, int64_t time, bool zero_len_dir, const char *url,
                     const char *dir);
// A new zeroed link: at most 255 characters of `name` in linkname and linkpath; one trailing
// "/" is then dropped from linkname.
Link *Link_new(const char *name, LinkType type);
// Releases a link that belongs to no table (a table frees its own links).
void Link_free(Link *link);
// Replaces one of a link's strings (linkname, linkpath, f_url) with a copy of at most `max`
// bytes of `value`. The empty string is shared, not allocated.
void Link_set_text(char *&field, const char *value, size_t max);
inline void Link_set_name(Link *link, const char *name)
{
    Link_set_text(link->linkname, name, MAX_FILENAME_LEN);
}
// URLs are kept whole: a URL cut short would be another file's, or none.
inline void Link_set_url(Link *link, const char *url)
{
    Link_set_text(link->f_url, url, SIZE_MAX);
}
// A new table holding only its head (name "/", LINK_HEAD, f_url = url).
LinkTable *LinkTable_alloc(const char *url);
void LinkTable_add(LinkTable *linktbl, Link *link);
// Frees the table, its links and every child table below; ignores references and parents.
void LinkTable_free(LinkTable *linktbl);
// One reference more; `opened` (a directory handle, not a look-up) also clears the orphan
// mark. Called with link_lock held.
void LinkTable_ref_locked(LinkTable *linktbl, bool opened) REQUIRES(link_lock);
// One reference less. An orphaned table that drops to 0 is detached from its parent entry and
// returned, for LinkTable_free_released outside the lock; otherwise null. Called with
// link_lock held.
LinkTable *LinkTable_unref_locked(LinkTable *linktbl) REQUIRES(link_lock);
// Frees a table LinkTable_unref_locked released, and gives back its hold on its parent, which
// may free that one in turn, and so on up. Called without link_lock.
void LinkTable_free_released(LinkTable *linktbl) EXCLUDES(link_lock);
// refcount + 1 and orphaned = 0, under link_lock.
void LinkTable_ref(LinkTable *linktbl) EXCLUDES(link_lock);
void LinkTable_mark_orphaned(LinkTable *linktbl) EXCLUDES(link_lock);
// Drops one reference; an orphaned table at 0 is detached and freed, and so on up the parents.
void LinkTable_unref(LinkTable *linktbl) EXCLUDES(link_lock);
// The debug dump of a table, a line per link (LOG_DEBUG).
void LinkTable_print(LinkTable *linktbl);
// The one info line of a table built: its directory, its entries (confirmed files and
// directories), the `requests` it took and the time since `started_ms` (now_milliseconds).
// A table taken from the store says so instead of requests and time (`started_ms` < 0).
void LinkTable_log_built(LinkTable *linktbl, int64_t started_ms, int64_t requests);
// The type of the link as one atomic read (Link::type); convenience for readers.
inline LinkType Link_type(const Link *link)
{
    return static_cast<LinkType>(link->type.load());
}
// The file's version as one whole (never the size of one and the time of another).
FileVersion Link_version(const Link *link);
// Gives the link a version as one whole.
void Link_set_version(Link *link, const FileVersion &version);
// Gives the link the version `to` when it still has `from` (FileVersion::same_file): true when
// this call moved it. Of readers that each found the same change, one moves it and says so.
bool Link_replace_version(Link *link, const FileVersion &from, const FileVersion &to);
// Whether a link of this type is known to be a file or a directory (a header request, or a
// listing that says so, confirmed it).
inline bool LinkType_confirmed(LinkType type)
{
    return type == LINK_FILE || type == LINK_DIR;
}
// Whether the link waits for a header request to say what it is.
inline bool Link_uninitialised(const Link *link)
{
    LinkType type = Link_type(link);
    return type == LINK_UNINITIALISED_FILE || type == LINK_UNINITIALISED_DIR;
}
// One reference that an unpublished table keeps for as long as it lives, so that releasing
// it never brings it to 0: a table that cannot be built again (a Sonic group). Before the
// table is published.
void LinkTable_hold_unpublished(LinkTable *linktbl);

// ---- arrays a refresh replaced ----
// Publishes a larger array holding `added` after the table's links (each now the table's).
// Readers may still walk the old one: it is retired, and freed with the table or once nobody
// holds it (LinkTable_tidy). The name index is made again at the next look-up.
void LinkTable_append_links(LinkTable *linktbl, const std::vector<Link *> &added) REQUIRES(link_lock);
// Publishes one link at the end of the table (one the server had though the listing did not).
void LinkTable_append(LinkTable *linktbl, Link *link) REQUIRES(link_lock);
// The arrays a refresh replaced (LinkTable::retired): freed with the table.
void RetiredArrays_free(RetiredArrays *retired);
// Whether the table's garbage (LinkTable::garbage) can be freed now, nobody but its children
// holding it; if so a reference is taken for LinkTable_tidy.
bool LinkTable_tidy_wanted(LinkTable *linktbl) REQUIRES(link_lock);
// Frees the garbage of a table (gone links, retired arrays) when nobody but the caller and the
// table's children holds it, then gives back the caller's reference.
void LinkTable_tidy(LinkTable *linktbl) EXCLUDES(link_lock);

// ---- look-ups by name (index.cc) ----
// The first link from index 1 whose name is `name`, gone ones aside. Names compare whole: a
// longer name that begins like an entry's is another name. A table of 32 links or more gets a
// name index at its first look-up.
Link *LinkTable_find(LinkTable *linktbl, const char *name) REQUIRES(link_lock);
// The links changed (a refresh, an append, a tidy): the name index is made again when needed.
void LinkTable_drop_index(LinkTable *linktbl) REQUIRES(link_lock);
// Whether the server was asked for `name` in this directory and had none, before `now` passed
// the time given to LinkTable_note_miss.
bool LinkTable_missed(LinkTable *linktbl, const char *name, int64_t now) REQUIRES(link_lock);
// The server has no `name` in this directory: not asked for again until `until`. At most 4,096
// names are kept per table.
void LinkTable_note_miss(LinkTable *linktbl, const char *name, int64_t now, int64_t until) REQUIRES(link_lock);
// A new listing is the server's word on names it does not hold: the misses are forgotten.
void LinkTable_drop_misses(LinkTable *linktbl) REQUIRES(link_lock);
void LinkNameIndex_free(LinkNameIndex *index);
void NameMisses_free(NameMisses *misses);

// ---- the tables held in memory (lru.cc) ----
// Seconds of the monotonic clock, the time of freshness and use.
int64_t now_seconds();
// The list of held tables, dropped least recently used first when they hold more links than
// the limit: a table enters when it is attached below its parent and leaves when it is
// detached or freed. Guarded by lru_lock, a leaf taken inside link_lock.
void LinkTable_remember(LinkTable *linktbl) REQUIRES(link_lock);
void LinkTable_forget(LinkTable *linktbl);
// The table now holds `links` links: the list's count follows.
void LinkTable_recount(LinkTable *linktbl, int32_t links);
// Drops unused tables, least recently used first, while the list holds more than the limit
// (at most 1,000,000 links by default). Cheap when it holds fewer.
void LinkSystem_trim() EXCLUDES(link_lock);
void LinkSystem_set_link_limit(int64_t links);
int64_t LinkSystem_links_held();

// A look-up's reference on the table that holds a link (from path_to_Link), released on every
// way out of the scope.
class LinkRef
{
  public:
    explicit LinkRef(Link *link) : link_(link) {}
    ~LinkRef()
    {
        if (link_)
            LinkTable_unref(link_->linktbl);
    }
    LinkRef(const LinkRef &) = delete;
    LinkRef &operator=(const LinkRef &) = delete;

    Link *get() const { return link_; }
    Link *operator->() const { return link_; }
    explicit operator bool() const { return link_ != nullptr; }
    // Hands the reference on to the caller: the guard then releases nothing.
    Link *release()
    {
        Link *link = link_;
        link_ = nullptr;
        return link;
    }

  private:
    Link *link_;
};
