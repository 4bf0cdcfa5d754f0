// loop.cc: the multi loop: the process's libcurl handles, the connection admission of
// attempts, the speed watch that shares the connections among transfers of file bytes, and
// the pass that one waiting thread drives for all (network.h).
#include "network.h"
#include "network/internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config.h"
#include "log.h"
#include "stats.h"
#include "url.h"
#include "util.h"

CURLM *curl_multi;
CURLSH *curl_share;
Mutex curl_lock;
Mutex transfer_lock;

// Passes end with a broadcast on pass_cond (pass_count counts them), for the threads that found
// another one driving: they wait for its pass instead of queueing on transfer_lock, which the
// driver takes again at once and would hand over only by chance.
static Mutex pass_lock = MUTEX_INITIALIZER;
static pthread_cond_t pass_cond = PTHREAD_COND_INITIALIZER;
static uint64_t pass_count GUARDED_BY(pass_lock);
// A sink has taken bytes a reader waits for during this pass: the driver returns to let it
// look instead of polling on for more.
static std::atomic<bool> pass_progress{false};
// A thread that takes bytes without waiting drives a pass of its own (transfer_nudge) at most
// this often while nobody else does: often enough that a socket buffer never fills meanwhile,
// seldom enough that the passes cost little beside the copies.
static const int64_t NUDGE_MS = 2;
// Threads waiting in transfer_enter: drivers leave the lock to them.
static std::atomic<int> entering{0};
// The mount is ending: every fetch is cancelled.
std::atomic<bool> stopping{false};

char *mounted_url;

// Every fetch that is not done, by state.
std::deque<Fetch *> queued GUARDED_BY(transfer_lock);
std::vector<Fetch *> waiting GUARDED_BY(transfer_lock);        // retries, and attempts the test seam holds
std::unordered_set<Fetch *> running GUARDED_BY(transfer_lock); // in the multi handle
int data_running GUARDED_BY(transfer_lock);
std::unordered_map<std::string, int> host_running GUARDED_BY(transfer_lock);
// Transfers of file bytes holding a connection, by file (the URL a fetch asks for).
std::unordered_map<std::string, int> file_running GUARDED_BY(transfer_lock);

const AttemptSeam *attempt_seam;

// libcurl pairs these calls itself, so the analysis cannot follow them.
static void curl_callback_lock(CURL *, curl_lock_data, curl_lock_access, void *) NO_THREAD_SAFETY_ANALYSIS
{
    checked_mutex_lock(&curl_lock, HERE);
}

static void curl_callback_unlock(CURL *, curl_lock_data, void *) NO_THREAD_SAFETY_ANALYSIS
{
    checked_mutex_unlock(&curl_lock, HERE);
}

