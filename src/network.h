// network.h: the transport. Owns the one libcurl multi handle and share handle of the process,
// the set-up of every request (credentials only to the mounted origin, the user's headers,
// proxy, TLS, time-outs), and the fetch: one request of a URL carried to its end through
// redirects, retries and their waits, the verdict on its reply, and the caller's byte sink.
// It knows nothing of links, tables or caches: a fetch tells its caller what happened through
// the completion and the sink it was handed. It calls only the base (config, log, util, url,
// stats) and the judgement of reply headers (reply.h).
//
// Files: network/request.cc sets up a request's handle and hides secrets in the trace;
// network/loop.cc admits attempts to connections, shares them among transfers of file bytes,
// and drives the passes; network/fetch.cc runs a fetch's attempts, its callbacks and its API;
// network/verdict.cc is the one judgement of every ended attempt (done, redirected, retried
// after which wait, failed with which errno), a pure function; network/internal.h is what they
// share. request.cc calls nothing of the others; verdict.cc calls nothing at all.
//
// Design: there is no network thread. A thread that waits for a fetch drives the multi handle
// itself, one pass at a time (transfer_wait), and on the way completes the fetches of every
// other thread: their sinks and completions run in whichever thread drives. A fetch whose
// attempt failed for a while waits for its retry in the transport, not in a sleeping thread,
// and every wait ends when the mount ends (NetworkSystem_shutdown), so that an unmount or a
// signal never waits on a server. Transfers of file bytes are admitted a share of the
// connections (at least one is always left for header requests and pages), and another host's
// a smaller share, so that slow readers never hold up a look-up.
//
// Memory: a fetch holds its header lines and, for a page, its body (at most MAX_PAGE_BYTES);
// file bytes go straight to the caller's sink.
//
// Locks:
//   transfer_lock  around every call on curl_multi and everything a pass does: completions
//                  and sinks run with it held, so they take only locks ordered after it
//                  (a Cache's active_dl_lock, a Prefetch's lock, link_lock, pass_lock).
//   pass_lock      (network/loop.cc) the pass counter; a leaf.
//   made_headers_lock (network/request.cc) the header lists; a leaf.
//   curl_lock      taken only by libcurl through the share callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <curl/curl.h>
#include <string>
#include <string_view>

#include "reply.h"
#include "util.h"

extern Mutex transfer_lock;
// libcurl's multi handle is not thread-safe: every call on it holds transfer_lock.
extern CURLM *curl_multi PT_GUARDED_BY(transfer_lock);
extern CURLSH *curl_share;
extern Mutex curl_lock;

// Before every other libcurl call of the process and before any thread exists.
void NetworkSystem_init();
// Once the options are read: the connection limits from CONFIG.max_conns, and the mounted URL,
// whose origin alone gets the user's credentials and extra headers (null: every origin does).
void NetworkSystem_start(const char *mounted_url) EXCLUDES(transfer_lock);
// The URL whose origin is the mounted server's (as given); null before NetworkSystem_start.
const char *mounted_origin_url();
// The mount ends: every fetch ends now, cancelled, and every later one at once. Safe to call
// from a signal handler (it only sets a flag, which every pass and wait looks at).
void NetworkSystem_shutdown();
bool NetworkSystem_stopping();

// 1 for 429, 503, 520 and 524, the statuses of a server that may answer later; 0 for every
// other code.
int is_temporary_http_failure(long code);
// Whether a transfer that ended with this libcurl result may do better when asked again: it
// stalled (CURLE_OPERATION_TIMEDOUT), or the connection broke before the answer was whole.
bool is_temporary_transfer_failure(CURLcode result);
// Redirects a fetch follows, one hop at a time, each with the credential rule of its origin.
static const int MAX_REDIRECTS = 2;
// The most a page (a listing, a Sonic reply) may hold; a larger one fails its directory.
static const int64_t MAX_PAGE_BYTES = 256LL << 20;

