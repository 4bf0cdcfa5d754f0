// network/internal.h: what the files of the transport share and nothing outside it sees: the
// Fetch record, the lists of fetches by state, and the calls between the request set-up
// (request.cc), the multi loop (loop.cc) and the fetch (fetch.cc).
// Locks: every list and every Fetch field below "guarded by transfer_lock" is, as network.h says.
#pragma once

#include <atomic>
#include <cstdint>
#include <curl/curl.h>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "network.h"
#include "util.h"

// libcurl's receive buffer for file bytes: the sink is called once per delivery.
static const long DATA_BUFFER_SIZE = 512L * 1024;
// A server's header lines beyond this are no answer.
static const size_t MAX_HEADER_BYTES = 1 << 20;
// A transfer slower than this for the stall time-out has stalled.
static const long LOW_SPEED_BYTES = 1024;
// The speed of a transfer of file bytes is judged over windows this long: one that gets less
// than LOW_SPEED_BYTES a second in each window for the stall time-out has stalled, and one that
// has done so for SLOW_MS is slow (it gives its connection up to a transfer that waits).
static const int64_t SPEED_WINDOW_MS = 250;
static const int64_t SLOW_MS = 1000;

enum FetchState : int32_t {
    STATE_QUEUED,  // a transfer of file bytes waiting for its share of the connections
    STATE_RUNNING, // in the multi handle
    STATE_HELD,    // held by the test seam: ends as a stalled transfer at wake_ms
    STATE_WAITING, // waiting for the time of its retry
    STATE_DONE,
};

struct Fetch {
    FetchRequest req;
    FetchResult result;
    std::atomic<bool> done{false};
    std::atomic<int> refs{2}; // the caller's and its own until it is done
    // What follows is guarded by transfer_lock.
    FetchState state = STATE_QUEUED;
    CURL *curl = nullptr;
    std::string url;      // of the attempt
    std::string headers;  // its header lines
    std::string host;     // the origin of the attempt, for the share of connections
    bool counted = false; // holds a share of the connections for file bytes
    int hops = 0;
    bool probe = false; // FETCH_HEAD: the GET of the first byte
    RetryBudget budget{};
    int64_t wake_ms = 0; // STATE_WAITING: the retry; STATE_HELD: the end of its hold
    uint64_t body = 0;   // body bytes of the attempt
    uint64_t kept = 0;   // FETCH_RANGE: bytes of the range handed to the sink
    bool too_big = false;
    bool on_purpose = false; // a callback ended the attempt on purpose
    bool sink_ended = false; // the sink ended it
    char errbuf[CURL_ERROR_SIZE] = "";
    // FETCH_RANGE, while its attempt holds a connection: when it got it, the window of its
    // speed (since when, and its body bytes then), and since when it has been below the stall
    // speed (0: it is not).
    int64_t admitted_ms = 0;
    int64_t window_ms = 0;
    uint64_t window_body = 0;
    int64_t slow_since_ms = 0;
    bool paused = false; // its sink asked it to wait: its reader, not its server, holds it up
    // It gave its connection up for being slow: it waits behind every other transfer and takes
    // no connection from one, until it shows speed again. The time its attempts so gave up
    // below the stall speed counts against the stall time-out of the next.
    bool slow_yield = false;
    int64_t slow_carried_ms = 0;
};

// Every fetch that is not done, by state.
extern std::deque<Fetch *> queued GUARDED_BY(transfer_lock);
extern std::vector<Fetch *> waiting GUARDED_BY(transfer_lock);        // retries, and attempts the test seam holds
extern std::unordered_set<Fetch *> running GUARDED_BY(transfer_lock); // in the multi handle
extern int data_running GUARDED_BY(transfer_lock);
extern std::unordered_map<std::string, int> host_running GUARDED_BY(transfer_lock);
// Transfers of file bytes holding a connection, by file (the URL a fetch asks for).
extern std::unordered_map<std::string, int> file_running GUARDED_BY(transfer_lock);

// The mount is ending: every fetch is cancelled.
extern std::atomic<bool> stopping;
// The URL given to NetworkSystem_start; its origin alone gets the user's credentials.
extern char *mounted_url;

// ---- request.cc ----
void set_option_result(CURLcode res);
// A handle for `url` with the options every request shares.
CURL *easy_handle(const char *url, bool page, PageAccept accept);

// ---- loop.cc ----
void unlock_transfer() RELEASE(transfer_lock);
void transfer_enter() ACQUIRE(transfer_lock);
void transfer_leave() RELEASE(transfer_lock);
std::string origin_key(const std::string &url);
bool is_data(const Fetch *f);
bool admissible(const Fetch *f) REQUIRES(transfer_lock);
void count_connection(Fetch *f, bool take) REQUIRES(transfer_lock);
int running_of_file(const Fetch *f) REQUIRES(transfer_lock);
void admit_queued() REQUIRES(transfer_lock);
void cancel(Fetch *f) REQUIRES(transfer_lock);

// ---- fetch.cc ----
void count_received(CURL *curl);
void attempt_start(Fetch *f) REQUIRES(transfer_lock);
void attempt_ended(Fetch *f, CURLcode result) REQUIRES(transfer_lock);
void finish(Fetch *f, int error) REQUIRES(transfer_lock);
// The callback that takes the body of the fetch's attempt (with the Fetch as its data).
curl_write_callback attempt_write_callback(const Fetch *f);

// ---- the test seam ----
// A layer that tests put between the fetch and its attempts, to make attempts fail as servers
// and networks do (tests/servers/transport_faults.cc). Production never sets it: an attempt
// then pays one test of the pointer at its start and one at its end.
enum SeamStart : int32_t {
    SEAM_GOES,           // the attempt goes into the multi handle
    SEAM_FAILS_TO_START, // it ends at once, as one that could not start
    SEAM_HELD,           // it is held until *until_ms, then ends as a stalled transfer
};
struct AttemptSeam {
    // An attempt's handle is ready; the seam may wrap its callbacks.
    SeamStart (*started)(Fetch *f, CURL *curl, int64_t *until_ms);
    // The attempt has ended with `result`: the result it is judged by.
    CURLcode (*ended)(Fetch *f, CURLcode result);
};
extern const AttemptSeam *attempt_seam GUARDED_BY(transfer_lock);
void release_ref(Fetch *f);
