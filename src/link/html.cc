// html.cc: the HTML listing parser. Turns a listing page into one uninitialised link per
// distinct entry of the directory: the anchors whose references name a file or a subdirectory
// of the directory itself and, when external links are on, anchors to other servers. Each
// entry gets its decoded name here and its reference below the directory as its linkpath,
// percent-encoded where a URL must be; nothing is requested here, and table filling gives the
// entries their URLs and confirms them. A reference that ends in "/" names a directory, which
// needs no confirming: it is one at once, with the time its row of the page gives, if any.
// A ListingParser (link/parse.h). Runs in the thread that builds the table, before the table is
// published; takes no lock.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <gumbo.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config.h"
#include "link/parse.h"
#include "log.h"
#include "util.h"

// A page is parsed in pieces of about this size: the parse tree of a whole page of 200,000
// entries would take some 200 MB, where the entries themselves take a fifth of that.
static const size_t PAGE_PIECE = 1 << 20;
// Distinct references a page may hold before the name set first grows.
static const int32_t NAME_SET_CAPACITY = 4096;
// Listing pages nest a few dozen levels. A deeper tree is flattened before gumbo releases it,
// because gumbo_destroy_output recurses once per level and a hostile page would overflow the
// thread's stack there.
static const size_t MAX_TREE_DEPTH = 1000;

// The directory a page lists, as its references are resolved against it: its origin, and its
// path taken as a directory whether or not the URL ends in "/" (a mounted URL without its slash
// lists the entries below it).
struct ListingBase {
    std::string url;
    bool has_origin = false;               // the URL names a scheme and a server
    std::string scheme;                    // lower-case
    std::string dir;                       // the path, without query or fragment, ending in "/"
    std::vector<std::string> raw_segments; // the path's segments as written
    std::vector<std::string> segments;     // and decoded
};

// What one page's parse works on.
struct PageParse {
    ListingBase base;
    LinkTable *linktbl;
    LinkHashSet *names;
    std::unordered_set<std::string> too_long; // names reported as too long already
};

// The segments of a path that begins with "/", split at every "/": "/a/b/" gives a, b and "".
static std::vector<std::string> split_path(const std::string &path)
{
    std::vector<std::string> segments;
    size_t start = 1;
    while (true) {
        size_t slash = path.find('/', start);
        segments.push_back(
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            return segments;
        start = slash + 1;
    }
}

static ListingBase listing_base(const char *url)
{
    ListingBase base;
    base.url = url;
    base.dir = "/";
    std::string text(url);
    size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0)
        return base;
    base.has_origin = true;
    for (size_t i = 0; i < sep; i++)
        base.scheme.push_back(static_cast<char>(tolower(static_cast<unsigned char>(text[i]))));
    size_t path_start = text.find_first_of("/?#", sep + 3);
    if (path_start == std::string::npos || text[path_start] != '/')
        return base;
    base.dir = text.substr(path_start, text.find_first_of("?#", path_start) - path_start);
    if (base.dir.back() != '/')
        base.dir.push_back('/');
    if (base.dir.size() > 1) {
        base.raw_segments = split_path(base.dir.substr(0, base.dir.size() - 1));
        for (const std::string &segment : base.raw_segments) {
            std::string decoded;
            url_decode(segment, &decoded);
            base.segments.push_back(decoded);
        }
    }
    return base;
}

// Dot segments as browsers know them, percent-encoded dots included.
static bool single_dot(const std::string &segment)
{
    return segment == "." || strcasecmp(segment.c_str(), "%2e") == 0;
}

static bool double_dot(const std::string &segment)
{
    for (const char *dots : {"..", ".%2e", "%2e.", "%2e%2e"}) {
        if (strcasecmp(segment.c_str(), dots) == 0)
            return true;
    }
    return false;
}

