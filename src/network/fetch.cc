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
#include "network/verdict.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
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

// Whether a Content-Type is a file's rather than a page's: anything but text, HTML, JSON and XML.
// No type at all tells nothing: the page is read.
static bool file_content_type(const char *content_type)
{
    std::string type;
    for (const char *c = content_type ? content_type : ""; *c && *c != ';'; c++)
        type.push_back(static_cast<char>(tolower(static_cast<unsigned char>(*c))));
    while (!type.empty() && type.back() == ' ')
        type.pop_back();
    if (type.empty() || type.starts_with("text/"))
        return false;
    for (const char *page : {"html", "json", "xml"}) {
        if (type.find(page) != std::string::npos)
            return false;
    }
    return true;
}

// A page fetch that refuses files: whether its reply is a file (a 200 of a file's type).
static bool reply_is_file(const Fetch *f, long code, const char *content_type)
{
    return f->req.refuse_files && code == 200 && file_content_type(content_type);
}

static size_t page_callback(char *data, size_t size, size_t nmemb, void *userp) noexcept
{
    Fetch *f = static_cast<Fetch *>(userp);
    checked_mutex_assert_held(&transfer_lock, HERE);
    size_t n = size * nmemb;
    if (f->body == 0 && f->req.refuse_files) {
        // A file is not read past its headers: its size and type are all that is wanted of it.
        char *type = nullptr;
        curl_easy_getinfo(f->curl, CURLINFO_CONTENT_TYPE, &type);
        if (reply_is_file(f, reply_status(f->headers), type)) {
            f->on_purpose = true;
            return 0;
        }
    }
    if (f->result.body.size() + n > static_cast<uint64_t>(MAX_PAGE_BYTES)) {
        f->too_big = true;
        return 0;
    }
    f->result.body.append(data, n);
    f->body += n;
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
static uint64_t wanted_bytes(const Fetch *f, ReplyVerdict verdict)
{
    const RangeExpect &expect = f->req.expect;
    if (f->req.whole_to_end && verdict == VERDICT_WHOLE)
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
    uint64_t want = wanted_bytes(f, r.verdict);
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
    // The rest of a whole file is of no use to this range.
    if (r.verdict == VERDICT_WHOLE && f->kept >= want) {
        f->on_purpose = true;
        return 0;
    }
    return n;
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
    f->errbuf[0] = '\0';
    f->result.verdict = VERDICT_PENDING;
    f->result.body.clear();
    f->result.attempts++;
}

// A handle for the attempt, its callbacks set for the fetch's kind.
static CURL *attempt_handle(Fetch *f)
{
    FetchKind kind = f->req.kind;
    CURL *curl = easy_handle(f->url.c_str(), kind == FETCH_PAGE, f->req.accept);
    set_option_result(curl_easy_setopt(curl, CURLOPT_PRIVATE, f));
    set_option_result(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, f->errbuf));
    set_option_result(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_callback));
    set_option_result(curl_easy_setopt(curl, CURLOPT_HEADERDATA, f));
    set_option_result(curl_easy_setopt(curl, CURLOPT_WRITEDATA, f));
    set_option_result(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, attempt_write_callback(f)));
    if (kind == FETCH_PAGE) {
        set_option_result(curl_easy_setopt(curl, CURLOPT_FILETIME, 1L));
        if (f->req.accept == ACCEPT_DAV) {
            // The body lives in f->req for as long as the handle does.
            set_option_result(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PROPFIND"));
            set_option_result(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, f->req.body.c_str()));
            set_option_result(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                               static_cast<curl_off_t>(f->req.body.size())));
        }
    } else if (kind == FETCH_HEAD) {
        set_option_result(curl_easy_setopt(curl, CURLOPT_FILETIME, 1L));
        if (f->probe)
            set_option_result(curl_easy_setopt(curl, CURLOPT_RANGE, "0-0"));
        else
            set_option_result(curl_easy_setopt(curl, CURLOPT_NOBODY, 1L));
    } else {
        char range[64];
        snprintf(range, sizeof range, "%lld-%lld", static_cast<long long>(f->req.expect.first),
                 static_cast<long long>(f->req.expect.last));
        set_option_result(curl_easy_setopt(curl, CURLOPT_RANGE, range));
        // The bytes land where the sink puts them, so the buffer only decides how often it is
        // called; libcurl's default of 16 KiB costs a call, and a wake-up of readers, per 16 KiB.
        set_option_result(curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, DATA_BUFFER_SIZE));
    }
    return curl;
}

