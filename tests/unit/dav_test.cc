// WebDAV listings: the 207 multistatus replies of Apache's mod_dav, nginx's dav-ext, rclone's
// and npm webdav-server's shares, and RFC 4918's examples, each entry checked (name, URL, type,
// size, time); then hostile replies, which give no entry that escapes the directory, never a
// crash, and a broken listing where the reply is no document.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "link/link.h"
#include "listing_test_support.h"

namespace
{

// The entries of the reply, sorted by name, with their URLs below `url`.
std::vector<Entry> parse(const std::string &url, const std::string &body, ListingParse *result)
{
    // Allocates the table for `url`, has the DAV parser report its verdict through `result`, then
    // fills the table so every entry gets its URL below `url`.
    LinkTable *linktbl = LinkTable_alloc(url.c_str());
    *result = LinkTable_parse_dav(linktbl, url.c_str(), body);
    LinkTable_fill(linktbl);
    // Reads the entries out before the table is freed on the next line.
    std::vector<Entry> entries = table_entries(linktbl, url);
    LinkTable_free(linktbl);
    // Sorting makes the check independent of the order of responses in the reply, so each expected
    // list below is written in sorted name order.
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string fixture(const std::string &name)
{
    return listing_fixture("listings", name);
}

// Adds the case's name to any failure, then hands off to the support header's two-argument check,
// which this three-argument overload hides; hence the qualified call.
void expect_entries(const std::vector<Entry> &got, const std::vector<Entry> &want, const std::string &what)
{
    SCOPED_TRACE(what);
    ::expect_entries(got, want);
}

// The cases below that send a getlastmodified of "Tue, 01 Dec 2026 10:20:30 GMT" expect exactly
// this value.
const int64_t T = 1796120430; // Tue, 01 Dec 2026 10:20:30 GMT, every entry's time in the tree

} // namespace

// Each server writes its hrefs its own way: paths or whole URLs, "%c3%a9" or "%C3%A9", "#" and
// "?" raw (webdav-server) or encoded, ":" raw; the entries come out the same.
TEST(DavListing, RecordedSharesGiveEveryEntryWithSizeAndTime)
{
    // Names come out decoded and URLs re-encoded with upper-case escapes, ":" as %3A included. A
    // directory's URL ends in "/" and its size is 0. The order is byte order, so "a b.txt" (space,
    // 0x20) sorts before "a:b.txt" (0x3A), and the UTF-8 names come last.
    const std::vector<Entry> root = {
        {"a b.txt", "a%20b.txt", LINK_FILE, 3, T},
        {"a:b.txt", "a%3Ab.txt", LINK_FILE, 2, T},
        {"café.txt", "caf%C3%A9.txt", LINK_FILE, 2, T},
        {"empty", "empty", LINK_FILE, 0, T},
        {"p+q&r%s#t?.txt", "p%2Bq%26r%25s%23t%3F.txt", LINK_FILE, 2, T},
        {"sub dir", "sub%20dir/", LINK_DIR, 0, T},
        {"日本語.txt", "%E6%97%A5%E6%9C%AC%E8%AA%9E.txt", LINK_FILE, 3, T},
    };
    const std::vector<Entry> subdir = {{"inner.txt", "inner.txt", LINK_FILE, 6, T}};
    // Four servers times two pages gives eight fixture pairs, such as "dav-apache-root.url" and
    // "dav-apache-root.xml".
    for (const char *server : {"apache", "nginx", "rclone", "webdav-server"}) {
        for (const char *page : {"root", "subdir"}) {
            std::string name = std::string("dav-") + server + "-" + page;
            // Starts as LISTING_UNKNOWN, so the check below passes only if the parser set
            // LISTING_PARSED.
            ListingParse result = LISTING_UNKNOWN;
            auto got = parse(fixture(name + ".url"), fixture(name + ".xml"), &result);
            EXPECT_EQ(result, LISTING_PARSED) << name;
            expect_entries(got, std::string(page) == "root" ? root : subdir, name);
        }
    }
}

// RFC 4918's examples: properties of other namespaces and other DAV: properties passed over, a
// default namespace instead of a prefix, and a property the server refused (403) not taken.
TEST(DavListing, RfcExamples)
{
    ListingParse result = LISTING_UNKNOWN;
    auto got = parse(fixture("dav-rfc4918-allprop.url"), fixture("dav-rfc4918-allprop.xml"), &result);
    EXPECT_EQ(result, LISTING_PARSED);
    expect_entries(got, {{"front.html", "front.html", LINK_FILE, 4525, 884597156}}, "allprop");
    // `result` is reused; the parse overwrites it.
    got = parse(fixture("dav-rfc4918-props.url"), fixture("dav-rfc4918-props.xml"), &result);
    EXPECT_EQ(result, LISTING_PARSED);
    expect_entries(got, {{"file", "file", LINK_FILE, 1234, 884597156}}, "props");
}

// One response each, in the directory http://h/pub/: what becomes of it.
TEST(DavListing, HostileAndOddResponses)
{
    // Builds one response with a single propstat. The href and props go in unescaped, so a case
    // can inject raw "%xx", other hosts or other schemes; the status defaults to success.
    auto response = [](const std::string &href, const std::string &props,
                       const std::string &status = "200 OK") {
        return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
               "</D:prop><D:status>HTTP/1.1 " + status + "</D:status></D:propstat></D:response>";
    };
    // Size 5, the time that maps to T, and an empty resourcetype, so the entry is a file.
    const std::string file =
        "<D:getcontentlength>5</D:getcontentlength>"
        "<D:getlastmodified>Tue, 01 Dec 2026 10:20:30 GMT</D:getlastmodified><D:resourcetype/>";
    // A collection with neither size nor time, which is why the directory case expects size 0 and
    // time -1.
    const std::string dir = "<D:resourcetype><D:collection/></D:resourcetype>";
    struct {
        const char *what;
        std::string body; // the responses
        std::vector<Entry> want;
    } cases[] = {
        {"the directory itself, as path and as URL",
         response("/pub/", dir) + response("http://h/pub", dir),
         {}},
        {"relative href", response("x.txt", file), {{"x.txt", "x.txt", LINK_FILE, 5, T}}},
        {"directory without trailing slash", response("/pub/d", dir), {{"d", "d/", LINK_DIR, 0, -1}}},
        {"another host", response("http://evil/pub/x", file), {}},
        {"another port", response("http://h:81/pub/x", file), {}},
        {"scheme-relative", response("//evil/pub/x", file), {}},
        {"other scheme", response("ftp://h/pub/x", file), {}},
        {"dot dot", response("/pub/../etc/passwd", file), {}},
        {"encoded dot dot", response("/pub/%2e%2e", file), {}},
        {"encoded slash", response("/pub/a%2Fb", file), {}},
        {"encoded NUL", response("/pub/a%00b", file), {}},
        {"outside the directory", response("/etc/passwd", file), {}},
        {"deeper path", response("/pub/a/b.txt", file), {}},
        {"negative size", response("/pub/n", "<D:getcontentlength>-5</D:getcontentlength>"), {}},
        {"huge size",
         response("/pub/h", "<D:getcontentlength>99999999999999999999</D:getcontentlength>"
                            "<D:getlastmodified>Tue, 01 Dec 2026 10:20:30 GMT</D:getlastmodified>"),
         {{"h", "h", LINK_INVALID, 0, T}}},
        {"no time: asked later",
         response("/pub/t", "<D:getcontentlength>5</D:getcontentlength>"),
         {{"t", "t", LINK_UNINITIALISED_FILE, 0, 0}}},
        {"refused propstat",
         response("/pub/r", file, "403 Forbidden"),
         {{"r", "r", LINK_UNINITIALISED_FILE, 0, 0}}},
        {"response status 404",
         "<D:response><D:href>/pub/gone</D:href><D:status>HTTP/1.1 404 Not Found</D:status></D:response>",
         {}},
        {"same name twice",
         response("/pub/x", file) + response("/pub/%78", file),
         {{"x", "x", LINK_FILE, 5, T}}},
        {"dot", response("/pub/.", file), {}},
        {"overlong href", response("/pub/" + std::string(10000, 'a'), file), {}},
        {"name past 255 bytes", response("/pub/" + std::string(256, 'a'), file), {}},
        {"collection of another namespace",
         response("/pub/c", "<D:resourcetype><X:collection xmlns:X=\"x:\"/></D:resourcetype>"
                            "<D:getcontentlength>1</D:getcontentlength>"
                            "<D:getlastmodified>Tue, 01 Dec 2026 10:20:30 GMT</D:getlastmodified>"),
         {{"c", "c", LINK_FILE, 1, T}}},
    };
    for (const auto &c : cases) {
        // Binds the D prefix to the DAV: namespace; without it the reply counts as unknown, as the
        // next test shows.
        std::string body =
            "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + c.body + "</D:multistatus>";
        ListingParse result = LISTING_UNKNOWN;
        // Every href in the cases is measured against /pub/ on host h, port 80 by default.
        auto got = parse("http://h/pub/", body, &result);
        // Even a case whose every response is dropped still reports LISTING_PARSED. A well-formed
        // multistatus with no usable entry is a parsed, empty listing, not a broken one.
        EXPECT_EQ(result, LISTING_PARSED) << c.what;
        expect_entries(got, c.want, c.what);
    }
}

TEST(DavListing, RepliesThatAreNoListing)
{
    // Nested entities: c expands to 10 b, each b to 10 a, each a to 10 characters, so 1000
    // characters in all. The expected verdict is LISTING_BROKEN, so a reply that declares entities
    // is not taken as a listing.
    std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
        "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/pub/&c;</D:href></D:response>"
        "</D:multistatus>";
    // A complete response, used whole or cut. "truncated" keeps only its first 40 characters; "cut
    // after an entry" keeps it whole but never closes multistatus. Both are still broken.
    std::string entry = "<D:response><D:href>/pub/x</D:href><D:propstat><D:prop><D:resourcetype/></D:prop>"
                        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    struct {
        const char *what;
        std::string body;
        ListingParse result;
    } cases[] = {
        {"empty", "", LISTING_BROKEN},
        {"truncated", "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + entry.substr(0, 40),
         LISTING_BROKEN},
        {"cut after an entry", "<D:multistatus xmlns:D=\"DAV:\">" + entry, LISTING_BROKEN},
        {"entity expansion", laughs, LISTING_BROKEN},
        {"HTML page", "<html><body><a href=\"x\">x</a></body></html>", LISTING_UNKNOWN},
        {"multistatus of no namespace", "<multistatus><response><href>/pub/x</href></response></multistatus>",
         LISTING_UNKNOWN},
        {"S3 error", "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code></Error>", LISTING_UNKNOWN},
    };
    for (const auto &c : cases) {
        // Starts as LISTING_PARSED, which no case expects, so each check shows the parser really
        // set the verdict.
        ListingParse result = LISTING_PARSED;
        auto got = parse("http://h/pub/", c.body, &result);
        EXPECT_EQ(result, c.result) << c.what;
        // No case yields an entry. That includes the namespace-less multistatus that holds an
        // href, and the unclosed document whose one response is complete.
        EXPECT_TRUE(got.empty()) << c.what;
    }
}
