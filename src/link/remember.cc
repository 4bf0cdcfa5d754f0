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
// use. Memory: a list of the attached tables counts their links; above the limit the unused
// ones are dropped, least recently used first, and built again when needed.
// Locks: lru_lock guards the list and its count; it is a leaf, taken inside link_lock.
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

struct RetiredArrays {
    std::vector<Link **> arrays;
};

void RetiredArrays_free(RetiredArrays *retired)
{
    if (!retired)
        return;
    for (Link **array : retired->arrays)
        checked_free(array);
    delete retired;
}

static std::atomic<int64_t> generation_now{0};
static std::atomic<int64_t> refreshed_at{0};
// Broadcast under link_lock when a refresh has merged its listing (or given up).
static pthread_cond_t refreshed = PTHREAD_COND_INITIALIZER;

int64_t now_seconds()
{
    return now_milliseconds() / 1000;
}

int64_t LinkSystem_generation()
{
    return generation_now.load();
}

int64_t LinkSystem_refreshed_at()
{
    return refreshed_at.load();
}

void LinkSystem_refresh_all()
{
    refreshed_at.store(time(nullptr));
    generation_now.fetch_add(1);
}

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
    linktbl->generation = generation_now.load();
    int64_t age = time(nullptr) - linktbl->index_time;
    linktbl->fresh_until = fresh_end(std::max<int64_t>(CONFIG.dir_cache_time, CONFIG.refresh_timeout), age);
    linktbl->last_used = now_seconds();
}

// ---- the list of remembered tables ----

static Mutex lru_lock = MUTEX_INITIALIZER;
static LinkTable *lru_first GUARDED_BY(lru_lock);
static int64_t links_held GUARDED_BY(lru_lock);
static std::atomic<int64_t> link_limit{1000000};
static std::atomic<bool> over_limit{false};

static void lru_recount() REQUIRES(lru_lock)
{
    over_limit.store(links_held > link_limit.load());
}

void LinkTable_remember(LinkTable *linktbl)
{
    ScopedLock guard(&lru_lock, HERE);
    if (linktbl->lru_listed)
        return;
    linktbl->lru_listed = true;
    linktbl->lru_prev = nullptr;
    linktbl->lru_next = lru_first;
    if (lru_first)
        lru_first->lru_prev = linktbl;
    lru_first = linktbl;
    linktbl->lru_counted = linktbl->size;
    links_held += linktbl->lru_counted;
    lru_recount();
}

static void lru_unlink(LinkTable *linktbl) REQUIRES(lru_lock)
{
    if (!linktbl->lru_listed)
        return;
    if (linktbl->lru_prev)
        linktbl->lru_prev->lru_next = linktbl->lru_next;
    else
        lru_first = linktbl->lru_next;
    if (linktbl->lru_next)
        linktbl->lru_next->lru_prev = linktbl->lru_prev;
    linktbl->lru_listed = false;
    linktbl->lru_prev = linktbl->lru_next = nullptr;
    links_held -= linktbl->lru_counted;
    lru_recount();
}

void LinkTable_forget(LinkTable *linktbl)
{
    ScopedLock guard(&lru_lock, HERE);
    lru_unlink(linktbl);
}

// The table now holds `links` links.
static void lru_count(LinkTable *linktbl, int32_t links)
{
    ScopedLock guard(&lru_lock, HERE);
    if (!linktbl->lru_listed)
        return;
    links_held += links - linktbl->lru_counted;
    linktbl->lru_counted = links;
    lru_recount();
}

void LinkSystem_set_link_limit(int64_t links)
{
    link_limit.store(links);
    ScopedLock guard(&lru_lock, HERE);
    lru_recount();
}

int64_t LinkSystem_links_held()
{
    ScopedLock guard(&lru_lock, HERE);
    return links_held;
}

