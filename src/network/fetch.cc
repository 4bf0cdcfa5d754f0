// fetch.cc: the fetch: its attempts from start to end, the callbacks that take their bytes,
// the judgement of each ended attempt, and the fetch API (network.h).
//
// A fetch is carried through its attempts here: each attempt is one easy handle in the multi
// handle; when it ends, attempt_ended judges it and either ends the fetch, starts the next
// attempt at once (a redirect, the size probe of a header request), or sets a time for a retry,
// which the next pass after that time starts. Every way out of a fetch goes through finish(),
// which runs its completion once. Every list and every state is guarded by transfer_lock.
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

// The faults to inject (transport_inject_faults) and the attempts counted since, by kind.
static std::vector<TransferFault> faults GUARDED_BY(transfer_lock);
static int fault_attempts[3] GUARDED_BY(transfer_lock);

int is_temporary_http_failure(long code)
{
    return code == 429 || code == 503 || code == 520 || code == 524;
}

bool is_temporary_transfer_failure(CURLcode result)
{
    switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

bool RetryBudget_spend(RetryBudget *budget, bool timed_out)
{
    budget->attempts++;
    if (timed_out)
        budget->timeouts++;
    return budget->attempts < RETRY_ATTEMPTS && budget->timeouts < RETRY_TIMEOUTS;
}

long retry_delay_seconds(long retry_after)
{
    if (retry_after >= 0)
        return retry_after < 60 ? retry_after : 60;
    return CONFIG.retry_wait > 0 ? CONFIG.retry_wait : 0;
}

long stall_seconds()
{
    return CONFIG.stall_timeout;
}

// What a repeated failure of a fetch concerns, for log_repeated: the entries of one listing
// fail together (a server that refuses every header request), so a header request's failure is
// its directory's; any other fetch's is its own URL.
static std::string failure_subject(const Fetch *f)
{
    std::string url = url_for_log(f->req.url.c_str());
    if (f->req.kind != FETCH_HEAD)
        return url;
    size_t end = std::min(url.find_first_of("?#"), url.size());
    if (end > 0 && url[end - 1] == '/')
        end--;
    size_t slash = url.rfind('/', end > 0 ? end - 1 : 0);
    return slash == std::string::npos ? url : url.substr(0, slash + 1);
}

// An HTTP status as the reason of a repeated failure.
static std::string status_reason(long code)
{
    return "HTTP " + std::to_string(code);
}

std::string fetch_failure_reason(const FetchResult &result)
{
    if (result.curl_result != CURLE_OK || result.status == 0)
        return curl_easy_strerror(result.curl_result);
    return status_reason(result.status);
}

// The body bytes an attempt's handle received, into the counters, before the handle goes.
void count_received(CURL *curl)
{
    curl_off_t bytes = 0;
    if (curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &bytes) == CURLE_OK && bytes > 0)
        Stats_add(STAT_BYTES_RECEIVED, bytes);
}

// ---- the callbacks of an attempt (run with transfer_lock held, inside the multi calls) ----

static size_t header_callback(char *data, size_t size, size_t nmemb, void *userp) noexcept
{
    Fetch *f = static_cast<Fetch *>(userp);
    checked_mutex_assert_held(&transfer_lock, HERE);
    size_t n = size * nmemb;
    if (f->headers.size() + n > MAX_HEADER_BYTES) {
        f->too_big = true;
        return 0;
    }
    f->headers.append(data, n);
    return n;
}

static size_t page_callback(char *data, size_t size, size_t nmemb, void *userp) noexcept
{
    Fetch *f = static_cast<Fetch *>(userp);
    checked_mutex_assert_held(&transfer_lock, HERE);
    size_t n = size * nmemb;
    if (f->result.body.size() + n > static_cast<uint64_t>(MAX_PAGE_BYTES)) {
        f->too_big = true;
        return 0;
    }
    f->result.body.append(data, n);
    f->body += n;
    if (f->cut && !f->was_cut) {
        f->was_cut = true;
        return 0;
    }
    return n;
}

