// stats.h: the counters of a mount, which SIGUSR1 writes as one info line (Stats_log): requests
// by kind, bytes received, retries, failed fetches, bytes served to readers (and of them those
// read from the cache's data files), files open and directory tables held; and, on a line of its
// own, the bytes the read-ahead holds and the most it held. A base module: the
// transport, the directory model, the cache and the FUSE adapter each bump their own with one
// call where the event happens. Every counter is one relaxed atomic, so bumping costs no lock
// and a line is a snapshot of counters read one after another.
#pragma once

#include <cstdint>
#include <string>

enum StatCounter : int32_t {
    STAT_PAGE_REQUESTS,  // listing pages and Sonic replies asked for (each attempt, each redirect hop)
    STAT_HEAD_REQUESTS,  // header requests of entries (and the GET of a first byte standing in)
    STAT_RANGE_REQUESTS, // ranged GETs of file bytes
    STAT_BYTES_RECEIVED, // body bytes that came in, of every request
    STAT_RETRIES,        // attempts asked again after a temporary failure
    STAT_FAILURES,       // fetches that ended failed (not the ones the mount's end cancelled)
    STAT_SERVED,         // bytes handed to readers
    STAT_SERVED_CACHE,   // of them, bytes read from the cache's data files
    STAT_FILES_OPEN,     // files open now
    STAT_TABLES_HELD,    // directory tables in memory now
    STAT_READ_AHEAD,     // bytes the read-ahead of uncached reads holds now
    STAT_READ_AHEAD_MOST, // the most it held at once (Stats_raise)
    STAT_COUNTERS,
};

void Stats_add(StatCounter counter, int64_t n = 1);
int64_t Stats_get(StatCounter counter);
// Raises a counter that keeps a most to `n`, when that is more.
void Stats_raise(StatCounter counter, int64_t n);
// The counters as the info line says them.
std::string Stats_line();
// Writes the read-ahead's memory ("read-ahead: N bytes held, at most M") as a debug line, then
// Stats_line as a notice.
void Stats_log();
