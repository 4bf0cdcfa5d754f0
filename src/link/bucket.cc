// bucket.cc: the listing source of object stores: S3-compatible buckets (ListObjectsV2, and v1
// where a server answers only that) and Azure blob containers. A store has no directories, only
// keys: a folder is a key prefix ending in "/", and one listing request with delimiter "/" gives
// a folder's keys (files, each with its exact size and time) and its sub-prefixes (folders), a
// page of up to 1,000 (S3) or 5,000 (Azure) at a time, with a token or marker for the next. So a
// folder costs one request per page and no header request per file: every entry is confirmed
// here.
// The mount's place (the bucket's URL, the prefix the mounted URL names, an Azure SAS token kept
// on every request) is set once by bucket_root before the FUSE host starts, and read without a
// lock afterwards. A folder's entry carries its URL (the bucket's and the encoded prefix), from
// which its listing is asked; a file's URL is that of its object, read with ranged GETs.
// Memory: a page is parsed as a stream (expat), its entries kept only until the page's end
// says how their keys are encoded; a folder's table grows by a page at a time.
// Runs in the thread that builds a table, before the table is published; takes no lock.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <expat.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <unordered_set>
#include <vector>

#include "config.h"
#include "link/link.h"
#include "log.h"
#include "network.h"
#include "util.h"

// ---- places ----

// Percent-decoded bytes of `text`.
static std::string url_decoded(const std::string &text)
{
    int len = 0;
    char *decoded = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &len);
    std::string out = decoded ? std::string(decoded, static_cast<size_t>(len)) : text;
    curl_free(decoded);
    return out;
}


// The host of a URL ("" when there is none), lower-cased, without port or user information.
static std::string url_host(const std::string &url)
{
    size_t start = url.find("://");
    if (start == std::string::npos)
        return "";
    start += 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos)
        authority.resize(colon);
    for (char &c : authority)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return authority;
}

static bool ends_with(const std::string &text, const char *tail)
{
    size_t len = strlen(tail);
    return text.size() >= len && text.compare(text.size() - len, len, tail) == 0;
}

bool bucket_host_kind(const char *url, ListingKind *kind)
{
    std::string host = url_host(url);
    if (ends_with(host, ".blob.core.windows.net")) {
        *kind = KIND_AZURE;
        return true;
    }
    // BUCKET.s3.REGION.amazonaws.com, BUCKET.s3-REGION.amazonaws.com, BUCKET.s3.amazonaws.com,
    // and the path-style s3.REGION.amazonaws.com.
    if (ends_with(host, ".amazonaws.com") &&
        (host.starts_with("s3.") || host.starts_with("s3-") || host.find(".s3.") != std::string::npos ||
         host.find(".s3-") != std::string::npos)) {
        *kind = KIND_S3;
        return true;
    }
    return false;
}

// Whether the host names the bucket itself (virtual-hosted style): BUCKET.s3...amazonaws.com,
// ACCOUNT.blob.core.windows.net (whose container is still the path's first segment).
static bool virtual_hosted_s3(const std::string &host)
{
    return ends_with(host, ".amazonaws.com") && !host.starts_with("s3.") && !host.starts_with("s3-");
}

bool bucket_place(ListingKind kind, const char *url, BucketPlace *place)
{
    std::string whole = url;
    size_t hash = whole.find('#');
    if (hash != std::string::npos)
        whole.resize(hash);
    std::string query;
    size_t q = whole.find('?');
    if (q != std::string::npos) {
        query = whole.substr(q + 1);
        whole.resize(q);
    }
    size_t scheme = whole.find("://");
    if (scheme == std::string::npos)
        return false;
    size_t path_at = whole.find('/', scheme + 3);
    std::string origin = whole.substr(0, path_at);
    std::string path = path_at == std::string::npos ? "" : whole.substr(path_at + 1);
    std::string host = url_host(whole);
    // The segments of the path that name the bucket: none for a virtual-hosted S3 bucket, the
    // container for Azure (and, path-style as azurite serves it, the account before it).
    int bucket_segments = 1;
    if (kind == KIND_S3 && virtual_hosted_s3(host))
        bucket_segments = 0;
    if (kind == KIND_AZURE && !ends_with(host, ".blob.core.windows.net"))
        bucket_segments = 2;
    size_t cut = 0;
    for (int i = 0; i < bucket_segments; i++) {
        size_t slash = path.find('/', cut);
        if (slash == std::string::npos) {
            if (cut >= path.size())
                return false;
            cut = path.size();
        } else {
            if (slash == cut)
                return false;
            cut = slash + 1;
        }
    }
    std::string bucket = path.substr(0, cut);
    if (!bucket.empty() && bucket.back() != '/')
        bucket.push_back('/');
    place->kind = kind;
    place->base = origin + "/" + bucket;
    // The prefix as keys spell it: the path after the bucket, percent-decoded.
    std::string prefix = url_decoded(path.substr(cut));
    if (!prefix.empty() && prefix.back() != '/')
        prefix.push_back('/');
    place->prefix = prefix;
    place->query = query;
    return true;
}