// The GET of a file's first byte: only the header lines matter; a 206 carries the one byte, any
// other body need not come whole.
static size_t probe_callback(char *, size_t size, size_t nmemb, void *userp) noexcept
{
    Fetch *f = static_cast<Fetch *>(userp);
    checked_mutex_assert_held(&transfer_lock, HERE);
    size_t n = size * nmemb;
    f->body += n;
    if (reply_status(f->headers) == 206)
        return n;
    f->on_purpose = true;
    return 0;
}

// The bytes of the range the fetch wants of its reply: of a whole file taken on to its end, the
// rest of the file.
static uint64_t wanted_bytes(const Fetch *f)
{
    const RangeExpect &expect = f->req.expect;
    if (f->req.whole_to_end && f->result.verdict == VERDICT_WHOLE)
        return static_cast<uint64_t>(expect.total - expect.first);
    return static_cast<uint64_t>(expect.last - expect.first + 1);
}

// File bytes: the reply is judged at its first body byte, and only a reply of the file as
// listed reaches the sink, its bytes placed in the range (of a whole file, those from the
// range's first byte on, and never past its last).
static size_t range_callback(char *data, size_t size, size_t nmemb, void *userp) noexcept
{
    Fetch *f = static_cast<Fetch *>(userp);
    checked_mutex_assert_held(&transfer_lock, HERE);
    size_t n = size * nmemb;
    FetchResult &r = f->result;
    const RangeExpect &expect = f->req.expect;
    if (r.verdict == VERDICT_PENDING) {
        r.verdict = reply_verdict(ReplyHeaders_parse(f->headers), expect, CONFIG.no_range_check);
        if ((r.verdict == VERDICT_RANGE || r.verdict == VERDICT_WHOLE) && f->req.sink.judged)
            f->req.sink.judged(f->req.sink.ctx, r.verdict);
    }
    if (r.verdict == VERDICT_STATUS) {
        // An error page or a redirect's: short, and its status speaks.
        f->body += n;
        return n;
    }
    if (r.verdict != VERDICT_RANGE && r.verdict != VERDICT_WHOLE) {
        // A body not of the file as listed (a whole file, say): none of it is wanted.
        f->on_purpose = true;
        return 0;
    }
    uint64_t want = wanted_bytes(f);
    uint64_t from =
        r.verdict == VERDICT_WHOLE ? static_cast<uint64_t>(expect.first) : 0; // body offset of byte 0
    uint64_t lo = std::max(f->body, from);
    uint64_t hi = std::min(f->body + n, from + want);
    if (lo < hi) {
        size_t taken = f->req.sink.write(f->req.sink.ctx, lo - from, data + (lo - f->body),
                                         static_cast<size_t>(hi - lo));
        if (taken == CURL_WRITEFUNC_PAUSE) {
            f->paused = true;
            return CURL_WRITEFUNC_PAUSE; // the same bytes come again
        }
        if (taken == 0) {
            f->sink_ended = true;
            f->on_purpose = true;
            return 0;
        }
        f->kept = std::max(f->kept, hi - from);
    }
    f->body += n;
    if (f->cut && !f->was_cut) {
        f->was_cut = true;
        return 0;
    }
    // The rest of a whole file is of no use to this range.
    if (r.verdict == VERDICT_WHOLE && f->kept >= want) {
        f->on_purpose = true;
        return 0;
    }
    return n;
}

// The fault injected into the next attempt of this kind, if the plan names it.
static bool injected(FetchKind kind, TransferFaultKind *what) REQUIRES(transfer_lock)
{
    if (faults.empty())
        return false;
    int n = ++fault_attempts[kind];
    for (const TransferFault &fault : faults) {
        if (fault.kind == kind && fault.nth == n) {
            *what = fault.fault;
            return true;
        }
    }
    return false;
}

