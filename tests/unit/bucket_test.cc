// Object stores: where a URL's bucket and folder are, the listing requests' URLs, what a page of
// an S3 or Azure listing becomes (replies recorded from the services' documentation, and
// hostile ones), and how the first reply of a mounted URL tells its kind.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "link/link.h"
#include "listing_test_support.h"
#include "url.h"

namespace
{

// Every bucket reply used below is loaded from the buckets group of the listing fixtures, so a
// test names only the file.
std::string fixture(const std::string &name)
{
    return listing_fixture("buckets", name);
}

// Everything one parse yields: the parser's verdict, the entries the table holds afterwards, and
// where the following page would start.
struct Page {
    ListingParse result;
    std::vector<Entry> entries;
    BucketPage next;
};

// Builds a fresh table rooted at the prefix's key URL and lets a listing fill it from one reply
// body, so no case sees another's entries; the listing is freed before the table is read, and the
// table after that.
Page parse(const BucketPlace &place, const std::string &prefix, const std::string &body)
{
    LinkTable *linktbl = LinkTable_alloc(bucket_key_url(place, prefix).c_str());
    BucketListing *listing = BucketListing_new(linktbl, &place, prefix);
    Page page;
    page.result = BucketListing_parse(listing, body, &page.next);
    BucketListing_free(listing);
    // The entries are copied out here because the table that owns them is freed on the next line.
    page.entries = table_entries(linktbl);
    LinkTable_free(linktbl);
    return page;
}

// ASSERT_TRUE cannot stop a function that returns a value, so a failed lookup is only recorded,
// with its URL, and the caller goes on with whatever the place holds.
BucketPlace place_of(ListingKind kind, const char *url)
{
    BucketPlace place;
    EXPECT_TRUE(bucket_place(kind, url, &place)) << url;
    return place;
}

// Entry times are seconds since the epoch; a -1 in an expectation marks an entry the reply gives
// no time for, such as a folder prefix or no-time.bin.
const int64_t T_2009 = 1255369830; // 2009-10-12T17:50:30Z
const int64_t T_2025 = 1735787045; // 2025-01-02T03:04:05Z
const int64_t T_2006 = 1136116800; // 2006-01-01T12:00:00Z

} // namespace

// The base ends after the bucket (or, for Azure, account and container) with a slash; the prefix
// is the rest of the path, percent-decoded and given a trailing slash when not empty; a bucket
// named in the host leaves the whole path as prefix; Azure's query is kept apart.
TEST(BucketPlace, BucketFolderAndQueryOfEachUrlForm)
{
    struct {
        ListingKind kind;
        const char *url;
        const char *base, *prefix, *query;
    } cases[] = {
        {KIND_S3, "http://127.0.0.1:9000/bkt/", "http://127.0.0.1:9000/bkt/", "", ""},
        {KIND_S3, "http://127.0.0.1:9000/bkt", "http://127.0.0.1:9000/bkt/", "", ""},
        {KIND_S3, "http://h/bkt/a/b/", "http://h/bkt/", "a/b/", ""},
        {KIND_S3, "http://h/bkt/a%20b/%C3%A9", "http://h/bkt/", "a b/\xC3\xA9/", ""},
        {KIND_S3, "https://data.s3.eu-west-1.amazonaws.com/a/b/", "https://data.s3.eu-west-1.amazonaws.com/", "a/b/",
         ""},
        {KIND_S3, "https://data.s3.amazonaws.com/", "https://data.s3.amazonaws.com/", "", ""},
        {KIND_S3, "https://s3.eu-west-1.amazonaws.com/data/x/", "https://s3.eu-west-1.amazonaws.com/data/", "x/", ""},
        {KIND_AZURE, "https://acct.blob.core.windows.net/cont/?sv=1&sig=abc",
         "https://acct.blob.core.windows.net/cont/", "", "sv=1&sig=abc"},
        {KIND_AZURE, "http://127.0.0.1:10000/devstoreaccount1/cont/dir/", "http://127.0.0.1:10000/devstoreaccount1/cont/",
         "dir/", ""},
    };
    for (const auto &c : cases) {
        BucketPlace place = place_of(c.kind, c.url);
        EXPECT_EQ(place.base, c.base) << c.url;
        EXPECT_EQ(place.prefix, c.prefix) << c.url;
        EXPECT_EQ(place.query, c.query) << c.url;
    }
    // An S3 URL with no bucket segment, or an Azure URL with only an account segment, has no
    // place, and the lookup returns false.
    BucketPlace none;
    EXPECT_FALSE(bucket_place(KIND_S3, "http://h/", &none));
    EXPECT_FALSE(bucket_place(KIND_AZURE, "http://h/account-only/", &none));
}