std::string bucket_key_url(const BucketPlace &place, const std::string &key)
{
    std::string url = place.base;
    size_t start = 0;
    while (start <= key.size()) {
        size_t slash = key.find('/', start);
        size_t end = slash == std::string::npos ? key.size() : slash;
        url += percent_encode(key.substr(start, end - start).c_str());
        if (slash == std::string::npos)
            break;
        url.push_back('/');
        start = slash + 1;
    }
    return url;
}

// The query of a request: its own parameters, sorted by name as SigV4's canonical form wants
// them (libcurl signs them in the order sent), then the place's own (a SAS token).
static std::string joined_query(std::vector<std::pair<std::string, std::string>> params, const BucketPlace &place)
{
    std::sort(params.begin(), params.end());
    std::string query;
    for (const auto &[name, value] : params) {
        query += query.empty() ? "?" : "&";
        query += name + "=" + percent_encode(value.c_str());
    }
    if (!place.query.empty())
        query += (query.empty() ? "?" : "&") + place.query;
    return query;
}

std::string bucket_page_url(const BucketPlace &place, const std::string &prefix, const BucketPage &from)
{
    std::vector<std::pair<std::string, std::string>> params{{"delimiter", "/"}, {"prefix", prefix}};
    if (place.kind == KIND_AZURE) {
        params.emplace_back("restype", "container");
        params.emplace_back("comp", "list");
        if (!from.marker.empty())
            params.emplace_back("marker", from.marker);
    } else {
        params.emplace_back("encoding-type", "url");
        params.emplace_back("list-type", "2");
        if (!from.token.empty())
            params.emplace_back("continuation-token", from.token);
        else if (!from.marker.empty())
            params.emplace_back("marker", from.marker);
    }
    return place.base + joined_query(params, place);
}

// ---- the parse of one page ----

// What a page names, as it names it: keys still encoded when the page says so.
struct RawEntry {
    std::string key;
    bool prefix; // a CommonPrefix / BlobPrefix: a folder
    std::string size;
    std::string time;
    bool encoded; // Azure: <Name Encoded="true">
};

// Element nesting beyond any listing's; deeper is no listing.
static const int BUCKET_DEPTH_MAX = 16;

struct BucketParse {
    ListingKind kind;
    std::vector<std::string> path; // the open elements
    bool is_listing = false;
    bool too_deep = false;
    std::string text; // the text of the innermost open element
    bool name_encoded = false;
    RawEntry entry{};
    std::vector<RawEntry> entries;
    std::string token, marker, encoding, truncated;
    XML_Parser parser = nullptr;
};

static bool in(const BucketParse &bp, std::initializer_list<const char *> names)
{
    if (bp.path.size() != names.size())
        return false;
    size_t i = 0;
    for (const char *name : names) {
        if (bp.path[i++] != name)
            return false;
    }
    return true;
}

