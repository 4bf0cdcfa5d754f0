// link.h: the directory model, its one header. Owns the Link and LinkTable records, the
// process-wide root_link_table, root_url_len and link_lock, the link name set, the URL rules of
// entries and cache keys, the HTML listing parser, table filling and refresh, path resolution,
// and the listing source and table store the mount was started with.
// Above the transport (network.h): pages and header requests are its fetches, and a header
// request's end comes back through the completion this module hands it. It knows nothing of the
// cache or of file contents (content.h, cache.h, which build on it): the cache keeps tables
// through the TableStore it is handed, and names files through the listing source.
// link_lock is a leaf: no other lock is taken while it is held. It guards every table's
// refcount, orphaned, parent, parent_link and name index, and every link's next. Tables are
// built unlocked and attached under it.
// References: LinkTable_ref_locked and LinkTable_unref_locked are the only code that changes a
// refcount; every other function (LinkTable_ref, LinkTable_unref, the walks of path.cc, the
// LinkRef guard) goes through them.
#pragma once

#include <atomic>
#include <cstdint>
#include <curl/curl.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

#include "network.h"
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
    // again when its directory is next opened (LinkTable_confirm_deferred).
    std::atomic<bool> deferred;
    // The server was found not to serve ranges for this file, and the line saying so is out.
    std::atomic<bool> no_ranges_reported;
    // No longer listed by its directory's page: not listed, not found by look-ups; still the
    // link of the files opened before (remember.cc).
    std::atomic<bool> gone;
    char *sonic_id; // Sonic mode: the server's id (at most 255 bytes), else null
    int32_t sonic_depth;
};

// A table's array of links, read without a lock while a refresh may publish a larger one: a
// reader loads `size` first and then the array, which holds at least that many links, the
// earlier ones unchanged (remember.cc grows it only by appending).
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
    // The links of a large table by name, made by the first look-up in it (path.cc). Not part
    // of the table file.
    LinkNameIndex *name_index GUARDED_BY(link_lock);
    // Links of this table that are deferred (Link::deferred), and whether a fill is asking
    // them again now.
    std::atomic<int32_t> deferred_count;
    std::atomic<bool> refilling;
    // The confirmation of its links while it runs (fill.cc), for look-ups that want one now, and
    // the fills queued behind it (refreshes' checks of their entries), which run one after the
    // other.
    Fill *fill GUARDED_BY(link_lock);
    Fill *queued GUARDED_BY(link_lock);
    // Names its listing does not hold that the server was asked for and had not (path.cc): not
    // asked for again for the directory time. Dropped by the next listing.
    NameMisses *misses GUARDED_BY(link_lock);
    // How long it is remembered (remember.cc), in seconds of now_seconds(): listed afresh in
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
    // In the remembered tables' list (remember.cc, under its own lock): attached below a parent.
    LinkTable *lru_prev;
    LinkTable *lru_next;
    bool lru_listed;
    int32_t lru_counted; // the links it counts in the list's total
};

extern LinkTable *root_link_table;
// The length of the root URL without its trailing "/", which cache keys leave out: of the URL
// its listing came from, once the root table is built.
extern int32_t root_url_len;
// The root's head link (the mounted directory itself), or null before the root is built. A
// refresh replaces the root's array of links and frees the old one once nobody holds the root,
// but never the head: code that holds no reference on the root (a cache key, the root's own
// attributes) asks here instead of reading root_link_table->links[0]. Takes link_lock.
Link *LinkSystem_root_head() EXCLUDES(link_lock);

// ---- tables (table.cc) ----
// The largest size a file can have here: 4 EiB (2^62 bytes), so that an offset in a file, with
// a read, a request or a cache segment behind it, or a size rounded up to blocks, stays far
// from the end of int64_t.
constexpr int64_t FILE_SIZE_MAX = INT64_C(1) << 62;
// Whether a file of `size` bytes can be served; a negative or larger size is said (once per
// directory `dir` and minute, with the file's `url`) and the caller makes the entry invalid.
bool file_size_fits(int64_t size, const char *url, const char *dir);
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

