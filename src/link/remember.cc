// remember.cc: how long the directory model keeps what it listed, and how it lists it again.
// A table stays attached, whether or not a directory handle holds it, and answers listings and
// look-ups without a request for --dir-cache-time seconds. After that, the next use answers
// from it at once and starts a refresh in the background: the source lists the directory
// again and the listing is merged into the table in place. An entry still listed keeps its
// Link (open files and the cache hold Link pointers), its size and its time until its new
// header request answers; a new entry is appended, named at once and confirmed as in a first
// fill; an entry no longer listed is marked gone, hidden from listings and look-ups, and freed
// once nobody holds the table. Readers walk a table without link_lock, so the array only grows
// by appending: a larger one is published, then the size, and the old array is retired.
// SIGHUP starts a new refresh generation: each table is listed again, waited for, at its next
// use. How many tables are held, and which go first, is the records' list (lru.cc).
// May call: confirm.cc and system.cc of the model, the records and the transport; the source
// lists the directory again through the record it was handed.
// A refresh holds a reference on its table from start to end, and no lock across a fetch.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "link/link.h"
#include "log.h"
#include "util.h"

// Broadcast under link_lock when a refresh has merged its listing (or given up).
static pthread_cond_t refreshed = PTHREAD_COND_INITIALIZER;

// The end of a table's freshness `fresh_for` seconds after a listing `age` seconds old; 0
// (never stale) when tables are not remembered.
static int64_t fresh_end(int64_t fresh_for, int64_t age)
{
    if (CONFIG.dir_cache_time <= 0)
        return 0;
    return now_seconds() + std::max<int64_t>(fresh_for - std::max<int64_t>(age, 0), 0);
}

// A table nobody else sees yet.
void LinkTable_listed(LinkTable *linktbl, int64_t generation) NO_THREAD_SAFETY_ANALYSIS
{
    linktbl->generation = generation;
    linktbl->fresh_until = fresh_end(CONFIG.dir_cache_time, 0);
    linktbl->last_used = now_seconds();
}

void LinkTable_loaded(LinkTable *linktbl) NO_THREAD_SAFETY_ANALYSIS
{
    linktbl->generation = LinkSystem_generation();
    int64_t age = time(nullptr) - linktbl->index_time;
    linktbl->fresh_until = fresh_end(std::max<int64_t>(CONFIG.dir_cache_time, CONFIG.refresh_timeout), age);
    linktbl->last_used = now_seconds();
}

// ---- refresh ----

// The directory URL a table was listed from: its entry's, or the mounted one for the root.
static std::string mounted_url;

void LinkSystem_remember_root(const char *url)
{
    mounted_url = url;
}

// Whether two links of two listings are one entry: one name, and one server id, or else one URL.
// Two that both know their type and differ in it are two entries.
static bool same_entry(const Link *old_link, const Link *new_link)
{
    if (strcmp(old_link->linkname, new_link->linkname) != 0)
        return false;
    if (old_link->sonic_id || new_link->sonic_id) {
        if (!old_link->sonic_id || !new_link->sonic_id || strcmp(old_link->sonic_id, new_link->sonic_id) != 0)
            return false;
    } else if (strcmp(old_link->f_url, new_link->f_url) != 0) {
        return false;
    }
    LinkType a = Link_type(old_link), b = Link_type(new_link);
    return !(LinkType_confirmed(a) && LinkType_confirmed(b) && a != b);
}

// Marks gone every link from index 1 that `still` does not hold listed (and revives those it
// does). The table of a directory that went goes once nobody holds it: at once, into *dropped,
// when nobody does now.
static void mark_gone(LinkTable *linktbl, const std::vector<bool> &still, std::vector<LinkTable *> *dropped)
    REQUIRES(link_lock)
{
    for (size_t i = 1; i < still.size(); i++) {
        Link *link = linktbl->links[i];
        link->gone = !still[i];
        LinkTable *child = link->next;
        if (still[i])
            continue;
        linktbl->garbage = true;
        if (!child)
            continue;
        child->orphaned = 1;
        if (child->refcount == 0) {
            link->next = nullptr;
            LinkTable_forget(child);
            dropped->push_back(child);
        }
    }
}