static void XMLCALL XML_parser_bucket_start(void *data, const char *elem, const char **attr)
{
    BucketParse *bp = static_cast<BucketParse *>(data);
    bp->path.emplace_back(elem);
    bp->text.clear();
    if (bp->path.size() > BUCKET_DEPTH_MAX) {
        bp->too_deep = true;
        XML_StopParser(bp->parser, XML_FALSE);
        return;
    }
    if (bp->path.size() == 1) {
        bp->is_listing = strcmp(elem, bp->kind == KIND_AZURE ? "EnumerationResults" : "ListBucketResult") == 0;
        return;
    }
    if (!bp->is_listing)
        return;
    if (bp->kind == KIND_S3 && (in(*bp, {"ListBucketResult", "Contents"}) ||
                                in(*bp, {"ListBucketResult", "CommonPrefixes"})))
        bp->entry = RawEntry{"", bp->path[1] == "CommonPrefixes", "", "", false};
    if (bp->kind == KIND_AZURE && (in(*bp, {"EnumerationResults", "Blobs", "Blob"}) ||
                                   in(*bp, {"EnumerationResults", "Blobs", "BlobPrefix"})))
        bp->entry = RawEntry{"", bp->path[2] == "BlobPrefix", "", "", false};
    if (bp->kind == KIND_AZURE && bp->path.size() == 4 && bp->path[3] == "Name") {
        for (int i = 0; attr[i] && attr[i + 1]; i += 2) {
            if (strcmp(attr[i], "Encoded") == 0 && strcasecmp(attr[i + 1], "true") == 0)
                bp->entry.encoded = true;
        }
    }
}

static void XMLCALL XML_parser_bucket_text(void *data, const XML_Char *text, int len)
{
    BucketParse *bp = static_cast<BucketParse *>(data);
    // Only leaves' texts matter, and none is longer than a key (1,024 bytes) by much.
    if (bp->is_listing && bp->text.size() < 64 * 1024)
        bp->text.append(text, static_cast<size_t>(len));
}

static void s3_end(BucketParse *bp)
{
    const std::vector<std::string> &p = bp->path;
    if (p.size() == 2) {
        if (p[1] == "NextContinuationToken")
            bp->token = bp->text;
        else if (p[1] == "NextMarker")
            bp->marker = bp->text;
        else if (p[1] == "EncodingType")
            bp->encoding = bp->text;
        else if (p[1] == "IsTruncated")
            bp->truncated = bp->text;
        else if (p[1] == "Contents" || p[1] == "CommonPrefixes")
            bp->entries.push_back(bp->entry);
    } else if (p.size() == 3 && p[1] == "Contents") {
        if (p[2] == "Key")
            bp->entry.key = bp->text;
        else if (p[2] == "Size")
            bp->entry.size = bp->text;
        else if (p[2] == "LastModified")
            bp->entry.time = bp->text;
    } else if (p.size() == 3 && p[1] == "CommonPrefixes" && p[2] == "Prefix") {
        bp->entry.key = bp->text;
    }
}

static void azure_end(BucketParse *bp)
{
    const std::vector<std::string> &p = bp->path;
    if (p.size() == 2 && p[1] == "NextMarker") {
        bp->marker = bp->text;
    } else if (p.size() == 3 && p[1] == "Blobs" && (p[2] == "Blob" || p[2] == "BlobPrefix")) {
        bp->entries.push_back(bp->entry);
    } else if (p.size() == 4 && p[1] == "Blobs" && p[3] == "Name") {
        bp->entry.key = bp->text;
    } else if (p.size() == 5 && p[1] == "Blobs" && p[3] == "Properties") {
        if (p[4] == "Content-Length")
            bp->entry.size = bp->text;
        else if (p[4] == "Last-Modified")
            bp->entry.time = bp->text;
    }
}

static void XMLCALL XML_parser_bucket_end(void *data, const char *)
{
    BucketParse *bp = static_cast<BucketParse *>(data);
    if (bp->is_listing && !bp->too_deep)
        (bp->kind == KIND_AZURE ? azure_end : s3_end)(bp);
    bp->text.clear();
    if (!bp->path.empty())
        bp->path.pop_back();
}

// A size as a listing writes it: digits only; -1 when it is not one.
static int64_t listed_size(const std::string &text)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return strtoll(text.c_str(), nullptr, 10);
}

// A key as S3 writes it with encoding-type=url: form-encoded, a blank as "+".
static std::string form_decoded(std::string text)
{
    for (char &c : text) {
        if (c == '+')
            c = ' ';
    }
    return url_decoded(text);
}

// Why a name taken from a key cannot be a file's here, or null when it can.
static const char *bad_name(const std::string &name)
{
    if (name.empty())
        return "an empty segment";
    if (name == "." || name == "..")
        return "a segment \".\" or \"..\"";
    if (name.find('/') != std::string::npos)
        return "a \"/\" below the folder";
    if (name.find('\0') != std::string::npos)
        return "a NUL byte";
    return nullptr;
}

