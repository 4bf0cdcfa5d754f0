// request.cc: the set-up of every request: libcurl's options, the user's headers and
// credentials to the mounted origin only, and the verbose trace with secrets hidden (network.h).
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

void set_option_result(CURLcode res)
{
    if (res)
        log_printf(LOG_ERROR, HERE, "%s\n", curl_easy_strerror(res));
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
// A PROPFIND asks for the collection and its members, not the whole tree below.
static const char *const DAV_LINES[] = {"Depth: 1", "Content-Type: application/xml; charset=utf-8"};

// The header lists of the requests: the user's extra headers (to the mounted origin only), for a
// page as given, with the Accept of its kind unless the user gave one, and for every other
// request without any Accept-Encoding, so that sizes and ranges are of the file as stored.
// Made from CONFIG.http_headers the first time each is wanted and kept for the life of the
// process (handles in flight point at them). CONFIG no longer changes once the mount serves;
// only a test hands in other headers later, and gets lists of those (the old ones are kept).
enum HeaderSet { HEADERS_DATA, HEADERS_PAGE, HEADERS_LISTING, HEADERS_HTML, HEADERS_DAV, HEADER_SETS };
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
                    : accept == ACCEPT_DAV     ? HEADERS_DAV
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
            if (kind == HEADERS_DAV) {
                for (const char *line : DAV_LINES)
                    list = curl_slist_append(list, line);
            }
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
CURL *easy_handle(const char *url, bool page, PageAccept accept)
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
    set_option_result(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(CONFIG.stall_timeout)));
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
    // With --aws-sigv4 the user name and password are the key and secret it signs with.
    if (CONFIG.aws_sigv4 && credentials)
        set_option_result(curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, CONFIG.aws_sigv4));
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