// The segments of an absolute path with its dot segments resolved; ".." at the root stays there.
static std::vector<std::string> resolved_segments(const std::string &path)
{
    std::vector<std::string> in = split_path(path);
    std::vector<std::string> out;
    for (size_t i = 0; i < in.size(); i++) {
        bool last = i + 1 == in.size();
        if (double_dot(in[i])) {
            if (!out.empty())
                out.pop_back();
            if (last)
                out.push_back("");
        } else if (single_dot(in[i])) {
            if (last)
                out.push_back("");
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// Where the scheme of a reference ends (its ":"), or npos when it has none.
static size_t scheme_end(const std::string &ref)
{
    if (ref.empty() || !isalpha(static_cast<unsigned char>(ref[0])))
        return std::string::npos;
    for (size_t i = 1; i < ref.size(); i++) {
        char c = ref[i];
        if (c == ':')
            return i;
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::string::npos;
    }
    return std::string::npos;
}

// An absolute reference to another server: listed under the decoded last element of its path,
// with the reference itself, encoded where it must be, as its URL.
static void add_external_link(PageParse &pp, const std::string &href)
{
    std::string name = take_string(external_url_to_filename(href.c_str()));
    if (name.empty() || name == "." || name == "..")
        return;
    size_t authority_end = href.find_first_of("/?", href.find("://") + 3);
    std::string url = authority_end == std::string::npos
                          ? href
                          : href.substr(0, authority_end) + url_encode_unsafe(href.substr(authority_end));
    if (!listing_name_fits(name, url, pp.too_long))
        return;
    size_t end = href.find('?');
    if (end == std::string::npos)
        end = href.size();
    LinkType type = end > 0 && href[end - 1] == '/' ? LINK_UNINITIALISED_DIR : LINK_UNINITIALISED_FILE;
    if (LinkHashSet_add(pp.names, name.c_str()) == 1) {
        Link *link = Link_new(name.c_str(), type);
        Link_set_url(link, url.c_str());
        LinkTable_add(pp.linktbl, link);
    }
}

// The path and query a reference names on the page's own server, as a browser resolves it
// against the page's directory: a relative reference, one from the server root, or an absolute
// URL (with or without its scheme) of the page's origin. False for anything else: links to
// other kinds of resource (mail, scripts, data, other protocols) are no entries, and another
// server's are added here when external links are on.
static bool own_server_path(PageParse &pp, const std::string &ref, std::string *path_and_query)
{
    size_t colon = scheme_end(ref);
    if (colon == std::string::npos && !ref.starts_with("//")) {
        if (ref[0] != '/')
            *path_and_query = pp.base.dir + ref;
        else if (pp.base.has_origin)
            *path_and_query = ref;
        return !path_and_query->empty();
    }
    std::string absolute = colon != std::string::npos ? ref : pp.base.scheme + ":" + ref;
    colon = absolute.find(':');
    std::string scheme = absolute.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    if ((scheme != "http" && scheme != "https") || absolute.compare(colon + 1, 2, "//") != 0 ||
        !pp.base.has_origin)
        return false;
    if (url_origins_differ(pp.base.url.c_str(), absolute.c_str())) {
        if (CONFIG.external_links)
            add_external_link(pp, absolute);
        return false;
    }
    size_t path_start = absolute.find_first_of("/?", colon + 3);
    *path_and_query = path_start == std::string::npos ? "/" : absolute.substr(path_start);
    if ((*path_and_query)[0] == '?')
        path_and_query->insert(0, "/");
    return true;
}

// The entry a resolved path and query name, when they lie inside the page's directory: the
// file or subdirectory right below it (past it, something inside a subdirectory names that
// subdirectory). The directory itself and its parent, however written, are no entries.
// Returns the link added, or null.
static Link *add_entry(PageParse &pp, const std::string &path_and_query)
{
    size_t question = path_and_query.find('?');
    std::vector<std::string> segments = resolved_segments(path_and_query.substr(0, question));
    // Inside the directory: its own segments first, compared decoded, as the server sees them.
    const std::vector<std::string> &dir = pp.base.segments;
    if (segments.size() <= dir.size())
        return nullptr;
    for (size_t i = 0; i < dir.size(); i++) {
        if (segments[i] == pp.base.raw_segments[i])
            continue;
        std::string decoded;
        url_decode(segments[i], &decoded);
        if (decoded != dir[i])
            return nullptr;
    }
    size_t below = segments.size() - dir.size();
    const std::string &segment = segments[dir.size()];
    // The directory itself, or a name followed by "//".
    if (segment.empty() || (below > 2 && segments[dir.size() + 1].empty()))
        return nullptr;
    bool directory = below > 1;

    std::string decoded;
    if (!url_decode(segment, &decoded))
        return nullptr;
    std::string bare = decoded;
    while (!bare.empty() && bare.back() == '/')
        bare.pop_back();
    // A name that decodes to the directory itself or its parent is none of its entries: the
    // filesystem lists "." and ".." itself.
    if (bare.empty() || bare == "." || bare == "..")
        return nullptr;
    std::replace(decoded.begin(), decoded.end(), '/', '_');
    std::string linkpath = url_encode_unsafe(segment);
    if (directory)
        linkpath.push_back('/');
    else if (question != std::string::npos)
        linkpath += "?" + url_encode_unsafe(path_and_query.substr(question + 1));
    if (!listing_name_fits(decoded, pp.base.url + linkpath, pp.too_long))
        return nullptr;
    if (LinkHashSet_add(pp.names, decoded.c_str()) != 1)
        return nullptr;
    Link *link = Link_new(decoded.c_str(), directory ? LINK_DIR : LINK_UNINITIALISED_FILE);
    Link_set_text(link->linkpath, linkpath.c_str(), SIZE_MAX);
    if (directory)
        link->time = -1; // none known yet
    LinkTable_add(pp.linktbl, link);
    return link;
}

// `text` without the blanks and controls around it.
static std::string trimmed(const std::string &text)
{
    size_t first = 0;
    while (first < text.size() && static_cast<unsigned char>(text[first]) <= 0x20)
        first++;
    size_t last = text.size();
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20)
        last--;
    return text.substr(first, last - first);
}

// Whether a reference with a colon is the name of a file written raw (webfsd and WEBrick write
// "a:b.txt" so): its "scheme" is none a browser follows, and the anchor's text is the reference
// itself, or the name it decodes to, with or without a directory's trailing "/".
static bool raw_name_with_colon(const std::string &ref, const std::string &text)
{
    size_t colon = scheme_end(ref);
    if (colon == std::string::npos || url_scheme_followed(std::string_view(ref).substr(0, colon)))
        return false;
    std::string bare = ref;
    if (bare.size() > 1 && bare.back() == '/')
        bare.pop_back();
    std::string decoded;
    url_decode(bare, &decoded);
    for (const std::string &shown : {text, text + "/"}) {
        if (shown == ref || shown == bare || shown == decoded)
            return true;
    }
    return false;
}

// One reference of the page, and the text of its anchor: blanks and controls around the
// reference and its fragment are no part of it. Returns the entry it added on the page's own
// server, or null.
static Link *add_reference(PageParse &pp, const char *href, const std::string &text)
{
    std::string ref = trimmed(href);
    if (raw_name_with_colon(ref, trimmed(text)))
        ref.insert(0, "./");
    ref.resize(std::min(ref.find('#'), ref.size()));
    std::string path_and_query;
    if (!ref.empty() && own_server_path(pp, ref, &path_and_query))
        return add_entry(pp, path_and_query);
    return nullptr;
}

// ---- the times a page gives its directories ----

static GumboVector *child_nodes(GumboNode *node)
{
    switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
        return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
        return &node->v.element.children;
    default:
        return nullptr;
    }
}

// A row is read for its time up to this many nodes and bytes, so that a page of one huge row
// costs no more per entry than an ordinary page.
static const int ROW_NODES_MAX = 64;
static const size_t ROW_TEXT_MAX = 512;

// A time as listing pages write it, at the start of `text`: nginx's and http-server's
// "04-Mar-2020 05:06", Apache's "2020-03-04 05:06", lighttpd's "2020-Mar-04 05:06:07", seconds
// optional. The page does not say its zone: taken as UTC, which nginx writes. -1 when none.
static int64_t page_time_at(const char *text)
{
    // The program keeps the C locale: %b is the English month abbreviation.
    for (const char *format : {"%d-%b-%Y %H:%M", "%Y-%m-%d %H:%M", "%Y-%b-%d %H:%M"}) {
        struct tm tm {
        };
        const char *end = strptime(text, format, &tm);
        if (!end)
            continue;
        if (end[0] == ':' && isdigit(static_cast<unsigned char>(end[1])) &&
            isdigit(static_cast<unsigned char>(end[2]))) {
            tm.tm_sec = (end[1] - '0') * 10 + (end[2] - '0');
            end += 3;
        }
        if (isdigit(static_cast<unsigned char>(*end)) || tm.tm_sec > 60)
            continue; // part of some longer number
        return static_cast<int64_t>(timegm(&tm));
    }
    return -1;
}

// The first time in a row's text, starting at the beginning of a number.
static int64_t page_time_in(const std::string &text)
{
    for (size_t i = 0; i < text.size(); i++) {
        if (!isdigit(static_cast<unsigned char>(text[i])) || (i > 0 && isalnum(static_cast<unsigned char>(text[i - 1]))))
            continue;
        int64_t when = page_time_at(text.c_str() + i);
        if (when >= 0)
            return when;
    }
    return -1;
}

// What the row of an entry says besides its anchor: its text, and the time of a
// <time datetime> element (caddy's).
struct RowText {
    std::string text;
    int64_t datetime = -1;
    int nodes = 0;
};

// Adds `root` and what it holds to the row, the subtree of `skip` left out. With `line`, the row
// is a line of preformatted text (nginx's): it ends at a line break or at the next anchor.
// False once the row is read to its end or to a bound.
static bool read_row(RowText &row, GumboNode *root, const GumboNode *skip, bool line)
{
    std::vector<GumboNode *> pending{root};
    while (!pending.empty()) {
        if (++row.nodes > ROW_NODES_MAX || row.text.size() >= ROW_TEXT_MAX)
            return false;
        GumboNode *node = pending.back();
        pending.pop_back();
        if (node == skip)
            continue;
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) {
            const char *text = node->v.text.text;
            const char *end = line ? strchr(text, '\n') : nullptr;
            row.text.push_back(' ');
            row.text.append(text, std::min(end ? static_cast<size_t>(end - text) : strlen(text), ROW_TEXT_MAX));
            if (end)
                return false;
        } else if (node->type == GUMBO_NODE_ELEMENT) {
            GumboTag tag = node->v.element.tag;
            if (line && tag == GUMBO_TAG_A)
                return false;
            GumboAttribute *datetime = gumbo_get_attribute(&node->v.element.attributes, "datetime");
            if (tag == GUMBO_TAG_TIME && datetime && datetime->value && row.datetime < 0)
                row.datetime = rfc3339_time(datetime->value);
            const GumboVector &children = node->v.element.children;
            for (unsigned int i = children.length; i-- > 0;)
                pending.push_back(static_cast<GumboNode *>(children.data[i]));
        }
    }
    return true;
}