// What an attempt starts from: nothing received yet, and for file bytes, a connection just
// got and no speed yet.
static void attempt_reset(Fetch *f)
{
    if (is_data(f)) {
        int64_t now = now_milliseconds();
        f->admitted_ms = now;
        f->window_ms = now;
        f->window_body = 0;
        f->slow_since_ms = 0;
        f->paused = false;
    }
    f->headers.clear();
    f->body = 0;
    f->kept = 0;
    f->on_purpose = false;
    f->sink_ended = false;
    f->was_cut = false;
    f->cut = false;
    f->errbuf[0] = '\0';
    f->result.verdict = VERDICT_PENDING;
    f->result.body.clear();
    f->result.attempts++;
}

// Starts the next attempt of the fetch at f->url: now, or once a share of the connections is
// free for file bytes.
void attempt_start(Fetch *f) REQUIRES(transfer_lock)
{
    if (stopping.load()) {
        finish(f, -ECANCELED);
        return;
    }
    f->host = origin_key(f->url);
    if (!admissible(f)) {
        f->state = STATE_QUEUED;
        queued.push_back(f);
        return;
    }
    count_connection(f, true);
    attempt_reset(f);
    static const StatCounter REQUESTS[] = {STAT_PAGE_REQUESTS, STAT_HEAD_REQUESTS, STAT_RANGE_REQUESTS};
    Stats_add(REQUESTS[f->req.kind]);

    FetchKind kind = f->req.kind;
    CURL *curl = easy_handle(f->url.c_str(), kind == FETCH_PAGE, f->req.accept);
    set_option_result(curl_easy_setopt(curl, CURLOPT_PRIVATE, f));
    set_option_result(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, f->errbuf));
    set_option_result(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_callback));
    set_option_result(curl_easy_setopt(curl, CURLOPT_HEADERDATA, f));
    set_option_result(curl_easy_setopt(curl, CURLOPT_WRITEDATA, f));
    if (kind == FETCH_PAGE) {
        set_option_result(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, page_callback));
        set_option_result(curl_easy_setopt(curl, CURLOPT_FILETIME, 1L));
    } else if (kind == FETCH_HEAD) {
        set_option_result(curl_easy_setopt(curl, CURLOPT_FILETIME, 1L));
        if (f->probe) {
            set_option_result(curl_easy_setopt(curl, CURLOPT_RANGE, "0-0"));
            set_option_result(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, probe_callback));
        } else {
            set_option_result(curl_easy_setopt(curl, CURLOPT_NOBODY, 1L));
            // A body sent against the rules is dropped.
            set_option_result(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, page_callback));
        }
    } else {
        char range[64];
        snprintf(range, sizeof range, "%lld-%lld", static_cast<long long>(f->req.expect.first),
                 static_cast<long long>(f->req.expect.last));
        set_option_result(curl_easy_setopt(curl, CURLOPT_RANGE, range));
        set_option_result(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, range_callback));
        // The bytes land where the sink puts them, so the buffer only decides how often it is
        // called; libcurl's default of 16 KiB costs a call, and a wake-up of readers, per 16 KiB.
        set_option_result(curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, DATA_BUFFER_SIZE));
    }
    f->curl = curl;

    TransferFaultKind fault;
    if (injected(kind, &fault)) {
        if (fault == FAULT_START) {
            attempt_ended(f, CURLE_FAILED_INIT);
            return;
        }
        if (fault == FAULT_STALL) {
            f->state = STATE_STALLED;
            f->wake_ms = now_milliseconds() + stall_seconds() * 1000;
            waiting.push_back(f);
            return;
        }
        f->cut = true;
    }
    CURLMcode mc = curl_multi_add_handle(curl_multi, curl);
    if (mc != CURLM_OK) {
        // Nothing will ever finish this handle: the attempt ends here.
        log_printf(LOG_ERROR, HERE, "%d, %s\n", static_cast<int>(mc), curl_multi_strerror(mc));
        attempt_ended(f, CURLE_FAILED_INIT);
        return;
    }
    f->state = STATE_RUNNING;
    running.insert(f);
}

void release_ref(Fetch *f)
{
    if (f->refs.fetch_sub(1) == 1)
        delete f;
}

