// lru.cc: the tables held in memory. Part of the records layer (link/table.h). A list of the
// attached tables counts their links; above the limit the unused ones are dropped, least
// recently used first (LinkTable::last_used), and their directories are built again when
// needed. A table in use is never dropped: held by a reference, orphaned, refreshing, or
// confirming its links.
// Locks: lru_lock guards the list and its count; it is a leaf, taken inside link_lock.
#include <algorithm>
#include <atomic>
#include <vector>

#include "link/table.h"
#include "log.h"
#include "util.h"

int64_t now_seconds()
{
    return now_milliseconds() / 1000;
}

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

void LinkTable_recount(LinkTable *linktbl, int32_t links)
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
