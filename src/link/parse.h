// link/parse.h: the listing parsers of the directory model, its middle layer. Owns the link
// name set, the URL rules of entries and cache keys (entries.cc), the HTML listing parser
// (html.cc), the parsers of listings that are data, JSON and XML (structured.cc), and how every
// XML parser hands a reply to expat (xml.cc).
// Every parser has one shape, ListingParser: the bytes of one reply listing a directory in,
// that directory's entries out, each a Link added to a table that is not published yet. A new
// listing kind joins as a function of that shape in a file of its own, and a case of
// listing_parser when a reply's format chooses it.
// May call: the records (link/table.h) and the base (util, log, url, config). Nothing of the
// model (link/link.h): a parser fetches nothing and confirms nothing.
// Locks: none. A parser runs in the thread that builds the table, before the table is
// published; url_to_cache_path takes link_lock briefly (LinkSystem_root_head).
#pragma once

#include <cstdint>
#include <expat.h>
#include <string>
#include <string_view>
#include <unordered_set>

#include "link/table.h"

// ---- the parser interface ----
enum ListingFormat { LISTING_HTML, LISTING_JSON, LISTING_XML };
// What a listing reply is, by its Content-Type, or by its first bytes when that says nothing.
ListingFormat listing_format(const std::string &content_type, std::string_view body);
// What a parse found: entries of a shape the parser knows, a document of no shape it knows
// (nothing added), or a reply that breaks off or goes past the parser's bounds (said in one
// line; the listing failed).
enum ListingParse { LISTING_PARSED, LISTING_UNKNOWN, LISTING_BROKEN };
// A parser: one reply `body`, the listing of the directory `url`, into one link per distinct
// entry added to `linktbl`. Entries whose listing says their type are directories or files at
// once (a directory without a time has -1), files confirmed only when it says their exact size
// and time; the others are left uninitialised, with their reference below the directory as
// linkpath, for LinkTable_fill and the header requests.
using ListingParser = ListingParse (*)(LinkTable *linktbl, const char *url, std::string_view body);
// The parser of a format.
ListingParser listing_parser(ListingFormat format);

// ---- XML replies (xml.cc) ----
// What expat made of a whole reply: whether it parsed; whether it declared a document type, which
// stopped the parse; the line the parse ended at, and why a parse that failed for another reason
// did (expat's words; "" otherwise).
struct XmlRead {
    bool parsed;
    bool doctype;
    unsigned long line;
    const char *why;
};
// Parses `body` whole with `parser`, whose handlers and user data the caller has set; a
// document type declaration stops the parse before any entity of it is declared or used. A
// handler that stops the parser fails the parse.
XmlRead xml_read_whole(XML_Parser parser, std::string_view body);

// ---- link name set (names.cc) ----
struct LinkHashSet {
    char **items;
    int32_t capacity;
    int32_t count;
};
LinkHashSet *LinkHashSet_new(int32_t capacity);
// 1 when `name` was new and a copy is stored, 0 when an equal name is present (or bad input).
int LinkHashSet_add(LinkHashSet *set, const char *name);
void LinkHashSet_free(LinkHashSet *set);
uint32_t linkname_hash(const char *name);
// A name and the same name with one trailing "/" are equal; the empty name equals nothing.
int linknames_equal(const char *a, const char *b);
// Whether a name can be a file's (at most 255 bytes); a longer one is reported once per listing
// (`reported` holds those said), with the URL it would have had, and left out.
bool listing_name_fits(const std::string &name, const std::string &url, std::unordered_set<std::string> &reported);

// ---- URL rules of entries (entries.cc; those every layer shares are src/url) ----
// The listed name of an external link (heap string, possibly empty, never null).
char *external_url_to_filename(const char *url);
// A link name from its encoded form: percent-decoded, with every "/" of the result made "_";
// a result that would be empty leaves the encoded form as it is.
std::string link_name_decode(const char *encoded);
// The cache key of a listing-mode URL, relative to the meta and data directories; never
// reaches outside them. Heap string; null only for a null url.
char *url_to_cache_path(const char *url);

// ---- HTML listing parser (html.cc) ----
// A ListingParser: one link per distinct entry referenced by the page, uninitialised, but for a
// reference that ends in "/", which is a directory with the time its row of the page gives (-1:
// none). The page ends at its first NUL byte. LISTING_PARSED, even for a page that links
// nothing; LISTING_UNKNOWN only for a null table or URL.
ListingParse LinkTable_parse_html(LinkTable *linktbl, const char *url, std::string_view html);
// The same, the page parsed in pieces of about `piece` bytes, cut where the pieces give the
// entries the whole page gives (LinkTable_parse_html uses pieces of 1 MiB).
ListingParse LinkTable_parse_html_pieces(LinkTable *linktbl, const char *url, std::string_view html, size_t piece);

// ---- listings that are data (structured.cc) ----
// ListingParsers of a JSON (nginx, caddy, serve) and an XML (nginx) listing. Nothing is added
// unless the listing is LISTING_PARSED. An XML reply is LISTING_PARSED or LISTING_UNKNOWN.
ListingParse LinkTable_parse_json(LinkTable *linktbl, const char *url, std::string_view body);
ListingParse LinkTable_parse_xml(LinkTable *linktbl, const char *url, std::string_view body);

// ---- WebDAV listings (dav.cc) ----
// The body of the PROPFIND that lists a collection: the size, time and type of its members.
extern const char DAV_PROPFIND_BODY[];
// A ListingParser of a 207 multistatus reply to that PROPFIND: collections, and files whose size
// and time it gives, confirmed. LISTING_UNKNOWN (nothing added) when the reply is no multistatus;
// LISTING_BROKEN (nothing added, said in one line) when it breaks off or declares a document type.
ListingParse LinkTable_parse_dav(LinkTable *linktbl, const char *url, std::string_view body);

// An RFC 3339 time ("2026-12-13T12:47:22Z", "2026-12-13T12:47:22.408+01:00") to the second;
// -1 when it is none. Leading blanks are skipped.
int64_t rfc3339_time(const std::string &text);