// The end of the fetch: its result is final, its completion runs, and its own hold goes.
void finish(Fetch *f, int error) REQUIRES(transfer_lock)
{
    if (f->state == STATE_DONE)
        return;
    f->state = STATE_DONE;
    count_connection(f, false);
    if (error && error != -ECANCELED)
        Stats_add(STAT_FAILURES);
    f->result.error = error;
    f->result.url = f->url;
    // A failed page's body (an error page) is no page.
    if (error)
        std::string().swap(f->result.body);
    if (f->req.done)
        f->req.done(f->req.done_ctx, f);
    f->done.store(true, std::memory_order_release);
    admit_queued();
    release_ref(f);
}

// A temporary failure: asked again after its wait, unless the fetch asks nothing again or
// its retries are used up.
static void retry_later(Fetch *f, bool timed_out, long retry_after) REQUIRES(transfer_lock)
{
    if (!f->req.retries) {
        finish(f, -EIO);
        return;
    }
    if (!RetryBudget_spend(&f->budget, timed_out)) {
        if (f->req.report) {
            std::string safe = url_for_log(f->req.url.c_str());
            log_repeated(LOG_ERROR, HERE, failure_subject(f).c_str(), fetch_failure_reason(f->result).c_str(),
                         "Giving up on %s after %d attempts\n", safe.c_str(), f->budget.attempts);
        }
        f->result.gave_up = true;
        finish(f, -EIO);
        return;
    }
    Stats_add(STAT_RETRIES);
    count_connection(f, false);
    f->state = STATE_WAITING;
    f->wake_ms = now_milliseconds() + retry_delay_seconds(retry_after) * 1000;
    f->url = f->req.url;
    f->hops = 0;
    waiting.push_back(f);
    admit_queued();
}

// The error of a final status: only a 404 or 410 says that there is nothing.
static int status_error(long code)
{
    if (code == 404 || code == 410)
        return -ENOENT;
    if (code == 401 || code == 403)
        return -EACCES;
    return -EIO;
}

// A page that could not be had, said so that the user can act on it: which TLS check failed,
// that the server refused the credentials, that the proxy could not be reached.
static void report_page_failure(const Fetch *f, long code, CURLcode result)
{
    std::string safe = url_for_log(f->url.c_str());
    const char *detail = f->errbuf[0] ? f->errbuf : curl_easy_strerror(result);
    if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE ||
        result == CURLE_SSL_CONNECT_ERROR) {
        if (strstr(detail, "subject name") || strstr(detail, "host name") || strstr(detail, "hostname"))
            log_printf(LOG_ERROR, HERE,
                       "TLS: the certificate of %s is for another name (%s); --insecure-tls skips the "
                       "check\n",
                       safe.c_str(), detail);
        else
            log_printf(LOG_ERROR, HERE,
                       "TLS: the certificate of %s is not signed by a known certificate authority (%s); "
                       "name one with --cacert or --capath\n",
                       safe.c_str(), detail);
    } else if (code == 401 || code == 403) {
        log_printf(LOG_ERROR, HERE,
                   "The server refused authentication for %s (HTTP %ld): check the user name and "
                   "password given with -u and -p\n",
                   safe.c_str(), code);
    } else if (code == 407) {
        log_printf(LOG_ERROR, HERE,
                   "The proxy %s refused authentication (HTTP 407): check --proxy-username and "
                   "--proxy-password\n",
                   CONFIG.proxy ? CONFIG.proxy : "");
    } else if (CONFIG.proxy && (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_CONNECT)) {
        log_printf(LOG_ERROR, HERE, "Could not reach the proxy %s: %s\n", CONFIG.proxy, detail);
    } else if (result != CURLE_OK) {
        log_printf(LOG_ERROR, HERE, "Could not reach %s: %s\n", safe.c_str(), detail);
    }
}

