// path.cc: the start of the directory model, path resolution and the listing source of one
// file. Both walks run from root_link_table under link_lock, release it while a missing table
// is built by the listing source, and attach the result; of two threads building the same
// table, the first to relock attaches its own and the other frees its copy.
#include <cerrno>
#include <pthread.h>
#include <ctime>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config.h"
#include "link/link.h"
#include "log.h"
#include "util.h"

static const ListingSource *source;
static const TableStore *store;

const ListingSource *LinkSystem_source()
{
    return source;
}

const TableStore *LinkSystem_store()
{
    return store;
}

bool Link_times_comparable()
{
    return !source || source->times_are_last_modified;
}

LinkTable *single_LinkTable_new(const char *url, int *)
{
    const char *slash = strrchr(url, '/');
    // A URL without any "/" is named after itself.
    const char *last = slash ? slash + 1 : url;
    std::string name = link_name_decode(last);

    LinkTable *linktbl = LinkTable_alloc(url);
    Link *link = Link_new(name.c_str(), LINK_UNINITIALISED_FILE);
    Link_set_url(link, url);
    LinkTable_add(linktbl, link);
    LinkTable_uninitialised_fill(linktbl);
    LinkTable_print(linktbl);
    return linktbl;
}

static LinkTable *single_child(Link *dir, int *error)
{
    return single_LinkTable_new(dir->f_url, error);
}

// The file sits alone in the root: its name is its key.
static char *single_cache_key(const Link *file)
{
    return checked_strdup(("/" + std::string(file->linkname)).c_str(), HERE);
}

const ListingSource SINGLE_FILE = {single_LinkTable_new, single_child, single_cache_key, true, nullptr};

// The directory model's own threads (fills, refreshes), counted so that the end of the mount can
// wait for them: a thread still running while the process ends would meet its globals torn down.
static Mutex threads_lock = MUTEX_INITIALIZER; // a leaf
static pthread_cond_t threads_ended = PTHREAD_COND_INITIALIZER;
static int threads_running GUARDED_BY(threads_lock);

struct ThreadStart {
    void *(*run)(void *);
    void *arg;
};

static void *counted_thread(void *start) noexcept
{
    ThreadStart what = *static_cast<ThreadStart *>(start);
    delete static_cast<ThreadStart *>(start);
    what.run(what.arg);
    ScopedLock guard(&threads_lock, HERE);
    threads_running--;
    checked_cond_broadcast(&threads_ended, HERE);
    return nullptr;
}

bool LinkSystem_thread(void *(*run)(void *), void *arg)
{
    {
        ScopedLock guard(&threads_lock, HERE);
        threads_running++;
    }
    ThreadStart *start = new ThreadStart{run, arg};
    bool started = start_detached_thread(counted_thread, start) == 0;
    if (!started) {
        delete start;
        ScopedLock guard(&threads_lock, HERE);
        threads_running--;
        checked_cond_broadcast(&threads_ended, HERE);
    }
    return started;
}

bool LinkSystem_wait_threads(int seconds)
{
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    ScopedLock guard(&threads_lock, HERE);
    while (threads_running > 0) {
        if (!checked_cond_timedwait(&threads_ended, &threads_lock, &until, HERE))
            return false;
    }
    return true;
}

// How long the end of a mount waits for fills and refreshes: their transfers end at once then,
// so only a save of a large table takes a moment.
static const int SHUTDOWN_WAIT_SECONDS = 10;

void LinkSystem_shutdown()
{
    if (!LinkSystem_wait_threads(SHUTDOWN_WAIT_SECONDS))
        log_printf(LOG_WARNING, HERE, "directory work still ran at the end of the mount\n");
    if (store && store->close)
        store->close();
}

void LinkSystem_use(const ListingSource *listing, const TableStore *table_store)
{
    source = listing;
    store = table_store;
}

LinkTable *LinkSystem_init(const char *url, const ListingSource *listing, const TableStore *table_store,
                           int *error)
{
    // The root's entries are confirmed once the filesystem serves (LinkSystem_serve).
    LinkSystem_hold_background();
    LinkSystem_use(listing, table_store);
    LinkSystem_remember_root(url);
    int err = -EIO;
    LinkTable *root = source->root(url, &err);
    if (!root && error)
        *error = err;
    root_link_table = root;
    return root;
}

