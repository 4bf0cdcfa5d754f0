// link/link.h: the directory model, its top layer, and the one header the rest of the program
// includes (it brings the two layers below: link/table.h, the records; link/parse.h, the
// listing parsers). Owns the listing source and the table store a mount was started with, the
// confirmation of entries by header requests, how long tables are remembered and how they are
// listed again, the listing source of HTML pages, the single-file source, path resolution and
// the start and end of the model.
// Above the transport (network.h): pages and header requests are its fetches, and a header
// request's end comes back through the completion this layer hands it. It knows nothing of the
// cache or of file contents (content.h, cache.h, which build on it): the cache keeps tables
// through the TableStore it is handed, and names files through the listing source.
// Its files, each calling only those before it and the layers below: system.cc (what the
// model shares: source, store, refresh generation, threads), confirm.cc (header requests),
// remember.cc (freshness and refresh), fill.cc (the HTML listing source), path.cc (walks,
// start, the single-file source).
// Locks: link_lock (link/table.h), taken briefly, and never across a fetch. Under it this layer
// takes threads_lock, a leaf (a stale table's refresh starts its thread from a look-up that
// holds link_lock); confirm.cc's completions run under transfer_lock and take no lock of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "link/parse.h"
#include "link/table.h"
#include "network.h"

struct ListingSource;

// ---- object stores: S3-compatible buckets and Azure containers (bucket.cc) ----
// Where a store's keys are: `base`, the URL of the bucket or container (ending in "/") that a
// key, encoded, is appended to; `prefix`, the folder the mounted URL names ("" or "a/b/", as keys
// spell it); `query`, what every request keeps of the URL's query (an Azure SAS token), or "".
struct BucketPlace {
    ListingKind kind = KIND_S3;
    std::string base;
    std::string prefix;
    std::string query;
};
// Whether the URL's host is one of a known store (AWS S3, Azure blob storage), and which.
bool bucket_host_kind(const char *url, ListingKind *kind);
// The place a URL of a store of `kind` names: the bucket is the path's first segment, unless the
// host names it (BUCKET.s3.REGION.amazonaws.com); an Azure container is the first segment
// below ACCOUNT.blob.core.windows.net, or the second of a path-style URL (/ACCOUNT/CONTAINER/).
// False when the URL names no bucket.
bool bucket_place(ListingKind kind, const char *url, BucketPlace *place);
// The URL of the object (or folder) `key`: its segments percent-encoded, the "/" kept.
std::string bucket_key_url(const BucketPlace &place, const std::string &key);
// Where the next page of a listing begins: a v2 continuation token, or a marker (S3 v1, Azure).
struct BucketPage {
    std::string token;
    std::string marker;
    bool more = false; // another page follows
};
// The URL of one page of the folder `prefix` ("" for the bucket's top) from `from`: delimiter
// "/", S3's ListObjectsV2 with keys URL-encoded, the query sorted by name (the order SigV4 signs).
std::string bucket_page_url(const BucketPlace &place, const std::string &prefix, const BucketPage &from);
// The listing of one folder, page after page, into its table.
struct BucketListing {
    LinkTable *linktbl;
    const BucketPlace *place;
    std::string prefix;
    LinkHashSet *names; // the names of earlier pages, which a later one does not add again
    std::unordered_set<std::string> reported;
};
BucketListing *BucketListing_new(LinkTable *linktbl, const BucketPlace *place, const std::string &prefix);
void BucketListing_free(BucketListing *listing);
// Adds one page's entries to the table, each confirmed with its size and time (folders from the
// page's prefixes and from zero-byte keys ending in "/"); a key that cannot name an entry of the
// folder (empty segments, "." or "..", a size no file can have) is left out with one line.
// LISTING_PARSED with *next set; LISTING_UNKNOWN when the reply is no listing of the place's
// kind; LISTING_BROKEN (said in one line) when it breaks off, declares a document type or nests
// too deep.
ListingParse BucketListing_parse(BucketListing *listing, std::string_view body, BucketPage *next);
// The listing source of a store; bucket_mount gives it the mounted URL's place first (false when
// the URL names no bucket of the kind).
extern const ListingSource BUCKET_LISTING;
bool bucket_mount(ListingKind kind, const char *url);
// The root table of the mounted place. With `unknown`, a first reply that is neither a listing of
// the kind nor a store's error fails the root unlogged, and *unknown says what it was ("HTTP 200,
// Content-Type text/html").
LinkTable *bucket_root(const char *url, std::string *unknown, int *error);
// The table of the folder a table URL names, all its pages listed; null with *error set.
LinkTable *bucket_list(const char *url, std::string *unknown, int *error);

