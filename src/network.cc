// network.cc: the transport: the multi loop, request set-up and the fetch (network.h).
//
// A fetch is carried through its attempts here: each attempt is one easy handle in the multi
// handle; when it ends, attempt_ended judges it and either ends the fetch, starts the next
// attempt at once (a redirect, the size probe of a header request), or sets a time for a retry,
// which the next pass after that time starts. Every way out of a fetch goes through finish(),
// which runs its completion once. Every list and every state is guarded by transfer_lock.
#include "network.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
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
// Threads waiting in transfer_enter: drivers leave the lock to them.
static std::atomic<int> entering{0};
// The mount is ending: every fetch is cancelled.
static std::atomic<bool> stopping{false};

static char *mounted_url;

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
    STATE_STALLED, // an injected stall: ends when its time-out passes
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
    int64_t wake_ms = 0; // STATE_WAITING: the retry; STATE_STALLED: the stall's end
    uint64_t body = 0;   // body bytes of the attempt
    uint64_t kept = 0;   // FETCH_RANGE: bytes of the range handed to the sink
    bool too_big = false;
    bool file_refused = false; // FETCH_PAGE with refuse_files: its reply was a file
    bool on_purpose = false;   // a callback ended the attempt on purpose
    bool sink_ended = false; // the sink ended it
    bool cut = false;        // an injected fault is to cut it after its first bytes
    bool was_cut = false;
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
static std::deque<Fetch *> queued GUARDED_BY(transfer_lock);
static std::vector<Fetch *> waiting GUARDED_BY(transfer_lock);        // retries and injected stalls
static std::unordered_set<Fetch *> running GUARDED_BY(transfer_lock); // in the multi handle
static int data_running GUARDED_BY(transfer_lock);
static std::unordered_map<std::string, int> host_running GUARDED_BY(transfer_lock);
// Transfers of file bytes holding a connection, by file (the URL a fetch asks for).
static std::unordered_map<std::string, int> file_running GUARDED_BY(transfer_lock);

// The faults to inject (transport_inject_faults) and the attempts counted since, by kind.
static std::vector<TransferFault> faults GUARDED_BY(transfer_lock);
static int fault_attempts[3] GUARDED_BY(transfer_lock);

// libcurl pairs these calls itself, so the analysis cannot follow them.
static void curl_callback_lock(CURL *, curl_lock_data, curl_lock_access, void *) NO_THREAD_SAFETY_ANALYSIS
{
    checked_mutex_lock(&curl_lock, HERE);
}

static void curl_callback_unlock(CURL *, curl_lock_data, void *) NO_THREAD_SAFETY_ANALYSIS
{
    checked_mutex_unlock(&curl_lock, HERE);
}

static void set_option_result(CURLcode res)
{
    if (res)
        log_printf(LOG_ERROR, HERE, "%s\n", curl_easy_strerror(res));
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

static void unlock_transfer() RELEASE(transfer_lock)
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
static void transfer_enter() ACQUIRE(transfer_lock)
{
    entering.fetch_add(1);
    curl_multi_wakeup(curl_multi);
    lock_transfer();
    entering.fetch_sub(1);
}

// Leaving wakes the threads waiting in transfer_wait, so that somebody drives again at once.
static void transfer_leave() RELEASE(transfer_lock)
{
    unlock_transfer();
    pass_done();
}

// The connections a fetch of file bytes may use: one is always left for header requests and
// pages. Another host than the mounted one (an external link) gets half of them, whatever it
// is asked, so that a slow one never takes them all.
static int connections()
{
    return CONFIG.max_conns > 0 ? static_cast<int>(std::min<int64_t>(CONFIG.max_conns, 1 << 20)) : 1;
}

static int data_limit()
{
    return std::max(1, connections() - 1);
}

static int other_host_limit()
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
static void count_received(CURL *curl)
{
    curl_off_t bytes = 0;
    if (curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &bytes) == CURLE_OK && bytes > 0)
        Stats_add(STAT_BYTES_RECEIVED, bytes);
}

// ---- request set-up ----

// Credentials and extra headers go only to the mounted server's own origin, on every hop of a
// redirect too: a request for another origin gets none.
static bool credentials_allowed(const char *url)
{
    return !mounted_url || !url_origins_differ(mounted_url, url);
}

