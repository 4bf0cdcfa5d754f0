// dav.cc: the listing of a WebDAV collection, the 207 multistatus a PROPFIND with "Depth: 1"
// answers. Each <response> names one resource by its href and, in its propstats, says whether
// it is a collection (resourcetype), its size (getcontentlength) and its time
// (getlastmodified); only a propstat whose status is 2xx counts. A member whose reply gives both
// size and time is confirmed here, a collection at once, so that a share costs one request per
// directory and no header request per file.
// An href is a reference to the member, resolved as a link is: an absolute URL of the
// directory's own origin, a path from the server root, or one relative to the directory. It is
// compared with the directory segment by segment, percent-decoded, since servers encode alike
// names differently ("%C3%A9", "%c3%a9"), and some write "#" and "?" raw: an href is a path,
// never cut at either. The directory's own response is dropped; an href of another origin, one
// with "." or ".." segments, or one that names nothing right below the directory is refused and
// counted, and the listing says so in one line.
// The reply is parsed as a stream (expat, with namespaces, so that every prefix of "DAV:" is
// understood) and never held as a document: memory is the reply, the links, and the texts of
// the one response being read, each at most DAV_TEXT_MAX bytes. A reply with a document type
// declaration is refused before any entity could be expanded.
// Runs in the thread that builds the table, before the table is published; takes no lock.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <curl/curl.h>
#include <expat.h>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config.h"
#include "link/link.h"
#include "log.h"
#include "util.h"

// Namespace and local name of an element come joined by this (a byte no URI holds).
static const char NS_SEP = '\x01';
// No href, size, time or status is longer: a longer text makes its response no entry.
static const size_t DAV_TEXT_MAX = 8192;
// Elements nest no deeper than this in a multistatus worth reading (a collection inside a
// resourcetype inside a prop is level 6); deeper ones are passed over without being read.
static const int DAV_DEPTH_MAX = 64;

// The elements of the DAV: namespace that matter, by their level in the document.
enum DavElement {
    DAV_OTHER,
    DAV_MULTISTATUS,     // 1
    DAV_RESPONSE,        // 2
    DAV_HREF,            // 3
    DAV_RESPONSE_STATUS, // 3: the status of a response that has no propstat
    DAV_PROPSTAT,        // 3
    DAV_PROP,            // 4
    DAV_PROPSTAT_STATUS, // 4
    DAV_LENGTH,          // 5
    DAV_MODIFIED,        // 5
    DAV_RESOURCETYPE,    // 5
    DAV_COLLECTION,      // 6
};

// What one <propstat> says, kept until its status tells whether it counts.
struct DavProps {
    bool has_length = false, has_modified = false, collection = false;
    std::string length, modified;
};

// What one <response> says.
struct DavResponse {
    std::string href;
    bool refused = false; // a text past DAV_TEXT_MAX, or a status that is no success
    bool has_length = false, has_modified = false, collection = false;
    std::string length, modified;
};

struct DavListing {
    XML_Parser parser = nullptr;
    LinkTable *linktbl = nullptr;
    std::string base;                  // the directory's URL, without query and fragment
    std::string dir = "/";             // its path, ending in "/"
    std::vector<std::string> segments; // the path's segments, decoded
    LinkHashSet *names = nullptr;
    std::unordered_set<std::string> reported;
    bool is_multistatus = false;
    std::vector<DavElement> open; // the elements open now, outermost first
    std::string text;             // the text of the element being read
    bool text_too_long = false;
    DavResponse response;
    DavProps props;
    std::string status;
    // What was refused, for the one line at the end: hrefs that name nothing below the
    // directory, and sizes that are no size; the first of each.
    int refused_hrefs = 0;
    std::string first_refused_href;
    int bad_sizes = 0;
    std::string first_bad_size;
};

// The segments of a path that begins with "/", empty ones dropped; false when one of them
// decodes to a NUL or holds a "/" once decoded, or is "." or "..".
static bool decoded_segments(std::string_view path, std::vector<std::string> *out)
{
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = std::min(path.find('/', at), path.size());
        std::string_view raw = path.substr(at, slash - at);
        at = slash + 1;
        if (raw.empty())
            continue;
        std::string segment;
        if (!url_decode(raw, &segment) || segment.find('/') != std::string::npos || segment == "." ||
            segment == "..")
            return false;
        out->push_back(std::move(segment));
    }
    return true;
}