curl_write_callback attempt_write_callback(const Fetch *f)
{
    switch (f->req.kind) {
    case FETCH_PAGE:
        return page_callback;
    case FETCH_HEAD:
        // A body sent against the rules of HEAD is dropped.
        return f->probe ? probe_callback : page_callback;
    default:
        return range_callback;
    }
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
    f->curl = attempt_handle(f);
    SeamStart seam = attempt_seam ? attempt_seam->started(f, f->curl, &f->wake_ms) : SEAM_GOES;
    if (seam == SEAM_FAILS_TO_START) {
        attempt_ended(f, CURLE_FAILED_INIT);
        return;
    }
    if (seam == SEAM_HELD) {
        f->state = STATE_HELD;
        waiting.push_back(f);
        return;
    }
    CURLMcode mc = curl_multi_add_handle(curl_multi, f->curl);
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
    // A failed page's body (an error page) is no page, unless the caller judges it.
    if (error && !f->req.keep_failed_body)
        std::string().swap(f->result.body);
    if (f->req.kind == FETCH_PAGE)
        f->result.headers = f->headers;
    if (f->req.done)
        f->req.done(f->req.done_ctx, f);
    f->done.store(true, std::memory_order_release);
    admit_queued();
    release_ref(f);
}

// printf into a string.
static std::string say(const char *format, ...) __attribute__((format(printf, 1, 2)));
static std::string say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(static_cast<size_t>(std::max(n, 0)), '\0');
    vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

// The line that says why a page could not be had, naming its cause so that the user can act on
// it: the proxy that refused, the TLS check that failed, a server that wants other credentials
// or forbids the URL, a URL that is not there. A mount that cannot start ends with it alone.
static std::string page_failure_line(const Fetch *f, long code, CURLcode result)
{
    std::string safe = url_for_log(f->url.c_str());
    const char *detail = f->errbuf[0] ? f->errbuf : curl_easy_strerror(result);
    std::string proxy_url = url_for_log(CONFIG.proxy);
    const char *proxy = proxy_url.c_str();
    long proxy_code = f->result.proxy_status >= 400 ? f->result.proxy_status : code == 407 ? 407 : 0;
    if (proxy_code == 407)
        return say("The proxy %s refused authentication (HTTP 407): check --proxy-username and --proxy-password",
                   proxy);
    if (proxy_code)
        return say("The proxy %s refused to connect to %s (HTTP %ld): its rules do not let it reach this server",
                   proxy, safe.c_str(), proxy_code);
    if (result == CURLE_SSL_CONNECT_ERROR && strstr(detail, "wrong version number"))
        return say("TLS: %s answered without TLS (%s): is it an http:// URL?", safe.c_str(), detail);
    if (result == CURLE_SSL_CACERT_BADFILE)
        return say("TLS: the certificate authorities of --cacert or --capath cannot be read (%s)", detail);
    if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CONNECT_ERROR) {
        if (strstr(detail, "subject name") || strstr(detail, "host name") || strstr(detail, "hostname"))
            return say("TLS: the certificate of %s is for another name (%s); --insecure-tls skips the check",
                       safe.c_str(), detail);
        return say("TLS: the certificate of %s is not signed by a known certificate authority (%s); name one "
                   "with --cacert or --capath",
                   safe.c_str(), detail);
    }
    if (code == 401)
        return say("The server refused authentication for %s (HTTP 401): check the user name and password "
                   "given with -u and -p",
                   safe.c_str());
    if (code == 403 && CONFIG.proxy && strncmp(f->url.c_str(), "http://", 7) == 0)
        return say("The server forbids %s (HTTP 403), or the proxy %s does", safe.c_str(), proxy);
    if (code == 403)
        return say("The server forbids %s (HTTP 403)", safe.c_str());
    if (code == 404 || code == 410)
        return say("%s was not found (HTTP %ld)", safe.c_str(), code);
    if (CONFIG.proxy && (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_CONNECT))
        return say("Could not reach the proxy %s: %s", proxy, detail);
    if (result != CURLE_OK && code == 0)
        return say("Could not reach %s: %s", safe.c_str(), detail);
    return say("cannot retrieve URL: %s, HTTP %ld", url_for_log(f->req.url.c_str()).c_str(), code);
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