// The retry rules every fetch shares. A temporary failure (a temporary status, a broken or
// stalled transfer, a body of the wrong length) is asked again, after the server's
// Retry-After (at most 60 s) or else CONFIG.retry_wait seconds; a fetch gives up after
// RETRY_ATTEMPTS attempts in all, or at its second stalled transfer, so that a server that
// stalls costs a reader about a minute.
static const int RETRY_ATTEMPTS = 5;
static const int RETRY_TIMEOUTS = 2;
struct RetryBudget {
    int attempts; // attempts that failed so far
    int timeouts; // of them, stalled transfers
};
// Counts one failed attempt; true when another may follow.
bool RetryBudget_spend(RetryBudget *budget, bool timed_out);

// ---- fetches ----
enum FetchKind : int32_t {
    FETCH_PAGE,  // a whole body, kept (a listing page, a Sonic reply), asked for compressed
    FETCH_HEAD,  // a file's size and time: a HEAD, or the GET of its first byte when HEAD
                 // gives no length
    FETCH_RANGE, // bytes of a file, judged before the first of them, into the caller's sink
};

// Where the bytes of a range go (FETCH_RANGE). `write` gets `n` bytes at `at`, counted from the
// range's first byte, with transfer_lock held; it returns n to go on, 0 to end the transfer
// (the fetch then ends as it is, no failure), or CURL_WRITEFUNC_PAUSE to wait until
// fetch_resume (the same bytes come again). A retried attempt writes from 0 again.
struct FetchSink {
    size_t (*write)(void *ctx, uint64_t at, const char *data, size_t n);
    void *ctx;
    // Optional: told, with transfer_lock held, that a reply was judged the range itself
    // (VERDICT_RANGE) or the whole file (VERDICT_WHOLE), before its first byte is written.
    void (*judged)(void *ctx, ReplyVerdict verdict) = nullptr;
};

struct Fetch;

// What a page's request asks for: anything (libcurl's "*/*"), a directory listing (HTML first,
// and JSON or XML from servers that offer them), HTML alone, or the members of a WebDAV
// collection: a PROPFIND with "Depth: 1" and the request's `body`, answered by a 207.
enum PageAccept { ACCEPT_ANY, ACCEPT_LISTING, ACCEPT_HTML, ACCEPT_DAV };

struct FetchRequest {
    FetchKind kind = FETCH_PAGE;
    std::string url;
    // FETCH_PAGE: its Accept header, unless the user gave one with --http-header.
    PageAccept accept = ACCEPT_ANY;
    // FETCH_PAGE with ACCEPT_DAV: the XML body of its PROPFIND.
    std::string body;
    // FETCH_RANGE: the range and what its reply must say; its bytes go to the sink.
    RangeExpect expect{};
    FetchSink sink{};
    // Temporary failures are asked again (off for read-ahead streams, which fall back on an
    // exact read instead); `spent` counts attempts made at these bytes already.
    bool retries = true;
    RetryBudget spent{};
    // Failures are logged (off for read-ahead streams: the exact read after them says it).
    bool report = true;
    // FETCH_PAGE: a reply (200) that is a file's, not a page's (its Content-Type neither text,
    // HTML, JSON nor XML, or a generic one over a body that starts like no page), is not read
    // past its first bytes: the fetch ends with -ENOTDIR and nothing logged, its type and length
    // in the result. A mounted URL that is a file costs no download.
    bool refuse_files = false;
    // FETCH_HEAD: a size is wanted (a file's): a HEAD without a length is followed by the GET
    // of the first byte.
    bool size_wanted = true;
    // FETCH_RANGE: a reply of the whole file is taken on to the file's end instead of being cut
    // at the range's last byte (a read-ahead stream of a server without ranges reads on in it).
    bool whole_to_end = false;
    // Called once, with transfer_lock held, when the fetch has ended, whatever happened: done,
    // failed, failed to start, cancelled. Optional.
    void (*done)(void *ctx, Fetch *fetch) = nullptr;
    void *done_ctx = nullptr;
    // FETCH_PAGE: the body of a failed reply is kept too (an error document that says what
    // kind of server answered).
    bool keep_failed_body = false;
    // FETCH_PAGE: a failed reply this says the caller reads for itself (an object store's error
    // document, with the store's headers) is not logged. Called with transfer_lock held.
    bool (*quiet_failure)(const std::string &headers, std::string_view body) = nullptr;
};