static void page_ended(Fetch *f, long code, CURLcode result, long retry_after) REQUIRES(transfer_lock)
{
    std::string safe = url_for_log(f->req.url.c_str());
    if (f->too_big) {
        log_printf(LOG_ERROR, HERE, "%s is larger than %lld MiB: not read\n", safe.c_str(),
                   static_cast<long long>(MAX_PAGE_BYTES >> 20));
        finish(f, -EIO);
        return;
    }
    if (code == 200 && result == CURLE_OK) {
        f->result.received = f->body;
        finish(f, 0);
        return;
    }
    // A body cut short is no page: it is asked again like a broken transfer.
    bool temporary = is_temporary_http_failure(code) ||
                     ((code == 0 || code == 200) && is_temporary_transfer_failure(result));
    std::string subject = failure_subject(f);
    std::string reason = code ? status_reason(code) : curl_easy_strerror(result);
    if (temporary) {
        if (f->req.report)
            log_repeated(LOG_WARNING, HERE, subject.c_str(), reason.c_str(),
                         "URL: %s, HTTP %ld, retrying later.\n", safe.c_str(), code);
        retry_later(f, result == CURLE_OPERATION_TIMEDOUT, retry_after);
        return;
    }
    if (f->req.report && log_repeated(LOG_WARNING, HERE, subject.c_str(), reason.c_str(),
                                      "cannot retrieve URL: %s, HTTP %ld\n", safe.c_str(), code))
        report_page_failure(f, code, result);
    finish(f, code == 0 || code == 200 ? -EIO : status_error(code));
}

// The size of a file from the answer to the GET of its first byte; -1 when it cannot be known.
static int64_t probed_size(const Fetch *f, long code)
{
    ReplyHeaders reply = ReplyHeaders_parse(f->headers);
    if (code == 206)
        return reply.range_total;
    // Asking for the first byte of an empty file is asking past its end.
    if (code == 416)
        return 0;
    if (code == 200 && f->body == 0 && reply.length <= 0)
        return 0;
    return -1;
}

static void head_ended(Fetch *f, long code, CURLcode result, long retry_after) REQUIRES(transfer_lock)
{
    bool answered = result == CURLE_OK || f->on_purpose;
    if (answered && (code == 200 || (f->probe && (code == 206 || code == 416)))) {
        int64_t length = f->result.length;
        f->result.length = f->probe ? probed_size(f, code) : length;
        if (!f->probe && length < 0 && f->req.size_wanted && !f->result.to_dir) {
            // Some servers answer HEAD without a length (Apache for an empty file): the first
            // byte's answer tells the size.
            f->probe = true;
            attempt_start(f);
            return;
        }
        finish(f, 0);
        return;
    }
    std::string safe = url_for_log(f->req.url.c_str());
    if (code == 0 || (result != CURLE_OK && !f->on_purpose)) {
        if (is_temporary_transfer_failure(result)) {
            retry_later(f, result == CURLE_OPERATION_TIMEDOUT, retry_after);
            return;
        }
        finish(f, -EIO);
        return;
    }
    // The entries of a listing fail alike: one line for each status in a directory, then a count.
    bool said =
        f->req.report && log_repeated(LOG_WARNING, HERE, failure_subject(f).c_str(),
                                      status_reason(code).c_str(), "%s: HTTP %ld\n", safe.c_str(), code);
    if (said && CONFIG.external_links && (code == 401 || code == 403) && mounted_url &&
        url_origins_differ(mounted_url, f->req.url.c_str()))
        log_printf(LOG_WARNING, HERE,
                   "External link %s requires authentication (HTTP %ld). Credentials are only "
                   "applied to the mounted server.\n",
                   safe.c_str(), code);
    if (is_temporary_http_failure(code)) {
        if (said)
            log_printf(LOG_WARNING, HERE, ", retrying later.\n");
        retry_later(f, false, retry_after);
        return;
    }
    finish(f, status_error(code));
}