// Parameters come sorted by name, prefix is always sent even when empty, and values are
// percent-encoded down to the slash, so the prefix "a b/" becomes a%20b%2F.
TEST(BucketPlace, PageUrlsQuerySortedAndContinued)
{
    BucketPlace s3 = place_of(KIND_S3, "http://h/bkt/");
    BucketPage first{};
    EXPECT_EQ(bucket_page_url(s3, "a b/", first),
              "http://h/bkt/?delimiter=%2F&encoding-type=url&list-type=2&prefix=a%20b%2F");
    // A page with a token continues through continuation-token: "1ue/Gc=" is sent as 1ue%2FGc%3D.
    BucketPage token{"1ue/Gc=", "", true};
    EXPECT_EQ(bucket_page_url(s3, "", token),
              "http://h/bkt/?continuation-token=1ue%2FGc%3D&delimiter=%2F&encoding-type=url&list-type=2&prefix=");
    // With only a marker the page continues through marker instead, still in sorted place.
    BucketPage marker{"", "photos/b.txt", true};
    EXPECT_EQ(bucket_page_url(s3, "photos/", marker), "http://h/bkt/?delimiter=%2F&encoding-type=url&list-type=2&"
                                                       "marker=photos%2Fb.txt&prefix=photos%2F");
    // For Azure, comp=list and restype=container join the sorted parameters, and the URL's own
    // query follows them at the end as it was given.
    BucketPlace azure = place_of(KIND_AZURE, "https://acct.blob.core.windows.net/cont/?sv=1&sig=abc");
    BucketPage next{"", "2!80!MDA-", true};
    EXPECT_EQ(bucket_page_url(azure, "d/", next), "https://acct.blob.core.windows.net/cont/?comp=list&delimiter=%2F&"
                                                  "marker=2%2180%21MDA-&prefix=d%2F&restype=container&sv=1&sig=abc");
}

TEST(BucketListing, S3V2PageWithEncodedKeysFolderMarkersAndToken)
{
    BucketPlace place = place_of(KIND_S3, "http://h/bkt/photos/");
    Page page = parse(place, "photos/", fixture("s3-v2-page.xml"));
    // ASSERT, so a failed parse stops the test before its entries are compared.
    ASSERT_EQ(page.result, LISTING_PARSED);
    // The folder's own marker is no entry; "photos/.." is left out; "empty/" marks a folder.
    expect_entries(page.entries,
                   {
                       {"summer beach+1.jpg", "http://h/bkt/photos/summer%20beach%2B1.jpg", LINK_FILE, 434234, T_2009},
                       {"\xC3\xA9t\xC3\xA9 & % #?.txt", "http://h/bkt/photos/%C3%A9t%C3%A9%20%26%20%25%20%23%3F.txt",
                        LINK_FILE, 7, T_2025},
                       {"empty", "http://h/bkt/photos/empty/", LINK_DIR, 0, T_2025},
                       {"2006", "http://h/bkt/photos/2006/", LINK_DIR, 0, -1},
                       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "http://h/bkt/photos/%E6%97%A5%E6%9C%AC%E8%AA%9E/",
                        LINK_DIR, 0, -1},
                   });
    // The token is kept raw, slashes and '=' unencoded; bucket_page_url encodes it when the next
    // URL is built.
    EXPECT_TRUE(page.next.more);
    EXPECT_EQ(page.next.token, "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=");
}

TEST(BucketListing, S3V1PagesContinueAtTheirMarker)
{
    BucketPlace place = place_of(KIND_S3, "http://h/quotes/photos/");
    Page page = parse(place, "photos/", fixture("s3-v1-page.xml"));
    ASSERT_EQ(page.result, LISTING_PARSED);
    expect_entries(page.entries, {{"a b.txt", "http://h/quotes/photos/a%20b.txt", LINK_FILE, 5, T_2006},
                                  {"b.txt", "http://h/quotes/photos/b.txt", LINK_FILE, 4, T_2006}});
    // A version 1 page leaves the token empty and continues after the marker the reply names.
    EXPECT_TRUE(page.next.more);
    EXPECT_EQ(page.next.token, "");
    EXPECT_EQ(page.next.marker, "photos/b.txt");
    // Without a NextMarker, the next page begins after the greatest key or prefix of this one.
    Page bare = parse(place, "photos/", fixture("s3-v1-no-next-marker.xml"));
    ASSERT_EQ(bare.result, LISTING_PARSED);
    EXPECT_EQ(bare.entries.size(), 2u);
    // Of this reply's keys and prefixes the greatest is the prefix photos/z/, so that is where the
    // next page starts.
    EXPECT_EQ(bare.next.marker, "photos/z/");
}