// ---- link name set (names.cc) ----
struct LinkHashSet {
    char **items;
    int32_t capacity;
    int32_t count;
};
LinkHashSet *LinkHashSet_new(int32_t capacity);
// 1 when `name` was new and a copy is stored, 0 when an equal name is present (or bad input).
int LinkHashSet_add(LinkHashSet *set, const char *name);
void LinkHashSet_free(LinkHashSet *set);
uint32_t linkname_hash(const char *name);
// A name and the same name with one trailing "/" are equal; the empty name equals nothing.
int linknames_equal(const char *a, const char *b);

// ---- URL rules (url.cc) ----
// The listed name of an external link (heap string, possibly empty, never null).
char *external_url_to_filename(const char *url);
// A link name from its encoded form: percent-decoded, with every "/" of the result made "_";
// a result that would be empty leaves the encoded form as it is.
std::string link_name_decode(const char *encoded);
// The cache key of a listing-mode URL, relative to the meta and data directories; never
// reaches outside them. Heap string; null only for a null url.
char *url_to_cache_path(const char *url);

// ---- HTML listing parser (html.cc) ----
// Adds one link per distinct entry referenced by the page: uninitialised, but for a reference
// that ends in "/", which is a directory with the time its row of the page gives (-1: none).
void LinkTable_parse_html(LinkTable *linktbl, const char *url, const char *html);
// The same, the page parsed in pieces of about `piece` bytes, cut where the pieces give the
// entries the whole page gives (LinkTable_parse_html uses pieces of 1 MiB).
void LinkTable_parse_html_pieces(LinkTable *linktbl, const char *url, const char *html, size_t piece);

// Whether a name can be a file's (at most 255 bytes); a longer one is reported once per listing
// (`reported` holds those said), with the URL it would have had, and left out.
bool listing_name_fits(const std::string &name, const std::string &url, std::unordered_set<std::string> &reported);

// ---- listings that are data (structured.cc) ----
enum ListingFormat { LISTING_HTML, LISTING_JSON, LISTING_XML };
// What a listing reply is, by its Content-Type, or by its first bytes when that says nothing.
ListingFormat listing_format(const std::string &content_type, std::string_view body);
// What the parse of a listing that is data found: entries of a shape known here, a document of
// no known shape, or a reply that breaks off or goes past the parser's bounds (said in one line).
enum ListingParse { LISTING_PARSED, LISTING_UNKNOWN, LISTING_BROKEN };
// Add one link per entry of a JSON (nginx, caddy, serve) or XML (nginx) listing of the
// directory `url`; directories, and files whose exact size and time it gives, are confirmed (a
// directory without a time has -1). Nothing is added unless the JSON listing is LISTING_PARSED;
// false when the XML reply is no listing.
ListingParse LinkTable_parse_json(LinkTable *linktbl, const char *url, std::string_view body);
bool LinkTable_parse_xml(LinkTable *linktbl, const char *url, std::string_view body);
// An RFC 3339 time ("2026-12-13T12:47:22Z", "2026-12-13T12:47:22.408+01:00") to the second;
// -1 when it is none. Leading blanks are skipped.
int64_t rfc3339_time(const std::string &text);

// ---- listing sources and table stores ----
// Where the tables of a mount come from, chosen once at start-up by the front end: HTML
// listing pages (fill.cc), one file (path.cc) or a Sonic server (sonic.h). No other module
// asks which it is.
struct ListingSource {
    // The root table of the mounted URL; null, with *error a negative errno, when there is none.
    LinkTable *(*root)(const char *url, int *error);
    // The table of a directory entry; null, with *error set, when it cannot be built.
    LinkTable *(*child)(Link *dir, int *error);
    // The name of a file's cache files below the cache's meta and data directories (a heap
    // string that never leaves them); null when the file has none.
    char *(*cache_key)(const Link *file);
    // Whether a file's time is its server's Last-Modified, by which replies are judged.
    bool times_are_last_modified;
    // The directory as listed now, for a refresh of its remembered table: names, and what the
    // listing itself says of them (entries it leaves unconfirmed are confirmed by the refresh);
    // never the store's copy. `dir` is the directory's entry, null for the root, whose `url` is
    // the mounted one. Null, with *error a negative errno (-EOPNOTSUPP: this table is never
    // listed again), when there is none. A null `relist`: tables are never refreshed.
    LinkTable *(*relist)(Link *dir, const char *url, int *error);
    // A name the table of the directory `url` does not hold, asked for on the server (a file
    // made after the listing): a new confirmed link, not in any table yet (its linktbl is
    // `linktbl`, for what its answer logs); null with *error -ENOENT when the server has no such
    // entry, or another negative errno when it could not say. A null `probe`: a name not
    // listed is not there.
    Link *(*probe)(LinkTable *linktbl, const char *url, const char *name, int *error) = nullptr;
};
extern const ListingSource HTML_LISTING;
extern const ListingSource SINGLE_FILE;

