// system.cc: what the whole directory model shares, the base of its top layer (link/link.h):
// the listing source and the table store the mount was started with, the refresh generation
// that SIGHUP moves on, and the model's own threads, counted so that the end of the mount can
// wait for them. Calls nothing of the model above it; the source and the store are called
// through the records they were handed.
// Locks: threads_lock guards the count of threads; a leaf, taken inside link_lock (a stale
// table's refresh starts its thread from a look-up that holds link_lock).
#include <atomic>
#include <ctime>
#include <pthread.h>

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

// Only atomics: SIGHUP's handler moves the generation on.
static std::atomic<int64_t> generation_now{0};
static std::atomic<int64_t> refreshed_at{0};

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

// The directory model's own threads (fills, refreshes), counted so that the end of the mount can
// wait for them: a thread still running while the process ends would meet its globals torn down.
static Mutex threads_lock = MUTEX_INITIALIZER;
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