static void range_ended(Fetch *f, long code, CURLcode result, long retry_after) REQUIRES(transfer_lock)
{
    FetchResult &r = f->result;
    if (r.verdict == VERDICT_PENDING && code != 0)
        r.verdict = reply_verdict(r.reply, f->req.expect, CONFIG.no_range_check);
    uint64_t want = wanted_bytes(f);
    r.received = r.verdict == VERDICT_WHOLE ? f->kept : f->body;
    std::string safe = url_for_log(f->url.c_str());
    if (f->sink_ended) {
        finish(f, -ECANCELED);
        return;
    }
    switch (r.verdict) {
    case VERDICT_RANGE:
    case VERDICT_WHOLE:
        if (f->kept == want && r.received == want && (result == CURLE_OK || f->on_purpose)) {
            finish(f, 0);
            return;
        }
        if (f->req.report)
            log_repeated(LOG_ERROR, HERE, failure_subject(f).c_str(),
                         result == CURLE_OK ? "the reply ended early" : curl_easy_strerror(result),
                         "req_size != recv, req_size: %lu, recv: %ld, retrying...\n",
                         static_cast<unsigned long>(want), static_cast<long>(r.received));
        retry_later(f, result == CURLE_OPERATION_TIMEDOUT, retry_after);
        return;
    case VERDICT_CHANGED:
    case VERDICT_NO_RANGES:
        // The caller says what it means for the file.
        finish(f, -EIO);
        return;
    case VERDICT_WRONG:
        if (f->req.report)
            log_repeated(LOG_ERROR, HERE, failure_subject(f).c_str(), "a reply of another range",
                         "Wrong answer to the range %lld-%lld of %s, retrying...\n",
                         static_cast<long long>(f->req.expect.first),
                         static_cast<long long>(f->req.expect.last), safe.c_str());
        retry_later(f, false, retry_after);
        return;
    default:
        break;
    }
    // No usable reply: a status, or no answer at all (code 0).
    std::string reason = code ? status_reason(code) : curl_easy_strerror(result);
    bool said = f->req.report && log_repeated(LOG_WARNING, HERE, failure_subject(f).c_str(), reason.c_str(),
                                              "Could not download %s, HTTP %ld\n", safe.c_str(), code);
    if (is_temporary_http_failure(code)) {
        if (said)
            log_printf(LOG_WARNING, HERE, "HTTP temporary failure, retrying...\n");
        retry_later(f, false, retry_after);
    } else if (code == 0 && is_temporary_transfer_failure(result)) {
        // The server went away or stalled: worth asking again.
        retry_later(f, result == CURLE_OPERATION_TIMEDOUT, retry_after);
    } else {
        finish(f, code == 0 ? -EIO : status_error(code));
    }
}