TEST(BucketListing, AzurePageWithBlobsPrefixesAndMarker)
{
    // The place's query becomes the SAS token that file URLs carry.
    BucketPlace place = place_of(KIND_AZURE, "https://acct.blob.core.windows.net/cont/photos/?sv=1&sig=s");
    Page page = parse(place, "photos/", fixture("azure-page.xml"));
    ASSERT_EQ(page.result, LISTING_PARSED);
    // A file keeps the SAS token, to be read with it.
    expect_entries(page.entries,
                   {
                       {"a b.jpg", "https://acct.blob.core.windows.net/cont/photos/a%20b.jpg?sv=1&sig=s", LINK_FILE,
                        100, T_2025},
                       {"\x01"
                        "bell.txt",
                        "https://acct.blob.core.windows.net/cont/photos/%01bell.txt?sv=1&sig=s", LINK_FILE, 2, T_2025},
                       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                        "https://acct.blob.core.windows.net/cont/photos/%E6%97%A5%E6%9C%AC%E8%AA%9E/", LINK_DIR, 0,
                        -1},
                   });
    EXPECT_TRUE(page.next.more);
    // The marker is passed back verbatim, not decoded or checked.
    EXPECT_EQ(page.next.marker, "2!80!MDAwMDE2IXBob3Rvcy9jLmpwZyEwMDAwMjghOTk5OS0xMi0zMVQyMzo1OTo1OS45OTk5OTk5Wg--");
}

TEST(BucketListing, HostileRepliesFailOrLoseOnlyTheirBadEntries)
{
    BucketPlace place = place_of(KIND_S3, "http://h/bkt/p/");
    // Keys that would leave the folder, empty or dot segments, sizes no file has: left out.
    Page keys = parse(place, "p/", fixture("hostile-keys.xml"));
    // The bad keys cost only themselves: the page still parses and keeps its two good entries.
    ASSERT_EQ(keys.result, LISTING_PARSED);
    expect_entries(keys.entries, {{"ok.txt", "http://h/bkt/p/ok.txt", LINK_FILE, 1, T_2025},
                                  {"no-time.bin", "http://h/bkt/p/no-time.bin", LINK_FILE, 2, -1}});
    // This reply asks for no further page, so more stays false.
    EXPECT_FALSE(keys.next.more);

    // BROKEN means the reply could not be read as a listing; UNKNOWN means it is not a listing of
    // this kind at all. In both, nothing reaches the table.
    struct {
        const char *what;
        std::string body;
        ListingParse result;
    } cases[] = {
        {"cut short", fixture("hostile-truncated.xml"), LISTING_BROKEN},
        {"entity expansion", fixture("hostile-entities.xml"), LISTING_BROKEN},
        {"malformed", "<ListBucketResult>" + std::string(2000, 'x') + std::string(40, '<') + "</ListBucketResult>",
         LISTING_BROKEN},
        {"deep", [] {
             std::string s = "<ListBucketResult>";
             for (int i = 0; i < 40; i++)
                 s += "<a>";
             return s;
         }(),
         LISTING_BROKEN},
        {"an error document", fixture("s3-error-nosuchkey.xml"), LISTING_UNKNOWN},
        {"an HTML page", "<html><body><a href=\"x\">x</a></body></html>", LISTING_UNKNOWN},
        {"another store's listing", fixture("azure-page.xml"), LISTING_UNKNOWN},
        {"empty", "", LISTING_UNKNOWN},
    };
    for (const auto &c : cases) {
        Page page = parse(place, "p/", c.body);
        EXPECT_EQ(page.result, c.result) << c.what;
        // A reply that fails part way adds none of the entries read before the failure.
        EXPECT_TRUE(page.entries.empty()) << c.what;
    }
}

