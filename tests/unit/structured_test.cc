// Listings that are data: nginx's JSON and XML autoindex, caddy's and serve's JSON. What each
// entry becomes (name, URL, confirmed or not, size, time), and what is no listing at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config.h"
#include "link/link.h"
#include "listing_test_support.h"

namespace
{

const char *BASE = "http://h/pub/";

// The entries of `body` parsed as `format`, given their URLs as a listing's are; *result says
// what the parse found (an XML listing is LISTING_PARSED or LISTING_UNKNOWN).
std::vector<Entry> parse(ListingFormat format, const std::string &body, ListingParse *result)
{
    LinkTable *linktbl = LinkTable_alloc(BASE);
    *result = listing_parser(format)(linktbl, BASE, body);
    LinkTable_fill(linktbl);
    std::vector<Entry> entries = table_entries(linktbl);
    LinkTable_free(linktbl);
    return entries;
}

const int64_t T1 = 1734093600; // 2024-12-13T12:40:00Z
const int64_t T2 = 1735787045; // 2025-01-02T03:04:05Z

} // namespace

TEST(StructuredListing, NginxJsonGivesSizesAndTimesOfFilesAndDirectories)
{
    // A name that is not UTF-8 (Latin-1 "é") comes through byte for byte; "other" (a socket,
    // say) says nothing exact.
    std::string body = "[\n"
                       "{ \"name\":\"sub dir\", \"type\":\"directory\", \"mtime\":\"Fri, 13 Dec 2024 12:40:00 GMT\" },\n"
                       "{ \"name\":\"caf\xe9 \\\"q\\\".txt\", \"type\":\"file\", \"mtime\":\"Thu, 02 Jan 2025 03:04:05 GMT\", "
                       "\"size\":3000 },\n"
                       "{ \"name\":\"empty\", \"type\":\"file\", \"mtime\":\"Thu, 02 Jan 2025 03:04:05 GMT\", \"size\":0 },\n"
                       "{ \"name\":\"fifo\", \"type\":\"other\", \"mtime\":\"Thu, 02 Jan 2025 03:04:05 GMT\" }\n"
                       "]\n";
    ListingParse result = LISTING_UNKNOWN;
    auto got = parse(LISTING_JSON, body, &result);
    EXPECT_EQ(result, LISTING_PARSED);
    expect_entries(got, {
                            {"sub dir", "http://h/pub/sub%20dir/", LINK_DIR, 0, T1},
                            {"caf\xe9 \"q\".txt", "http://h/pub/caf%E9%20%22q%22.txt", LINK_FILE, 3000, T2},
                            {"empty", "http://h/pub/empty", LINK_FILE, 0, T2},
                            {"fifo", "http://h/pub/fifo", LINK_UNINITIALISED_FILE, 0, 0},
                        });
}

TEST(StructuredListing, CaddyJsonTimesWithFractionsAndOffsetsAndLinksLeftToAsk)
{
    std::string body =
        R"([{"name":"sub dir/","size":4096,"url":"./sub%20dir/","mod_time":"2024-12-13T13:40:00.408879588+01:00","mode":2147484141,"is_dir":true,"is_symlink":false},)"
        R"({"name":"big","size":3000,"url":"./big","mod_time":"2025-01-02T03:04:05Z","mode":420,"is_dir":false,"is_symlink":false},)"
        R"({"name":"link","size":4,"url":"./link","mod_time":"2025-01-02T03:04:05Z","mode":134218239,"is_dir":false,"is_symlink":true}])";
    ListingParse result = LISTING_UNKNOWN;
    auto got = parse(LISTING_JSON, body, &result);
    EXPECT_EQ(result, LISTING_PARSED);
    expect_entries(got, {
                            {"sub dir", "http://h/pub/sub%20dir/", LINK_DIR, 0, T1},
                            {"big", "http://h/pub/big", LINK_FILE, 3000, T2},
                            {"link", "http://h/pub/link", LINK_UNINITIALISED_FILE, 0, 0},
                        });
}

// serve's folders are directories at once; they carry no time (-1: the page's stands in).
TEST(StructuredListing, ServeJsonNamesEntriesButItsRoundedSizesAreAskedFor)
{
    std::string body =
        R"({"files":[{"base":"..","relative":"/","type":"directory"},)"
        R"({"base":"a file.txt","type":"file","size":"5 B"},{"base":"sub/","type":"folder"}],"directory":"x/","paths":[]})";
    ListingParse result = LISTING_UNKNOWN;
    auto got = parse(LISTING_JSON, body, &result);
    EXPECT_EQ(result, LISTING_PARSED);
    expect_entries(got, {
                            {"a file.txt", "http://h/pub/a%20file.txt", LINK_UNINITIALISED_FILE, 0, 0},
                            {"sub", "http://h/pub/sub/", LINK_DIR, 0, -1},
                        });
}