struct FetchResult {
    // 0; -ENOENT for a server's 404 or 410; -EACCES for its 401 or 403; -ECANCELED when the
    // fetch was cancelled or the mount ended; -ENOTDIR for a file a page fetch refused
    // (refuse_files); -EIO for every other failure: a transfer that
    // failed, a status that is no answer, a reply that is not the file, retries used up.
    int error = 0;
    bool gave_up = false; // temporary failures used up the retries
    long status = 0;      // the last HTTP status, 0 when none came
    CURLcode curl_result = CURLE_OK;
    ReplyVerdict verdict = VERDICT_PENDING; // FETCH_RANGE: the last reply's
    ReplyHeaders reply{};                   // the deciding headers of the last reply
    uint64_t received = 0;    // FETCH_RANGE: bytes of the range that came; FETCH_PAGE: of the body
    std::string body;         // FETCH_PAGE
    std::string url;          // where the last answer came from
    std::string content_type; // FETCH_PAGE: its Content-Type, "" when none
    std::string headers;      // FETCH_PAGE: the header lines of the last reply
    int64_t length = -1;      // the Content-Length of the last reply (FETCH_HEAD: the file's size); -1: none
    long proxy_status = 0;    // the proxy's answer to CONNECT (200 for a tunnel), 0 when none was asked
    int64_t filetime = -1;    // its Last-Modified; -1 when none
    bool to_dir = false;      // FETCH_HEAD: a redirect took "name" to "name/"
    bool multiplexed = false; // the answer came over HTTP/2
    int attempts = 0;
};

// Why a fetch failed, in the system's words: libcurl's text for its last transfer when that
// failed, else the last HTTP status ("HTTP 429"). The reason of a repeated failure (log_repeated).
std::string fetch_failure_reason(const FetchResult &result);

// Starts a fetch. The caller holds a reference on it (fetch_release), and the fetch holds
// itself until it is done. Never blocks on the network.
Fetch *fetch_start(const FetchRequest &req) EXCLUDES(transfer_lock);
// Whether the fetch has ended (read without a lock; its result is complete once true).
bool fetch_done(const Fetch *fetch);
// The result of an ended fetch.
const FetchResult &fetch_result(const Fetch *fetch);
// A sink that asked to wait has room again.
void fetch_resume(Fetch *fetch) EXCLUDES(transfer_lock);
// Ends the fetch now unless it has ended; its sink is never called again once this returns.
void fetch_cancel(Fetch *fetch) EXCLUDES(transfer_lock);
// Drops the caller's reference; the fetch goes once it has ended too.
void fetch_release(Fetch *fetch);
// Starts a fetch and drives the transfers until it has ended: its result.
FetchResult fetch(const FetchRequest &req) EXCLUDES(transfer_lock);
// Starts a fetch nobody waits on by reference: it goes once its completion has run.
void fetch_detached(const FetchRequest &req) EXCLUDES(transfer_lock);

// For a thread waiting on fetches: one pass when no other thread is driving; otherwise waits
// until a pass of the driver ends a fetch or brings bytes a reader waits for
// (transfer_progress), at most 100 ms.
void transfer_wait() EXCLUDES(transfer_lock);
// For a thread that takes bytes its fetches brought before, without waiting: one pass that does
// not poll, when nobody has driven for a moment and nobody drives now. While every reader is
// served from memory nobody waits, and without it nothing would end the fetches that are done,
// start the ones queued behind them, or take in the bytes on their way.
void transfer_nudge() EXCLUDES(transfer_lock);
// From a sink: a thread waiting in transfer_wait wants these bytes now.
void transfer_progress();
