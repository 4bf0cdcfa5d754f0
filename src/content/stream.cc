// stream.cc: read-ahead for files read without the cache. While an open file is read
// sequentially, its next bytes are asked for as several ranged requests at once, the parts of
// a window that runs ahead of the reader; each kernel read is served from the bytes as they
// arrive, in file order whatever order the parts come in. Any other read is one exact range
// request (Link_read); one far from the window also drops it, and nothing of it is left in
// flight. Whether a read follows the ones before (ReadRun) is judged here for both paths: the
// cache fetches ahead by it too. A server that sends the whole file whatever the range
// (--no-range-check) is read through one stream of the whole file that goes on from where it
// is. Each part is one fetch (network.h), which follows redirects, judges the reply, and hands
// this module only bytes of the file as opened.
//
// Parts: the first of a run is small (1 MiB), so that a reader that stops after it paid one
// round trip for little more than it read; each next one is twice as large, up to the segment
// size (--dl-seg-size), and ends at a multiple of it: past the first few, every part is one
// aligned segment, the ranges a caching proxy in front sees from every client. The window
// holds the reader's part and up to `ahead` parts past it: two at first, one more each time a
// reader has to wait for bytes (it keeps pace with the network), up to one more than the
// connections for file bytes. The parts in flight of one file are bounded by its share of those
// connections: --max-conns less the one kept for header requests, over the files that have
// parts in flight, so that a file never holds more than its share while another waits.
//
// Refusals: a server that answers a part with 429 or 503 (or 520, 524), or closes its
// connection without an answer, when other parts of the mount ran beside it, takes no more
// connections than those still in flight from then on, down to one: its
// origin's cap is lowered, with one log line for the origin, and the part is asked again once
// a connection of the ones that work is free. No reader sees an error for it. A part that
// fails alone is asked no more: its reader reads with an exact request, which retries as
// every read does.
//
// Memory: each part holds a ring of its size (the whole-file stream one of STREAM_RING bytes,
// paused when full, going on as the reader takes bytes); a ranged part never asks for more
// than its ring holds, so its transfer never waits for its reader: a waiting transfer keeps its
// connection, and with a few of them every connection could be held by parts whose readers
// wait for a request still queued for one. All rings of the mount, and the freed ones kept for
// reuse, hold at most --read-ahead-memory (prefetch_bytes); past it windows shrink, and a read
// that finds no room is an exact range request.
//
// Locks: transfer_lock (network.h) before a Prefetch's lock, which the sink and the completion
// take inside transfer_lock; code holding a Prefetch's lock never takes transfer_lock. The sink
// wakes waiting readers (transfer_progress) with both held. ring_pool_lock and cap_lock are
// leaves, taken inside a Prefetch's lock.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "content/content.h"
#include "log.h"
#include "network.h"
#include "stats.h"
#include "url.h"
#include "util.h"

static const int64_t MIB = 1 << 20;
// The ring of a whole-file stream: the bytes it holds that its reader has not taken yet.
static const size_t STREAM_RING = 16 * MIB;
// The first part of a sequential run.
static const int64_t FIRST_REQUEST = MIB;
// Parts past the reader's at the start of a run: at a round trip of 20 ms and more, one is not
// enough to keep the pipe full.
static const int START_AHEAD = 2;
// What the whole-file stream's ring keeps behind its reader: the kernel sends the reads of its
// read-ahead in parallel, and they come a little out of order.
static const int64_t KEEP_BEHIND = 4 * MIB;
// How far behind its reader a part stays in the window. The kernel has up to 16 reads of a
// MiB of its read-ahead in flight at once (max_background), on as many threads, and a thread
// the scheduler runs late answers its read after others several MiB further on; a read whose
// part has gone costs a round trip of its own, which the reader waits for whole. Once the rings
// of the mount fill half its bound, parts go after KEEP_BEHIND, leaving the room to parts ahead.
static const int64_t PART_KEEP_BEHIND = 16 * MIB;
// A part gets a smaller ring when that is all the room left, down to MIN_RING (or its whole
// size, when smaller), so that many files read at once share the room rather than some taking
// it all; without even that much room it is not started.
static const int64_t MIN_RING = MIB;
// How far past the window a read may start and still extend it: the kernel's read-ahead
// sends a few reads at once, each past the one before.
static const int64_t WINDOW_SLACK = 4 * MIB;

// The largest part: a segment (at most 64 MiB, the largest ring worth mapping at once).
static int64_t part_limit()
{
    return std::clamp<int64_t>(CONFIG.data_blksz, MIB, 64 * MIB);
}

// The connections for file bytes (the transport keeps one for header requests and pages).
static int data_connections()
{
    return static_cast<int>(std::max<int64_t>(1, CONFIG.max_conns - 1));
}

// The bytes of every part's ring in the mount, against CONFIG.read_ahead_memory.
static std::atomic<int64_t> prefetch_bytes{0};
// How far behind the reader the window keeps its parts (PART_KEEP_BEHIND).
static int64_t part_keep_behind()
{
    return prefetch_bytes.load() * 2 > CONFIG.read_ahead_memory ? KEEP_BEHIND : PART_KEEP_BEHIND;
}

