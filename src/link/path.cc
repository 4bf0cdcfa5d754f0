// path.cc: the start of the directory model, path resolution and the listing source of one
// file; the top of the model (link/link.h), which may call every file below it. Both walks run
// from root_link_table under link_lock, release it while a missing table is built by the
// listing source (or a name not listed is asked for, or an entry confirmed), and attach the
// result; of two threads building the same table, the first to relock attaches its own and the
// other frees its copy.
#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <ctime>
#include <cstring>
#include <string>

#include "config.h"
#include "link/link.h"
#include "log.h"
#include "util.h"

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

LinkTable *LinkSystem_init(const char *url, const ListingSource *listing, const TableStore *table_store,
                           int *error)
{
    // The root's entries are confirmed once the filesystem serves (LinkSystem_serve).
    LinkSystem_hold_background();
    LinkSystem_use(listing, table_store);
    LinkSystem_remember_root(url);
    int err = -EIO;
    LinkTable *root = listing->root(url, &err);
    if (!root && error)
        *error = err;
    root_link_table = root;
    return root;
}

// A directory entry's table, built by the listing source; null when it cannot be built. Only
// confirmed directories are built: a file is never fetched as if it were a listing.
static LinkTable *build_table(Link *link, int *error)
{
    const ListingSource *source = LinkSystem_source();
    if (Link_type(link) != LINK_DIR || !source) {
        *error = -ENOENT;
        return nullptr;
    }
    *error = -EIO;
    return source->child(link, error);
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

// Gives back a reference the walk took on `linktbl`, which may have been its last.
static void walk_release(LinkTable *linktbl) REQUIRES(link_lock)
{
    LinkTable *released = LinkTable_unref_locked(linktbl);
    if (released) {
        checked_mutex_unlock(&link_lock, HERE);
        LinkTable_free_released(released);
        checked_mutex_lock(&link_lock, HERE);
    }
}

// A name the table does not hold, asked for on the server (a file made after the listing),
// unless the server had none when asked within the directory time. Found, the entry joins the
// table and the walk holds a reference on the table for it; otherwise null, with *error set
// (-ENOENT: the server has no such entry). Lets link_lock go while it asks.
static Link *probe_name(LinkTable *linktbl, const char *name, int *error) REQUIRES(link_lock)
{
    *error = -ENOENT;
    const ListingSource *source = LinkSystem_source();
    if (!source || !source->probe || strlen(name) > MAX_FILENAME_LEN || LinkTable_missed(linktbl, name, now_seconds()))
        return nullptr;
    LinkTable_ref_locked(linktbl, false);
    std::string url = linktbl->links[0]->f_url;
    checked_mutex_unlock(&link_lock, HERE);
    int err = -ENOENT;
    Link *found = source->probe(linktbl, url.c_str(), name, &err);
    checked_mutex_lock(&link_lock, HERE);
    // A refresh or another look-up may have brought it meanwhile.
    Link *link = LinkTable_find(linktbl, name);
    if (!link && found) {
        LinkTable_append(linktbl, found);
        link = found;
        found = nullptr;
    }
    if (found)
        Link_free(found);
    if (link)
        return link;
    if (err == -ENOENT) {
        // Not asked for again for the directory time.
        int64_t now = now_seconds();
        LinkTable_note_miss(linktbl, name, now, now + std::max<int64_t>(CONFIG.dir_cache_time, 1));
    }
    *error = err;
    walk_release(linktbl);
    return nullptr;
}

// Confirms a link on the walk's path that a fill of its table is to answer (its request
// started at once when still queued), or that is not confirmed and that no fill asks about (an
// earlier request left it so): it is asked about now. A path waits for its own entries only.
// Called with a reference on the link's table; lets link_lock go meanwhile. 0, or the errno of a
// link that was asked about and is not confirmed: the server's "no such file", or -EIO when it
// did not answer.
static int confirm_on_walk(LinkTable *linktbl, Link *link) REQUIRES(link_lock)
{
    bool awaited = LinkTable_awaits(linktbl, link);
    const ListingSource *source = LinkSystem_source();
    bool ask = !awaited && Link_uninitialised(link) && source && source->probe;
    if (!awaited && !ask)
        return 0;
    checked_mutex_unlock(&link_lock, HERE);
    int err = 0;
    if (awaited)
        LinkTable_confirm_link(linktbl, link);
    else
        err = Link_confirm_now(link);
    checked_mutex_lock(&link_lock, HERE);
    if (err == 0 && Link_uninitialised(link))
        err = Link_type(link) == LINK_INVALID ? -ENOENT : -EIO;
    return err;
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
        // A name not listed is asked for, and an entry not confirmed yet is confirmed now, with
        // the table held and link_lock released meanwhile. For the last component that hold is
        // the look-up's reference.
        Link *link = LinkTable_find(linktbl, path);
        bool held = false;
        if (!link) {
            link = probe_name(linktbl, path, error);
            if (!link)
                return nullptr;
            held = true;
        }
        if (Link_uninitialised(link) || LinkTable_awaits(linktbl, link)) {
            if (!held)
                LinkTable_ref_locked(linktbl, false);
            held = true;
            int err = confirm_on_walk(linktbl, link);
            if (err) {
                *error = err;
                walk_release(linktbl);
                return nullptr;
            }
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