// ---- the kind of the mounted listing (kind.cc) ----
// The name of the root element of an XML document, without its namespace prefix ("" when the
// body is no XML document).
std::string xml_root_element(std::string_view body);
// What a reply to a listing URL is: an object store's listing or error (by its root element, its
// headers, then the URL's host), else, for a 200, the listing format of its page; KIND_AUTO for a
// failure that tells nothing.
ListingKind listing_kind_of(const char *url, long status, const std::string &content_type, std::string_view headers,
                            std::string_view body);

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
// The source of a listing-mode mount: the kind its root's first reply shows, or --listing forces
// (kind.cc); every table after the root comes from the source so chosen.
extern const ListingSource CHOSEN_LISTING;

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

// ---- what the model shares (system.cc) ----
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
// The refresh generation now, and the wall-clock second SIGHUP last started one (0: never).
int64_t LinkSystem_generation();
int64_t LinkSystem_refreshed_at();
// SIGHUP: every table is listed afresh when next used, and saved tables listed before now are
// not loaded. Only atomic stores: safe in a signal handler.
void LinkSystem_refresh_all();

// ---- confirmation by header requests (confirm.cc) ----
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

// Before the FUSE host serves (it may still fork to detach): background confirmations wait.
void LinkSystem_hold_background();
// The host serves, in the process that stays: waiting confirmations start.
void LinkSystem_serve();

// ---- remembered tables (remember.cc): how long, and their refresh ----
// The mounted URL, which the root is listed from again.
void LinkSystem_remember_root(const char *url);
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

// ---- the listing source of HTML pages (fill.cc) ----
// The root's table of the mounted URL: of its page `page` when given (fetched at `fetched`, with
// ACCEPT_LISTING unless --listing html), else as LinkTable_new builds it.
LinkTable *LinkTable_root_from_page(const char *url, FetchResult *page, int64_t fetched, int *error);
// A directory's listing page fetched and parsed: its entries named and given URLs, those of
// listings that say their exact size and time confirmed, the others not yet (no request made
// for them); null, with *error set, when there is no listing.
// The `mounted` URL's page is no listing when it is a file (said in one line that suggests
// --single-file-mode, *error -ENOTDIR), which is not downloaded when its Content-Type says so.
LinkTable *LinkTable_list_page(const char *url, int *error, bool mounted = false);
// Says that the mounted URL is a file, with its size and type, and how it can be mounted.
void LinkTable_say_mounted_file(const char *url, int64_t size, const std::string &content_type);
// A complete table for a directory URL: its saved table while fresh, else its page fetched,
// parsed and filled; null, with *error a negative errno (-EIO when the page could not be had,
// -ENOENT when the server says there is none), when there is no table.
LinkTable *LinkTable_new(const char *url, int *error = nullptr, bool mounted = false);
// The page of a directory (a listing page, a Sonic reply), fetched whole into *page: true, or
// false with *error a negative errno (-ENOENT for an empty page, which lists nothing there is).
// With `refuse_files`, a file is not downloaded: false with *error -ENOTDIR
// (FetchRequest::refuse_files).
bool LinkTable_fetch_page(const char *url, FetchResult *page, int *error, PageAccept accept = ACCEPT_ANY,
                          bool refuse_files = false);
// Gives every parsed link without f_url its full URL: the directory's and its linkpath.
void LinkTable_fill(LinkTable *linktbl);

// ---- path resolution, start, and the single-file source (path.cc) ----
// Starts the directory model with its listing source and table store (null: none): the root
// table of `url`, or null with *error set. The confirmation of the root's entries waits for
// LinkSystem_serve.
LinkTable *LinkSystem_init(const char *url, const ListingSource *source, const TableStore *store,
                           int *error = nullptr);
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