// Whether a header line given with --http-header names the header `name`.
static bool names_header(const char *line, const char *name)
{
    size_t len = strlen(name);
    return strncasecmp(line, name, len) == 0 && (line[len] == ':' || line[len] == ';');
}

// What a listing page asks for: HTML first, which every server gives; JSON and XML listings
// from servers that choose by it (caddy, serve), which carry sizes and times.
static const char ACCEPT_LISTING_LINE[] =
    "Accept: text/html,application/xhtml+xml;q=0.9,application/json;q=0.8,application/xml;q=0.7,*/*;q=0.5";
static const char ACCEPT_HTML_LINE[] = "Accept: text/html,application/xhtml+xml;q=0.9,*/*;q=0.5";

// The header lists of the requests: the user's extra headers (to the mounted origin only), for a
// page as given, with the Accept of its kind unless the user gave one, and for every other
// request without any Accept-Encoding, so that sizes and ranges are of the file as stored.
// Made from CONFIG.http_headers the first time each is wanted and kept for the life of the
// process (handles in flight point at them). CONFIG no longer changes once the mount serves;
// only a test hands in other headers later, and gets lists of those (the old ones are kept).
enum HeaderSet { HEADERS_DATA, HEADERS_PAGE, HEADERS_LISTING, HEADERS_HTML, HEADER_SETS };
static Mutex made_headers_lock = MUTEX_INITIALIZER; // a leaf
static std::vector<std::string> made_headers_from GUARDED_BY(made_headers_lock);
static std::vector<curl_slist *> made_headers GUARDED_BY(made_headers_lock);

static curl_slist *request_headers(bool page, PageAccept accept, bool credentials)
{
    std::vector<std::string> given;
    if (credentials) {
        for (const curl_slist *h = CONFIG.http_headers; h; h = h->next)
            given.emplace_back(h->data);
    }
    HeaderSet set = !page                      ? HEADERS_DATA
                    : accept == ACCEPT_LISTING ? HEADERS_LISTING
                    : accept == ACCEPT_HTML    ? HEADERS_HTML
                                               : HEADERS_PAGE;
    ScopedLock guard(&made_headers_lock, HERE);
    if (made_headers.empty() || given != made_headers_from) {
        made_headers_from = given;
        bool user_accept = false;
        for (const std::string &line : given)
            user_accept |= names_header(line.c_str(), "Accept");
        for (int kind = 0; kind < HEADER_SETS; kind++) {
            curl_slist *list = nullptr;
            for (const std::string &line : given) {
                if (kind != HEADERS_DATA || !names_header(line.c_str(), "Accept-Encoding"))
                    list = curl_slist_append(list, line.c_str());
            }
            if (!user_accept && kind == HEADERS_LISTING)
                list = curl_slist_append(list, ACCEPT_LISTING_LINE);
            if (!user_accept && kind == HEADERS_HTML)
                list = curl_slist_append(list, ACCEPT_HTML_LINE);
            made_headers.push_back(list);
        }
    }
    return made_headers[made_headers.size() - HEADER_SETS + set];
}

// Whether a request header line carries a secret: credentials, cookies, and every header the
// user gave with --http-header (an API key, say).
static bool secret_header(const char *line, size_t len)
{
    const char *colon = static_cast<const char *>(memchr(line, ':', len));
    if (!colon)
        return false;
    std::string name(line, static_cast<size_t>(colon - line));
    for (const char *known : {"Authorization", "Proxy-Authorization", "Cookie"}) {
        if (strcasecmp(name.c_str(), known) == 0)
            return true;
    }
    for (const curl_slist *h = CONFIG.http_headers; h; h = h->next) {
        const char *given = strchr(h->data, ':');
        if (!given)
            given = strchr(h->data, ';');
        size_t given_len = given ? static_cast<size_t>(given - h->data) : strlen(h->data);
        if (given_len == name.size() && strncasecmp(h->data, name.c_str(), given_len) == 0)
            return true;
    }
    return false;
}