// One entry of the page into the table, unless its key cannot name an entry of the folder:
// then one line says so, and it is left out.
static void add_entry(BucketListing *bl, const RawEntry &raw, bool keys_encoded)
{
    const std::string &dir = bl->linktbl->links[0]->f_url;
    std::string key = keys_encoded ? form_decoded(raw.key) : raw.encoded ? url_decoded(raw.key) : raw.key;
    if (!key.starts_with(bl->prefix)) {
        std::string safe = url_for_log(dir.c_str());
        log_repeated(LOG_WARNING, HERE, safe.c_str(), "bad key", "%s: the key \"%s\" is not in the folder: skipped\n",
                     safe.c_str(), key.c_str());
        return;
    }
    std::string name = key.substr(bl->prefix.size());
    bool folder = raw.prefix;
    // A zero-byte key ending in "/" marks a folder; the folder's own marker is no entry of it.
    if (name.empty() && !raw.prefix)
        return;
    if (!name.empty() && name.back() == '/') {
        name.pop_back();
        folder = true;
    }
    if (const char *why = bad_name(name)) {
        std::string safe = url_for_log(dir.c_str());
        log_repeated(LOG_WARNING, HERE, safe.c_str(), "bad key",
                     "%s: the key \"%s\" has %s and cannot be a file name: skipped\n", safe.c_str(), key.c_str(),
                     why);
        return;
    }
    std::string url = bucket_key_url(*bl->place, folder ? bl->prefix + name + "/" : key);
    if (!listing_name_fits(name, url, bl->reported))
        return;
    if (LinkHashSet_add(bl->names, name.c_str()) != 1)
        return;
    std::string linkpath = percent_encode(name.c_str());
    int64_t time = bl->place->kind == KIND_AZURE ? curl_getdate(raw.time.c_str(), nullptr) : rfc3339_time(raw.time);
    int64_t size = 0;
    if (!folder) {
        if (raw.size.empty())
            return;
        size = listed_size(raw.size);
        if (size < 0)
            size = raw.size[0] == '-' ? -1 : INT64_MAX;
    }
    Link *link = Link_new(name.c_str(), LINK_UNINITIALISED_FILE);
    // A key of no bytes is a file whatever --zero-len-is-dir says: a store names its folders.
    Link_set_listed(link, folder, size, time < 0 ? -1 : time, false, url.c_str(), dir.c_str());
    if (Link_type(link) == LINK_INVALID) {
        Link_free(link);
        return;
    }
    if (folder) {
        linkpath.push_back('/');
    } else {
        // A file is read at its object's URL, with the SAS token that lets it be read.
        if (!bl->place->query.empty())
            url += "?" + bl->place->query;
    }
    Link_set_text(link->linkpath, linkpath.c_str(), SIZE_MAX);
    Link_set_url(link, url.c_str());
    LinkTable_add(bl->linktbl, link);
}

ListingParse BucketListing_parse(BucketListing *bl, std::string_view body, BucketPage *next)
{
    BucketParse bp;
    bp.kind = bl->place->kind;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser)
        log_fatal(HERE, "cannot make an XML parser\n");
    bp.parser = parser;
    XML_SetUserData(parser, &bp);
    XML_SetElementHandler(parser, XML_parser_bucket_start, XML_parser_bucket_end);
    XML_SetCharacterDataHandler(parser, XML_parser_bucket_text);
    XmlRead read = xml_read_whole(parser, body);
    bool parsed = read.parsed;
    std::string why = bp.too_deep     ? "it nests deeper than " + std::to_string(BUCKET_DEPTH_MAX) + " levels"
                      : read.doctype ? std::string("it declares a document type")
                                     : std::string(read.why);
    unsigned long line = read.line;
    XML_ParserFree(parser);
    if (!bp.is_listing && !bp.too_deep && !read.doctype)
        return LISTING_UNKNOWN;
    if (!parsed) {
        std::string safe = url_for_log(bl->linktbl->links[0]->f_url);
        log_printf(LOG_ERROR, HERE, "%s: the %s listing breaks off at line %lu: %s\n", safe.c_str(),
                   bp.kind == KIND_AZURE ? "Azure" : "S3", line, why.c_str());
        return LISTING_BROKEN;
    }
    bool keys_encoded = strcasecmp(bp.encoding.c_str(), "url") == 0;
    for (const RawEntry &raw : bp.entries)
        add_entry(bl, raw, keys_encoded);
    *next = BucketPage{};
    if (bp.kind == KIND_AZURE) {
        next->marker = bp.marker;
        next->more = !bp.marker.empty();
    } else if (strcasecmp(bp.truncated.c_str(), "true") == 0) {
        // v2 gives a token; v1 its NextMarker, or (without a delimiter's) nothing, when the
        // last key of the page is where the next begins.
        next->token = bp.token;
        next->marker = keys_encoded ? form_decoded(bp.marker) : bp.marker;
        if (next->token.empty() && next->marker.empty()) {
            for (const RawEntry &raw : bp.entries)
                next->marker = std::max(next->marker, keys_encoded ? form_decoded(raw.key) : raw.key);
        }
        next->more = !next->token.empty() || !next->marker.empty();
    }
    return LISTING_PARSED;
}