// Parts in flight in the mount (started, their fetch not ended), and the files that have any.
static std::atomic<int> parts_in_flight{0};
static std::atomic<int> files_in_flight{0};
// Parts started in the mount so far: those started after one and before its end ran beside it.
static std::atomic<int64_t> parts_started{0};

// The connections an origin that refused some takes at most (cap_lock, a leaf): absent while it
// refused none.
static Mutex cap_lock = MUTEX_INITIALIZER;
static std::unordered_map<std::string, int> origin_caps GUARDED_BY(cap_lock);

// "scheme://host:port" of a URL, the key of its origin's cap.
static std::string origin_of(const std::string &url)
{
    size_t scheme = url.find("://");
    size_t path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    return url.substr(0, path);
}

static int origin_cap(const std::string &origin)
{
    ScopedLock guard(&cap_lock, HERE);
    auto it = origin_caps.find(origin);
    return it == origin_caps.end() ? INT32_MAX : it->second;
}

// The origin refused a connection while `others` parts were in flight: it gets no more than
// those from now on (at least one). Said once for the origin.
static void origin_refused(const std::string &url, int others, const FetchResult &r)
{
    std::string origin = origin_of(url);
    int cap = std::max(1, others);
    bool first;
    {
        ScopedLock guard(&cap_lock, HERE);
        auto it = origin_caps.find(origin);
        first = it == origin_caps.end();
        if (first)
            origin_caps.emplace(origin, cap);
        else
            it->second = std::min(it->second, cap);
    }
    if (first) {
        std::string safe = url_for_log(origin.c_str());
        std::string why = fetch_failure_reason(r);
        log_printf(LOG_WARNING, HERE, "%s refused a connection (%s): reading with fewer connections from now on\n",
                   safe.c_str(), why.c_str());
    }
}

// Whether a part's fetch ended as a server that wants fewer connections ends it: a temporary
// status, or its connection closed or refused before any answer.
static bool refusal(const FetchResult &r)
{
    if (r.error == 0 || r.error == -ECANCELED)
        return false;
    if (r.status != 0)
        return is_temporary_http_failure(r.status) != 0;
    return r.curl_result == CURLE_GOT_NOTHING || r.curl_result == CURLE_RECV_ERROR ||
           r.curl_result == CURLE_SEND_ERROR || r.curl_result == CURLE_COULDNT_CONNECT;
}

struct Prefetch;

// Rings are mapped and unmapped whole: from malloc, a freed ring's pages could stay with the
// process (the heap grows its mapping threshold to the sizes it sees freed), and the mount's
// memory would no longer follow the rings it holds. A few freed rings are kept for the next
// parts (ring_pool, at most RING_POOL bytes, and with the rings in use within the mount's
// bound): a new mapping's pages each fault in, zeroed, as the bytes arrive, which cost a
// sequential reader a third of its time. Only rings of a power-of-two size are kept, the sizes
// the parts of a run ask for.
static const int64_t RING_POOL = 32 * MIB;
static Mutex ring_pool_lock = MUTEX_INITIALIZER; // taken inside a Prefetch's lock, nothing inside it
static std::vector<std::pair<int64_t, char *>> ring_pool GUARDED_BY(ring_pool_lock);
static int64_t ring_pool_bytes GUARDED_BY(ring_pool_lock) = 0;

// A ring of `size` bytes, or null when the system has no memory to map (the stream is then not
// started: its reader reads with an exact request).
static char *ring_alloc(int64_t size)
{
    {
        ScopedLock guard(&ring_pool_lock, HERE);
        for (auto it = ring_pool.begin(); it != ring_pool.end(); ++it) {
            if (it->first == size) {
                char *ring = it->second;
                ring_pool.erase(it);
                ring_pool_bytes -= size;
                return ring;
            }
        }
        // The rings in use (this one counted already) and those kept stay within the bound.
        while (!ring_pool.empty() && prefetch_bytes.load() + ring_pool_bytes > CONFIG.read_ahead_memory) {
            munmap(ring_pool.back().second, static_cast<size_t>(ring_pool.back().first));
            ring_pool_bytes -= ring_pool.back().first;
            ring_pool.pop_back();
        }
    }
    void *ring =
        mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return ring == MAP_FAILED ? nullptr : static_cast<char *>(ring);
}

// Only once no transfer can write into it any more, and once prefetch_bytes no longer counts
// it.
static void ring_free(char *ring, int64_t size)
{
    if (!ring)
        return;
    if ((size & (size - 1)) == 0) {
        ScopedLock guard(&ring_pool_lock, HERE);
        if (ring_pool_bytes + size <= RING_POOL &&
            prefetch_bytes.load() + ring_pool_bytes + size <= CONFIG.read_ahead_memory) {
            ring_pool.emplace_back(size, ring);
            ring_pool_bytes += size;
            return;
        }
    }
    munmap(ring, static_cast<size_t>(size));
}