// libcurl's verbose trace, as libcurl would print it, but with the value of every request
// header that carries a secret replaced by "***". Bodies are not shown.
static int debug_trace(CURL *, curl_infotype type, char *data, size_t size, void *) noexcept
{
    const char *prefix;
    switch (type) {
    case CURLINFO_TEXT:
        prefix = "* ";
        break;
    case CURLINFO_HEADER_IN:
        prefix = "< ";
        break;
    case CURLINFO_HEADER_OUT:
        prefix = "> ";
        break;
    default:
        return 0;
    }
    std::string out;
    for (size_t at = 0; at < size;) {
        const char *line = data + at;
        const char *nl = static_cast<const char *>(memchr(line, '\n', size - at));
        size_t len = nl ? static_cast<size_t>(nl - line) + 1 : size - at;
        out += prefix;
        if (type == CURLINFO_HEADER_OUT && secret_header(line, len)) {
            const char *colon = static_cast<const char *>(memchr(line, ':', len));
            out.append(line, static_cast<size_t>(colon - line) + 1);
            out += " ***\r\n";
        } else {
            out.append(line, len);
            if (!nl)
                out += "\n";
        }
        at += len;
    }
    fwrite(out.data(), 1, out.size(), stderr);
    return 0;
}

// The options every request shares.
static CURL *easy_handle(const char *url, bool page, PageAccept accept)
{
    CURL *curl = curl_easy_init();
    if (!curl)
        log_fatal(HERE, "curl_easy_init() failed!\n");
    set_option_result(curl_easy_setopt(curl, CURLOPT_USERAGENT, CONFIG.user_agent));
    // Redirects are followed by the fetch, one hop at a time, so that every hop to another
    // origin goes without the user's credentials and extra headers (libcurl would keep sending
    // the extra headers).
    set_option_result(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    set_option_result(curl_easy_setopt(curl, CURLOPT_URL, url));
    set_option_result(curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L));
    // Over TLS a request added while the first connection is still being set up waits to see
    // whether it can share it (HTTP/2). Over cleartext it never can, and libcurl would hold it
    // back until the first transfer had ended, not just until its headers.
    set_option_result(
        curl_easy_setopt(curl, CURLOPT_PIPEWAIT, strncasecmp(url, "https://", 8) == 0 ? 1L : 0L));
    // HTTP/2 where TLS negotiates it, HTTP/1.1 otherwise. The cleartext upgrade (h2c) that a
    // request for HTTP/2 on http:// makes libcurl try hands replies to the wrong transfers with
    // some servers.
    set_option_result(
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
    set_option_result(
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(CONFIG.connect_timeout)));
    // A server that accepts and then sends nothing, or drips its answer, must not hold a reader
    // (or a connection) for ever: slower than 1 KiB/s for the stall time-out is a stall.
    set_option_result(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES));
    set_option_result(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_seconds()));
    set_option_result(curl_easy_setopt(curl, CURLOPT_SHARE, curl_share));
    if (CONFIG.capath || CONFIG.cacert) {
        set_option_result(curl_easy_setopt(curl, CURLOPT_CAPATH, CONFIG.capath));
        set_option_result(curl_easy_setopt(curl, CURLOPT_CAINFO, CONFIG.cacert));
    }
    if (CONFIG.insecure_tls) {
        set_option_result(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L));
        set_option_result(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L));
    }
    if (CONFIG.log_level & LOG_LIBCURL_DEBUG) {
        set_option_result(curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, debug_trace));
        set_option_result(curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L));
    }
    bool credentials = credentials_allowed(url);
    // A page may come compressed ("" asks for every encoding libcurl decodes) and carries the
    // user's headers whole; every other request goes without the user's Accept-Encoding, so
    // that sizes and ranges are of the file as stored.
    if (page)
        set_option_result(curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, ""));
    if (curl_slist *headers = request_headers(page, accept, credentials))
        set_option_result(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers));
    if (CONFIG.username && credentials)
        set_option_result(curl_easy_setopt(curl, CURLOPT_USERNAME, CONFIG.username));
    if (CONFIG.password && credentials)
        set_option_result(curl_easy_setopt(curl, CURLOPT_PASSWORD, CONFIG.password));
    if (CONFIG.proxy)
        set_option_result(curl_easy_setopt(curl, CURLOPT_PROXY, CONFIG.proxy));
    if (CONFIG.proxy_username)
        set_option_result(curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, CONFIG.proxy_username));
    if (CONFIG.proxy_password)
        set_option_result(curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, CONFIG.proxy_password));
    if (CONFIG.proxy_capath || CONFIG.proxy_cacert) {
        set_option_result(curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, CONFIG.proxy_capath));
        set_option_result(curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, CONFIG.proxy_cacert));
    }
    return curl;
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