// Merges `listed`, the directory as its source lists it now, into its remembered table
// `linktbl`, and frees it. Only a refresh changes a published table's array, one at a time, so
// the array is read here without link_lock. Returns the fill that asks the server about the
// entries the listing leaves unconfirmed (null when none), kept under `keep_url` when given:
// attached before the new entries are published, so that a look-up of one finds it from the
// start. Child tables of entries that went, and that nobody holds, are handed back in *dropped.
static Fill *merge(LinkTable *linktbl, LinkTable *listed, const char *keep_url, bool wait_all,
                   std::vector<LinkTable *> *dropped) EXCLUDES(link_lock)
{
    int32_t old_size = linktbl->size;
    std::unordered_multimap<std::string_view, int32_t> by_name;
    by_name.reserve(static_cast<size_t>(old_size));
    for (int32_t i = 1; i < old_size; i++)
        by_name.emplace(linktbl->links[i]->linkname, i);
    std::vector<bool> still(static_cast<size_t>(old_size), false);
    std::vector<Link *> added;
    std::vector<Recheck> checks;
    for (int32_t i = 1; i < listed->size; i++) {
        Link *fresh = listed->links[i];
        int32_t match = 0;
        auto range = by_name.equal_range(fresh->linkname);
        for (auto it = range.first; it != range.second && !match; ++it) {
            if (!still[static_cast<size_t>(it->second)] && same_entry(linktbl->links[it->second], fresh))
                match = it->second;
        }
        LinkType type = Link_type(fresh);
        if (!match) {
            added.push_back(fresh);
            listed->links[i] = nullptr; // now the remembered table's
            if (!LinkType_confirmed(type))
                checks.push_back({fresh, type});
            continue;
        }
        still[static_cast<size_t>(match)] = true;
        Link *kept = linktbl->links[match];
        if (LinkType_confirmed(type)) {
            // The listing says it all (a JSON or XML listing, a Sonic reply). Its version of a
            // file is the one new opens read; opens made before keep theirs.
            FileVersion was = Link_version(kept);
            int64_t size = fresh->content_length.load(), time = fresh->time.load();
            bool same = size == was.size && time == was.time;
            Link_set_version(kept, FileVersion{size, time, same ? was.etag : 0});
            kept->type = type;
            Link_undefer(kept);
        } else {
            checks.push_back({kept, type});
        }
    }

    Fill *fill = Fill_new_recheck(linktbl, checks, keep_url, wait_all);
    {
        ScopedLock guard(&link_lock, HERE);
        if (fill)
            LinkTable_queue_fill(linktbl, fill);
        LinkTable_append_links(linktbl, added);
        mark_gone(linktbl, still, dropped);
        linktbl->links[0]->time = listed->links[0]->time.load();
        linktbl->index_time = listed->index_time.load();
        LinkTable_drop_index(linktbl);
        LinkTable_drop_misses(linktbl);
    }
    LinkTable_free(listed);
    return fill;
}

// What a refresh leaves to a thread of its own: the confirmation of the merged entries.
struct RefreshWork {
    LinkTable *linktbl;
    Fill *fill; // null: nothing to confirm or keep
};

static void confirm_merged(RefreshWork *work)
{
    if (work->fill)
        LinkTable_run_fill(work->linktbl, work->fill);
    LinkTable_tidy(work->linktbl);
    delete work;
}

static void *confirm_merged_thread(void *arg)
{
    confirm_merged(static_cast<RefreshWork *>(arg));
    return nullptr;
}

// Runs `work` in a thread of the directory model: false when none can be had.
static bool start_thread(void *(*run)(void *), void *work)
{
    if (LinkSystem_thread(run, work))
        return true;
    log_printf(LOG_ERROR, HERE, "cannot start a refresh in the background\n");
    return false;
}