// The kind comes from status, content type, headers, body and host together: a 404 or 403 with a
// bucket error document or AWS headers still means S3, an HTML body outweighs AWS headers, and a
// reply that names no store gives KIND_AUTO, left undecided.
TEST(ListingKind, FirstReplyTellsTheKind)
{
    const std::string v2 = fixture("s3-v2-page.xml"), azure = fixture("azure-page.xml");
    const std::string s3_error = fixture("s3-error-nosuchkey.xml");
    const std::string azure_error = "<?xml version=\"1.0\"?><Error><Code>AuthorizationFailure</Code><Message>No."
                                    "\nRequestId:95\nTime:2026-12-13T23:18:41.251Z</Message></Error>";
    struct {
        const char *what;
        const char *url;
        long status;
        const char *type;
        const char *headers;
        std::string body;
        ListingKind kind;
    } cases[] = {
        {"bucket listing", "http://h/b/", 200, "application/xml", "", v2, KIND_S3},
        {"container listing", "http://h/a/c/", 200, "application/xml", "", azure, KIND_AZURE},
        {"folder URL of a bucket", "http://h/b/f/", 404, "application/xml", "", s3_error, KIND_S3},
        {"AWS headers", "http://h/b/f/", 403, "application/xml", "x-amz-request-id: 12\r\n", "<Error/>", KIND_S3},
        {"Azure error document", "http://h/a/c/", 403, "application/xml", "", azure_error, KIND_AZURE},
        {"Azurite's empty 400", "http://h/a/c/", 400, "", "Server: Azurite-Blob/3.35.0\r\n", "", KIND_AZURE},
        {"Azure's host", "https://acct.blob.core.windows.net/c/", 400, "", "", "", KIND_AZURE},
        {"HTML page", "http://h/", 200, "text/html", "", "<html></html>", KIND_HTML},
        {"HTML from a static S3 site", "http://h/", 200, "text/html", "x-amz-request-id: 1\r\n", "<html></html>",
         KIND_HTML},
        {"nginx JSON", "http://h/", 200, "application/json", "", "[]", KIND_JSON},
        {"nginx XML", "http://h/", 200, "text/xml", "", "<?xml version=\"1.0\"?><list></list>", KIND_XML},
        {"plain 404", "http://h/x/", 404, "text/html", "", "<html>Not Found</html>", KIND_AUTO},
        {"other XML error", "http://h/x/", 500, "application/xml", "", "<Error><Code>X</Code></Error>", KIND_AUTO},
    };
    for (const auto &c : cases)
        EXPECT_EQ(listing_kind_of(c.url, c.status, c.type, c.headers, c.body), c.kind) << c.what;
}

// Byte order mark, XML declaration, comments and DOCTYPE are skipped and a namespace prefix is
// dropped, so s3:Error gives Error; a body that is not XML, an unfinished prologue, or an empty
// one gives an empty name.
TEST(ListingKind, RootElementPastPrologue)
{
    struct {
        std::string body;
        const char *root;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<ListBucketResult xmlns=\"x\">", "ListBucketResult"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><!DOCTYPE x><s3:Error>", "Error"},
        {"<html>", "html"},
        {"  {\"a\": 1}", ""},
        {"<?xml never closed", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(xml_root_element(c.body), c.root) << c.body;
}

TEST(ListingKind, NamesOfTheOption)
{
    // Relies on the kinds being consecutive integers from KIND_AUTO through KIND_DAV, so every
    // name must parse back to its own kind.
    for (int32_t k = KIND_AUTO; k <= KIND_DAV; k++) {
        ListingKind parsed;
        ASSERT_TRUE(ListingKind_parse(ListingKind_name(static_cast<ListingKind>(k)), &parsed));
        EXPECT_EQ(parsed, k);
    }
    ListingKind parsed;
    EXPECT_TRUE(ListingKind_parse("S3", &parsed));
    EXPECT_EQ(parsed, KIND_S3);
    // An unknown name or an empty one is refused.
    EXPECT_FALSE(ListingKind_parse("ftp", &parsed));
    EXPECT_FALSE(ListingKind_parse("", &parsed));
}

// Only the values of sig, X-Amz-Credential and X-Amz-Signature become ***, whatever their
// encoding; the other parameters keep their values.
TEST(BucketSecrets, SignaturesInUrlsAreMaskedInLogs)
{
    EXPECT_EQ(url_for_log("https://a.blob.core.windows.net/c/f?sv=2019-12-12&sp=rl&sig=abc%2Bdef"),
              "https://a.blob.core.windows.net/c/f?sv=2019-12-12&sp=rl&sig=***");
    EXPECT_EQ(url_for_log("https://b.s3.amazonaws.com/k?X-Amz-Credential=AKIA%2F1&X-Amz-Signature=ff&x=1"),
              "https://b.s3.amazonaws.com/k?X-Amz-Credential=***&X-Amz-Signature=***&x=1");
    // Matching is on whole parameter names, so design and s, though near sig, are left as they
    // are.
    EXPECT_EQ(url_for_log("http://h/a?design=1&s=2"), "http://h/a?design=1&s=2");
}