// Whether a reply is a file rather than a page, from its Content-Type and its first bytes: a
// type that is no text, HTML, JSON or XML is a file's; a generic one (none, or text that is
// not HTML, JSON or XML) is a page's only when its body starts like one ("<", "[" or "{").
static bool file_reply(const char *content_type, std::string_view start)
{
    std::string type;
    for (const char *c = content_type ? content_type : ""; *c && *c != ';'; c++)
        type.push_back(static_cast<char>(tolower(static_cast<unsigned char>(*c))));
    while (!type.empty() && type.back() == ' ')
        type.pop_back();
    for (const char *page : {"html", "json", "xml"}) {
        if (type.find(page) != std::string::npos)
            return false;
    }
    if (!type.empty() && !type.starts_with("text/"))
        return true;
    size_t first = start.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && start[first] != '<' && start[first] != '[' && start[first] != '{';
}

// A page fetch that refuses files: whether its reply is a file (a 200 that file_reply judges so).
static bool reply_is_file(const Fetch *f, long code, const char *content_type, std::string_view start)
{
    return f->req.refuse_files && code == 200 && file_reply(content_type, start);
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
        if (reply_is_file(f, reply_status(f->headers), type, std::string_view(data, n))) {
            f->file_refused = true;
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

// ---- attempts ----

// The origin of a URL as one key ("scheme://host:port"); "" when it has none.
static std::string origin_key(const std::string &url)
{
    const char *third = nth_slash(url.c_str(), 3);
    size_t len = third ? static_cast<size_t>(third - url.c_str()) : url.size();
    char scheme[32], host[1024];
    int32_t port;
    if (url_parse_origin(url.c_str(), len, scheme, host, &port))
        return "";
    return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}

static bool is_data(const Fetch *f)
{
    return f->req.kind == FETCH_RANGE;
}

// Whether an attempt may have a connection now: one of file bytes while their share is not
// used up, and one to another host than the mounted one (an external link) while that host's
// share is not.
static bool admissible(const Fetch *f) REQUIRES(transfer_lock)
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

static void count_connection(Fetch *f, bool take) REQUIRES(transfer_lock)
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

static int running_of_file(const Fetch *f) REQUIRES(transfer_lock)
{
    auto it = file_running.find(f->req.url);
    return it == file_running.end() ? 0 : it->second;
}

static void attempt_ended(Fetch *f, CURLcode result) REQUIRES(transfer_lock);
static void admit_queued() REQUIRES(transfer_lock);
static void finish(Fetch *f, int error) REQUIRES(transfer_lock);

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
    f->file_refused = false;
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
static void attempt_start(Fetch *f) REQUIRES(transfer_lock)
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

static void release_ref(Fetch *f)
{
    if (f->refs.fetch_sub(1) == 1)
        delete f;
}

// The end of the fetch: its result is final, its completion runs, and its own hold goes.
static void finish(Fetch *f, int error) REQUIRES(transfer_lock)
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

static void page_ended(Fetch *f, long code, CURLcode result, long retry_after) REQUIRES(transfer_lock)
{
    std::string safe = url_for_log(f->req.url.c_str());
    if (f->too_big) {
        log_printf(LOG_ERROR, HERE, "%s is larger than %lld MiB: not read\n", safe.c_str(),
                   static_cast<long long>(MAX_PAGE_BYTES >> 20));
        finish(f, -EIO);
        return;
    }
    if (f->file_refused || reply_is_file(f, code, f->result.content_type.c_str(), f->result.body)) {
        // The caller says what a file in the place of a page means.
        finish(f, -ENOTDIR);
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
    if (f->req.report) {
        std::string line = page_failure_line(f, code, result);
        log_repeated(LOG_ERROR, HERE, subject.c_str(), reason.c_str(), "%s\n", line.c_str());
    }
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
static void attempt_ended(Fetch *f, CURLcode result)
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
        long connect = 0;
        curl_easy_getinfo(f->curl, CURLINFO_HTTP_CONNECTCODE, &connect);
        f->result.proxy_status = connect;
    }
    // A proxy that refused the tunnel (407, or 403 from its rules) refuses it again: the
    // failure is final at once, not a broken connection to be asked again.
    if (result != CURLE_OK && f->result.proxy_status >= 400 && f->result.proxy_status < 500)
        result = CURLE_COULDNT_CONNECT;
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

static void report_transfer_failure(const Fetch *f, CURLcode result);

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
    int64_t stall_ms = stall_seconds() * 1000;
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
        report_transfer_failure(f, CURLE_OPERATION_TIMEDOUT);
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
        if (slow < (whole ? stall_seconds() * 1000 : SLOW_MS) || !admissible_without(f, r))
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
static void admit_queued()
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
    else if (f->state == STATE_WAITING || f->state == STATE_STALLED)
        waiting.erase(std::remove(waiting.begin(), waiting.end(), f), waiting.end());
}

// Ends a fetch wherever it is: cancelled, by its owner or by the end of the mount.
static void cancel(Fetch *f) REQUIRES(transfer_lock)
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

// Retries whose time has come, and injected stalls whose time-out has passed. Returns the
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
        if (f->state == STATE_STALLED) {
            f->state = STATE_RUNNING; // for attempt_ended: it never reached the multi handle
            attempt_ended(f, CURLE_OPERATION_TIMEDOUT);
        } else {
            attempt_start(f);
        }
    }
    return next;
}