void NetworkSystem_init()
{
    if (curl_global_init(CURL_GLOBAL_ALL))
        log_fatal(HERE, "curl_global_init() failed!\n");
    curl_share = curl_share_init();
    if (!curl_share)
        log_fatal(HERE, "curl_share_init() failed!\n");
    curl_share_setopt(curl_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(curl_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(curl_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    checked_mutex_init(&curl_lock, nullptr, HERE);
    curl_share_setopt(curl_share, CURLSHOPT_LOCKFUNC, curl_callback_lock);
    curl_share_setopt(curl_share, CURLSHOPT_UNLOCKFUNC, curl_callback_unlock);
    curl_multi = curl_multi_init();
    if (!curl_multi)
        log_fatal(HERE, "curl_multi_init() failed!\n");
    // Start-up reads no option before this: NetworkSystem_start gives --max-conns its say.
    curl_multi_setopt(curl_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(CONFIG.max_conns));
    curl_multi_setopt(curl_multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(CONFIG.max_conns));
    checked_mutex_init(&transfer_lock, nullptr, HERE);
}

static void lock_transfer() ACQUIRE(transfer_lock)
{
    log_printf(LOG_TRANSFER_LOCK_DEBUG, HERE, "thread %lx: locking transfer_lock;\n", thread_id());
    checked_mutex_lock(&transfer_lock, HERE);
}

void unlock_transfer() RELEASE(transfer_lock)
{
    log_printf(LOG_TRANSFER_LOCK_DEBUG, HERE, "thread %lx: unlocking transfer_lock;\n", thread_id());
    checked_mutex_unlock(&transfer_lock, HERE);
}

static void pass_done()
{
    ScopedLock guard(&pass_lock, HERE);
    pass_count++;
    checked_cond_broadcast(&pass_cond, HERE);
}

// Takes transfer_lock for a short piece of work ahead of the driving threads: the one polling
// is woken, and none starts another pass while a thread waits here.
void transfer_enter() ACQUIRE(transfer_lock)
{
    entering.fetch_add(1);
    curl_multi_wakeup(curl_multi);
    lock_transfer();
    entering.fetch_sub(1);
}

// Leaving wakes the threads waiting in transfer_wait, so that somebody drives again at once.
void transfer_leave() RELEASE(transfer_lock)
{
    unlock_transfer();
    pass_done();
}

// The connections a fetch of file bytes may use: one is always left for header requests and
// pages. Another host than the mounted one (an external link) gets half of them, whatever it
// is asked, so that a slow one never takes them all.
int connections()
{
    return static_cast<int>(CONFIG.max_conns);
}

int data_limit()
{
    return std::max(1, connections() - 1);
}

int other_host_limit()
{
    return std::max(1, connections() / 2);
}

void NetworkSystem_start(const char *url)
{
    checked_free(mounted_url);
    mounted_url = checked_strdup(url, HERE);
    long conns = connections();
    transfer_enter();
    curl_multi_setopt(curl_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, conns);
    curl_multi_setopt(curl_multi, CURLMOPT_MAX_HOST_CONNECTIONS, conns);
    transfer_leave();
}

const char *mounted_origin_url()
{
    return mounted_url;
}

void NetworkSystem_shutdown()
{
    stopping.store(true);
}

bool NetworkSystem_stopping()
{
    return stopping.load();
}

// ---- attempts ----

// The origin of a URL as one key ("scheme://host:port"); "" when it has none.
std::string origin_key(const std::string &url)
{
    const char *third = nth_slash(url.c_str(), 3);
    size_t len = third ? static_cast<size_t>(third - url.c_str()) : url.size();
    char scheme[32], host[1024];
    int32_t port;
    if (url_parse_origin(url.c_str(), len, scheme, host, &port))
        return "";
    return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}

bool is_data(const Fetch *f)
{
    return f->req.kind == FETCH_RANGE;
}

// Whether an attempt may have a connection now: one of file bytes while their share is not
// used up, and one to another host than the mounted one (an external link) while that host's
// share is not.
bool admissible(const Fetch *f) REQUIRES(transfer_lock)
{
    if (is_data(f) && data_running >= data_limit())
        return false;
    if (!mounted_url || !url_origins_differ(mounted_url, f->url.c_str()))
        return true;
    auto it = host_running.find(f->host);
    return (it == host_running.end() ? 0 : it->second) < other_host_limit();
}

// Adds one to (or takes one from) a count of connections, dropping it at 0.
static void count_in(std::unordered_map<std::string, int> *counts, const std::string &key, bool take)
{
    int &n = (*counts)[key];
    n += take ? 1 : -1;
    if (n == 0)
        counts->erase(key);
}

void count_connection(Fetch *f, bool take) REQUIRES(transfer_lock)
{
    if (f->counted == take)
        return;
    f->counted = take;
    if (is_data(f)) {
        data_running += take ? 1 : -1;
        count_in(&file_running, f->req.url, take);
    }
    count_in(&host_running, f->host, take);
}

int running_of_file(const Fetch *f) REQUIRES(transfer_lock)
{
    auto it = file_running.find(f->req.url);
    return it == file_running.end() ? 0 : it->second;
}

// ---- the speed of transfers of file bytes, and sharing the connections among them ----
//
// A read of a file with nothing in flight gets a connection at once, whatever the transfers of
// other files do: when none is free, a transfer gives its own up to it and waits again, queued,
// to be asked anew (its bytes come again from the start of its range). That is the newest
// transfer of a file that holds more than its share (the connections over the files that want
// them) while this one holds none; else the transfer that has been slow longest, which a
// waiting transfer of any file takes over. A transfer that gave its connection up for being slow
// waits behind all others and takes none, so slow servers never take turns at a cost to others,
// and the time it spent slow counts against its stall time-out.

// How long a transfer has been below the stall speed; 0 when it is not.
static int64_t slow_for(const Fetch *f, int64_t now)
{
    return f->slow_since_ms ? now - f->slow_since_ms : 0;
}

// Judges the windows that have passed of the transfers of file bytes, and ends those that have
// stalled, counting the time their earlier attempts were slow before they gave their connection
// up. The stall rule is kept here rather than by libcurl, which averages the speed over seconds:
// bytes that came before a stall would put its end off by as much. A paused transfer waits for
// its reader, not for its server: it never stalls. A window much longer than it should be is
// not judged: nobody drove the transfers meanwhile, so nothing could come. Returns the attempts
// it ended.
static int watch_speeds() REQUIRES(transfer_lock)
{
    int64_t now = now_milliseconds();
    int64_t stall_ms = CONFIG.stall_timeout * 1000;
    std::vector<Fetch *> stalled;
    for (Fetch *f : running) {
        int64_t span = now - f->window_ms;
        if (!is_data(f) || span < SPEED_WINDOW_MS)
            continue;
        bool fast = static_cast<int64_t>(f->body - f->window_body) * 1000 >= LOW_SPEED_BYTES * span;
        if (span > 4 * SPEED_WINDOW_MS) {
            // Not judged.
        } else if (fast) {
            f->slow_since_ms = 0;
            f->slow_carried_ms = 0;
            f->slow_yield = false;
        } else if (f->slow_since_ms == 0) {
            f->slow_since_ms = f->window_ms;
        }
        f->window_ms = now;
        f->window_body = f->body;
        if (!f->paused && f->slow_since_ms && slow_for(f, now) + f->slow_carried_ms >= stall_ms)
            stalled.push_back(f);
    }
    int ended = 0;
    for (Fetch *f : stalled) {
        // Ending one may have taken another's connection already.
        if (running.erase(f) == 0)
            continue;
        curl_multi_remove_handle(curl_multi, f->curl);
        attempt_ended(f, CURLE_OPERATION_TIMEDOUT);
        ended++;
    }
    return ended;
}

// The connections each file may hold while others wait: those for file bytes over the files
// that want them (at least one).
static int fair_share() REQUIRES(transfer_lock)
{
    std::unordered_set<std::string> files;
    for (const Fetch *q : queued) {
        if (is_data(q))
            files.insert(q->req.url);
    }
    for (const auto &entry : file_running)
        files.insert(entry.first);
    return std::max(1, data_limit() / static_cast<int>(std::max<size_t>(1, files.size())));
}

// Whether `f` could have a connection were the transfer of file bytes `v` to give its up.
static bool admissible_without(const Fetch *f, const Fetch *v) REQUIRES(transfer_lock)
{
    if (is_data(f) && data_running - 1 >= data_limit())
        return false;
    if (!mounted_url || !url_origins_differ(mounted_url, f->url.c_str()))
        return true;
    auto it = host_running.find(f->host);
    int on_host = it == host_running.end() ? 0 : it->second;
    return on_host - (v->host == f->host ? 1 : 0) < other_host_limit();
}

// The transfer that is to give its connection up to `f`, which waits for one, or null; *slow
// says whether it is for being slow. `share` is fair_share().
static Fetch *connection_to_give_up(const Fetch *f, int share, bool *slow) REQUIRES(transfer_lock)
{
    Fetch *pick = nullptr;
    if (running_of_file(f) == 0) {
        for (Fetch *r : running) {
            int n = is_data(r) ? running_of_file(r) : 0;
            if (n <= share || !admissible_without(f, r))
                continue;
            int held = pick ? running_of_file(pick) : 0;
            if (n > held || (n == held && r->admitted_ms > pick->admitted_ms))
                pick = r;
        }
    }
    *slow = !pick;
    if (pick)
        return pick;
    // Slow for a second; a whole file taken to its end (which would come again from its start)
    // only once it has waited on its reader for a stall time-out.
    int64_t now = now_milliseconds();
    for (Fetch *r : running) {
        bool whole = r->req.whole_to_end && r->result.verdict == VERDICT_WHOLE;
        int64_t slow = is_data(r) ? slow_for(r, now) : 0;
        if (slow < (whole ? CONFIG.stall_timeout * 1000 : SLOW_MS) || !admissible_without(f, r))
            continue;
        if (!pick || slow > slow_for(pick, now) ||
            (slow == slow_for(pick, now) && r->admitted_ms < pick->admitted_ms))
            pick = r;
    }
    return pick;
}

// Takes the connection of a running transfer of file bytes away: its attempt ends unjudged, and
// it waits in the queue to be asked again.
static void give_up_connection(Fetch *v, bool slow) REQUIRES(transfer_lock)
{
    running.erase(v);
    curl_multi_remove_handle(curl_multi, v->curl);
    count_received(v->curl);
    curl_easy_cleanup(v->curl);
    v->curl = nullptr;
    count_connection(v, false);
    if (slow) {
        v->slow_yield = true;
        if (!v->paused)
            v->slow_carried_ms += slow_for(v, now_milliseconds());
    }
    v->state = STATE_QUEUED;
    queued.push_back(v);
}

// Starts the fetches that waited for a connection: first those of the files with the fewest
// transfers running, those that gave one up for being slow last, in order of arrival among
// equals; one whose host has no share free lets those behind it go first. When none can start,
// the first that may take a connection from another transfer (connection_to_give_up) does.
// Starting one may end another (and come here again), so each round looks afresh.
void admit_queued()
{
    while (!queued.empty()) {
        std::vector<Fetch *> order(queued.begin(), queued.end());
        std::stable_sort(order.begin(), order.end(),
                         [](const Fetch *a, const Fetch *b) NO_THREAD_SAFETY_ANALYSIS {
                             if (a->slow_yield != b->slow_yield)
                                 return !a->slow_yield;
                             return running_of_file(a) < running_of_file(b);
                         });
        Fetch *next = nullptr;
        for (Fetch *f : order) {
            if (admissible(f)) {
                next = f;
                break;
            }
        }
        int share = next ? 0 : fair_share();
        for (size_t i = 0; !next && i < order.size(); i++) {
            bool slow = false;
            Fetch *v = is_data(order[i]) && !order[i]->slow_yield
                           ? connection_to_give_up(order[i], share, &slow)
                           : nullptr;
            if (v) {
                give_up_connection(v, slow);
                next = order[i];
            }
        }
        if (!next)
            return;
        queued.erase(std::find(queued.begin(), queued.end(), next));
        attempt_start(next);
    }
}

// Takes a fetch out of the list it waits in.
static void unlist(Fetch *f) REQUIRES(transfer_lock)
{
    if (f->state == STATE_QUEUED)
        queued.erase(std::remove(queued.begin(), queued.end(), f), queued.end());
    else if (f->state == STATE_WAITING || f->state == STATE_HELD)
        waiting.erase(std::remove(waiting.begin(), waiting.end(), f), waiting.end());
}

// Ends a fetch wherever it is: cancelled, by its owner or by the end of the mount.
void cancel(Fetch *f) REQUIRES(transfer_lock)
{
    if (f->state == STATE_DONE)
        return;
    unlist(f);
    if (f->curl) {
        if (running.erase(f))
            curl_multi_remove_handle(curl_multi, f->curl);
        count_received(f->curl);
        curl_easy_cleanup(f->curl);
        f->curl = nullptr;
    }
    finish(f, -ECANCELED);
}

// Every fetch ends: the mount is over.
static void cancel_all() REQUIRES(transfer_lock)
{
    while (!queued.empty())
        cancel(queued.front());
    while (!waiting.empty())
        cancel(waiting.front());
    while (!running.empty())
        cancel(*running.begin());
}

// Retries whose time has come, and attempts whose hold by the test seam has ended. Returns the
// milliseconds until the next one is due (-1: none waits).
static int64_t wake_due() REQUIRES(transfer_lock)
{
    int64_t now = now_milliseconds();
    int64_t next = -1;
    std::vector<Fetch *> due;
    for (Fetch *f : waiting) {
        if (f->wake_ms <= now)
            due.push_back(f);
        else if (next < 0 || f->wake_ms - now < next)
            next = f->wake_ms - now;
    }
    for (Fetch *f : due) {
        waiting.erase(std::remove(waiting.begin(), waiting.end(), f), waiting.end());
        if (f->state == STATE_HELD) {
            f->state = STATE_RUNNING; // for attempt_ended: it never reached the multi handle
            attempt_ended(f, CURLE_OPERATION_TIMEDOUT);
        } else {
            attempt_start(f);
        }
    }
    return next;
}

// Completion handling. Returns the attempts it ended.
static int process_messages() REQUIRES(transfer_lock)
{
    CURLMsg *msg;
    int left = 0;
    int done = 0;
    while ((msg = curl_multi_info_read(curl_multi, &left))) {
        if (msg->msg != CURLMSG_DONE) {
            log_printf(LOG_WARNING, HERE, "curl_msg->msg: %d\n", static_cast<int>(msg->msg));
            continue;
        }
        done++;
        CURL *curl = msg->easy_handle;
        CURLcode result = msg->data.result;
        Fetch *f = nullptr;
        CURLcode res = curl_easy_getinfo(curl, CURLINFO_PRIVATE, reinterpret_cast<char **>(&f));
        if (res)
            log_printf(LOG_ERROR, HERE, "%s\n", curl_easy_strerror(res));
        curl_multi_remove_handle(curl_multi, curl);
        if (!f)
            continue;
        running.erase(f);
        attempt_ended(f, result);
    }
    return done;
}

// One pass with transfer_lock held: due retries, perform, the completions and the stalls, the
// transfers that wait for a connection, then (when `may_poll`) a poll of at most 100 ms (less
// when a retry is due sooner) while anything runs or waits and nothing has come in this pass
// yet. `eventful` tells whether the pass ended an attempt or brought bytes a reader waits for.
static void perform_pass(bool *eventful, bool may_poll) REQUIRES(transfer_lock)
{
    pass_progress.store(false);
    if (stopping.load()) {
        cancel_all();
        *eventful = true;
        return;
    }
    wake_due();
    int still_running = 0;
    CURLMcode mc = curl_multi_perform(curl_multi, &still_running);
    if (mc)
        log_printf(LOG_ERROR, HERE, "%s\n", curl_multi_strerror(mc));
    int done = process_messages();
    done += watch_speeds();
    admit_queued();
    // Attempts started by the completions are in the multi handle before the poll.
    int64_t next_due = wake_due();
    *eventful = done > 0 || pass_progress.load();
    bool pending = still_running > 0 || !running.empty() || !waiting.empty();
    if (may_poll && pending && !*eventful) {
        int timeout = 100;
        if (next_due >= 0 && next_due < timeout)
            timeout = static_cast<int>(next_due);
        mc = curl_multi_poll(curl_multi, nullptr, 0, timeout, nullptr);
        if (mc)
            log_printf(LOG_ERROR, HERE, "%s\n", curl_multi_strerror(mc));
    }
}

// When the last pass began, for transfer_nudge.
static std::atomic<int64_t> last_pass_ms{0};

// Drives one pass when nobody drives or waits to change the multi handle: false when somebody
// does. The waiting threads look again only when something has happened: a wake-up for every
// pass would have each of them take turns for nothing while bytes stream in.
static bool drive_pass(bool may_poll)
{
    if (entering.load() != 0 || !checked_mutex_trylock(&transfer_lock, HERE))
        return false;
    log_printf(LOG_TRANSFER_LOCK_DEBUG, HERE, "thread %lx: locking transfer_lock;\n", thread_id());
    last_pass_ms.store(now_milliseconds());
    bool eventful;
    perform_pass(&eventful, may_poll);
    unlock_transfer();
    if (eventful)
        pass_done();
    return true;
}

void transfer_nudge()
{
    if (now_milliseconds() - last_pass_ms.load() >= NUDGE_MS)
        drive_pass(false);
}

void transfer_progress()
{
    pass_progress.store(true);
    pass_done();
}

void transfer_wait()
{
    // The pass to wait for is counted before trying to drive: a driver that leaves in between
    // has ended it, and this thread returns at once rather than after 100 ms of nobody driving.
    uint64_t seen;
    {
        ScopedLock guard(&pass_lock, HERE);
        seen = pass_count;
    }
    if (drive_pass(true))
        return;
    // Someone else drives, or is about to change the multi handle: wait until something
    // happens in the passes, or 100 ms should the driver have just left.
    ScopedLock guard(&pass_lock, HERE);
    struct timespec until = realtime_after_ms(100);
    while (pass_count == seen) {
        if (!checked_cond_timedwait(&pass_cond, &pass_lock, &until, HERE))
            break;
    }
}