// The time the page gives the entry of `anchor` in its row: a table row that holds the anchor
// (Apache, lighttpd, caddy, http-server), else the text that follows it to the end of its line
// (nginx); -1 when the row says none.
static int64_t row_time(GumboNode *anchor)
{
    RowText row;
    GumboNode *tr = anchor->parent;
    for (int up = 0; tr && up < 3 && !(tr->type == GUMBO_NODE_ELEMENT && tr->v.element.tag == GUMBO_TAG_TR); up++)
        tr = tr->parent;
    if (tr && tr->type == GUMBO_NODE_ELEMENT && tr->v.element.tag == GUMBO_TAG_TR) {
        read_row(row, tr, anchor, false);
    } else if (GumboVector *siblings = anchor->parent ? child_nodes(anchor->parent) : nullptr) {
        for (unsigned int i = anchor->index_within_parent + 1; i < siblings->length; i++) {
            if (!read_row(row, static_cast<GumboNode *>(siblings->data[i]), nullptr, true))
                break;
        }
    }
    return row.datetime >= 0 ? row.datetime : page_time_in(row.text);
}

// The entry of one node, if it is an anchor with a reference; its children are the walk's.
static void HTML_to_LinkTable(PageParse &pp, GumboNode *node)
{
    if (node->type != GUMBO_NODE_ELEMENT || node->v.element.tag != GUMBO_TAG_A)
        return;
    GumboAttribute *href = gumbo_get_attribute(&node->v.element.attributes, "href");
    if (!href || !href->value)
        return;
    // The anchor's text, which tells a name with a colon from a link of another scheme.
    std::string text;
    for (unsigned int i = 0; i < node->v.element.children.length && text.size() <= MAX_FILENAME_LEN; i++) {
        const GumboNode *child = static_cast<const GumboNode *>(node->v.element.children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE)
            text += child->v.text.text;
    }
    Link *link = add_reference(pp, href->value, text);
    if (link && Link_type(link) == LINK_DIR)
        link->time = row_time(node);
}