// Where the tables of listing pages are kept between builds (the cache's table files), handed
// to the directory model at start-up; none without the cache.
struct TableStore {
    // The saved table of a directory URL while it is fresh, else null.
    LinkTable *(*load)(const char *url);
    // Keeps the table of a directory URL: 0, or -1 (logged).
    int (*save)(LinkTable *linktbl, const char *url);
    // The mount ends: waits for the saves in progress, and saves nothing more.
    void (*close)();
};

// ---- remembered tables (remember.cc): how long, how many, and their refresh ----
// Seconds of the monotonic clock, the time of freshness and use.
int64_t now_seconds();
// The refresh generation now, and the wall-clock second SIGHUP last started one (0: never).
int64_t LinkSystem_generation();
int64_t LinkSystem_refreshed_at();
// SIGHUP: every table is listed afresh when next used, and saved tables listed before now are
// not loaded. Only atomic stores: safe in a signal handler.
void LinkSystem_refresh_all();
// A table its source has just listed, in refresh generation `generation`: fresh for
// --dir-cache-time. Called before the table is published.
void LinkTable_listed(LinkTable *linktbl, int64_t generation);
// A table loaded from the store: fresh for as long as its file would be loaded again, the
// longer of --dir-cache-time and --refresh-timeout from its listing. Before it is published.
void LinkTable_loaded(LinkTable *linktbl);
// A listing or a look-up uses the table (held by the caller, or reachable under link_lock):
// records the use, and starts a refresh in the background once it is stale. True when a
// SIGHUP came since its listing: the caller then takes a reference, lets link_lock go and
// calls LinkTable_refresh_now before using it.
bool LinkTable_use(LinkTable *linktbl) REQUIRES(link_lock);
// Lists the table afresh and merges the listing into it before returning (or waits for the
// refresh that runs); its new entries are confirmed in the background. The caller holds a
// reference and no lock.
void LinkTable_refresh_now(LinkTable *linktbl) EXCLUDES(link_lock);
// The list of remembered tables, dropped least recently used first when they hold more links
// than the limit: a table enters when it is attached below its parent and leaves when it is
// detached or freed. LinkTable_remember is called with link_lock held.
void LinkTable_remember(LinkTable *linktbl) REQUIRES(link_lock);
void LinkTable_forget(LinkTable *linktbl);
// Drops unused tables, least recently used first, while the list holds more than the limit
// (at most 1,000,000 links by default). Cheap when it holds fewer.
void LinkSystem_trim() EXCLUDES(link_lock);
void LinkSystem_set_link_limit(int64_t links);
int64_t LinkSystem_links_held();
// The arrays a refresh replaced (LinkTable::retired): freed with the table.
void RetiredArrays_free(RetiredArrays *retired);
// Publishes a link at the end of the table (one the server had though the listing did not).
void LinkTable_append(LinkTable *linktbl, Link *link) REQUIRES(link_lock);
// Whether the table's garbage (LinkTable::garbage) can be freed now, nobody but its children
// holding it; if so a reference is taken for LinkTable_tidy. Called with link_lock held.
bool LinkTable_tidy_wanted(LinkTable *linktbl) REQUIRES(link_lock);
// Frees the garbage of a table when nobody but the caller and the table's children holds it,
// then gives back the caller's reference.
void LinkTable_tidy(LinkTable *linktbl) EXCLUDES(link_lock);