// What the ended attempt was, for its judgement. For a range, the verdict on its reply and the
// bytes it brought, judged now when no body byte came to judge them.
static AttemptFacts attempt_facts(const Fetch *f, CURLcode result, bool location, long retry_after,
                                  uint64_t *received) REQUIRES(transfer_lock)
{
    const FetchResult &r = f->result;
    AttemptFacts a;
    a.kind = f->req.kind;
    a.probe = f->probe;
    a.dav = f->req.accept == ACCEPT_DAV;
    a.status = r.status;
    a.result = result;
    a.on_purpose = f->on_purpose;
    a.too_big = f->too_big;
    a.file_refused = a.kind == FETCH_PAGE && reply_is_file(f, r.status, r.content_type.c_str());
    a.sink_ended = f->sink_ended;
    a.verdict = r.verdict;
    if (a.kind == FETCH_RANGE && a.verdict == VERDICT_PENDING && a.status != 0)
        a.verdict = reply_verdict(r.reply, f->req.expect, CONFIG.no_range_check);
    *received = a.verdict == VERDICT_WHOLE ? f->kept : f->body;
    uint64_t want = wanted_bytes(f, a.verdict);
    a.complete = f->kept == want && *received == want;
    a.location = location;
    a.hops = f->hops;
    a.stopping = stopping.load();
    a.length = r.length;
    a.size_wanted = f->req.size_wanted;
    a.to_dir = r.to_dir;
    a.retries = f->req.retries;
    a.budget = f->budget;
    a.retry_after = retry_after;
    a.retry_wait = CONFIG.retry_wait;
    return a;
}

// Says why an attempt failed, as its judgement names it: libcurl's failure of the transfer, the
// line of its note, and that the retries are used up. `raw` is libcurl's own result. Each line
// names its URL; a fetch that reports nothing says only that a page is too large.
static void report_attempt(const Fetch *f, const AttemptVerdict &v, CURLcode raw)
{
    std::string req_url = url_for_log(f->req.url.c_str());
    std::string url = url_for_log(f->url.c_str());
    if (v.note == NOTE_PAGE_TOO_BIG)
        log_printf(LOG_ERROR, HERE, "%s is larger than %lld MiB: not read\n", req_url.c_str(),
                   static_cast<long long>(MAX_PAGE_BYTES >> 20));
    if (!f->req.report)
        return;
    std::string subject = failure_subject(f);
    // A page's failure is said with its cause, in one line (NOTE_PAGE_FAILED).
    if (v.transfer_failed && f->req.kind != FETCH_PAGE)
        log_repeated(LOG_ERROR, HERE, subject.c_str(), curl_easy_strerror(raw), "%d - %s <%s>\n",
                     static_cast<int>(raw), curl_easy_strerror(raw), url.c_str());
    long code = f->result.status;
    std::string reason = code ? status_reason(code) : curl_easy_strerror(v.result);
    const RangeExpect &expect = f->req.expect;
    switch (v.note) {
    case NOTE_PAGE_RETRY:
        log_repeated(LOG_WARNING, HERE, subject.c_str(), reason.c_str(), "URL: %s, HTTP %ld, retrying later.\n",
                     req_url.c_str(), code);
        break;
    case NOTE_PAGE_FAILED:
        // A store's error reply that its caller says in its own words is not said here.
        if (f->req.quiet_failure && code != 0 && f->req.quiet_failure(f->headers, f->result.body))
            break;
        log_repeated(LOG_ERROR, HERE, subject.c_str(), reason.c_str(), "%s\n",
                     page_failure_line(f, code, v.result).c_str());
        break;
    case NOTE_HEAD_RETRY:
        log_repeated(LOG_WARNING, HERE, subject.c_str(), reason.c_str(), "%s: HTTP %ld, retrying later.\n",
                     req_url.c_str(), code);
        break;
    case NOTE_HEAD_FAILED:
        // The entries of a listing fail alike: one line for each status in a directory, then a count.
        if (log_repeated(LOG_WARNING, HERE, subject.c_str(), reason.c_str(), "%s: HTTP %ld\n", req_url.c_str(),
                         code) &&
            CONFIG.external_links && (code == 401 || code == 403) && mounted_url &&
            url_origins_differ(mounted_url, f->req.url.c_str()))
            log_printf(LOG_WARNING, HERE,
                       "External link %s requires authentication (HTTP %ld). Credentials are only "
                       "applied to the mounted server.\n",
                       req_url.c_str(), code);
        break;
    case NOTE_RANGE_SHORT:
        log_repeated(LOG_ERROR, HERE, subject.c_str(),
                     v.result == CURLE_OK ? "the reply ended early" : curl_easy_strerror(v.result),
                     "req_size != recv, req_size: %lu, recv: %ld, retrying...\n",
                     static_cast<unsigned long>(wanted_bytes(f, f->result.verdict)),
                     static_cast<long>(f->result.received));
        break;
    case NOTE_RANGE_WRONG:
        log_repeated(LOG_ERROR, HERE, subject.c_str(), "a reply of another range",
                     "Wrong answer to the range %lld-%lld of %s, retrying...\n", static_cast<long long>(expect.first),
                     static_cast<long long>(expect.last), url.c_str());
        break;
    case NOTE_RANGE_RETRY:
        log_repeated(LOG_WARNING, HERE, subject.c_str(), reason.c_str(), "Could not download %s, HTTP %ld, retrying...\n",
                     url.c_str(), code);
        break;
    case NOTE_RANGE_FAILED:
        log_repeated(LOG_WARNING, HERE, subject.c_str(), reason.c_str(), "Could not download %s, HTTP %ld\n",
                     url.c_str(), code);
        break;
    default:
        break;
    }
    if (v.gave_up)
        log_repeated(LOG_ERROR, HERE, subject.c_str(), fetch_failure_reason(f->result).c_str(),
                     "Giving up on %s after %d attempts\n", req_url.c_str(), v.budget.attempts);
}