static void dav_listing(DavListing &dl, LinkTable *linktbl, const char *url)
{
    dl.linktbl = linktbl;
    dl.base = url;
    dl.names = LinkHashSet_new(1024);
    dl.base.resize(std::min(dl.base.find_first_of("?#"), dl.base.size()));
    size_t sep = dl.base.find("://");
    size_t path_start = sep == std::string::npos ? std::string::npos : dl.base.find('/', sep + 3);
    if (path_start != std::string::npos)
        dl.dir = dl.base.substr(path_start);
    if (dl.dir.back() != '/')
        dl.dir.push_back('/');
    if (!decoded_segments(dl.dir, &dl.segments))
        dl.segments.clear();
    if (dl.base.empty() || dl.base.back() != '/')
        dl.base.push_back('/');
}

// The name of the member an href names right below the directory: "" for the directory itself,
// false for an href that names no member (said at the end of the listing).
static bool dav_member(DavListing &dl, std::string href, std::string *name)
{
    size_t first = 0;
    while (first < href.size() && static_cast<unsigned char>(href[first]) <= 0x20)
        first++;
    href.erase(0, first);
    while (!href.empty() && static_cast<unsigned char>(href.back()) <= 0x20)
        href.pop_back();
    std::string path;
    size_t sep = href.find("://");
    if (is_absolute_url(href.c_str()) && sep != std::string::npos) {
        if (url_origins_differ(dl.base.c_str(), href.c_str()))
            return false;
        size_t path_start = href.find('/', sep + 3);
        path = path_start == std::string::npos ? "/" : href.substr(path_start);
    } else if (!href.empty() && href[0] == '/' && !href.starts_with("//")) {
        path = href;
    } else if (!href.empty() && href.find(':') == std::string::npos && href[0] != '/') {
        path = dl.dir + href;
    } else {
        return false;
    }
    std::vector<std::string> segments;
    if (!decoded_segments(path, &segments) || segments.size() < dl.segments.size() ||
        segments.size() > dl.segments.size() + 1)
        return false;
    for (size_t i = 0; i < dl.segments.size(); i++) {
        if (segments[i] != dl.segments[i])
            return false;
    }
    *name = segments.size() > dl.segments.size() ? segments.back() : "";
    return true;
}

// The size a getcontentlength gives: a whole number from 0 on (past int64_t, its largest);
// -1 for an empty one, -2 for one that is no size.
static int64_t dav_length(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return -1;
    size_t last = text.find_last_not_of(" \t\r\n");
    int64_t size = 0;
    for (size_t i = first; i <= last; i++) {
        if (!isdigit(static_cast<unsigned char>(text[i])))
            return -2;
        int digit = text[i] - '0';
        size = size > (INT64_MAX - digit) / 10 ? INT64_MAX : size * 10 + digit;
    }
    return size;
}

// The end of one <response>: its member, when it names one.
static void dav_response_end(DavListing &dl)
{
    DavResponse &r = dl.response;
    std::string name;
    if (r.refused)
        return;
    if (!dav_member(dl, r.href, &name)) {
        if (dl.refused_hrefs++ == 0)
            dl.first_refused_href = r.href.substr(0, utf8_prefix(r.href.c_str(), r.href.size(), 200));
        return;
    }
    if (name.empty())
        return; // the directory itself
    std::string linkpath = percent_encode(name.c_str());
    if (r.collection)
        linkpath.push_back('/');
    if (!listing_name_fits(name, dl.base + linkpath, dl.reported))
        return;
    int64_t size = r.collection || !r.has_length ? -1 : dav_length(r.length);
    if (size == -2) {
        if (dl.bad_sizes++ == 0)
            dl.first_bad_size =
                name + " (" + r.length.substr(0, utf8_prefix(r.length.c_str(), r.length.size(), 40)) + ")";
        return;
    }
    if (LinkHashSet_add(dl.names, name.c_str()) != 1)
        return;
    int64_t time = -1;
    if (r.has_modified) {
        time_t when = curl_getdate(r.modified.c_str(), nullptr);
        time = when < 0 ? -1 : static_cast<int64_t>(when);
    }
    Link *link = Link_new(name.c_str(), r.collection ? LINK_UNINITIALISED_DIR : LINK_UNINITIALISED_FILE);
    Link_set_text(link->linkpath, linkpath.c_str(), SIZE_MAX);
    if (r.collection || (size >= 0 && time >= 0))
        Link_set_listed(link, r.collection, size, time, true, (dl.base + linkpath).c_str(), dl.base.c_str());
    LinkTable_add(dl.linktbl, link);
}