// One part of the window (or the whole-file stream): its fetch writes into its ring through
// stream_sink.
struct Stream {
    std::atomic<Fetch *> fetch; // set once its fetch has been started
    FetchRequest req;
    Prefetch *pf;
    int64_t start; // the file bytes it brings: [start, end)
    int64_t end;
    char *ring;
    int64_t capacity; // of the ring
    // Guarded by the Prefetch's lock: the file bytes [head, tail) are in the ring.
    int64_t head;
    int64_t tail;
    bool whole;    // its reply is the whole file, from its first byte on
    bool paused;   // the sink asked its fetch to wait: the ring was full
    bool failed;   // of no use: its reply was not taken, or it broke off
    bool judged;   // its reply was judged the file's (a range of it, or the whole)
    int refs;      // the Prefetch's list and each reader using it outside the lock
    bool released; // nobody holds it: it is on its way to stream_free
    bool started;  // counted in flight: its fetch is started, or about to be
    bool ended;    // its fetch has ended, and no longer counts in flight
    bool refused;  // its server refused its connection: it is to be asked again
    int others;    // the other parts in flight in the mount when it was started
    int64_t number; // of its start, among all parts' starts in the mount (parts_started)
    // Where the readers waiting on it read: head stays at or before them, so that a reader
    // that waits while others (or the transfer loop it drives) run ahead keeps its bytes.
    std::vector<std::pair<int64_t, int64_t>> readers; // and up to where they wait for bytes
    // (head, tail, whole, paused, failed, judged, refs, released, started, ended, refused and
    // readers are guarded by the Prefetch's lock.)
};

struct Prefetch {
    Mutex lock;
    Link *link;
    // The version it reads: the open's, which an open that has returned nothing yet may move to
    // a newer one (Prefetch_follow).
    FileVersion version GUARDED_BY(lock);
    std::vector<Stream *> streams GUARDED_BY(lock); // in file order, each starting where the last ends
    int64_t request_size GUARDED_BY(lock);          // of the next part
    int64_t ring_bytes GUARDED_BY(lock);            // of its parts
    int ahead GUARDED_BY(lock);                     // parts the window holds past the reader's
    int in_flight GUARDED_BY(lock);                 // its parts counted in parts_in_flight
    // The server sends the whole file whatever the range: one stream from the start of the
    // file serves every read (a seek back starts it again).
    bool whole_only GUARDED_BY(lock);
    bool given_up GUARDED_BY(lock); // a stream had a reply not of the file: no more streams
};

Prefetch *Prefetch_new(Link *link, const FileVersion &version)
{
    Prefetch *pf = new Prefetch;
    checked_mutex_init(&pf->lock, nullptr, HERE);
    pf->link = link;
    ScopedLock guard(&pf->lock, HERE);
    pf->version = version;
    pf->request_size = FIRST_REQUEST;
    pf->ring_bytes = 0;
    pf->ahead = START_AHEAD;
    pf->in_flight = 0;
    pf->whole_only = false;
    pf->given_up = false;
    return pf;
}

// Takes room for a ring of `want` bytes from the mount's bound: the bytes taken (less when less
// is left), or 0 when not even `least` are left.
static int64_t ring_reserve(Prefetch *pf, int64_t want, int64_t least) REQUIRES(pf->lock)
{
    int64_t total = prefetch_bytes.load();
    int64_t take;
    do {
        take = std::min(want, CONFIG.read_ahead_memory - total);
        if (take < least)
            return 0;
    } while (!prefetch_bytes.compare_exchange_weak(total, total + take));
    Stats_add(STAT_READ_AHEAD, take);
    Stats_raise(STAT_READ_AHEAD_MOST, total + take);
    pf->ring_bytes += take;
    return take;
}

// Gives back room ring_reserve took.
static void ring_unreserve(int64_t n)
{
    prefetch_bytes.fetch_sub(n);
    Stats_add(STAT_READ_AHEAD, -n);
}

// Gives a stream a ring of STREAM_RING bytes, its bytes moved over, when the mount's bound
// allows.
static void stream_grow_ring(Prefetch *pf, Stream *s) REQUIRES(pf->lock)
{
    int64_t more = static_cast<int64_t>(STREAM_RING) - s->capacity;
    if (more <= 0 || ring_reserve(pf, more, more) == 0)
        return;
    char *ring = ring_alloc(static_cast<int64_t>(STREAM_RING));
    if (!ring) {
        ring_unreserve(more);
        pf->ring_bytes -= more;
        return;
    }
    for (int64_t p = s->head; p < s->tail; p++)
        ring[p % static_cast<int64_t>(STREAM_RING)] = s->ring[p % s->capacity];
    ring_free(s->ring, s->capacity);
    s->ring = ring;
    s->capacity = static_cast<int64_t>(STREAM_RING);
}

// Whether the stream's fetch has ended (a stream not started yet has not).
static bool stream_ended(const Stream *s)
{
    Fetch *fetch = s->fetch.load();
    return fetch && fetch_done(fetch);
}

// The reply of a stream was judged: a whole file comes from its first byte, and one such
// stream serves every read of the file from now, with a ring of full size when there is room
// for one (else it keeps its own, and grows once there is). Runs inside transfer_lock.
static void stream_judged(void *ctx, ReplyVerdict verdict) noexcept
{
    Stream *s = static_cast<Stream *>(ctx);
    Prefetch *pf = s->pf;
    ScopedLock guard(&pf->lock, HERE);
    s->judged = true;
    // An open waits for the first stream's reply to be judged (Prefetch_check).
    transfer_progress();
    if (verdict != VERDICT_WHOLE)
        return;
    bool another = false;
    for (const Stream *other : pf->streams)
        another = another || (other != s && !other->failed && other->whole);
    if (another) {
        // Another stream of the window brings the whole file already.
        s->failed = true;
        return;
    }
    s->whole = true;
    s->end = pf->version.size;
    pf->whole_only = true;
    stream_grow_ring(pf, s);
}

