// stats.cc: the counters of a mount and their line.
#include "stats.h"

#include <atomic>
#include <cstdio>

#include "log.h"

static std::atomic<int64_t> counters[STAT_COUNTERS];

void Stats_add(StatCounter counter, int64_t n)
{
    counters[counter].fetch_add(n, std::memory_order_relaxed);
}

void Stats_raise(StatCounter counter, int64_t n)
{
    int64_t most = counters[counter].load(std::memory_order_relaxed);
    while (n > most && !counters[counter].compare_exchange_weak(most, n, std::memory_order_relaxed)) {
    }
}

int64_t Stats_get(StatCounter counter)
{
    return counters[counter].load(std::memory_order_relaxed);
}

std::string Stats_line()
{
    long long v[STAT_COUNTERS];
    for (int i = 0; i < STAT_COUNTERS; i++)
        v[i] = static_cast<long long>(Stats_get(static_cast<StatCounter>(i)));
    // Served bytes are counted as a whole and from the cache: the rest came from the network.
    long long from_network = v[STAT_SERVED] - v[STAT_SERVED_CACHE];
    char line[512];
    snprintf(line, sizeof line,
             "requests: %lld pages, %lld heads, %lld ranges; received: %lld bytes; retries: %lld; "
             "failures: %lld; served: %lld bytes from the cache, %lld from the network; files open: %lld; "
             "directory tables held: %lld",
             v[STAT_PAGE_REQUESTS], v[STAT_HEAD_REQUESTS], v[STAT_RANGE_REQUESTS], v[STAT_BYTES_RECEIVED],
             v[STAT_RETRIES], v[STAT_FAILURES], v[STAT_SERVED_CACHE], from_network > 0 ? from_network : 0,
             v[STAT_FILES_OPEN], v[STAT_TABLES_HELD]);
    return line;
}

void Stats_log()
{
    log_printf(LOG_DEBUG, HERE, "read-ahead: %lld bytes held, at most %lld\n",
               static_cast<long long>(Stats_get(STAT_READ_AHEAD)),
               static_cast<long long>(Stats_get(STAT_READ_AHEAD_MOST)));
    log_printf(LOG_NOTICE, HERE, "%s\n", Stats_line().c_str());
}