// Every element below and including `root`, depth first in document order. The walk keeps its
// own stack, since a page may nest as deep as its size allows. A node that is no element ends
// its branch, subtree and all.
static void walk_elements(PageParse &pp, GumboNode *root)
{
    std::vector<GumboNode *> pending{root};
    while (!pending.empty()) {
        GumboNode *node = pending.back();
        pending.pop_back();
        HTML_to_LinkTable(pp, node);
        const GumboVector &children = node->v.element.children;
        for (unsigned int i = children.length; i-- > 0;) {
            GumboNode *child = static_cast<GumboNode *>(children.data[i]);
            if (child->type == GUMBO_NODE_ELEMENT)
                pending.push_back(child);
        }
    }
}

// Makes a tree deeper than MAX_TREE_DEPTH flat: every node becomes a child of the document
// and keeps no children of its own, so that gumbo_destroy_output, which frees each node's
// children before the node, recurses two levels only. The new child array of the document
// comes from calloc, which matches the free of gumbo's default deallocator.
static void flatten_deep_tree(GumboOutput *output)
{
    std::vector<std::pair<GumboNode *, size_t>> pending{{output->document, 0}};
    std::vector<GumboNode *> nodes;
    size_t max_depth = 0;
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        nodes.push_back(node);
        max_depth = std::max(max_depth, depth);
        if (GumboVector *children = child_nodes(node)) {
            for (unsigned int i = 0; i < children->length; i++)
                pending.emplace_back(static_cast<GumboNode *>(children->data[i]), depth + 1);
        }
    }
    if (max_depth <= MAX_TREE_DEPTH)
        return;

    for (GumboNode *node : nodes) {
        if (GumboVector *children = child_nodes(node))
            children->length = 0;
    }
    size_t count = nodes.size() - 1; // every node but the document
    void **data = static_cast<void **>(checked_calloc(count, sizeof(void *), HERE));
    std::copy(nodes.begin() + 1, nodes.end(), data);
    GumboVector &top = output->document->v.document.children;
    checked_free(top.data);
    top.data = data;
    top.length = static_cast<unsigned int>(count);
    top.capacity = static_cast<unsigned int>(count);
}