// Takes one delivery of file bytes into the ring (`at` counts from the stream's start). What
// does not fit waits: the ring takes as much as it has room for and asks the fetch to wait; the
// same bytes come again once it goes on, and those already taken are skipped. Taking a part is
// what lets a ring no larger than a read serve it: a reader's bytes always fit behind the head
// it holds, a whole delivery need not. Runs under transfer_lock, in whichever thread drives the
// transfers.
static size_t stream_sink(void *ctx, uint64_t at, const char *contents, size_t n) noexcept
{
    Stream *s = static_cast<Stream *>(ctx);
    Prefetch *pf = s->pf;
    ScopedLock guard(&pf->lock, HERE);
    if (s->released || s->failed) {
        s->failed = true;
        return 0;
    }
    int64_t p0 = s->start + static_cast<int64_t>(at);
    int64_t from = std::max(p0, s->tail);
    int64_t until = std::min(p0 + static_cast<int64_t>(n), s->end);
    bool full = until > s->head + s->capacity;
    if (full)
        until = s->head + s->capacity;
    for (int64_t p = from; p < until;) {
        size_t slot = static_cast<size_t>(p % s->capacity);
        size_t len = std::min(static_cast<size_t>(until - p), static_cast<size_t>(s->capacity) - slot);
        memcpy(s->ring + slot, contents + (p - p0), len);
        p += static_cast<int64_t>(len);
    }
    int64_t was = s->tail;
    s->tail = std::max(s->tail, until);
    // A reader waiting for these bytes is woken now, not when the driving thread's pass ends.
    for (const auto &reader : s->readers) {
        if (reader.second > was && reader.second <= s->tail) {
            transfer_progress();
            break;
        }
    }
    if (full) {
        s->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    return n;
}

// Counts a part in flight, for the file and the mount.
static void part_started(Prefetch *pf, Stream *s) REQUIRES(pf->lock)
{
    s->started = true;
    s->others = parts_in_flight.fetch_add(1);
    s->number = parts_started.fetch_add(1);
    if (pf->in_flight++ == 0)
        files_in_flight.fetch_add(1);
}

// Its fetch has ended (or it goes without one): it no longer counts in flight.
static void part_ended(Prefetch *pf, Stream *s) REQUIRES(pf->lock)
{
    if (!s->started || s->ended)
        return;
    s->ended = true;
    parts_in_flight.fetch_sub(1);
    if (--pf->in_flight == 0)
        files_in_flight.fetch_sub(1);
}

// The parts a file may have in flight: its share of the connections for file bytes (or of its
// origin's cap, when that refused some) over the files with parts in flight, counting itself.
static int part_share(Prefetch *pf) REQUIRES(pf->lock)
{
    int limit = std::min(data_connections(), origin_cap(origin_of(pf->link->f_url)));
    int files = files_in_flight.load() + (pf->in_flight == 0 ? 1 : 0);
    return std::max(1, limit / std::max(1, files));
}

// A part's fetch has ended, whatever happened. Runs inside transfer_lock; the Prefetch is
// still there (Prefetch_free cancels every fetch first, and a cancelled one calls this at once).
static void stream_done(void *ctx, Fetch *fetch) noexcept
{
    Stream *s = static_cast<Stream *>(ctx);
    Prefetch *pf = s->pf;
    ScopedLock guard(&pf->lock, HERE);
    const FetchResult &r = fetch_result(fetch);
    // Others that ran beside it at any time (in flight as it started, or started since) count:
    // they may have ended since the server turned this one away for them.
    bool beside = s->others > 0 || parts_started.load() > s->number + 1;
    if (!s->released && !s->whole && beside && refusal(r)) {
        s->refused = true;
        origin_refused(pf->link->f_url, parts_in_flight.load() - 1, r);
    }
    part_ended(pf, s);
}

// A new part of the file bytes [start, start + size), cut at the next multiple of the part
// limit, registered in the Prefetch (at `at` in its list, or at its end) and referenced for the
// caller, or null when the mount has no room for its ring. When `start_now`, it counts in
// flight and its fetch is for the caller to start (stream_start, outside the lock); otherwise it
// waits for window_fill to start it.
static Stream *stream_new(Prefetch *pf, int64_t start, int64_t size, bool start_now = true,
                          size_t at = SIZE_MAX) REQUIRES(pf->lock)
{
    int64_t end = std::min(start + size, pf->version.size);
    if (!pf->whole_only) {
        int64_t limit = part_limit();
        end = std::min(end, (start / limit + 1) * limit);
    }
    // A stream of a server that sends whole files serves every read from now: its ring is full
    // size when there is room, and at least what libcurl delivers at once.
    int64_t want = pf->whole_only ? static_cast<int64_t>(STREAM_RING) : end - start;
    int64_t capacity = ring_reserve(pf, want, std::min(want, MIN_RING));
    if (capacity == 0)
        return nullptr;
    char *ring = ring_alloc(capacity);
    if (!ring) {
        ring_unreserve(capacity);
        pf->ring_bytes -= capacity;
        return nullptr;
    }
    // A ranged part given a smaller ring asks for that much less.
    if (!pf->whole_only)
        end = start + capacity;
    Stream *s = new Stream{};
    s->pf = pf;
    s->capacity = capacity;
    s->ring = ring;
    s->start = start;
    s->end = end;
    s->head = start;
    s->tail = start;
    s->refs = start_now ? 2 : 1;
    FetchRequest &req = s->req;
    req.kind = FETCH_RANGE;
    req.url = pf->link->f_url;
    int64_t time = Link_times_comparable() ? pf->version.time : 0;
    req.expect = RangeExpect{start, end - 1, pf->version.size, time, pf->version.etag};
    req.sink = FetchSink{stream_sink, s, stream_judged};
    req.retries = false;
    req.report = false;
    req.whole_to_end = true;
    req.done = stream_done;
    req.done_ctx = s;
    if (start_now)
        part_started(pf, s);
    pf->streams.insert(pf->streams.begin() + static_cast<std::ptrdiff_t>(std::min(at, pf->streams.size())), s);
    return s;
}

static void stream_start(Stream *s)
{
    s->fetch.store(fetch_start(s->req));
}

// Ends a stream that nobody holds: its fetch is cancelled (its sink is never called again), its
// ring goes.
static void stream_free(Stream *s)
{
    if (Fetch *fetch = s->fetch.load()) {
        fetch_cancel(fetch);
        fetch_release(fetch);
    }
    ring_unreserve(s->capacity);
    ring_free(s->ring, s->capacity);
    delete s;
}

// Drops one reference; the stream to free (outside the lock) when it was the last, else null.
static Stream *stream_release(Prefetch *pf, Stream *s) REQUIRES(pf->lock)
{
    if (--s->refs != 0)
        return nullptr;
    // Its transfer may still deliver until stream_free takes it off the multi handle: the
    // write callback drops what comes from now on.
    s->released = true;
    pf->ring_bytes -= s->capacity;
    return s;
}

// Takes every stream off the Prefetch (a seek away, another version, a reply not of the file);
// returns those to free.
static std::vector<Stream *> drop_streams(Prefetch *pf) REQUIRES(pf->lock)
{
    std::vector<Stream *> gone;
    for (Stream *s : pf->streams) {
        // A reader still waiting on it stops (and reads with an exact request), so that its
        // reference ends the transfer at once.
        s->failed = true;
        if (Stream *last = stream_release(pf, s))
            gone.push_back(last);
    }
    pf->streams.clear();
    return gone;
}

static void free_all(const std::vector<Stream *> &gone)
{
    for (Stream *s : gone)
        stream_free(s);
}

// Lets a paused fetch go on once its ring has room again. The sink may run inside the resume,
// so the Prefetch's lock is not held here.
static void stream_resume(Stream *s) EXCLUDES(s->pf->lock)
{
    if (Fetch *fetch = s->fetch.load())
        fetch_resume(fetch);
}

// How far from where a sequential reader was a read may start and still count as reading on:
// the kernel sends the reads of its read-ahead in parallel, a few out of order. One may come
// after reads as far on as the kernel has reads in flight (PART_KEEP_BEHIND): were it to start a
// new run, the runs after it would too, each a jump from the last, and the cache's read-ahead
// would start again from one segment at each.
static const int64_t SEQUENTIAL_SLACK = 4 << 20;

int64_t ReadRun_advance(ReadRun *run, int64_t offset, int64_t size)
{
    int64_t next = run->next_offset.load();
    int64_t behind = std::max(run->run_start.load(), next - PART_KEEP_BEHIND);
    bool sequential = next < 0 ? offset == 0 : offset >= behind && offset <= next + SEQUENTIAL_SLACK;
    int64_t end = offset + size;
    if (!sequential) {
        run->run_start.store(offset);
        run->next_offset.store(end);
        return -1;
    }
    while (next < end && !run->next_offset.compare_exchange_weak(next, end)) {
    }
    return end - run->run_start.load();
}

int64_t Prefetch_ring_bytes()
{
    return prefetch_bytes.load();
}

void Prefetch_free(Prefetch *pf)
{
    if (!pf)
        return;
    std::vector<Stream *> gone;
    {
        ScopedLock guard(&pf->lock, HERE);
        gone = drop_streams(pf);
    }
    free_all(gone);
    checked_mutex_destroy(&pf->lock, HERE);
    delete pf;
}

// The stream that holds, or will bring, the file byte at `offset`, or null.
static Stream *stream_at(Prefetch *pf, int64_t offset) REQUIRES(pf->lock)
{
    for (Stream *s : pf->streams) {
        if (offset >= s->start && offset < s->end)
            return s;
    }
    return nullptr;
}

// Whether a stream's ring holds every byte it brings: a ranged part's always does, so that a
// late read of the kernel's read-ahead finds its bytes there however far its head has moved;
// the whole-file stream's ring is reused as its reader moves on.
static bool ring_keeps_all(const Stream *s)
{
    return s->capacity >= s->end - s->start;
}

// Moves a stream's head up to `to`, but not past its tail or a waiting reader.
static void stream_let_go(Stream *s, int64_t to)
{
    to = std::min(to, s->tail);
    for (const auto &reader : s->readers)
        to = std::min(to, reader.first);
    s->head = std::max(s->head, to);
}

// Copies the file bytes [offset, want) out of the stream's ring, which holds them: their count.
// With the Prefetch's lock held.
static int64_t ring_copy_out(const Stream *s, char *buf, int64_t offset, int64_t want)
{
    for (int64_t p = offset; p < want;) {
        size_t slot = static_cast<size_t>(p % s->capacity);
        size_t len = std::min(static_cast<size_t>(want - p), static_cast<size_t>(s->capacity) - slot);
        memcpy(buf + (p - offset), s->ring + slot, len);
        p += static_cast<int64_t>(len);
    }
    return want - offset;
}

// What stream_copy returns when it copied nothing.
static const int64_t STREAM_BROKEN = -1; // the reply was not the file's, or it broke off
static const int64_t STREAM_PASSED = -2; // the stream has let go of the bytes at the offset
static const int64_t STREAM_AGAIN = -4;  // its server refused it: the window asks for it again

static void window_fill(Prefetch *pf, const Stream *from, std::vector<Stream *> *to_start) REQUIRES(pf->lock);
static void start_all(Prefetch *pf, const std::vector<Stream *> &to_start) EXCLUDES(pf->lock);

// A stream's fetch ended before the bytes a reader waits for came: STREAM_AGAIN when its server
// refused it (the window asks for it again), else STREAM_BROKEN, a broken transfer, asked again
// exactly. A reply not of the file as listed (it has changed, or the server will not send
// ranges, or answers that it is not there) stops the read-ahead: this handle reads on with
// exact requests only, whose answers say so. A server busy for now (429, 503) does not.
static int64_t stream_ended_early(Prefetch *pf, Stream *s) REQUIRES(pf->lock)
{
    if (s->refused)
        return STREAM_AGAIN;
    const FetchResult &r = fetch_result(s->fetch.load());
    bool busy = r.verdict == VERDICT_STATUS && is_temporary_http_failure(r.status);
    if (r.verdict != VERDICT_RANGE && r.verdict != VERDICT_WHOLE && r.verdict != VERDICT_PENDING && !busy)
        pf->given_up = true;
    s->failed = true;
    return STREAM_BROKEN;
}

// Reads what one stream holds of [offset, offset + size): waits (driving the transfer loop)
// until the bytes are there, copies them, and lets the stream's transfer go on when its ring
// has room again. While it waits, the window starts the parts it may (a part comes in, another
// goes out), and one that has to wait widens the window: the reader keeps pace. The bytes
// copied, or STREAM_BROKEN, STREAM_PASSED or STREAM_AGAIN. Called with a reference on `s` and
// without the Prefetch's lock.
static int64_t stream_copy(Prefetch *pf, Stream *s, char *buf, int64_t size, int64_t offset)
    EXCLUDES(pf->lock)
{
    const int64_t NOT_YET = -3;
    // This reader's entry in s->readers, once it waits.
    std::pair<int64_t, int64_t> waiting{-1, -1};
    bool waited = false;
    for (;;) {
        bool resume = false;
        int64_t copied = NOT_YET;
        std::vector<Stream *> to_start;
        {
            ScopedLock guard(&pf->lock, HERE);
            // At most a ring's worth at a time: more could never be in the ring at once.
            int64_t want = std::min({offset + size, s->end, offset + s->capacity});
            if (s->failed) {
                copied = STREAM_BROKEN;
            } else if (waiting.first < 0 && offset < s->head && !ring_keeps_all(s)) {
                copied = STREAM_PASSED;
            } else {
                if (waiting.first < 0) {
                    waiting = {offset, want};
                    s->readers.push_back(waiting);
                }
                if (s->tail >= want) {
                    copied = ring_copy_out(s, buf, offset, want);
                } else if (stream_ended(s)) {
                    copied = stream_ended_early(pf, s);
                } else if (s->paused) {
                    // A full ring of bytes this reader has moved past (a whole file that runs up
                    // to a read further on, or reads of the kernel's read-ahead that came first):
                    // they make room, and so does a larger ring once the mount has room for it.
                    stream_let_go(s, offset);
                    stream_grow_ring(pf, s);
                }
            }
            if (copied != NOT_YET && waiting.first >= 0) {
                s->readers.erase(std::find(s->readers.begin(), s->readers.end(), waiting));
                if (copied >= 0)
                    stream_let_go(s, offset + copied - KEEP_BEHIND);
            }
            // A reader still waiting lets the transfer go on as soon as any room is free: the
            // head stays at or before the first waiting reader, whose bytes therefore fit, and a
            // paused transfer is never ended by the stall rule, so nothing else would move it.
            // Otherwise the ring fills again once half of it is free.
            bool starved = copied == NOT_YET && s->tail < s->head + s->capacity;
            if (s->paused && (starved || s->tail - s->head <= s->capacity / 2)) {
                s->paused = false;
                resume = true;
            }
            if (copied == NOT_YET) {
                if (!waited && s->started && !pf->whole_only)
                    pf->ahead = std::min(pf->ahead + 1, std::max(START_AHEAD, data_connections()));
                waited = true;
                window_fill(pf, s, &to_start);
            }
        }
        start_all(pf, to_start);
        if (resume)
            stream_resume(s);
        if (copied != NOT_YET) {
            // Bytes that were there already: the parts behind them move on meanwhile.
            if (!waited)
                transfer_nudge();
            return copied;
        }
        transfer_wait();
    }
}

// Adds a part where the window's last one ends, twice the size of the one before (up to the
// part limit, and cut at a multiple of it), to go with the streams of `to_start`; null at the
// end of the file or without room for it.
static Stream *window_extend(Prefetch *pf, std::vector<Stream *> *to_start) REQUIRES(pf->lock)
{
    int64_t from = pf->streams.back()->end;
    if (from >= pf->version.size)
        return nullptr;
    pf->request_size = std::min(pf->request_size * 2, part_limit());
    Stream *next = stream_new(pf, from, pf->request_size);
    if (next)
        to_start->push_back(next);
    return next;
}

// Starts what the window may have in flight now, within the file's share of the connections:
// parts waiting to be asked again first, in file order, then new ones past its end while it
// holds fewer than `ahead` past `from` (the reader's part), once a reply of the window has been
// judged the file's: a server that answers ranges wrong, or sends the whole file for each, is
// not asked for several at once. Each goes to `to_start`, referenced for the caller. Without
// room for a part the window shrinks to what it holds.
static void window_fill(Prefetch *pf, const Stream *from, std::vector<Stream *> *to_start) REQUIRES(pf->lock)
{
    if (pf->whole_only || pf->given_up)
        return;
    int share = part_share(pf);
    int past = -1;
    bool judged = false;
    for (Stream *s : pf->streams) {
        judged = judged || s->judged;
        if (past >= 0 || s == from)
            past++;
        if (!s->started && pf->in_flight < share) {
            part_started(pf, s);
            s->refs++;
            to_start->push_back(s);
        }
    }
    if (past < 0 || !judged)
        return;
    while (past < pf->ahead && pf->in_flight < share) {
        if (!window_extend(pf, to_start)) {
            if (pf->streams.back()->end < pf->version.size)
                pf->ahead = std::max(1, past);
            return;
        }
        past++;
    }
}

// Starts the fetches of the streams window_for or window_fill gave out, and drops the caller's
// references on them.
static void start_all(Prefetch *pf, const std::vector<Stream *> &to_start)
{
    if (to_start.empty())
        return;
    for (Stream *started : to_start)
        stream_start(started);
    std::vector<Stream *> gone;
    {
        ScopedLock guard(&pf->lock, HERE);
        for (Stream *started : to_start) {
            if (Stream *last = stream_release(pf, started))
                gone.push_back(last);
        }
    }
    free_all(gone);
}

// The stream the read at `at` is to be served from, referenced for the reader (null: an exact
// request), with the streams to start (referenced for the caller too) and those to free after
// the lock. The window of parts moves with the reader: parts it has left go, parts a server
// refused are asked again in their place; a read just past the window extends it; parts past
// the reader's are started as window_fill allows, so that the next bytes are asked for a round
// trip or more before the reader needs them; a read near the window but in none of its parts is
// an exact request; a read away from the window drops it (and ends its transfers), and a
// sequential one starts a new, small one.
static Stream *window_for(Prefetch *pf, int64_t at, int64_t len, int64_t run, std::vector<Stream *> *to_start,
                          std::vector<Stream *> *gone) REQUIRES(pf->lock)
{
    if (pf->given_up) {
        std::vector<Stream *> left = drop_streams(pf);
        gone->insert(gone->end(), left.begin(), left.end());
        return nullptr;
    }
    int64_t keep_behind = part_keep_behind();
    for (auto it = pf->streams.begin(); it != pf->streams.end();) {
        Stream *old = *it;
        // Streams the reader has left, and those that failed (among them the ones a whole file
        // made useless), go; a refused part is replaced by one of the same bytes, started once
        // a connection of those that work is free.
        if ((old->end <= at - keep_behind && !pf->whole_only) || old->failed || (old->refused && old->ended)) {
            size_t index = static_cast<size_t>(it - pf->streams.begin());
            it = pf->streams.erase(it);
            if (Stream *last = stream_release(pf, old))
                gone->push_back(last);
            if (old->refused && old->ended && old->end > at - keep_behind && !old->failed &&
                stream_new(pf, old->start, old->end - old->start, false, index))
                it = pf->streams.begin() + static_cast<std::ptrdiff_t>(index) + 1;
        } else {
            ++it;
        }
    }
    Stream *s = stream_at(pf, at);
    // A whole file's stream that has let go of the bytes at the read starts again from there:
    // an exact request would bring the file from its start up to them.
    if (s && pf->whole_only && at < s->head)
        s = nullptr;
    Stream *back = pf->streams.empty() ? nullptr : pf->streams.back();
    if (!s && back && !pf->whole_only && at >= back->end && at < back->end + WINDOW_SLACK) {
        // Just past the window: it grows to the read.
        while (!s && window_extend(pf, to_start))
            s = stream_at(pf, at);
        if (!s)
            return nullptr;
    } else if (!s && !pf->whole_only && !pf->streams.empty() &&
               at >= pf->streams.front()->start - 2 * keep_behind && at < back->end + WINDOW_SLACK) {
        // Among the streams, or a little behind them: a read of the kernel's read-ahead that
        // came late, or a gap the file limit left. It goes as an exact request and the window
        // stays for the reads after it.
        return nullptr;
    } else if (!s) {
        std::vector<Stream *> left = drop_streams(pf);
        gone->insert(gone->end(), left.begin(), left.end());
        pf->request_size = FIRST_REQUEST;
        pf->ahead = START_AHEAD;
        if (run < 0 && !pf->whole_only)
            return nullptr;
        s = stream_new(pf, at, std::max(pf->request_size, len));
        if (!s)
            return nullptr;
        to_start->push_back(s);
    }
    s->refs++;
    window_fill(pf, s, to_start);
    return s;
}

int64_t Prefetch_read(Prefetch *pf, char *buf, uint64_t size, int64_t offset, int64_t run)
{
    FileVersion version;
    {
        ScopedLock guard(&pf->lock, HERE);
        version = pf->version;
    }
    int64_t file_size = version.size;
    if (size == 0 || offset < 0 || offset >= file_size)
        return Link_read(pf->link, version, buf, size, offset);
    int64_t len = std::min(static_cast<int64_t>(size), file_size - offset);
    // Bytes the transport has just given up on start no stream: the read fails at once.
    if (Link_read_gave_up_lately(pf->link, offset, len))
        return -EIO;
    int64_t done = 0;
    while (done < len) {
        int64_t at = offset + done;
        Stream *s;
        std::vector<Stream *> to_start, gone;
        {
            ScopedLock guard(&pf->lock, HERE);
            s = window_for(pf, at, len - done, run, &to_start, &gone);
        }
        free_all(gone);
        start_all(pf, to_start);
        int64_t r = s ? stream_copy(pf, s, buf + done, len - done, at) : STREAM_PASSED;
        // A stream that broke off (the server went away or stalled) has spent one attempt of
        // the bytes it was to bring: the exact request has the rest, so that a stalled server
        // costs the reader no more than without the read-ahead.
        ReadOptions spent{};
        if (r == STREAM_BROKEN && stream_ended(s)) {
            CURLcode result = fetch_result(s->fetch.load()).curl_result;
            if (result != CURLE_OK) {
                spent.spent.attempts = 1;
                spent.spent.timeouts = result == CURLE_OPERATION_TIMEDOUT ? 1 : 0;
            }
        }
        gone.clear();
        {
            ScopedLock guard(&pf->lock, HERE);
            if (Stream *last = s ? stream_release(pf, s) : nullptr)
                gone.push_back(last);
        }
        free_all(gone);
        if (r == STREAM_AGAIN)
            continue;
        if (r < 0) {
            // No stream, or one that could not serve (a failed one goes at the next read): the
            // rest is one exact range request, which says what went wrong when something did.
            r = Link_read(pf->link, version, buf + done, static_cast<uint64_t>(len - done), at, spent);
            if (r < 0)
                return r;
            return done + r;
        }
        done += r;
    }
    return done;
}

FileVersion Prefetch_version(Prefetch *pf)
{
    ScopedLock guard(&pf->lock, HERE);
    return pf->version;
}

void Prefetch_follow(Prefetch *pf, const FileVersion &version)
{
    std::vector<Stream *> gone;
    {
        ScopedLock guard(&pf->lock, HERE);
        gone = drop_streams(pf);
        pf->version = version;
        pf->request_size = FIRST_REQUEST;
        pf->ahead = START_AHEAD;
        pf->given_up = false;
    }
    free_all(gone);
}

// Starts the first stream of a reader reading from the start, and waits until its reply is
// judged or its fetch has ended. The stream stays for the first read. True, with its fetch's
// result in *ended, when it ended without a reply of the file; false when the reply was the
// file's, or when there was no room for the stream.
static bool first_stream(Prefetch *pf, FileVersion *asked, FetchResult *ended)
{
    Stream *s;
    std::vector<Stream *> gone;
    {
        ScopedLock guard(&pf->lock, HERE);
        *asked = pf->version;
        gone = drop_streams(pf);
        pf->request_size = FIRST_REQUEST;
        pf->ahead = START_AHEAD;
        // Bytes the transport gave up on lately are not asked for again by every new open: its
        // reads fail at once for a while (Link_read_gave_up_lately), and so no probe is made.
        bool given_up = Link_read_gave_up_lately(pf->link, 0, std::min<int64_t>(asked->size, FIRST_REQUEST));
        s = asked->size > 0 && !given_up ? stream_new(pf, 0, FIRST_REQUEST) : nullptr;
    }
    free_all(gone);
    if (!s)
        return false;
    stream_start(s);
    // Bounded by the fetch's own time-outs, and by the end of the mount.
    bool judged = false;
    while (!judged && !stream_ended(s)) {
        transfer_wait();
        ScopedLock guard(&pf->lock, HERE);
        judged = s->judged;
    }
    {
        ScopedLock guard(&pf->lock, HERE);
        judged = s->judged;
    }
    if (!judged)
        *ended = fetch_result(s->fetch.load());
    Stream *last;
    {
        // The list keeps it for the first read; this reference goes.
        ScopedLock guard(&pf->lock, HERE);
        last = stream_release(pf, s);
    }
    if (last)
        stream_free(last);
    return !judged;
}

void Prefetch_check(Prefetch *pf)
{
    // A file that keeps changing while it is asked for is left to the reads after a few turns.
    for (int turn = 0; turn < 3; turn++) {
        FileVersion asked;
        FetchResult r;
        if (!first_stream(pf, &asked, &r) || r.verdict != VERDICT_CHANGED)
            return;
        Prefetch_follow(pf, Link_changed(pf->link, asked, r.reply));
    }
}