// Whether a status line ("HTTP/1.1 200 OK") says success.
static bool dav_status_ok(const std::string &status)
{
    size_t blank = status.find(' ', status.find_first_not_of(" \t\r\n"));
    if (blank == std::string::npos)
        return false;
    size_t code = status.find_first_not_of(' ', blank);
    return code != std::string::npos && status[code] == '2';
}

// What an element of the DAV: namespace is, at the level it opens at (1 for the root), given
// what holds it.
static DavElement dav_element(const DavListing &dl, const char *local)
{
    size_t level = dl.open.size() + 1;
    DavElement parent = dl.open.empty() ? DAV_OTHER : dl.open.back();
    static const struct {
        size_t level;
        DavElement parent;
        const char *name;
        DavElement element;
    } KNOWN[] = {
        {2, DAV_MULTISTATUS, "response", DAV_RESPONSE},
        {3, DAV_RESPONSE, "href", DAV_HREF},
        {3, DAV_RESPONSE, "status", DAV_RESPONSE_STATUS},
        {3, DAV_RESPONSE, "propstat", DAV_PROPSTAT},
        {4, DAV_PROPSTAT, "prop", DAV_PROP},
        {4, DAV_PROPSTAT, "status", DAV_PROPSTAT_STATUS},
        {5, DAV_PROP, "getcontentlength", DAV_LENGTH},
        {5, DAV_PROP, "getlastmodified", DAV_MODIFIED},
        {5, DAV_PROP, "resourcetype", DAV_RESOURCETYPE},
        {6, DAV_RESOURCETYPE, "collection", DAV_COLLECTION},
    };
    for (const auto &k : KNOWN) {
        if (k.level == level && k.parent == parent && strcmp(local, k.name) == 0)
            return k.element;
    }
    return DAV_OTHER;
}

static void XMLCALL XML_parser_dav_start(void *data, const char *elem, const char **)
{
    DavListing *dl = static_cast<DavListing *>(data);
    const char *sep = strchr(elem, NS_SEP);
    bool dav = sep && static_cast<size_t>(sep - elem) == 4 && strncmp(elem, "DAV:", 4) == 0;
    const char *local = sep ? sep + 1 : elem;
    DavElement element = DAV_OTHER;
    if (dl->open.empty()) {
        dl->is_multistatus = dav && strcmp(local, "multistatus") == 0;
        element = dl->is_multistatus ? DAV_MULTISTATUS : DAV_OTHER;
    } else if (dav && dl->is_multistatus) {
        element = dav_element(*dl, local);
    }
    if (dl->open.size() >= static_cast<size_t>(DAV_DEPTH_MAX))
        element = DAV_OTHER;
    dl->open.push_back(element);
    dl->text.clear();
    dl->text_too_long = false;
    switch (element) {
    case DAV_RESPONSE:
        dl->response = DavResponse{};
        break;
    case DAV_PROPSTAT:
        dl->props = DavProps{};
        dl->status.clear();
        break;
    case DAV_COLLECTION:
        dl->props.collection = true;
        break;
    default:
        break;
    }
}

static void XMLCALL XML_parser_dav_text(void *data, const XML_Char *text, int len)
{
    DavListing *dl = static_cast<DavListing *>(data);
    if (dl->open.empty())
        return;
    DavElement element = dl->open.back();
    if (element != DAV_HREF && element != DAV_RESPONSE_STATUS && element != DAV_PROPSTAT_STATUS &&
        element != DAV_LENGTH && element != DAV_MODIFIED)
        return;
    if (dl->text.size() + static_cast<size_t>(len) > DAV_TEXT_MAX) {
        dl->text_too_long = true;
        return;
    }
    dl->text.append(text, static_cast<size_t>(len));
}