// Parses one piece of a page (the whole page, mostly) and adds its entries.
static void parse_piece(PageParse &pp, const char *html, size_t len)
{
    // Parse errors are never read; recording them copies the stack of open elements for each
    // one, which on a deeply nested page takes memory in the square of its depth.
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput *output = gumbo_parse_with_options(&options, html, len);
    if (!output)
        return;
    if (output->root && output->root->type == GUMBO_NODE_ELEMENT)
        walk_elements(pp, output->root);
    flatten_deep_tree(output);
    gumbo_destroy_output(&options, output);
}

// Elements whose content is text, not markup, up to their end tag.
static bool text_element(const std::string &name)
{
    for (const char *text : {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes",
                             "noscript", "plaintext"}) {
        if (name == text)
            return true;
    }
    return false;
}

// Where a page may be cut into pieces that each parse to the entries the whole page gives, in
// the same order: at line breaks in plain text between tags, outside comments and outside the
// elements whose content is text (an anchor written inside a comment or a script is none).
// Cuts come about every `piece` bytes; the scan follows the tokenizer's rules closely enough
// for that: "<" opens a tag only before a letter, "/", "!" or "?".
static std::vector<size_t> piece_ends(const char *html, size_t len, size_t piece)
{
    std::string_view page(html, len); // not NUL-terminated: every look ahead stays within it
    enum { TEXT, TAG, COMMENT, RAW } state = TEXT;
    std::vector<size_t> ends;
    std::string name;    // the name of the tag being read, lower-case
    std::string raw_end; // "</script" while in a script, and so on
    bool name_done = false;
    bool end_tag = false;
    char quote = 0;
    size_t last = 0;
    for (size_t i = 0; i < len; i++) {
        char c = html[i];
        char next = i + 1 < len ? html[i + 1] : '\0';
        switch (state) {
        case TEXT:
            if (c == '<' && page.substr(i).starts_with("<!--")) {
                state = COMMENT;
                i += 3;
            } else if (c == '<' && (isalpha(static_cast<unsigned char>(next)) || next == '/' || next == '!' ||
                                    next == '?')) {
                state = TAG;
                name.clear();
                name_done = next == '!' || next == '?';
                end_tag = next == '/';
                quote = 0;
                if (end_tag)
                    i++;
            } else if (c == '\n' && i + 1 - last >= piece) {
                ends.push_back(i + 1);
                last = i + 1;
            }
            break;
        case TAG:
            if (!name_done) {
                if (isalnum(static_cast<unsigned char>(c))) {
                    name.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
                    break;
                }
                name_done = true;
            }
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                state = TEXT;
                if (!end_tag && text_element(name)) {
                    state = RAW;
                    raw_end = "</" + name;
                }
            }
            break;
        case COMMENT:
            if (page.substr(i).starts_with("-->")) {
                state = TEXT;
                i += 2;
            }
            break;
        case RAW:
            // <plaintext> has no end: the rest of the page is its text.
            if (name != "plaintext" && len - i >= raw_end.size() &&
                strncasecmp(html + i, raw_end.c_str(), raw_end.size()) == 0) {
                state = TAG;
                name = name.substr(0, 0);
                name_done = true;
                end_tag = true;
                i += raw_end.size() - 1;
            }
            break;
        }
    }
    ends.push_back(len);
    return ends;
}

ListingParse LinkTable_parse_html_pieces(LinkTable *linktbl, const char *url, std::string_view html, size_t piece)
{
    if (!linktbl || !url)
        return LISTING_UNKNOWN;
    html = html.substr(0, html.find('\0'));
    PageParse pp{listing_base(url), linktbl, LinkHashSet_new(NAME_SET_CAPACITY), {}};
    size_t begin = 0;
    for (size_t end : piece_ends(html.data(), html.size(), piece)) {
        parse_piece(pp, html.data() + begin, end - begin);
        begin = end;
    }
    LinkHashSet_free(pp.names);
    return LISTING_PARSED;
}

ListingParse LinkTable_parse_html(LinkTable *linktbl, const char *url, std::string_view html)
{
    return LinkTable_parse_html_pieces(linktbl, url, html, PAGE_PIECE);
}