// ---- filling and refresh of HTML listings (fill.cc) ----
// A directory's listing page fetched and parsed: its entries named and given URLs, those of
// listings that say their exact size and time confirmed, the others not yet (no request made
// for them); null, with *error set, when there is no listing. The `mounted` URL's page is no
// listing when it is a file (said in one line that suggests --single-file-mode, *error
// -ENOTDIR), which is not downloaded when its Content-Type says so.
LinkTable *LinkTable_list_page(const char *url, int *error, bool mounted = false);
// A complete table for a directory URL: its saved table while fresh, else its page fetched,
// parsed and filled; null, with *error a negative errno (-EIO when the page could not be had,
// -ENOENT when the server says there is none), when there is no table. `mounted`: the URL is
// the mounted one (LinkTable_list_page).
LinkTable *LinkTable_new(const char *url, int *error = nullptr, bool mounted = false);
// The page of a directory (a listing page, a Sonic reply), fetched whole into *page: true, or
// false with *error a negative errno (-ENOENT for an empty page, which lists nothing there is;
// -ENOTDIR for a file, with `refuse_files`, as FetchRequest::refuse_files says).
bool LinkTable_fetch_page(const char *url, FetchResult *page, int *error, PageAccept accept = ACCEPT_ANY,
                          bool refuse_files = false);
// Gives every parsed link without f_url its full URL: the directory's and its linkpath.
void LinkTable_fill(LinkTable *linktbl);
// One link's confirmation within a fill. The completion of its header request (which runs
// under transfer_lock, in whichever thread drives the transfers) writes the link and then
// moves `state` on; the fill reads it once `state` has moved.
enum ConfirmState : int32_t {
    CONFIRM_QUEUED,  // not asked yet
    CONFIRM_ASKING,  // a request is in flight (retries and waits are the transport's)
    CONFIRM_DONE,    // answered: the link has its type
    CONFIRM_GAVE_UP, // temporary failures used up its retries: the link stays unconfirmed
};
struct Confirm {
    explicit Confirm(Link *l, int32_t type_listed = 0) : link(l), listed(type_listed) {}
    Link *link;
    int32_t listed; // a refresh's check: the type the listing gave (Recheck); else 0
    std::atomic<int32_t> state{CONFIRM_QUEUED};
};

// Requests every uninitialised link, a window at a time, and returns when each is answered or
// out of retries. A link that only temporary failures kept unconfirmed is deferred; any other
// still unconfirmed becomes invalid.
void LinkTable_uninitialised_fill(LinkTable *linktbl);
// Asks again, once the table's directory is opened, the links that temporary failures left
// unconfirmed, and keeps the table again in the store.
void LinkTable_confirm_deferred(LinkTable *linktbl);
// Confirms the table's links in a thread of its own, which holds a reference on the table
// while it runs and keeps the table in the store under `keep_url` (when given) once every link
// is answered. The table is usable meanwhile: its names are there, and a look-up of one entry
// waits only for that entry (LinkTable_confirm_link).
// `started_ms`, when not negative, is when the table's listing was asked for: the table is new,
// and its line (LinkTable_log_built) is logged once its links are answered.
void LinkTable_confirm_in_background(LinkTable *linktbl, const char *keep_url, int64_t started_ms = -1)
    EXCLUDES(link_lock);
// Waits until no fill of the table runs (every link answered or out of retries, the table
// kept). Called without link_lock.
void LinkTable_wait_confirmed(LinkTable *linktbl) EXCLUDES(link_lock);
// Waits until `link`, not confirmed yet, is answered by its table's running fill; its request
// is started at once when the fill has not reached it yet. Returns at once when no fill runs.
// The caller holds a reference on the link's table and no lock.
void LinkTable_confirm_link(LinkTable *linktbl, Link *link) EXCLUDES(link_lock);
// Marks a link deferred (and counts it in its table); Link_undefer takes the mark away.
void Link_defer(Link *link);
void Link_undefer(Link *link);
// One entry a refresh asks its server about again: an entry still listed (which keeps its size
// and time until the answer comes) or a new one, and the type the listing gave it.
struct Recheck {
    Link *link;
    LinkType listed;
};
// Asks the server about each entry of `checks` (all of the table), a window at a time, after any
// fill of the table that runs, and keeps the table in the store under `keep_url` (when given)
// once every one is answered. Look-ups of new entries wait for theirs, as in a first fill.
void LinkTable_recheck(LinkTable *linktbl, const std::vector<Recheck> &checks, const char *keep_url)
    EXCLUDES(link_lock);