// Does what the judgement of an attempt says: ends the fetch, starts its next attempt at once
// (`next` is a redirect's target), or sets the time of its retry.
static void attempt_judged(Fetch *f, const AttemptVerdict &v, const std::string &next) REQUIRES(transfer_lock)
{
    f->budget = v.budget;
    switch (v.outcome) {
    case ATTEMPT_REDIRECT:
        f->hops++;
        // A directory linked without its trailing slash is redirected to "name/".
        if (f->req.kind == FETCH_HEAD && !f->req.url.empty() && f->req.url.back() != '/' && next.back() == '/')
            f->result.to_dir = true;
        count_connection(f, false);
        f->url = next;
        attempt_start(f);
        return;
    case ATTEMPT_PROBE:
        f->probe = true;
        attempt_start(f);
        return;
    case ATTEMPT_RETRY:
        Stats_add(STAT_RETRIES);
        count_connection(f, false);
        f->state = STATE_WAITING;
        f->wake_ms = now_milliseconds() + v.wait * 1000;
        f->url = f->req.url;
        f->hops = 0;
        waiting.push_back(f);
        admit_queued();
        return;
    case ATTEMPT_DONE:
        if (f->req.kind == FETCH_PAGE)
            f->result.received = f->body;
        else if (f->req.kind == FETCH_HEAD && f->probe)
            f->result.length = probed_size(f, f->result.status);
        finish(f, 0);
        return;
    case ATTEMPT_FAILED:
        f->result.gave_up = v.gave_up;
        finish(f, v.error);
        return;
    }
}

// What libcurl says of the attempt's reply, into the result; the handle goes. Returns a
// redirect's target ("" when none) and sets the server's Retry-After (-1 when none).
static std::string attempt_reply(Fetch *f, long *retry_after) REQUIRES(transfer_lock)
{
    std::string next;
    *retry_after = -1;
    long code = 0;
    if (f->curl) {
        curl_easy_getinfo(f->curl, CURLINFO_RESPONSE_CODE, &code);
        curl_off_t seconds = 0;
        if (curl_easy_getinfo(f->curl, CURLINFO_RETRY_AFTER, &seconds) == CURLE_OK && seconds > 0)
            *retry_after = static_cast<long>(seconds);
        char *location = nullptr;
        curl_easy_getinfo(f->curl, CURLINFO_REDIRECT_URL, &location);
        next = location ? location : "";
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
        long connect = 0;
        curl_easy_getinfo(f->curl, CURLINFO_HTTP_CONNECTCODE, &connect);
        f->result.proxy_status = connect;
        count_received(f->curl);
        curl_easy_cleanup(f->curl);
        f->curl = nullptr;
    }
    f->result.status = code;
    f->result.reply = ReplyHeaders_parse(f->headers);
    return next;
}

// An attempt has ended (its handle is out of the multi handle, or never got in): judged once,
// said once, and acted on.
void attempt_ended(Fetch *f, CURLcode result)
{
    if (attempt_seam)
        result = attempt_seam->ended(f, result);
    long retry_after;
    std::string next = attempt_reply(f, &retry_after);
    // A proxy that refused the tunnel (407, or 403 from its rules) refuses it again: the
    // failure is final at once, not a broken connection to be asked again.
    if (result != CURLE_OK && f->result.proxy_status >= 400 && f->result.proxy_status < 500)
        result = CURLE_COULDNT_CONNECT;
    f->slow_carried_ms = 0;
    uint64_t received = 0;
    AttemptFacts facts = attempt_facts(f, result, !next.empty(), retry_after, &received);
    AttemptVerdict v = attempt_verdict(facts);
    f->result.curl_result = v.result;
    if (f->req.kind == FETCH_RANGE && v.outcome != ATTEMPT_REDIRECT && !facts.stopping) {
        f->result.verdict = facts.verdict;
        f->result.received = received;
    }
    report_attempt(f, v, result);
    attempt_judged(f, v, next);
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