TEST(StructuredListing, NginxXmlGivesSizesAndTimes)
{
    // A control byte, which XML 1.0 cannot hold, and a byte that is not UTF-8 come through.
    std::string body = "<?xml version=\"1.0\"?>\n<list>\n"
                       "<directory mtime=\"2024-12-13T12:40:00Z\">sub &amp; dir</directory>\n"
                       "<file mtime=\"2025-01-02T03:04:05Z\" size=\"3000\">a\x01\xff.bin</file>\n"
                       "<file mtime=\"2025-01-02T03:04:05Z\" size=\"-1\">odd</file>\n"
                       "</list>\n";
    ListingParse result = LISTING_UNKNOWN;
    auto got = parse(LISTING_XML, body, &result);
    EXPECT_EQ(result, LISTING_PARSED);
    expect_entries(got, {
                            {"sub & dir", "http://h/pub/sub%20%26%20dir/", LINK_DIR, 0, T1},
                            {"a\x01\xff.bin", "http://h/pub/a%01%FF.bin", LINK_FILE, 3000, T2},
                            {"odd", "http://h/pub/odd", LINK_UNINITIALISED_FILE, 0, 0},
                        });
}

TEST(StructuredListing, WhatIsNoListing)
{
    struct {
        ListingFormat format;
        const char *body;
    } cases[] = {
        {LISTING_JSON, R"({"error":"not found"})"},
        {LISTING_JSON, R"([{"id":1},{"id":2}])"},
        // An entry of a known kind, then an element that is none: nothing of it is listed.
        {LISTING_JSON, R"([{"name":"a","type":"file","size":1},"b"])"},
        {LISTING_JSON, R"([{"name":"a","type":"file","size":1},[{"name":"b","type":"file"}]])"},
        {LISTING_JSON, R"({"directory":"/","files":{"base":"a","type":"file"}})"},
        {LISTING_JSON, "42"},
        {LISTING_XML, "<?xml version=\"1.0\"?><html><a href=\"x\">x</a></html>"},
        // A document type may declare entities that expand without bound: none is read.
        {LISTING_XML, "<?xml version=\"1.0\"?><!DOCTYPE list [<!ENTITY e \"name\">]>\n"
                      "<list><file mtime=\"2025-01-02T03:04:05Z\" size=\"1\">&e;</file></list>\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        ListingParse result = LISTING_PARSED;
        EXPECT_TRUE(parse(c.format, c.body, &result).empty());
        EXPECT_EQ(result, LISTING_UNKNOWN);
    }
    // Names no file can have are left out; the rest of the listing stays.
    ListingParse result = LISTING_UNKNOWN;
    auto got = parse(LISTING_JSON,
                     R"([{"name":".","type":"directory"},{"name":"a/b","type":"file","size":1},)"
                     R"({"name":"","type":"file"},{"name":")" +
                         std::string(256, 'x') + R"(","type":"file"},{"name":"ok","type":"file"}])",
                     &result);
    EXPECT_EQ(result, LISTING_PARSED);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "ok");
}

// A JSON reply that breaks off, or that only a parser without bounds could take, is a failed
// listing: nothing of it is listed, and one line says where it broke and why. Unclosed nesting
// once cost 78 bytes of memory per byte of the reply.
TEST(StructuredListing, ABrokenOrBoundlessJsonListingFailsInOneLine)
{
    const std::string entry =
        R"({"name":"a","type":"file","mtime":"Thu, 02 Jan 2025 03:04:05 GMT","size":1})";
    struct {
        const char *what;
        std::string body;
        const char *why; // in the line
    } cases[] = {
        {"cut off", "[" + entry + R"(,{"name":"b")", "unexpected end of input"},
        {"a lone surrogate", "[" + entry + R"(,{"name":"b\ud800","type":"file"}])", "surrogate"},
        {"no JSON", "[" + entry + ",nonsense]", "syntax error"},
        {"unclosed nesting", std::string(1 << 20, '['), "nests deeper than 64 levels"},
        {"unclosed nesting in an object", "{\"files\":" + std::string(1 << 20, '['), "nests deeper"},
        {"closed nesting, too deep", std::string(65, '[') + std::string(65, ']'), "nests deeper"},
        {"a name past the bound", "[" + entry + R"(,{"name":")" + std::string(1 << 21, 'x'),
         "runs past 1048576"},
        {"a number past the bound",
         "[" + entry + R"(,{"name":"b","size":)" + std::string(1 << 21, '7') + "}]", "runs past 1048576"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ListingParse result = LISTING_PARSED;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(parse(LISTING_JSON, c.body, &result).empty());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, LISTING_BROKEN);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(std::string(BASE) + ": the JSON listing fails at byte "), std::string::npos)
            << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        EXPECT_LT(err.size(), 400u) << "the line quotes none of the reply";
    }
}

