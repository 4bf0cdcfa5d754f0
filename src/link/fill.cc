// fill.cc: the listing source of HTML pages (HTML_LISTING), which also reads the listings that
// are data (JSON, XML) a server sends in their place. A directory's table is its saved one while
// fresh (the table store), otherwise its page fetched, handed to the parser of its format
// (link/parse.h), its entries given URLs, and then confirmed in the background (confirm.cc).
// May call: everything below it in the model (remember.cc, confirm.cc, system.cc), the parsers,
// the records and the transport. Takes no lock of its own; the tables it builds are published
// by its callers.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

#include "config.h"
#include "link/link.h"
#include "log.h"
#include "network.h"
#include "util.h"

// Whether a Content-Type is that of an HTML page.
static bool html_content_type(const std::string &type)
{
    for (const char *html : {"text/html", "application/xhtml+xml"}) {
        size_t len = strlen(html);
        if (strncasecmp(type.c_str(), html, len) == 0 &&
            (type.size() == len || type[len] == ';' || type[len] == ' '))
            return true;
    }
    return false;
}

// ---- WebDAV shares ----

// Directories are listed with PROPFIND once the mount is a WebDAV share: --listing dav, or a
// server that said so ("DAV: 1") in its reply to the GET of a listing.
static std::atomic<bool> dav_share{false};

static bool dav_listing()
{
    return CONFIG.listing == KIND_DAV || dav_share.load();
}

// A collection's members, one PROPFIND with "Depth: 1": sizes, times and types from its 207,
// no header request. A reply that is no multistatus fails the listing with a line that says
// what came instead.
static LinkTable *dav_list_page(const char *url, int *error)
{
    int64_t fetched = time(nullptr);
    FetchRequest req;
    req.kind = FETCH_PAGE;
    req.url = url;
    req.accept = ACCEPT_DAV;
    req.body = DAV_PROPFIND_BODY;
    FetchResult page = fetch(req);
    if (page.error != 0) {
        // A server that is no share refuses the method (400, 405, 501) or answers it otherwise.
        if (page.error == -EIO && page.status >= 300) {
            std::string safe = url_for_log(url);
            log_printf(LOG_ERROR, HERE, "%s is no WebDAV share: its listing (PROPFIND) was answered with HTTP %ld\n",
                       safe.c_str(), page.status);
        }
        if (error)
            *error = page.error == -ECANCELED ? -EIO : page.error;
        return nullptr;
    }
    LinkTable *linktbl = LinkTable_alloc(url);
    linktbl->index_time = fetched;
    if (page.url != url)
        Link_set_url(linktbl->links[0], page.url.c_str());
    const char *base = linktbl->links[0]->f_url;
    ListingParse parsed = LinkTable_parse_dav(linktbl, base, page.body);
    if (parsed != LISTING_PARSED) {
        if (parsed == LISTING_UNKNOWN) {
            std::string safe = url_for_log(base);
            log_printf(LOG_ERROR, HERE,
                       "%s answered its WebDAV listing (PROPFIND) with HTTP %ld and %s, not a multistatus\n",
                       safe.c_str(), page.status,
                       page.content_type.empty() ? "no Content-Type" : page.content_type.c_str());
        }
        LinkTable_free(linktbl);
        if (error)
            *error = -EIO;
        return nullptr;
    }
    LinkTable_fill(linktbl);
    return linktbl;
}

// A server that answered a listing asked for with JSON allowed in a JSON of no shape known
// here is asked for HTML from then on.
static std::atomic<bool> json_unknown{false};

// A page that --listing html forces is read as HTML, whatever it says it is, and asked for as
// HTML alone.
static bool html_forced()
{
    return CONFIG.listing == KIND_HTML;
}

// A size as a user reads it: bytes, or KiB to TiB with one decimal.
static std::string size_text(int64_t bytes)
{
    if (bytes < 0)
        return "size unknown";
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    static const char *const UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    for (value /= 1024; value >= 1024 && unit + 1 < std::size(UNITS); value /= 1024)
        unit++;
    char text[64];
    snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
    return text;
}

void LinkTable_say_mounted_file(const char *url, int64_t size, const std::string &content_type)
{
    std::string safe = url_for_log(url);
    log_printf(LOG_ERROR, HERE, "%s is a file (%s, %s), not a directory listing: mount it with --single-file-mode\n",
               safe.c_str(), size_text(size).c_str(), content_type.empty() ? "no type given" : content_type.c_str());
}