// An attempt has ended (its handle is out of the multi handle, or never got in): judged, it
// ends the fetch, starts the next attempt, or waits for a retry.
void attempt_ended(Fetch *f, CURLcode result)
{
    long code = 0;
    long retry_after = -1;
    char *location = nullptr;
    if (f->curl) {
        curl_easy_getinfo(f->curl, CURLINFO_RESPONSE_CODE, &code);
        curl_off_t seconds = 0;
        if (curl_easy_getinfo(f->curl, CURLINFO_RETRY_AFTER, &seconds) == CURLE_OK && seconds > 0)
            retry_after = static_cast<long>(seconds);
        curl_easy_getinfo(f->curl, CURLINFO_REDIRECT_URL, &location);
        curl_off_t filetime = -1;
        curl_easy_getinfo(f->curl, CURLINFO_FILETIME_T, &filetime);
        f->result.filetime = filetime;
        long version = 0;
        curl_easy_getinfo(f->curl, CURLINFO_HTTP_VERSION, &version);
        f->result.multiplexed = version == CURL_HTTP_VERSION_2_0;
        curl_off_t length = -1;
        curl_easy_getinfo(f->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        f->result.length = length;
        char *type = nullptr;
        curl_easy_getinfo(f->curl, CURLINFO_CONTENT_TYPE, &type);
        f->result.content_type = type ? type : "";
    }
    if (f->cut)
        result = CURLE_PARTIAL_FILE; // an injected fault: as a connection that broke early
    else if (result == CURLE_WRITE_ERROR && f->on_purpose)
        result = CURLE_OK;
    f->result.status = code;
    f->result.curl_result = result;
    f->result.reply = ReplyHeaders_parse(f->headers);
    f->slow_carried_ms = 0;
    std::string next = location ? location : "";
    if (f->curl) {
        count_received(f->curl);
        curl_easy_cleanup(f->curl);
        f->curl = nullptr;
    }
    if (stopping.load()) {
        finish(f, -ECANCELED);
        return;
    }
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (redirect && !next.empty() && f->hops < MAX_REDIRECTS) {
        f->hops++;
        // A directory linked without its trailing slash is redirected to "name/".
        if (f->req.kind == FETCH_HEAD && !f->req.url.empty() && f->req.url.back() != '/' &&
            next.back() == '/')
            f->result.to_dir = true;
        count_connection(f, false);
        f->url = next;
        attempt_start(f);
        return;
    }
    switch (f->req.kind) {
    case FETCH_PAGE:
        page_ended(f, code, result, retry_after);
        break;
    case FETCH_HEAD:
        head_ended(f, code, result, retry_after);
        break;
    case FETCH_RANGE:
        range_ended(f, code, result, retry_after);
        break;
    }
}

// Says why a transfer failed, unless it did not or its fetch says nothing.
void report_transfer_failure(const Fetch *f, CURLcode result)
{
    bool quiet = result == CURLE_OK || (result == CURLE_WRITE_ERROR && (f->on_purpose || f->was_cut)) ||
                 !f->req.report;
    if (quiet)
        return;
    std::string safe = url_for_log(f->url.c_str());
    log_repeated(LOG_ERROR, HERE, failure_subject(f).c_str(), curl_easy_strerror(result), "%d - %s <%s>\n",
                 static_cast<int>(result), curl_easy_strerror(result), safe.c_str());
}

// ---- the fetch API ----

Fetch *fetch_start(const FetchRequest &req)
{
    Fetch *f = new Fetch;
    f->req = req;
    f->url = req.url;
    f->budget = req.spent;
    transfer_enter();
    if (stopping.load()) {
        finish(f, -ECANCELED);
    } else {
        attempt_start(f);
        // Queued, it may take a connection from another transfer at once.
        if (f->state == STATE_QUEUED)
            admit_queued();
    }
    transfer_leave();
    return f;
}

bool fetch_done(const Fetch *fetch)
{
    return fetch->done.load(std::memory_order_acquire);
}

const FetchResult &fetch_result(const Fetch *fetch)
{
    return fetch->result;
}

void fetch_resume(Fetch *fetch)
{
    // The driving thread may be waiting in the poll for sockets the paused transfer does not
    // watch: transfer_enter wakes it.
    transfer_enter();
    if (fetch->state == STATE_RUNNING && fetch->curl) {
        // The time it waited on its reader is no time of its server's.
        fetch->paused = false;
        fetch->slow_since_ms = 0;
        fetch->window_ms = now_milliseconds();
        fetch->window_body = fetch->body;
        curl_easy_pause(fetch->curl, CURLPAUSE_CONT);
    }
    transfer_leave();
}

void fetch_cancel(Fetch *fetch)
{
    transfer_enter();
    cancel(fetch);
    transfer_leave();
}

void fetch_release(Fetch *fetch)
{
    if (fetch)
        release_ref(fetch);
}

FetchResult fetch(const FetchRequest &req)
{
    Fetch *f = fetch_start(req);
    // Bounded by the fetch's own retries and time-outs, and by the end of the mount.
    while (!fetch_done(f))
        transfer_wait();
    FetchResult result = std::move(f->result);
    fetch_release(f);
    return result;
}

void fetch_detached(const FetchRequest &req)
{
    fetch_release(fetch_start(req));
}

void transport_inject_faults(const TransferFault *plan, int count)
{
    transfer_enter();
    faults.assign(plan, plan + count);
    for (int &n : fault_attempts)
        n = 0;
    transfer_leave();
}
