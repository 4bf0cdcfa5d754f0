// kind.cc: what the mounted URL lists, and the listing source that lists it. The kind is told by
// the URL's first reply: its XML root element (an S3 ListBucketResult, an Azure
// EnumerationResults), an object store's error document and headers (a folder URL of a bucket
// answers an S3 <Error>; a container's URL without its listing query an Azure one), else the
// page's Content-Type (HTML, JSON, XML) as the listing parsers read it. That reply is the root's
// page when it is a page, so the judgement costs no request. --listing forces a kind; a forced
// kind the reply contradicts fails the mount with a line that names what the server answered.
// The choice is made once, by the root's build before the FUSE host starts, and read without a
// lock afterwards.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <strings.h>

#include "config.h"
#include "link/link.h"
#include "log.h"
#include "network.h"
#include "util.h"

std::string xml_root_element(std::string_view body)
{
    size_t at = 0;
    if (body.starts_with("\xEF\xBB\xBF"))
        at = 3;
    // Blanks, the declaration, processing instructions, comments and a document type come
    // before the root; a few of each at most.
    for (int skipped = 0; skipped < 64; skipped++) {
        at = body.find_first_not_of(" \t\r\n", at);
        if (at == std::string_view::npos || body[at] != '<')
            return "";
        std::string_view rest = body.substr(at);
        const char *close;
        if (rest.starts_with("<?"))
            close = "?>";
        else if (rest.starts_with("<!--"))
            close = "-->";
        else if (rest.starts_with("<!"))
            close = ">";
        else
            break;
        size_t end = rest.find(close);
        if (end == std::string_view::npos)
            return "";
        at += end + strlen(close);
    }
    if (at >= body.size() || body[at] != '<')
        return "";
    size_t start = at + 1;
    size_t end = body.find_first_of(" \t\r\n/>", start);
    if (end == std::string_view::npos || end == start || end - start > 64)
        return "";
    std::string name(body.substr(start, end - start));
    size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Whether the header lines hold a header of this name (and, when `part` is given, with a value
// that holds it).
static bool has_header(std::string_view headers, const char *name, const char *part = nullptr)
{
    size_t len = strlen(name);
    for (size_t at = 0; at < headers.size();) {
        size_t nl = headers.find('\n', at);
        std::string_view line = headers.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (line.size() > len && line[len] == ':' && strncasecmp(line.data(), name, len) == 0 &&
            (!part || line.find(part, len) != std::string_view::npos))
            return true;
        if (nl == std::string_view::npos)
            break;
        at = nl + 1;
    }
    return false;
}

// The store an error reply comes from, by its headers, then its URL's host, then its document;
// KIND_AUTO when none says.
static ListingKind store_of_error(const char *url, std::string_view headers, std::string_view body, bool document)
{
    // Azure names itself "Windows-Azure-Blob", its emulator "Azurite-Blob"; AWS "AmazonS3".
    if (has_header(headers, "x-ms-request-id") || has_header(headers, "x-ms-error-code") ||
        has_header(headers, "Server", "Azure-Blob") || has_header(headers, "Server", "Azurite-Blob"))
        return KIND_AZURE;
    if (has_header(headers, "x-amz-request-id") || has_header(headers, "x-amz-id-2") ||
        has_header(headers, "Server", "AmazonS3"))
        return KIND_S3;
    ListingKind kind;
    if (url && bucket_host_kind(url, &kind))
        return kind;
    if (!document)
        return KIND_AUTO;
    // Azure's message ends with "RequestId:...\nTime:...", S3's document names its RequestId.
    if (body.find("RequestId:") != std::string_view::npos)
        return KIND_AZURE;
    if (body.find("<RequestId>") != std::string_view::npos || body.find("<BucketName>") != std::string_view::npos ||
        body.find("<Code>NoSuchKey</Code>") != std::string_view::npos ||
        body.find("<Code>NoSuchBucket</Code>") != std::string_view::npos)
        return KIND_S3;
    return KIND_AUTO;
}

ListingKind listing_kind_of(const char *url, long status, const std::string &content_type, std::string_view headers,
                            std::string_view body)
{
    std::string root = xml_root_element(body);
    if (root == "ListBucketResult")
        return KIND_S3;
    if (root == "EnumerationResults")
        return KIND_AZURE;
    if (status == 200) {
        switch (listing_format(content_type, body)) {
        case LISTING_JSON:
            return KIND_JSON;
        case LISTING_XML:
            return KIND_XML;
        default:
            return KIND_HTML;
        }
    }
    return store_of_error(url, headers, body, root == "Error");
}

// A failed first reply that is an object store's (read by the root's build, not logged).
static bool store_error(const std::string &headers, std::string_view body)
{
    return store_of_error(nullptr, headers, body, xml_root_element(body) == "Error") != KIND_AUTO;
}

// What a kind is called in a line to the user.
static const char *kind_words(ListingKind kind)
{
    switch (kind) {
    case KIND_HTML:
        return "an HTML listing";
    case KIND_JSON:
        return "a JSON listing";
    case KIND_XML:
        return "an XML listing";
    case KIND_S3:
        return "an S3 bucket listing";
    case KIND_AZURE:
        return "an Azure container listing";
    case KIND_DAV:
        return "a WebDAV share";
    default:
        return "no listing";
    }
}

// What the server answered, for the line of a forced kind it contradicts.
static std::string answered(const FetchResult &page, ListingKind judged)
{
    std::string what = "HTTP " + std::to_string(page.status);
    std::string root = xml_root_element(page.body);
    if (judged == KIND_S3 || judged == KIND_AZURE)
        what += std::string(" from ") + (judged == KIND_S3 ? "an S3 store" : "Azure blob storage");
    else if (page.status == 200)
        what += std::string(", ") + kind_words(judged);
    if (!root.empty())
        what += " (<" + root + ">)";
    what += ", Content-Type " + (page.content_type.empty() ? std::string("none") : page.content_type);
    return what;
}

static void forced_kind_fails(const char *url, const std::string &what)
{
    std::string safe = url_for_log(url);
    ListingKind forced = static_cast<ListingKind>(CONFIG.listing);
    log_printf(LOG_ERROR, HERE, "--listing %s: %s answered %s, not %s\n", ListingKind_name(forced), safe.c_str(),
               what.c_str(), kind_words(forced));
}

static const ListingSource *chosen = &HTML_LISTING;

// The root of an object store of `kind` at `url`; `forced`: --listing named the kind, and a
// reply of another kind fails it.
static LinkTable *store_root(ListingKind kind, const char *url, bool forced, int *error)
{
    if (!bucket_mount(kind, url)) {
        std::string safe = url_for_log(url);
        log_printf(LOG_ERROR, HERE, "%s%s names no %s\n", forced ? (std::string("--listing ") + ListingKind_name(kind) + ": ").c_str() : "",
                   safe.c_str(), kind == KIND_S3 ? "bucket" : "container");
        *error = -EINVAL;
        return nullptr;
    }
    chosen = &BUCKET_LISTING;
    std::string unknown;
    LinkTable *root = bucket_root(url, forced ? &unknown : nullptr, error);
    if (!root && !unknown.empty())
        forced_kind_fails(url, unknown);
    return root;
}

static LinkTable *chosen_root(const char *url, int *error)
{
    int unused;
    if (!error)
        error = &unused;
    ListingKind forced = static_cast<ListingKind>(CONFIG.listing);
    if (forced == KIND_S3 || forced == KIND_AZURE)
        return store_root(forced, url, true, error);
    // A share is listed by the page source, which asks each directory with PROPFIND.
    if (forced == KIND_DAV)
        return HTML_LISTING.root(url, error);
    ListingKind host_kind;
    if (forced == KIND_AUTO && bucket_host_kind(url, &host_kind))
        return store_root(host_kind, url, false, error);
    // A table saved by an earlier mount is a listing page's: buckets' are never saved. Its key
    // is the root's, as the HTML source will have it.
    const TableStore *store = LinkSystem_store();
    size_t len = strlen(url);
    root_url_len = static_cast<int32_t>(len > 0 && url[len - 1] == '/' ? len - 1 : len);
    if (LinkTable *saved = store ? store->load(url) : nullptr) {
        LinkTable_free(saved);
        return HTML_LISTING.root(url, error);
    }
    FetchRequest req;
    req.kind = FETCH_PAGE;
    req.url = url;
    req.accept = forced == KIND_HTML ? ACCEPT_HTML : ACCEPT_LISTING;
    req.keep_failed_body = true;
    req.quiet_failure = store_error;
    req.refuse_files = true; // a mounted file is said, not downloaded
    int64_t fetched = time(nullptr);
    FetchResult page = fetch(req);
    ListingKind judged = listing_kind_of(url, page.status, page.content_type, page.headers, page.body);
    if (judged == KIND_S3 || judged == KIND_AZURE) {
        if (forced == KIND_AUTO)
            return store_root(judged, url, false, error);
        forced_kind_fails(url, answered(page, judged));
        *error = -EIO;
        return nullptr;
    }
    // A share's GET may list or refuse (405); either way its DAV header says what it is.
    if (forced == KIND_AUTO && page.reply.dav)
        return HTML_LISTING.root(url, error);
    if (page.error == -ENOTDIR) {
        LinkTable_say_mounted_file(url, page.length, page.content_type);
        *error = -ENOTDIR;
        return nullptr;
    }
    if (page.error || page.body.empty()) {
        *error = page.error == 0 ? -ENOENT : page.error == -ECANCELED ? -EIO : page.error;
        return nullptr;
    }
    if (forced != KIND_AUTO && judged != forced) {
        forced_kind_fails(url, answered(page, judged));
        *error = -EIO;
        return nullptr;
    }
    return LinkTable_root_from_page(url, &page, fetched, error);
}

static LinkTable *chosen_child(Link *dir, int *error)
{
    return chosen->child(dir, error);
}

static char *chosen_cache_key(const Link *file)
{
    return chosen->cache_key(file);
}

static LinkTable *chosen_relist(Link *dir, const char *url, int *error)
{
    return chosen->relist(dir, url, error);
}

static Link *chosen_probe(LinkTable *linktbl, const char *url, const char *name, int *error)
{
    if (!chosen->probe) {
        *error = -ENOENT;
        return nullptr;
    }
    return chosen->probe(linktbl, url, name, error);
}

const ListingSource CHOSEN_LISTING = {chosen_root, chosen_child, chosen_cache_key, true, chosen_relist,
                                      chosen_probe};