// The table of the listing page of `url`: the page `given` (fetched at `fetched`, asked for
// with ACCEPT_LISTING unless HTML is forced), or else one fetched now. The `mounted` URL's page
// is no listing when it is a file (LinkTable_list_page).
static LinkTable *list_page(const char *url, FetchResult *given, int64_t fetched, int *error, bool mounted)
{
    if (!given && dav_listing())
        return dav_list_page(url, error);
    bool json_allowed = !json_unknown.load() && !html_forced();
    FetchResult fetched_now;
    FetchResult &page = given ? *given : fetched_now;
    bool fetched_page = true;
    if (!given) {
        fetched = time(nullptr);
        fetched_page =
            LinkTable_fetch_page(url, &page, error, json_allowed ? ACCEPT_LISTING : ACCEPT_HTML, mounted);
    }
    if (CONFIG.listing == KIND_AUTO && page.reply.dav) {
        // A share lists its members with sizes and times; its GET may list them too, or refuse.
        if (!dav_share.exchange(true)) {
            std::string safe = url_for_log(url);
            log_printf(LOG_INFO, HERE, "%s is a WebDAV share: listed with PROPFIND\n", safe.c_str());
        }
        return dav_list_page(url, error);
    }
    if (!fetched_page) {
        if (error && *error == -ENOTDIR)
            LinkTable_say_mounted_file(url, page.length, page.content_type);
        return nullptr;
    }
    LinkTable *linktbl = LinkTable_alloc(url);
    linktbl->index_time = fetched;
    linktbl->links[0]->time = page.filetime;
    // A directory URL that redirects ("/old" to "/tree/", "name" to "name/"): its entries
    // are where the page that lists them was served from.
    if (page.url != url)
        Link_set_url(linktbl->links[0], page.url.c_str());
    const char *base = linktbl->links[0]->f_url;
    ListingFormat format = html_forced() ? LISTING_HTML : listing_format(page.content_type, page.body);
    ListingParse parsed = listing_parser(format)(linktbl, base, page.body);
    if (parsed == LISTING_BROKEN) {
        // Said where it broke: a failed listing, of which nothing is shown.
        LinkTable_free(linktbl);
        if (error)
            *error = -EIO;
        return nullptr;
    }
    if (parsed == LISTING_UNKNOWN && format == LISTING_JSON && json_allowed) {
        json_unknown.store(true);
        LinkTable_free(linktbl);
        return LinkTable_list_page(url, error, mounted);
    }
    bool structured = format != LISTING_HTML && parsed == LISTING_PARSED;
    // An XML reply that is no listing is read as a page of links; JSON of no shape known here,
    // asked for as HTML, lists nothing.
    if (parsed == LISTING_UNKNOWN && format == LISTING_XML)
        LinkTable_parse_html(linktbl, base, page.body);
    // The directories the listing names are directories at once: a header request would tell
    // nothing more (most servers send no time for a listing). Those it gives no time of show the
    // page's own, if it has one.
    for (int32_t i = 1; i < linktbl->size; i++) {
        Link *link = linktbl->links[i];
        if (Link_type(link) == LINK_DIR && link->time < 0)
            link->time = page.filetime;
    }
    // A page that is no listing (an index of another kind, an error page, a download) gives an
    // empty directory: said once, so that an empty mount is never silent. In the place of the
    // mounted URL it is a file, and nothing is mounted.
    if (mounted && !structured && linktbl->size == 1 && !html_content_type(page.content_type)) {
        LinkTable_say_mounted_file(url, static_cast<int64_t>(page.body.size()), page.content_type);
        LinkTable_free(linktbl);
        if (error)
            *error = -ENOTDIR;
        return nullptr;
    }
    if (!structured && linktbl->size == 1 && !html_content_type(page.content_type)) {
        std::string safe = url_for_log(base);
        log_printf(LOG_WARNING, HERE, "%s lists no entries: its Content-Type is %s, not HTML\n", safe.c_str(),
                   page.content_type.empty() ? "missing" : page.content_type.c_str());
    }
    LinkTable_fill(linktbl);
    return linktbl;
}

LinkTable *LinkTable_list_page(const char *url, int *error, bool mounted)
{
    return list_page(url, nullptr, 0, error, mounted);
}