BucketListing *BucketListing_new(LinkTable *linktbl, const BucketPlace *place, const std::string &prefix)
{
    BucketListing *bl = new BucketListing;
    bl->linktbl = linktbl;
    bl->place = place;
    bl->prefix = prefix;
    bl->names = LinkHashSet_new(1024);
    return bl;
}

void BucketListing_free(BucketListing *bl)
{
    if (!bl)
        return;
    LinkHashSet_free(bl->names);
    delete bl;
}

// ---- the source ----

static BucketPlace mounted;

// The code and message of an S3 or Azure error document ("AccessDenied: Access Denied"), or ""
// when the body is none.
static std::string error_document(std::string_view body)
{
    auto element = [&](const char *name) -> std::string {
        std::string open = std::string("<") + name + ">", close = std::string("</") + name + ">";
        size_t a = body.find(open);
        if (a == std::string_view::npos)
            return "";
        a += open.size();
        size_t b = body.find(close, a);
        if (b == std::string_view::npos || b - a > 1000)
            return "";
        std::string text(body.substr(a, b - a));
        size_t nl = text.find('\n');
        return nl == std::string::npos ? text : text.substr(0, nl);
    };
    if (body.find("<Error>") == std::string_view::npos)
        return "";
    std::string code = element("Code"), message = element("Message");
    return message.empty() ? code : code + ": " + message;
}

// What a failed listing request is told to the user: the store's own words, and how a private
// bucket or container is reached.
static void report_listing_failure(const char *url, const FetchResult &r)
{
    std::string safe = url_for_log(url);
    std::string said = error_document(r.body);
    const char *hint = "";
    if (r.status == 401 || r.status == 403 || (mounted.kind == KIND_AZURE && r.status == 404)) {
        if (mounted.kind == KIND_AZURE && mounted.query.empty())
            hint = "; a private container needs a SAS token in the URL's query";
        else if (mounted.kind == KIND_S3 && !CONFIG.aws_sigv4)
            hint = "; a private bucket needs --aws-sigv4 with a key and secret";
    }
    log_printf(LOG_ERROR, HERE, "%s: the %s listing failed: HTTP %ld%s%s%s\n", safe.c_str(),
               mounted.kind == KIND_AZURE ? "Azure" : "S3", r.status, said.empty() ? "" : ", ", said.c_str(), hint);
}

// A listing request's failure is said by report_listing_failure, in the store's words.
static bool listing_failure_said(const std::string &, std::string_view)
{
    return true;
}

// The folder a table's URL names: the key prefix after the bucket's URL, decoded.
static std::string folder_prefix(const char *url)
{
    std::string text = url;
    text.resize(std::min(text.find_first_of("?#"), text.size()));
    if (!text.starts_with(mounted.base))
        return mounted.prefix;
    return url_decoded(text.substr(mounted.base.size()));
}