static void XMLCALL XML_parser_dav_end(void *data, const char *)
{
    DavListing *dl = static_cast<DavListing *>(data);
    DavElement element = dl->open.back();
    dl->open.pop_back();
    DavResponse &r = dl->response;
    if (dl->text_too_long && element != DAV_OTHER)
        r.refused = true;
    switch (element) {
    case DAV_HREF:
        r.href = dl->text;
        break;
    case DAV_RESPONSE_STATUS:
        r.refused |= !dav_status_ok(dl->text);
        break;
    case DAV_PROPSTAT_STATUS:
        dl->status = dl->text;
        break;
    case DAV_LENGTH:
        dl->props.has_length = true;
        dl->props.length = dl->text;
        break;
    case DAV_MODIFIED:
        dl->props.has_modified = true;
        dl->props.modified = dl->text;
        break;
    case DAV_PROPSTAT:
        // Properties the server does not have come in a propstat of their own, 404.
        if (dav_status_ok(dl->status)) {
            DavProps &p = dl->props;
            if (p.has_length) {
                r.has_length = true;
                r.length = p.length;
            }
            if (p.has_modified) {
                r.has_modified = true;
                r.modified = p.modified;
            }
            r.collection |= p.collection;
        }
        break;
    case DAV_RESPONSE:
        dav_response_end(*dl);
        break;
    default:
        break;
    }
    dl->text.clear();
    dl->text_too_long = false;
}

ListingParse LinkTable_parse_dav(LinkTable *linktbl, const char *url, std::string_view body)
{
    int32_t listed_before = linktbl->size;
    DavListing dl;
    dav_listing(dl, linktbl, url);
    XML_Parser parser = XML_ParserCreateNS(nullptr, NS_SEP);
    if (!parser)
        log_fatal(HERE, "cannot make an XML parser\n");
    dl.parser = parser;
    XML_SetUserData(parser, &dl);
    XML_SetElementHandler(parser, XML_parser_dav_start, XML_parser_dav_end);
    XML_SetCharacterDataHandler(parser, XML_parser_dav_text);
    // A multistatus has no document type.
    XmlRead read = xml_read_whole(parser, body);
    std::string safe = url_for_log(url);
    ListingParse result = LISTING_PARSED;
    if (!read.parsed) {
        result = LISTING_BROKEN;
        const char *why = read.doctype ? "it declares a document type, which no multistatus has" : read.why;
        log_printf(LOG_ERROR, HERE, "%s: the WebDAV listing fails at line %lu: %s\n", safe.c_str(), read.line, why);
    } else if (!dl.is_multistatus) {
        result = LISTING_UNKNOWN;
    }
    XML_ParserFree(parser);
    if (result != LISTING_PARSED) {
        for (int32_t i = listed_before; i < linktbl->size; i++)
            Link_free(linktbl->links[i]);
        linktbl->size = listed_before;
    } else {
        if (dl.refused_hrefs)
            log_printf(LOG_WARNING, HERE,
                       "%s: %d of the WebDAV listing's hrefs name nothing right below the directory "
                       "(another server, \"..\", a deeper path), first %s; not listed\n",
                       safe.c_str(), dl.refused_hrefs, dl.first_refused_href.c_str());
        if (dl.bad_sizes)
            log_printf(LOG_WARNING, HERE,
                       "%s: %d of the WebDAV listing's entries have no valid size, first %s; not listed\n",
                       safe.c_str(), dl.bad_sizes, dl.first_bad_size.c_str());
    }
    LinkHashSet_free(dl.names);
    return result;
}

const char DAV_PROPFIND_BODY[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                 "<D:propfind xmlns:D=\"DAV:\"><D:prop>"
                                 "<D:resourcetype/><D:getcontentlength/><D:getlastmodified/>"
                                 "</D:prop></D:propfind>\n";