// Says why a transfer failed, unless it did not or its fetch says nothing.
static void report_transfer_failure(const Fetch *f, CURLcode result)
{
    // A page's failure is said by page_ended, with its cause, in one line.
    bool quiet = result == CURLE_OK || (result == CURLE_WRITE_ERROR && (f->on_purpose || f->was_cut)) ||
                 !f->req.report || f->req.kind == FETCH_PAGE;
    if (quiet)
        return;
    std::string safe = url_for_log(f->url.c_str());
    log_repeated(LOG_ERROR, HERE, failure_subject(f).c_str(), curl_easy_strerror(result), "%d - %s <%s>\n",
                 static_cast<int>(result), curl_easy_strerror(result), safe.c_str());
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
        report_transfer_failure(f, result);
        attempt_ended(f, result);
    }
    return done;
}

// One pass with transfer_lock held: due retries, perform, the completions and the stalls, the
// transfers that wait for a connection, then a poll of at most 100 ms (less when a retry is due
// sooner) while anything runs or waits and nothing has come in this pass yet. `eventful` tells
// whether the pass ended an attempt or brought bytes a reader waits for.
static void perform_pass(bool *eventful) REQUIRES(transfer_lock)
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
    if (pending && !*eventful) {
        int timeout = 100;
        if (next_due >= 0 && next_due < timeout)
            timeout = static_cast<int>(next_due);
        mc = curl_multi_poll(curl_multi, nullptr, 0, timeout, nullptr);
        if (mc)
            log_printf(LOG_ERROR, HERE, "%s\n", curl_multi_strerror(mc));
    }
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
    if (entering.load() == 0 && checked_mutex_trylock(&transfer_lock, HERE)) {
        log_printf(LOG_TRANSFER_LOCK_DEBUG, HERE, "thread %lx: locking transfer_lock;\n", thread_id());
        bool eventful;
        perform_pass(&eventful);
        unlock_transfer();
        // The waiting threads look again only when something has happened: a wake-up for
        // every pass would have each of them take turns for nothing while bytes stream in.
        if (eventful)
            pass_done();
        return;
    }
    // Someone else drives, or is about to change the multi handle: wait until something
    // happens in the passes, or 100 ms should the driver have just left.
    ScopedLock guard(&pass_lock, HERE);
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 100 * 1000 * 1000;
    if (until.tv_nsec >= 1000 * 1000 * 1000) {
        until.tv_sec++;
        until.tv_nsec -= 1000 * 1000 * 1000;
    }
    while (pass_count == seen) {
        if (!checked_cond_timedwait(&pass_cond, &pass_lock, &until, HERE))
            break;
    }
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