// The same in steps, for a refresh, whose look-ups must find the check of its new entries from
// the moment they are published: the fill made (null when there is nothing to do), attached in
// the hold of link_lock that publishes the entries (running when no fill of the table runs,
// else queued behind the others), then run once its turn has come. With `wait_all`, look-ups
// of every entry it checks wait for its answer (a listing SIGHUP asked for); otherwise only
// those of entries not confirmed yet do.
Fill *Fill_new_recheck(LinkTable *linktbl, const std::vector<Recheck> &checks, const char *keep_url,
                       bool wait_all);
void LinkTable_queue_fill(LinkTable *linktbl, Fill *fill) REQUIRES(link_lock);
void LinkTable_run_fill(LinkTable *linktbl, Fill *fill) EXCLUDES(link_lock);
// Whether a look-up of `link` waits for a fill of its table (LinkTable_confirm_link).
bool LinkTable_awaits(LinkTable *linktbl, const Link *link) REQUIRES(link_lock);
// Asks the server about a link no fill asks about (one that an earlier request left
// unconfirmed), waiting for the answer: 0 when it is confirmed now; -ENOENT when the server says
// there is none; -EACCES when it refuses it; -EIO when it could not say. The caller holds a
// reference on the link's table, and no lock.
int Link_confirm_now(Link *link) EXCLUDES(link_lock);
// Starts a header request for the link, which sets its type, size and time when it ends;
// `confirm`, when given, receives the outcome for the fill that asked.
void Link_req_file_stat(Link *link, Confirm *confirm = nullptr);

// ---- path resolution and link system start (path.cc) ----
void LinkNameIndex_free(LinkNameIndex *index);
void NameMisses_free(NameMisses *misses);
// Starts the directory model with its listing source and table store (null: none): the root
// table of `url`, or null with *error set. The confirmation of the root's entries waits for
// LinkSystem_serve.
LinkTable *LinkSystem_init(const char *url, const ListingSource *source, const TableStore *store,
                           int *error = nullptr);
// The mounted URL, which the root is listed from again.
void LinkSystem_remember_root(const char *url);
// Sets the source and the store without building a root (LinkSystem_init does both).
void LinkSystem_use(const ListingSource *source, const TableStore *store);
// The source and the store LinkSystem_init was given.
const ListingSource *LinkSystem_source();
const TableStore *LinkSystem_store();
// Whether a file's time is its server's Last-Modified (LinkSystem_source says).
bool Link_times_comparable();
// The mount ends (its transfers have been told to): waits a while for the directory model's
// threads, then the table store saves nothing more once the saves in progress are done.
void LinkSystem_shutdown();
// Runs `run(arg)` in a detached thread of the directory model, counted so that the end of the
// mount can wait for it; false, and nothing runs, when no thread can be had.
bool LinkSystem_thread(void *(*run)(void *), void *arg);
// Waits up to `seconds` for every such thread to end: true when none runs any more.
bool LinkSystem_wait_threads(int seconds);
// Before the FUSE host serves (it may still fork to detach): background confirmations wait.
void LinkSystem_hold_background();
// The host serves, in the process that stays: waiting confirmations start.
void LinkSystem_serve();
LinkTable *single_LinkTable_new(const char *url, int *error = nullptr);
// The link named by `path` with one reference taken on its linktbl (release it with
// LinkTable_unref(link->linktbl), or hold it in a LinkRef), or null with *error (when given)
// a negative errno: -ENOENT when nothing has the name, or what kept a directory on the way from
// being built (-EIO for a transfer that failed). "/" names no link.
Link *path_to_Link(const char *path, int *error = nullptr) EXCLUDES(link_lock);
// The table of a directory path with LinkTable_ref semantics, or null with *error set.
LinkTable *path_to_LinkTable(const char *path, int *error = nullptr) EXCLUDES(link_lock);
// The table below the directory entry `link`: its `next`, or one built now by the listing
// source, with link_lock released, and attached. The entry's table is held across the build;
// an attached table keeps that hold as its own on its parent, while a lost race (another thread
// attached first: its table is taken and the new one freed) or a failed build gives it back.
// Null, with *error set, when the build failed. Called with link_lock held, returns with it
// held; when it returns null, nothing found before the call may be used.
LinkTable *Link_child_table(Link *link, int *error) REQUIRES(link_lock);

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