// LinkTable_new, of the page `given` when there is one (and then never the saved table).
static LinkTable *table_new(const char *url, FetchResult *given, int64_t fetched, int *error, bool mounted)
{
    const TableStore *store = LinkSystem_store();
    if (LinkTable *saved = store && !given ? store->load(url) : nullptr) {
        // Links saved unconfirmed were left so by temporary failures: they are asked again
        // when the directory is opened, or refreshed.
        for (int32_t i = 1; i < saved->size; i++) {
            if (Link_uninitialised(saved->links[i]))
                Link_defer(saved->links[i]);
        }
        LinkTable_loaded(saved);
        LinkTable_log_built(saved, -1, 0);
        LinkTable_print(saved);
        return saved;
    }
    int64_t generation = LinkSystem_generation();
    int64_t started = now_milliseconds();
    LinkTable *linktbl = list_page(url, given, fetched, error, mounted);
    if (!linktbl)
        return nullptr;
    LinkTable_listed(linktbl, generation);
    // The names are known: the table is usable now, while its entries are confirmed in the
    // background (and kept once every one is answered).
    LinkTable_confirm_in_background(linktbl, store ? url : nullptr, started);
    return linktbl;
}

LinkTable *LinkTable_new(const char *url, int *error, bool mounted)
{
    return table_new(url, nullptr, 0, error, mounted);
}

bool LinkTable_fetch_page(const char *url, FetchResult *page, int *error, PageAccept accept, bool refuse_files)
{
    FetchRequest req;
    req.kind = FETCH_PAGE;
    req.url = url;
    req.accept = accept;
    req.refuse_files = refuse_files;
    *page = fetch(req);
    if (page->error == 0 && !page->body.empty())
        return true;
    // An empty page lists nothing there is: no directory. A fetch the end of the mount cancelled
    // failed as a transfer does.
    if (error)
        *error = page->error == 0 ? -ENOENT : page->error == -ECANCELED ? -EIO : page->error;
    return false;
}

void LinkTable_fill(LinkTable *linktbl)
{
    // The parser gave every entry its decoded name and its reference below the directory,
    // encoded once; the URL is the directory's with the reference behind it, neither cut.
    std::string base = linktbl->links[0]->f_url;
    base.resize(std::min(base.find_first_of("?#"), base.size()));
    if (base.empty() || base.back() != '/')
        base.push_back('/');
    for (int32_t i = 1; i < linktbl->size; i++) {
        Link *link = linktbl->links[i];
        if (link->f_url[0] == '\0')
            Link_set_url(link, (base + link->linkpath).c_str());
    }
}

// ---- the source ----

// The root's cache keys are the paths below the URL its listing came from, which a redirect
// of the mounted URL may have moved.
static int32_t root_len_of(const char *url)
{
    size_t len = strlen(url);
    if (len > 0 && url[len - 1] == '/')
        len--;
    return static_cast<int32_t>(len);
}

LinkTable *LinkTable_root_from_page(const char *url, FetchResult *page, int64_t fetched, int *error)
{
    root_url_len = root_len_of(url);
    LinkTable *root = table_new(url, page, fetched, error, true);
    if (root)
        root_url_len = root_len_of(root->links[0]->f_url);
    return root;
}

static LinkTable *html_root(const char *url, int *error)
{
    return LinkTable_root_from_page(url, nullptr, 0, error);
}

static LinkTable *html_child(Link *dir, int *error)
{
    return LinkTable_new(dir->f_url, error);
}

static char *html_cache_key(const Link *file)
{
    return url_to_cache_path(file->f_url);
}

static LinkTable *html_relist(Link *, const char *url, int *error)
{
    return LinkTable_list_page(url, error);
}

// A name the listing of the directory `url` does not hold, asked for with a header request of
// the directory's URL and the name, encoded. The confirmed entry, or null with *error set.
static Link *html_probe(LinkTable *linktbl, const char *url, const char *name, int *error)
{
    std::string base = url;
    base.resize(std::min(base.find_first_of("?#"), base.size()));
    if (base.empty() || base.back() != '/')
        base.push_back('/');
    std::string ref = percent_encode(name);
    Link *link = Link_new(name, LINK_UNINITIALISED_FILE);
    Link_set_text(link->linkpath, ref.c_str(), SIZE_MAX);
    Link_set_url(link, (base + ref).c_str());
    // For the lines its answer may write; it joins the table only once confirmed.
    link->linktbl = linktbl;
    *error = Link_confirm_now(link);
    if (*error == 0) {
        if (Link_type(link) == LINK_DIR) {
            Link_set_text(link->linkpath, (ref + "/").c_str(), SIZE_MAX);
            Link_set_url(link, (base + ref + "/").c_str());
        }
        return link;
    }
    Link_undefer(link);
    Link_free(link);
    return nullptr;
}

const ListingSource HTML_LISTING = {html_root, html_child, html_cache_key, true, html_relist, html_probe};