// Names with characters of the private-use range that carries stray bytes through the parse
// (U+F700 to U+F7FF) keep them, as UTF-8 or as JSON escapes, beside a name with a stray byte.
TEST(StructuredListing, NamesInTheCarryingRangeKeepTheirCharacters)
{
    const std::string file = R"(","type":"file","mtime":"Thu, 02 Jan 2025 03:04:05 GMT","size":1},)";
    std::string body = R"([{"name":"pua\uf741)" + file + R"({"name":"PUA\uF7FF)" + file +
                       "{\"name\":\"raw\xef\x9d\x81" + file + "{\"name\":\"caf\xe9" + file +
                       R"({"name":"edge\uf6ff\uf800)" + file + R"({"name":"not\\uf741)" + file +
                       R"({"name":"pair\ud83d\ude00","type":"file"}])";
    ListingParse result = LISTING_UNKNOWN;
    auto got = parse(LISTING_JSON, body, &result);
    EXPECT_EQ(result, LISTING_PARSED);
    std::vector<std::string> names;
    for (const Entry &e : got)
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"pua\xef\x9d\x81", "PUA\xef\x9f\xbf", "raw\xef\x9d\x81",
                                               "caf\xe9", "edge\xef\x9b\xbf\xef\xa0\x80", "not\\uf741",
                                               "pair\xf0\x9f\x98\x80"}));
    EXPECT_EQ(got[0].url, "http://h/pub/pua%EF%9D%81");

    std::string xml = "<?xml version=\"1.0\"?>\n<list><file mtime=\"2025-01-02T03:04:05Z\" size=\"1\">"
                      "raw\xef\x9d\x81\xff</file></list>\n";
    got = parse(LISTING_XML, xml, &result);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "raw\xef\x9d\x81\xff");
}

// A size no file can have here (past 2^62 bytes: JSON's and XML's largest numbers, or one that
// strtoll clamps) leaves its entry invalid, never a file whose offsets would overflow.
TEST(StructuredListing, ASizeNoFileCanHaveLeavesItsEntryInvalid)
{
    struct {
        ListingFormat format;
        const char *size;
        LinkType type;
        int64_t shown;
    } cases[] = {
        {LISTING_JSON, "4611686018427387904", LINK_FILE, FILE_SIZE_MAX},
        {LISTING_JSON, "4611686018427387905", LINK_INVALID, 0},
        {LISTING_JSON, "9223372036854775807", LINK_INVALID, 0},
        {LISTING_JSON, "18446744073709551615", LINK_INVALID, 0},
        {LISTING_XML, "4611686018427387904", LINK_FILE, FILE_SIZE_MAX},
        {LISTING_XML, "9223372036854775807", LINK_INVALID, 0},
        {LISTING_XML, "99999999999999999999", LINK_INVALID, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::string body =
            c.format == LISTING_JSON
                ? std::string(
                      R"([{"name":"f","type":"file","mtime":"Thu, 02 Jan 2025 03:04:05 GMT","size":)") +
                      c.size + "}]"
                : std::string(R"(<?xml version="1.0"?><list><file mtime="2025-01-02T03:04:05Z" size=")") +
                      c.size + R"(">f</file></list>)";
        ListingParse result = LISTING_UNKNOWN;
        auto got = parse(c.format, body, &result);
        EXPECT_EQ(result, LISTING_PARSED);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, c.type);
        EXPECT_EQ(got[0].size, c.shown);
    }
}

TEST(StructuredListing, FormatByContentTypeOrFirstBytes)
{
    struct {
        const char *type;
        const char *body;
        ListingFormat format;
    } cases[] = {
        {"application/json", "[]", LISTING_JSON},
        {"application/json; charset=utf-8", "{}", LISTING_JSON},
        {"text/xml", "<?xml version=\"1.0\"?><list></list>", LISTING_XML},
        {"text/html", "[not json]", LISTING_HTML},
        {"", "  [{\"name\":\"a\"}]", LISTING_JSON},
        {"application/octet-stream", "<?xml version=\"1.0\"?>\n<list>\n</list>", LISTING_XML},
        {"", "<html><a href=x>x</a></html>", LISTING_HTML},
        {"text/plain", "", LISTING_HTML},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " / " + c.body);
        EXPECT_EQ(listing_format(c.type, c.body), c.format);
    }
}