void LinkSystem_trim()
{
    // Each round drops unused leaves; their parents may then be unused leaves in turn.
    for (int round = 0; round < 16 && over_limit.load(); round++) {
        std::vector<LinkTable *> dropped;
        {
            ScopedLock guard(&link_lock, HERE);
            ScopedLock list_guard(&lru_lock, HERE);
            std::vector<LinkTable *> unused;
            for (LinkTable *t = lru_first; t; t = t->lru_next) {
                if (t->refcount == 0 && !t->orphaned && !t->refreshing && !t->fill && !t->queued && t->parent_link)
                    unused.push_back(t);
            }
            std::sort(unused.begin(), unused.end(), [](const LinkTable *a, const LinkTable *b) {
                return a->last_used.load() < b->last_used.load();
            });
            // Down to nine tenths of the limit, so that the next table built does not start
            // another round at once.
            int64_t target = link_limit.load() / 10 * 9;
            for (LinkTable *t : unused) {
                if (links_held <= target)
                    break;
                t->parent_link->next = nullptr;
                lru_unlink(t);
                dropped.push_back(t);
            }
        }
        if (dropped.empty())
            return;
        log_printf(LOG_DEBUG, HERE, "%zu directory tables dropped from memory\n", dropped.size());
        for (LinkTable *t : dropped)
            LinkTable_free_released(t);
    }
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

// Publishes a larger array holding `added` after the table's links. Readers may still walk the
// old one: it goes with the table, or once nobody holds it.
static void append_links(LinkTable *linktbl, const std::vector<Link *> &added) REQUIRES(link_lock)
{
    if (added.empty())
        return;
    size_t old_size = static_cast<size_t>(linktbl->size);
    size_t size = old_size + added.size();
    Link **grown = static_cast<Link **>(checked_calloc(size, sizeof(Link *), HERE));
    memcpy(grown, static_cast<Link **>(linktbl->links), old_size * sizeof(Link *));
    for (size_t k = 0; k < added.size(); k++) {
        added[k]->linktbl = linktbl;
        grown[old_size + k] = added[k];
    }
    if (!linktbl->retired)
        linktbl->retired = new RetiredArrays;
    linktbl->retired->arrays.push_back(linktbl->links);
    linktbl->garbage = true;
    linktbl->links = grown;
    linktbl->size = static_cast<int32_t>(size);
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

void LinkTable_append(LinkTable *linktbl, Link *link)
{
    append_links(linktbl, {link});
    LinkNameIndex_free(linktbl->name_index);
    linktbl->name_index = nullptr;
    lru_count(linktbl, linktbl->size);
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
        append_links(linktbl, added);
        mark_gone(linktbl, still, dropped);
        linktbl->links[0]->time = listed->links[0]->time.load();
        linktbl->index_time = listed->index_time.load();
        LinkNameIndex_free(linktbl->name_index);
        linktbl->name_index = nullptr;
        // The listing is the server's word now on names it does not hold.
        NameMisses_free(linktbl->misses);
        linktbl->misses = nullptr;
    }
    lru_count(linktbl, linktbl->size);
    LinkTable_free(listed);
    return fill;
}

// The table's attached children, each of which holds it.
static int32_t children_of(LinkTable *linktbl) REQUIRES(link_lock)
{
    int32_t children = 0;
    for (int32_t i = 1; i < linktbl->size; i++)
        children += linktbl->links[i]->next != nullptr;
    return children;
}

bool LinkTable_tidy_wanted(LinkTable *linktbl)
{
    if (!linktbl->garbage.load() || linktbl->refcount != children_of(linktbl))
        return false;
    LinkTable_ref_locked(linktbl, false);
    return true;
}

// Frees what refreshes left behind (gone entries, replaced arrays) when nothing but the
// caller's reference and the table's children holds the table: no reader walks it then. Gone
// directories whose tables are still held stay until they are let go.
void LinkTable_tidy(LinkTable *linktbl)
{
    std::vector<Link *> freed;
    Link **old_array = nullptr;
    RetiredArrays *retired = nullptr;
    LinkTable *released;
    {
        ScopedLock guard(&link_lock, HERE);
        int32_t size = linktbl->size;
        if (linktbl->garbage.load() && linktbl->refcount - children_of(linktbl) == 1) {
            int32_t gone = 0, staying = 0;
            for (int32_t i = 1; i < size; i++) {
                Link *link = linktbl->links[i];
                gone += link->gone && !link->next;
                staying += link->gone && link->next;
            }
            if (gone > 0) {
                Link **kept =
                    static_cast<Link **>(checked_calloc(static_cast<size_t>(size - gone), sizeof(Link *), HERE));
                int32_t n = 0;
                for (int32_t i = 0; i < size; i++) {
                    Link *link = linktbl->links[i];
                    if (i > 0 && link->gone && !link->next)
                        freed.push_back(link);
                    else
                        kept[n++] = link;
                }
                old_array = linktbl->links;
                linktbl->size = n;
                linktbl->links = kept;
                LinkNameIndex_free(linktbl->name_index);
                linktbl->name_index = nullptr;
            }
            retired = linktbl->retired;
            linktbl->retired = nullptr;
            linktbl->garbage = staying > 0;
        }
        released = LinkTable_unref_locked(linktbl);
    }
    if (!freed.empty())
        lru_count(linktbl, linktbl->size);
    checked_free(old_array);
    RetiredArrays_free(retired);
    for (Link *link : freed)
        Link_free(link);
    LinkTable_free_released(released);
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
    int64_t generation = generation_now.load();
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
    if (linktbl->generation < generation_now.load())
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
    int64_t target = generation_now.load();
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