// A directory entry's table, built by the listing source; null when it cannot be built. Only
// confirmed directories are built: a file is never fetched as if it were a listing.
static LinkTable *build_table(Link *link, int *error)
{
    if (Link_type(link) != LINK_DIR || !source) {
        *error = -ENOENT;
        return nullptr;
    }
    *error = -EIO;
    return source->child(link, error);
}

// Tables up to this size are searched link by link; larger ones get a name index, since
// `ls -l` of a directory of n entries looks every one of them up.
static const int32_t INDEX_FROM_SIZE = 32;

struct LinkNameIndex {
    // A name's first link from index 1. The keys are the links' own names, which stay put
    // while the table lives.
    std::unordered_map<std::string_view, Link *> first;
};

void LinkNameIndex_free(LinkNameIndex *index)
{
    delete index;
}

// The first link from index 1 whose name is `name`. Names compare whole: a longer name that
// begins like an entry's is another name.
static Link *find_link(LinkTable *linktbl, const char *name) REQUIRES(link_lock)
{
    if (linktbl->size < 2)
        return nullptr;
    // Entries a refresh found gone are no longer there.
    if (linktbl->size < INDEX_FROM_SIZE) {
        for (int32_t i = 1; i < linktbl->size; i++) {
            Link *link = linktbl->links[i];
            if (!link->gone && strcmp(link->linkname, name) == 0)
                return link;
        }
        return nullptr;
    }
    // Made again after each refresh, which drops it.
    if (!linktbl->name_index) {
        linktbl->name_index = new LinkNameIndex;
        for (int32_t i = 1; i < linktbl->size; i++) {
            Link *link = linktbl->links[i];
            if (!link->gone)
                linktbl->name_index->first.emplace(link->linkname, link);
        }
    }
    auto found = linktbl->name_index->first.find(std::string_view(name));
    return found == linktbl->name_index->first.end() ? nullptr : found->second;
}

LinkTable *Link_child_table(Link *link, int *error)
{
    if (link->next)
        return link->next;
    LinkTable *parent = link->linktbl;
    LinkTable_ref_locked(parent, false);
    checked_mutex_unlock(&link_lock, HERE);
    LinkTable *built = build_table(link, error);
    checked_mutex_lock(&link_lock, HERE);
    if (built && !link->next) {
        // The hold taken for the build is now the new table's hold on its parent.
        link->next = built;
        built->parent = parent;
        built->parent_link = link;
        LinkTable_remember(built);
        return built;
    }
    // The other thread's table won; it holds the parent, so giving back this hold frees nothing.
    // The new one goes, now or, when the confirmation of its links still holds it, then.
    if (built) {
        built->orphaned = 1;
        if (built->refcount == 0)
            LinkTable_free(built);
        LinkTable_unref_locked(parent);
        return link->next;
    }
    // A failed build: the parent may have been orphaned and released meanwhile, in which case
    // this hold was its last.
    LinkTable *released = LinkTable_unref_locked(parent);
    if (released) {
        checked_mutex_unlock(&link_lock, HERE);
        LinkTable_free_released(released);
        checked_mutex_lock(&link_lock, HERE);
    }
    return nullptr;
}

// Whether a link on the walk's path waits for its table's fill to confirm it: a path waits
// for its own entries only.
static bool awaits_confirmation(Link *link) REQUIRES(link_lock)
{
    LinkType type = Link_type(link);
    return (type == LINK_UNINITIALISED_FILE || type == LINK_UNINITIALISED_DIR) && link->linktbl->fill;
}