// The refresh of a table whose `refreshing` the caller set, with a reference taken for it: its
// listing fetched and merged, which ends `refreshing`; then its entries confirmed, here when
// `confirm_here`, else in a thread of its own. A refresh SIGHUP asked for (`waited`) has every
// look-up of an entry it checks wait for the answer. The reference is given back at the end.
static void refresh(LinkTable *linktbl, bool confirm_here, bool waited)
{
    int64_t generation = LinkSystem_generation();
    const ListingSource *source = LinkSystem_source();
    std::string url;
    Link *dir;
    {
        ScopedLock guard(&link_lock, HERE);
        dir = linktbl->parent_link;
        url = dir ? dir->f_url : mounted_url;
    }
    int error = -EIO;
    LinkTable *listed = source && source->relist ? source->relist(dir, url.c_str(), &error) : nullptr;
    if (!listed && error == -ENOENT) {
        // The directory is no more: every entry goes.
        listed = LinkTable_alloc(linktbl->links[0]->f_url);
        listed->index_time = time(nullptr);
        listed->links[0]->time = linktbl->links[0]->time.load();
    }
    Fill *fill = nullptr;
    std::vector<LinkTable *> dropped;
    const char *keep_url = LinkSystem_store() ? url.c_str() : nullptr;
    if (listed)
        fill = merge(linktbl, listed, keep_url, waited, &dropped);
    for (LinkTable *child : dropped)
        LinkTable_free_released(child);
    {
        ScopedLock guard(&link_lock, HERE);
        // Tried: waiters go on with what there is, and a failed listing is tried again after
        // the time.
        linktbl->generation = generation;
        linktbl->fresh_until = listed || error != -EOPNOTSUPP ? fresh_end(CONFIG.dir_cache_time, 0) : 0;
        linktbl->refreshing = false;
        checked_cond_broadcast(&refreshed, HERE);
    }
    if (!listed) {
        if (error != -EOPNOTSUPP && !NetworkSystem_stopping()) {
            // Said once for the directory and then counted: refreshes come with the time, and a
            // server that stays away must not fill the log.
            std::string safe = url_for_log(url.c_str());
            log_repeated(LOG_WARNING, HERE, safe.c_str(), strerror(-error),
                         "%s: the listing could not be fetched again; its entries stay as they were\n",
                         safe.c_str());
        }
        LinkTable_unref(linktbl);
        return;
    }
    RefreshWork *work = new RefreshWork{linktbl, fill};
    if (confirm_here || !start_thread(confirm_merged_thread, work))
        confirm_merged(work);
}

static void *refresh_thread(void *arg)
{
    refresh(static_cast<LinkTable *>(arg), true, false);
    return nullptr;
}

bool LinkTable_use(LinkTable *linktbl)
{
    int64_t now = now_seconds();
    linktbl->last_used.store(now, std::memory_order_relaxed);
    const ListingSource *source = LinkSystem_source();
    if (!source || !source->relist)
        return false;
    if (linktbl->generation < LinkSystem_generation())
        return true;
    int64_t until = linktbl->fresh_until.load();
    if (until == 0 || now <= until || linktbl->refreshing)
        return false;
    linktbl->refreshing = true;
    // The table is reachable, so this reference is never its last: giving it back frees nothing.
    LinkTable_ref_locked(linktbl, false);
    if (!start_thread(refresh_thread, linktbl)) {
        linktbl->refreshing = false;
        LinkTable_unref_locked(linktbl);
    }
    return false;
}

void LinkTable_refresh_now(LinkTable *linktbl)
{
    int64_t target = LinkSystem_generation();
    {
        ScopedLock guard(&link_lock, HERE);
        // A refresh that runs already may be of this generation: its merge will do.
        while (linktbl->refreshing && !NetworkSystem_stopping())
            checked_cond_wait(&refreshed, &link_lock, HERE);
        if (linktbl->generation >= target || linktbl->refreshing)
            return;
        linktbl->refreshing = true;
        LinkTable_ref_locked(linktbl, false);
    }
    refresh(linktbl, false, true);
}