LinkTable *bucket_list(const char *url, std::string *unknown, int *error)
{
    std::string prefix = folder_prefix(url);
    LinkTable *linktbl = LinkTable_alloc(bucket_key_url(mounted, prefix).c_str());
    linktbl->index_time = time(nullptr);
    BucketListing *bl = BucketListing_new(linktbl, &mounted, prefix);
    BucketPage from{};
    int fail = 0;
    std::unordered_set<std::string> seen;
    while (true) {
        FetchRequest req;
        req.kind = FETCH_PAGE;
        req.url = bucket_page_url(mounted, prefix, from);
        req.keep_failed_body = true;
        req.quiet_failure = listing_failure_said;
        FetchResult r = fetch(req);
        std::string content_type = r.content_type.empty() ? "none" : r.content_type;
        if (r.error && unknown && r.status != 0 && xml_root_element(r.body) != "Error") {
            // No store's answer: the caller says what it was (a forced kind that is wrong).
            *unknown = "HTTP " + std::to_string(r.status) + ", Content-Type " + content_type;
            fail = r.error;
            break;
        }
        if (r.error) {
            if (r.error != -ECANCELED && r.status != 0)
                report_listing_failure(linktbl->links[0]->f_url, r);
            fail = r.error == -ECANCELED ? -EIO : r.error;
            break;
        }
        if (from.token.empty() && from.marker.empty())
            linktbl->links[0]->time = r.filetime;
        BucketPage next;
        ListingParse parsed = BucketListing_parse(bl, r.body, &next);
        if (parsed == LISTING_UNKNOWN && unknown) {
            // The caller says what the server answered instead (a forced kind that is wrong).
            std::string root = xml_root_element(r.body);
            *unknown = "HTTP " + std::to_string(r.status) + (root.empty() ? "" : " (<" + root + ">)") +
                       ", Content-Type " + content_type;
            fail = -EIO;
            break;
        }
        if (parsed != LISTING_PARSED) {
            if (parsed == LISTING_UNKNOWN) {
                std::string safe = url_for_log(linktbl->links[0]->f_url);
                log_printf(LOG_ERROR, HERE, "%s: the reply is no %s listing\n", safe.c_str(),
                           mounted.kind == KIND_AZURE ? "Azure" : "S3");
            }
            fail = -EIO;
            break;
        }
        unknown = nullptr;
        if (!next.more)
            break;
        // A server that hands out a continuation it handed out before would list for ever.
        if (!seen.insert(next.token + "\n" + next.marker).second) {
            std::string safe = url_for_log(linktbl->links[0]->f_url);
            log_printf(LOG_ERROR, HERE, "%s: the listing repeats a page: the rest is not listed\n", safe.c_str());
            break;
        }
        from = next;
    }
    BucketListing_free(bl);
    if (fail) {
        LinkTable_free(linktbl);
        if (error)
            *error = fail;
        return nullptr;
    }
    return linktbl;
}

static LinkTable *bucket_new(const char *url, int *error)
{
    int64_t generation = LinkSystem_generation();
    LinkTable *linktbl = bucket_list(url, nullptr, error);
    if (!linktbl)
        return nullptr;
    LinkTable_listed(linktbl, generation);
    // Every entry is confirmed by its listing: there is nothing to ask. A bucket's tables are
    // not kept in the store: listing a folder again costs what loading it would.
    LinkTable_confirm_in_background(linktbl, nullptr);
    return linktbl;
}

bool bucket_mount(ListingKind kind, const char *url)
{
    return bucket_place(kind, url, &mounted);
}

LinkTable *bucket_root(const char *url, std::string *unknown, int *error)
{
    int64_t generation = LinkSystem_generation();
    std::string root_url = bucket_key_url(mounted, mounted.prefix);
    root_url_len = static_cast<int32_t>(root_url.size() - 1);
    LinkTable *linktbl = bucket_list(url, unknown, error);
    if (!linktbl)
        return nullptr;
    LinkTable_listed(linktbl, generation);
    LinkTable_confirm_in_background(linktbl, nullptr);
    return linktbl;
}

static LinkTable *bucket_root_source(const char *url, int *error)
{
    return bucket_root(url, nullptr, error);
}

static LinkTable *bucket_child(Link *dir, int *error)
{
    return bucket_new(dir->f_url, error);
}

// Cache keys leave the query out: a SAS token is no part of the file's name, and is secret.
static char *bucket_cache_key(const Link *file)
{
    std::string url = file->f_url;
    url.resize(std::min(url.find('?'), url.size()));
    return url_to_cache_path(url.c_str());
}

static LinkTable *bucket_relist(Link *, const char *url, int *error)
{
    return bucket_list(url, nullptr, error);
}

const ListingSource BUCKET_LISTING = {bucket_root_source, bucket_child, bucket_cache_key, true, bucket_relist,
                                      nullptr};