// The walk below `linktbl` along `path` (a private copy it may cut up); *error says why it
// found nothing. With `stale` given, a table on the way that a SIGHUP left to be listed again
// ends the walk: it is handed back there, referenced, for the caller to refresh and walk again.
static Link *walk(char *path, LinkTable *linktbl, int *error, LinkTable **stale) REQUIRES(link_lock)
{
    *error = -ENOENT;
    while (linktbl) {
        if (*path == '/')
            path++;
        if (*path == '\0')
            return nullptr;
        if (LinkTable_use(linktbl) && stale) {
            LinkTable_ref_locked(linktbl, false);
            *stale = linktbl;
            return nullptr;
        }
        size_t len = strlen(path);
        if (path[len - 1] == '/')
            path[len - 1] = '\0';
        char *slash = strchr(path, '/');
        if (slash)
            *slash = '\0';
        Link *link = find_link(linktbl, path);
        if (!link)
            return nullptr;
        // An entry not confirmed yet is confirmed now (its request started at once when still
        // queued), with the table held and link_lock released meanwhile. For the last
        // component that hold is the look-up's reference.
        bool held = awaits_confirmation(link);
        if (held) {
            LinkTable_ref_locked(linktbl, false);
            checked_mutex_unlock(&link_lock, HERE);
            LinkTable_confirm_link(linktbl, link);
            checked_mutex_lock(&link_lock, HERE);
        }
        if (!slash) {
            if (!held)
                LinkTable_ref_locked(linktbl, false);
            return link;
        }
        // An intermediate component that names a file or an invalid entry is not found.
        LinkTable *child = Link_child_table(link, error);
        if (held) {
            // A child table holds its parent; without one this hold may have been the last.
            LinkTable *released = LinkTable_unref_locked(linktbl);
            if (released) {
                checked_mutex_unlock(&link_lock, HERE);
                LinkTable_free_released(released);
                checked_mutex_lock(&link_lock, HERE);
            }
        }
        if (child)
            *error = -ENOENT; // what a later component does not find is not there
        linktbl = child;
        path = slash + 1;
    }
    return nullptr;
}

// Walks listed again after a SIGHUP at most this often for one look-up: a look-up goes on
// with the tables as they are when SIGHUPs come faster than listings.
static const int STALE_WALKS = 4;

Link *path_to_Link(const char *path, int *error)
{
    int err = -ENOENT;
    Link *link = nullptr;
    for (int walks = 0; walks < STALE_WALKS; walks++) {
        std::string copy(path);
        LinkTable *stale = nullptr;
        log_printf(LOG_LINK_LOCK_DEBUG, HERE, "thread %lx: locking link_lock;\n", thread_id());
        checked_mutex_lock(&link_lock, HERE);
        link = walk(copy.data(), root_link_table, &err, walks + 1 < STALE_WALKS ? &stale : nullptr);
        log_printf(LOG_LINK_LOCK_DEBUG, HERE, "thread %lx: unlocking link_lock;\n", thread_id());
        checked_mutex_unlock(&link_lock, HERE);
        if (!stale)
            break;
        LinkTable_refresh_now(stale);
        LinkTable_unref(stale);
    }
    if (!link && error)
        *error = err;
    LinkSystem_trim();
    return link;
}

// The opened table of a directory, used: listed again first when a SIGHUP came since its listing,
// and, when tables are not remembered, its entries left unconfirmed by temporary failures asked
// again.
static void open_table(LinkTable *linktbl)
{
    bool now;
    {
        ScopedLock guard(&link_lock, HERE);
        now = LinkTable_use(linktbl);
    }
    if (now)
        LinkTable_refresh_now(linktbl);
    if (CONFIG.dir_cache_time <= 0)
        LinkTable_confirm_deferred(linktbl);
}

LinkTable *path_to_LinkTable(const char *path, int *error)
{
    if (strcmp(path, "/") == 0) {
        {
            ScopedLock guard(&link_lock, HERE);
            if (root_link_table)
                LinkTable_ref_locked(root_link_table, true);
        }
        if (root_link_table)
            open_table(root_link_table);
        return root_link_table;
    }
    LinkRef link(path_to_Link(path, error));
    if (!link)
        return nullptr;
    LinkTable *linktbl;
    int err = -ENOENT;
    {
        ScopedLock guard(&link_lock, HERE);
        linktbl = Link_child_table(link.get(), &err);
        if (linktbl)
            LinkTable_ref_locked(linktbl, true);
    }
    if (!linktbl && error)
        *error = err;
    if (!linktbl)
        return nullptr;
    open_table(linktbl);
    if (CONFIG.invalid_refresh)
        LinkTable_uninitialised_fill(linktbl);
    LinkSystem_trim();
    return linktbl;
}
