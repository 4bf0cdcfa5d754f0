// The HTML listing parser and the URLs table filling gives its entries, over pages saved from
// nginx, Apache and lighttpd, one hand-written page of nasty references, small generated pages
// for single rules, and a hostile deep page.
#include <gtest/gtest.h>

#include <fstream>
#include <pthread.h>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <vector>

#include "config.h"
#include "link/link.h"

namespace
{

struct Entry {
    std::string name;
    char type;
    // The entry's URL below the page's directory, or a whole URL (an external link); empty: the
    // name itself (with "/" for a directory).
    std::string url = "";
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string fixture(const std::string &name, const char *extension)
{
    return read_file(std::string(TARNWICK_FIXTURES_DIR) + "/listings/" + name + extension);
}

std::string fixture_url(const std::string &name)
{
    std::string url = fixture(name, ".url");
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r'))
        url.pop_back();
    return url;
}

// The page parsed, and filled: its entries have their URLs.
LinkTable *parse(const std::string &url, const std::string &page, bool external_links = false)
{
    CONFIG.external_links = external_links;
    LinkTable *linktbl = LinkTable_alloc(url.c_str());
    LinkTable_parse_html(linktbl, url.c_str(), page.c_str());
    LinkTable_fill(linktbl);
    CONFIG.external_links = 0;
    return linktbl;
}

std::vector<Entry> entries(const LinkTable *linktbl)
{
    std::vector<Entry> result;
    for (int32_t i = 1; i < linktbl->size; i++) {
        const Link *link = linktbl->links[i];
        result.push_back({link->linkname, static_cast<char>(Link_type(link)), link->f_url});
    }
    return result;
}

// The URL an expected entry must have below `base`.
std::string expected_url(const std::string &base, const Entry &e)
{
    if (e.url.starts_with("http://") || e.url.starts_with("https://") || e.url.starts_with("HTTP://"))
        return e.url;
    std::string dir = base.substr(0, base.find_first_of("?#"));
    if (dir.back() != '/')
        dir += "/";
    return dir + (e.url.empty() ? e.name + (e.type == 'V' || e.type == 'D' ? "/" : "") : e.url);
}

// Checks the table against the expected entries: names, types and URLs.
void expect_table(const LinkTable *linktbl, const std::vector<Entry> &expected, const std::string &what)
{
    std::string base = linktbl->links[0]->f_url;
    std::vector<Entry> got = entries(linktbl);
    std::ostringstream listing;
    for (const Entry &e : got)
        listing << "  " << e.type << " " << e.name << " " << e.url << "\n";
    ASSERT_EQ(got.size(), expected.size()) << what << ", parsed:\n" << listing.str();
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].name, expected[i].name) << what << ", entry " << i + 1;
        EXPECT_EQ(got[i].type, expected[i].type) << what << ", " << got[i].name;
        EXPECT_EQ(got[i].url, expected_url(base, expected[i])) << what << ", " << got[i].name;
    }
}

std::string anchor(const std::string &href)
{
    std::string escaped;
    for (char c : href) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '"')
            escaped += "&quot;";
        else
            escaped += c;
    }
    return "<a href=\"" + escaped + "\">x</a>\n";
}

std::string repeat(const std::string &text, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += text;
    return out;
}

const std::string LONG_NAME = std::string(251, 'L') + ".bin";
const std::string E_ACUTE = "\xc3\xa9";
const std::string E_ACUTE_ENCODED = "%C3%A9";
const std::string CJK = "\xe6\x97\xa5"; // three bytes
const std::string CJK_ENCODED = "%E6%97%A5";

// The tree behind the server pages, as each server writes its references.
const std::vector<Entry> NGINX_ROOT = {
    {"sub dir", 'D', "sub%20dir/"},
    {"%41.txt", 'U', "%2541.txt"},
    {"100%.txt", 'U', "100%25.txt"},
    {"<b>.txt", 'U', "%3Cb%3E.txt"},
    {LONG_NAME, 'U'},
    {"a+b.txt", 'U', "a%2Bb.txt"},
    {"caf\xc3\xa9.txt", 'U', "caf%C3%A9.txt"},
    {"empty", 'U'},
    {"hash#tag.txt", 'U', "hash%23tag.txt"},
    {"it's.txt", 'U', "it%27s.txt"},
    {"plain.txt", 'U'},
    {"rock&roll.txt", 'U', "rock%26roll.txt"},
    {"say \"hi\".txt", 'U', "say%20%22hi%22.txt"},
    {"semi;colon.txt", 'U', "semi%3Bcolon.txt"},
    {"what?.txt", 'U', "what%3F.txt"},
    {"with space.txt", 'U', "with%20space.txt"},
    {"x=y.txt", 'U', "x%3Dy.txt"},
    {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", 'U', "%E6%97%A5%E6%9C%AC%E8%AA%9E.txt"},
};
// Apache's sort links ("?C=N;O=D") are no entries; it leaves sub-delimiters raw, and they stay so.
const std::vector<Entry> APACHE_ROOT = {
    {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", 'U', "%e6%97%a5%e6%9c%ac%e8%aa%9e.txt"},
    {"%41.txt", 'U', "%2541.txt"},
    {"100%.txt", 'U', "100%25.txt"},
    {"<b>.txt", 'U', "%3cb%3e.txt"},
    {LONG_NAME, 'U'},
    {"a+b.txt", 'U'},
    {"caf\xc3\xa9.txt", 'U', "caf%c3%a9.txt"},
    {"empty", 'U'},
    {"hash#tag.txt", 'U', "hash%23tag.txt"},
    {"it's.txt", 'U'},
    {"plain.txt", 'U'},
    {"rock&roll.txt", 'U'},
    {"say \"hi\".txt", 'U', "say%20%22hi%22.txt"},
    {"semi;colon.txt", 'U'},
    {"sub dir", 'D', "sub%20dir/"},
    {"what?.txt", 'U', "what%3f.txt"},
    {"with space.txt", 'U', "with%20space.txt"},
    {"x=y.txt", 'U'},
};
// "Parent Directory" (Apache: "/") and "../" are outside the directory.
const std::vector<Entry> SUBDIR = {{"deeper", 'D'}, {"inner.txt", 'U'}};

std::vector<Entry> nasty(bool external_links)
{
    std::vector<Entry> table = {{"plain.txt", 'U'}, {"rooted.txt", 'U'}};
    if (external_links)
        table.push_back({"x.txt", 'U', "http://evil.example/x.txt"});
    table.insert(table.end(), {
                                  {"caf\xc3\xa9.txt", 'U', "caf%C3%A9.txt"},
                                  {"tab\tname", 'U', "tab%09name"},
                                  {"twice", 'U'},
                                  {"sub", 'D'},
                                  {"two", 'D'},
                                  {"dotted", 'D'},
                                  {".hidden", 'U'},
                                  {".._escape", 'U', "%2E%2E%2Fescape"},
                                  {"with space.txt", 'U', "with%20space.txt"},
                                  {"self.txt", 'U'},
                              });
    if (external_links) {
        table.insert(table.end(), {
                                      {"other-port.txt", 'U', "HTTP://127.0.0.1:80/pub/dir/other-port.txt"},
                                      {"tls.txt", 'U', "https://127.0.0.1:8080/pub/dir/tls.txt"},
                                      {"music", 'V', "http://mirror.example/pub/music/"},
                                      {"b_c.txt", 'U', "http://mirror.example/a/b%2Fc.txt?x=1"},
                                  });
    }
    table.insert(table.end(), {{"in-svg.txt", 'U'}, {"last.txt", 'U'}});
    return table;
}

} // namespace

TEST(HtmlParser, ServerAndHandWrittenPages)
{
    struct {
        const char *fixture;
        std::vector<Entry> expected;
    } cases[] = {
        {"nginx-root", NGINX_ROOT},  {"nginx-subdir", SUBDIR},      {"apache-root", APACHE_ROOT},
        {"apache-subdir", SUBDIR},   {"lighttpd-root", NGINX_ROOT}, // the same references, in the same order
        {"lighttpd-subdir", SUBDIR},
    };
    for (const auto &c : cases) {
        for (bool external_links : {false, true}) {
            LinkTable *linktbl = parse(fixture_url(c.fixture), fixture(c.fixture, ".html"), external_links);
            expect_table(linktbl, c.expected,
                         std::string(c.fixture) + (external_links ? " (external links on)" : ""));
            LinkTable_free(linktbl);
        }
    }
    for (bool external_links : {false, true}) {
        LinkTable *linktbl =
            parse(fixture_url("handwritten-nasty"), fixture("handwritten-nasty", ".html"), external_links);
        expect_table(linktbl, nasty(external_links),
                     std::string("handwritten-nasty") + (external_links ? " (external links on)" : ""));
        LinkTable_free(linktbl);
    }
}

// A directory is one at once, dated by its own row of the page as each server writes it (with
// seconds where it gives them), never by another row nor by a date in its name; -1 where its
// row gives none.
TEST(HtmlParser, DirectoriesAreDatedByTheirRow)
{
    const int64_t T1 = 1704164640; // 2024-01-02 03:04 UTC
    const int64_t T2 = 1738578000; // 2025-02-03 10:20 UTC
    struct {
        std::string what, url, page;
        std::vector<std::pair<std::string, int64_t>> dirs; // name, time
    } cases[] = {
        {"nginx", "", "nginx-root", {{"sub dir", T1}}},
        {"nginx below", "", "nginx-subdir", {{"deeper", T1}}},
        {"Apache", "", "apache-root", {{"sub dir", T1}}},
        {"lighttpd", "", "lighttpd-root", {{"sub dir", T1 + 5}}},
        {"caddy's <time>", "", "caddy-root", {{"sub dir", T1 + 5}}},
        {"http-server, the time before the name", "", "http-server-root", {{"sub dir", T1}}},
        {"serve, no times", "", "serve-root", {{"sub dir", -1}}},
        {"lines of their own", "http://h/",
         "<pre><a href=\"a/\">a/</a>  02-Jan-2024 03:04  -\n<a href=\"b/\">b/</a>  03-Feb-2025 10:20  -\n</pre>",
         {{"a", T1}, {"b", T2}}},
        {"a line without a time takes none from the next", "http://h/",
         "<pre><a href=\"a/\">a/</a>\n<a href=\"f\">f</a> 02-Jan-2024 03:04 5\n<a href=\"b/\">b/</a>"
         "<a href=\"g\">g</a> 03-Feb-2025 10:20\n</pre>",
         {{"a", -1}, {"b", -1}}},
        {"rows of a table", "http://h/",
         "<table><tr><td>2024-01-02 03:04</td><td><a href=\"a/\">a/</a></td></tr>"
         "<tr><td><a href=\"b/\">b/</a></td><td>2025-Feb-03 10:20:07</td></tr></table>",
         {{"a", T1}, {"b", T2 + 7}}},
        {"a date in the name is the name's", "http://h/",
         "<pre><a href=\"2024-01-02%2003:04/\">2024-01-02 03:04/</a> -\n</pre>", {{"2024-01-02 03:04", -1}}},
        {"nothing like a time", "http://h/",
         "<pre><a href=\"a/\">a/</a> 32-Jan-2024 03:04 1024-99-99 12:00 2024-Foo-01 10:00 "
         "123-Jan-2024 03:04 02-Jan-20245 03:04\n</pre>",
         {{"a", -1}}},
        {"a <time> with its zone", "http://h/",
         "<table><tr><td><a href=\"a/\">a/</a></td><td><time datetime=\"2024-01-02T04:04:05+01:00\">"
         "yesterday</time></td></tr></table>",
         {{"a", T1 + 5}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool saved = c.url.empty();
        LinkTable *linktbl = saved ? parse(fixture_url(c.page), fixture(c.page, ".html")) : parse(c.url, c.page);
        for (const auto &[name, time] : c.dirs) {
            const Link *found = nullptr;
            for (int32_t i = 1; i < linktbl->size; i++) {
                if (linktbl->links[i]->linkname == name)
                    found = linktbl->links[i];
            }
            ASSERT_NE(found, nullptr) << name;
            EXPECT_EQ(Link_type(found), LINK_DIR) << name;
            EXPECT_EQ(found->time.load(), time) << name;
        }
        LinkTable_free(linktbl);
    }
}

TEST(HtmlParser, PagesOfServersThatWriteReferencesTheirOwnWay)
{
    // h2o, caddy, npm's serve and http-server over one tree, long non-ASCII names among its
    // files: each writes its references in its own way (encoded or raw, relative, after "./" or
    // from the server root, directories without their "/"), and every name must come out once,
    // at a URL that the server, decoding it, takes for that name.
    std::vector<std::string> names = {
        "%41.txt",
        "100%.txt",
        "<b>.txt",
        LONG_NAME,
        "[x] (y) {z}.txt",
        "a b.txt",
        "a+b.txt",
        "caf" + E_ACUTE + ".txt",
        "empty",
        "hash#tag.txt",
        "it's.txt",
        "plain.txt",
        "rock&roll.txt",
        "say \"hi\".txt",
        "semi;colon.txt",
        "sub dir",
        "what?.txt",
        "with space.txt",
        "x=y.txt",
        repeat(E_ACUTE, 42) + "abc",
        repeat(E_ACUTE, 42) + "abcd",
        repeat(E_ACUTE, 43),
        repeat(CJK, 25) + ".txt",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt",
        repeat("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 29).substr(0, 255)}; // 85 characters, 255 bytes
    for (const char *server : {"h2o-root", "caddy-root", "serve-root", "http-server-root"}) {
        std::set<std::string> expected(names.begin(), names.end());
        if (std::string(server) == "serve-root") {
            // serve writes names raw: as in a browser, "#" starts a fragment, "?" a query and
            // "%41" is "A"; those files are asked for under other names (and the server says 404).
            for (const char *lost : {"%41.txt", "hash#tag.txt", "what?.txt"})
                expected.erase(lost);
            expected.insert({"A.txt", "hash", "what"});
        }
        std::string url = fixture_url(server);
        LinkTable *linktbl = parse(url, fixture(server, ".html"));
        std::set<std::string> got;
        for (const Entry &e : entries(linktbl)) {
            EXPECT_TRUE(got.insert(e.name).second) << server << ": " << e.name << " twice";
            std::string target;
            ASSERT_TRUE(url_decode(e.url.substr(0, e.url.find('?')), &target)) << e.url;
            std::string dir;
            url_decode(url, &dir);
            if (target.back() == '/')
                target.pop_back();
            EXPECT_EQ(target, dir + e.name) << server << ": " << e.url;
        }
        EXPECT_EQ(got, expected) << server;
        LinkTable_free(linktbl);
    }
}

TEST(HtmlParser, ReferenceRules)
{
    std::string l254(254, 'l'), l255(255, 'l'), l256(256, 'l');
    // Names of 43 "é" (86 bytes, 258 characters encoded) and of 42 "é" and a few letters: each is
    // its own entry with its own URL, however long its reference.
    std::string e42 = repeat(E_ACUTE, 42), e42_encoded = repeat(E_ACUTE_ENCODED, 42);
    std::string cjk85 = repeat(CJK, 85), cjk85_encoded = repeat(CJK_ENCODED, 85); // 255 bytes
    struct {
        const char *base;
        std::string href;
        std::string name; // "-": dropped
        char type;
        std::string url = ""; // below the base directory; empty: the name itself
    } cases[] = {
        {"http://h/pub/", "file", "file", 'U'},
        {"http://h/pub/", "./file", "file", 'U'},
        {"http://h/pub/", "/pub/file", "file", 'U'},
        {"http://h/pub/", "/pub/sub/", "sub", 'D'},
        {"http://h/pub/", "/pub/", "-", 0}, // the directory itself
        {"http://h/pub/", "/pubx/file", "-", 0},
        {"http://h/pub/", "/file", "-", 0},
        {"http://h/pub/", "../pub/file", "file", 'U'},
        {"http://h/pub/", "../other/file", "-", 0},
        {"http://h/pub/", "/p%75b/file", "file", 'U'}, // the directory's path, encoded otherwise
        // a base path without its "/": the reference continues with one
        {"http://h/pub/dir", "/pub/dir/file", "file", 'U'},
        {"http://h/pub/dir", "/pub/dirt/file", "-", 0},
        {"http://h/pub/dir", "/pub/dir", "-", 0},
        {"http://h", "/file", "file", 'U'}, // a base of scheme and host only: path "/"
        {"http://h", "/", "-", 0},
        {"h", "/file", "-", 0}, // a base without a server: no reference from a server root
        {"http://h/", "a/b/c.txt", "a", 'D'},
        {"http://h/", "./", "-", 0},
        {"http://h/", "", "-", 0},
        {"http://h/", "  file  ", "file", 'U'}, // blanks around a reference are none of it
        {"http://h/", "a//b", "-", 0},
        // Raw characters a URL may not hold are encoded once; a valid "%XX" stays as it is.
        {"http://h/", "a b", "a b", 'U', "a%20b"},
        {"http://h/", "a\tb", "a\tb", 'U', "a%09b"},
        {"http://h/", E_ACUTE, E_ACUTE, 'U', E_ACUTE_ENCODED},
        {"http://h/", "caf" + E_ACUTE + "%20x", "caf" + E_ACUTE + " x", 'U', "caf%C3%A9%20x"},
        {"http://h/", "[x] (y) {z}.txt", "[x] (y) {z}.txt", 'U', "%5Bx%5D%20(y)%20%7Bz%7D.txt"},
        {"http://h/", "say \"hi\" <b>|^`\\", "say \"hi\" <b>|^`\\", 'U',
         "say%20%22hi%22%20%3Cb%3E%7C%5E%60%5C"},
        {"http://h/", "100%.txt", "100%.txt", 'U', "100%25.txt"},
        {"http://h/", "100%2.txt", "100%2.txt", 'U', "100%252.txt"},
        {"http://h/", "%e2%82%ac.txt", "\xe2\x82\xac.txt", 'U', "%e2%82%ac.txt"},
        {"http://h/", "a+b=c;d.txt", "a+b=c;d.txt", 'U'},
        // An absolute URL of the page's own origin is a reference like any other.
        {"http://h/pub/", "http://h/pub/file", "file", 'U'},
        {"http://h/pub/", "HTTP://H:80/pub/sub/x", "sub", 'D'},
        {"http://h/pub/", "//h/pub/file", "file", 'U'},
        {"http://h/pub/", "http://h/elsewhere/file", "-", 0},
        {"http://h/", "http://other/file", "-", 0}, // another server, external links off
        {"http://h/", "https://h/file", "-", 0},
        {"http://h/", "//other/file", "-", 0},
        // Queries: a file is requested with its query; a directory is the directory.
        {"http://h/", "x.txt?v=1", "x.txt", 'U', "x.txt?v=1"},
        {"http://h/", "x.txt?a=1&b=2 3", "x.txt", 'U', "x.txt?a=1&b=2%203"},
        {"http://h/", "sub/?sort=name", "sub", 'D', "sub/"},
        {"http://h/", "x.txt#part", "x.txt", 'U'},
        {"http://h/", "?C=N;O=D", "-", 0},
        {"http://h/", "?sort=name&order=asc", "-", 0},
        {"http://h/", "#top", "-", 0},
        {"http://h/pub/", "/pub/?C=M;O=A", "-", 0},
        // Links that are no web resource.
        {"http://h/", "mailto:x@example.invalid", "-", 0},
        {"http://h/", "javascript:void(0)", "-", 0},
        {"http://h/", "data:text/plain,x", "-", 0},
        {"http://h/", "tel:+123", "-", 0},
        {"http://h/", "ftp://h/file", "-", 0},
        {"http://h/", "x:/", "-", 0},
        // The directory itself and its parent, however written.
        {"http://h/", "..", "-", 0},
        {"http://h/", "../", "-", 0},
        {"http://h/", "./.", "-", 0},
        {"http://h/", "%2e%2E", "-", 0},
        {"http://h/", "%2E/", "-", 0},
        {"http://h/", "..%2F", "-", 0},
        {"http://h/", "%2e%2e%2f%2f", "-", 0},
        {"http://h/", "..%2F/", "-", 0},
        {"http://h/", ".%2F", "-", 0},
        {"http://h/", "%2F", "-", 0},
        // An encoded NUL names nothing; an encoded "/" is no path in a name.
        {"http://h/", "%00", "-", 0},
        {"http://h/", "%00x", "-", 0},
        {"http://h/", "%00nul.txt", "-", 0},
        {"http://h/", "a%00/", "-", 0},
        {"http://h/", "a%2F", "a_", 'U', "a%2F"},
        {"http://h/", "..%2Fx", ".._x", 'U', "..%2Fx"},
        {"http://h/", "...", "...", 'U'},
        {"http://h/", "..x/", "..x", 'D'},
        // The limit of 255 bytes is on the decoded name, never on the reference.
        {"http://h/", e42_encoded + "ab", e42 + "ab", 'U', e42_encoded + "ab"},       // 254 characters
        {"http://h/", e42_encoded + "abc", e42 + "abc", 'U', e42_encoded + "abc"},    // 255
        {"http://h/", e42_encoded + "abcd", e42 + "abcd", 'U', e42_encoded + "abcd"}, // 256
        {"http://h/", repeat(E_ACUTE_ENCODED, 43), repeat(E_ACUTE, 43), 'U',
         repeat(E_ACUTE_ENCODED, 43)}, // 258
        {"http://h/", repeat(E_ACUTE, 43) + "/", repeat(E_ACUTE, 43), 'D', repeat(E_ACUTE_ENCODED, 43) + "/"},
        {"http://h/", cjk85_encoded, cjk85, 'U', cjk85_encoded},
        {"http://h/", cjk85, cjk85, 'U', cjk85_encoded},
        {"http://h/", cjk85_encoded + "x", "-", 0}, // 256 bytes: no file can have the name
        {"http://h/", l255, l255, 'U'},
        {"http://h/", l256, "-", 0},
        {"http://h/", std::string(1100, 'l'), "-", 0},
        {"http://h/", l254 + "/", l254, 'D'},
        {"http://h/", l255 + "/", l255, 'D'},
        {"http://h/", l256 + "/", "-", 0},
        {"http://h/", l254 + "/deeper", l254, 'D'},
    };
    for (const auto &c : cases) {
        LinkTable *linktbl = parse(c.base, anchor(c.href));
        std::string what = std::string(c.base) + " + " + c.href;
        if (c.name == "-")
            expect_table(linktbl, {}, what);
        else
            expect_table(linktbl, {{c.name, c.type, c.url}}, what);
        LinkTable_free(linktbl);
    }
}

// webfsd and WEBrick write a file "a:b.txt" as href="a:b.txt", which reads as a URI of scheme
// "a": a reference whose scheme no browser follows and whose anchor shows it is that name.
TEST(HtmlParser, NamesWrittenRawWithAColon)
{
    struct {
        std::string href, text;
        std::string name; // "-": dropped
        char type;
        std::string url = "";
    } cases[] = {
        {"a:b.txt", "a:b.txt", "a:b.txt", 'U'},
        {"a:b.txt", " a:b.txt\n", "a:b.txt", 'U'},
        {"C:foo.txt", "C:foo.txt", "C:foo.txt", 'U'},
        {"a:b%20c.txt", "a:b c.txt", "a:b c.txt", 'U', "a:b%20c.txt"}, // the text shows it decoded
        {"a:b/", "a:b", "a:b", 'D'},                                   // webfsd: a directory without "/"
        {"a:b/", "a:b/", "a:b", 'D'},                                  // WEBrick: with it
        {"a:b.txt", "download", "-", 0},                               // a link of an unknown scheme
        {"mailto:x@example.invalid", "mailto:x@example.invalid", "-", 0},
        {"javascript:void(0)", "javascript:void(0)", "-", 0},
        {"data:text/plain,x", "data:text/plain,x", "-", 0},
        {"tel:+123", "tel:+123", "-", 0},
        {"FILE:x", "FILE:x", "-", 0},
        {"urn:isbn:0", "urn:isbn:0", "-", 0},
        {"http:x", "http:x", "-", 0},
    };
    for (const auto &c : cases) {
        LinkTable *linktbl = parse("http://h/pub/", "<a href=\"" + c.href + "\">" + c.text + "</a>");
        std::string what = c.href + " shown as " + c.text;
        if (c.name == "-")
            expect_table(linktbl, {}, what);
        else
            expect_table(linktbl, {{c.name, c.type, c.url}}, what);
        LinkTable_free(linktbl);
    }
}

TEST(HtmlParser, LongNamesEachKeepTheirOwnUrl)
{
    // Neighbours that share their first 255 characters of reference: none takes another's URL.
    std::string e42 = repeat(E_ACUTE, 42), e42_encoded = repeat(E_ACUTE_ENCODED, 42);
    std::string page = anchor(e42_encoded + "abc") + anchor(e42_encoded + "abcd") +
                       anchor(repeat(E_ACUTE_ENCODED, 43)) + anchor(e42 + "abc") +
                       anchor(e42_encoded + "abcd/");
    LinkTable *linktbl = parse("http://h/pub/", page);
    expect_table(linktbl,
                 {{e42 + "abc", 'U', e42_encoded + "abc"},
                  {e42 + "abcd", 'U', e42_encoded + "abcd"},
                  {repeat(E_ACUTE, 43), 'U', repeat(E_ACUTE_ENCODED, 43)}},
                 "long neighbours");
    LinkTable_free(linktbl);
}

TEST(HtmlParser, ExternalRules)
{
    struct {
        std::string href;
        const char *name; // null: dropped
        char type;
        std::string url = ""; // empty: the reference itself
    } cases[] = {
        {"http://other/pub/dir/", "dir", 'V'},
        {"http://other/pub/dir/?sort=1", "dir", 'V'},
        {"http://other/pub/file?dir/", "file", 'U'},
        {"http://other/pub/a%20b%2Fc", "a b_c", 'U'},
        {"http://other/pub/caf\xc3\xa9 x.txt#f", "caf\xc3\xa9 x.txt", 'U',
         "http://other/pub/caf%C3%A9%20x.txt"},
        {"//other/pub/file", "file", 'U', "http://other/pub/file"},
        {"https://h/pub/file", "file", 'U'}, // another scheme is another server
        {"http://h:8080/pub/file", "file", 'U'},
        {"http://[::1]:8080/pub/file", "file", 'U'},
        {"http://other/", nullptr, 0},
        {"http://other", nullptr, 0},
        {"http://other/pub/.", nullptr, 0},
        {"http://other/pub/../", nullptr, 0},
        {"http://other/pub/%2E%2E/", nullptr, 0},
        {"http://other/" + repeat(CJK_ENCODED, 86), nullptr, 0}, // 258 bytes decoded
        {"ftp://other/pub/file", nullptr, 0},
        {"http://H/pub/file", "file", 'U', "http://h/pub/file"}, // this server: a relative entry
    };
    for (const auto &c : cases) {
        LinkTable *linktbl = parse("http://h/pub/", anchor(c.href), true);
        if (!c.name)
            expect_table(linktbl, {}, c.href);
        else
            expect_table(linktbl, {{c.name, c.type, c.url.empty() ? c.href : c.url}}, c.href);
        LinkTable_free(linktbl);
    }
}

TEST(HtmlParser, RelativeAndExternalNamesShareOneSet)
{
    std::string page = anchor("http://other/a/song.mp3") + anchor("song.mp3") + anchor("dir/") +
                       anchor("http://other/b/dir/");
    LinkTable *linktbl = parse("http://h/pub/", page, true);
    expect_table(linktbl, {{"song.mp3", 'U', "http://other/a/song.mp3"}, {"dir", 'D'}}, "shared set");
    LinkTable_free(linktbl);
}

TEST(HtmlParser, ReferencesThatDecodeToOneNameAreOneEntry)
{
    // The first wins, with its own encoding; the others would list the same name again.
    std::string page = anchor("a%20b.txt") + anchor("a b.txt") + anchor("a%20b.txt/") +
                       anchor("%61%20b.txt") + anchor("http://h/pub/a%20b.txt") + anchor("sub/") +
                       anchor("s%75b") + anchor("x.txt?v=1") + anchor("x.txt?v=2") + anchor("a%2Fb") +
                       anchor("a_b");
    LinkTable *linktbl = parse("http://h/pub/", page);
    expect_table(
        linktbl,
        {{"a b.txt", 'U', "a%20b.txt"}, {"sub", 'D'}, {"x.txt", 'U', "x.txt?v=1"}, {"a_b", 'U', "a%2Fb"}},
        "decoded duplicates");
    LinkTable_free(linktbl);
}

TEST(HtmlParser, APageParsedInPiecesGivesWhatTheWholePageGives)
{
    // Anchors in comments, scripts, styles, titles and text areas are none; tags and quoted
    // values may hold line breaks and ">"; a "<" before a blank is text; <plaintext> runs to
    // the end. Cut into pieces at every line break it allows, the page must give the entries,
    // in the order, that it gives whole.
    std::string tricky = "<html><head><title>a\n<a href=\"in-title\">x</a>\n</title>\n"
                         "<style>\n<a href=\"in-style\">\n</style><script>\nx = '<a href=\"in-script\">';\n"
                         "</script></head><body>\n<a href=\"one\">1</a>\n<!-- a comment, 2 > 1\n"
                         "<a href=\"in-comment\">\n--> 1 < 2\n<a\nhref=\"two\"\ntitle=\"a > b\n\">2</a>\n"
                         "<a href='three'>3</a>\n<textarea>\n<a href=\"in-textarea\">\n</textarea>\n"
                         "<a href=\"one\">again</a>\n<table>\n<tr><td><a href=\"four/\">4</a></td></tr>\n"
                         "</table>\n<plaintext>\n<a href=\"in-plaintext\">\n";
    struct Page {
        std::string name, url, page;
    };
    std::vector<Page> pages = {{"tricky", "http://h/pub/", tricky}};
    for (const char *f :
         {"apache-root", "apache-subdir", "handwritten-nasty", "lighttpd-root", "nginx-root", "nginx-subdir"})
        pages.push_back({f, fixture_url(f), fixture(f, ".html")});
    // The entries of a table, one line each, for comparing tables.
    auto listing = [](const LinkTable *linktbl) {
        std::string text;
        for (const Entry &e : entries(linktbl))
            text += std::string(1, e.type) + " " + e.name + " " + e.url + "\n";
        return text;
    };
    for (const auto &p : pages) {
        LinkTable *whole = LinkTable_alloc(p.url.c_str());
        LinkTable_parse_html_pieces(whole, p.url.c_str(), p.page.c_str(), SIZE_MAX);
        for (size_t piece : {1, 7, 64}) {
            LinkTable *cut = LinkTable_alloc(p.url.c_str());
            LinkTable_parse_html_pieces(cut, p.url.c_str(), p.page.c_str(), piece);
            EXPECT_EQ(listing(cut), listing(whole)) << p.name << " in pieces of " << piece;
            LinkTable_free(cut);
        }
        if (p.name == "tricky") {
            EXPECT_EQ(listing(whole), "U one \nU two \nU three \nD four \n"); // not filled: no URLs
        }
        LinkTable_free(whole);
    }
}

TEST(HtmlParser, ManyDistinctReferencesOutgrowTheNameSet)
{
    const int n = 5000; // more than the 2048 the set holds before it first grows
    std::string page = "<html><body><pre>\n";
    for (int i = 0; i < n; i++)
        page += anchor("file-" + std::to_string(i) + ".txt") + anchor("file-" + std::to_string(i) + ".txt");
    LinkTable *linktbl = parse("http://h/pub/", page);
    ASSERT_EQ(linktbl->size, n + 1);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(linktbl->links[i + 1]->linkname, "file-" + std::to_string(i) + ".txt");
    LinkTable_free(linktbl);
}

TEST(HtmlParser, PagesWithoutEntries)
{
    const char *pages[] = {"", "plain text, no markup", "<<<>>>\x01\xff", "<a>no href</a><a href>empty</a>",
                           "<template><a href=\"inert.txt\">template content</a></template>"};
    for (const char *page : pages) {
        LinkTable *linktbl = parse("http://h/pub/", page);
        EXPECT_EQ(linktbl->size, 1) << page;
        LinkTable_free(linktbl);
    }
    LinkTable *linktbl = LinkTable_alloc("http://h/");
    EXPECT_EQ(LinkTable_parse_html(nullptr, "http://h/", "<a href=\"x\">x</a>"), LISTING_UNKNOWN);
    EXPECT_EQ(LinkTable_parse_html(linktbl, nullptr, "<a href=\"x\">x</a>"), LISTING_UNKNOWN);
    // The page ends at its first NUL byte.
    static const char after_nul[] = "<a href=\"a\">a</a>\0<a href=\"x\">x</a>";
    EXPECT_EQ(LinkTable_parse_html(linktbl, "http://h/", std::string_view(after_nul, sizeof after_nul - 1)),
              LISTING_PARSED);
    ASSERT_EQ(linktbl->size, 2);
    EXPECT_STREQ(linktbl->links[1]->linkname, "a");
    LinkTable_free(linktbl);
}

namespace
{

struct DeepParse {
    std::string page;
    LinkTable *linktbl;
};

void *parse_deep(void *arg)
{
    auto *job = static_cast<DeepParse *>(arg);
    job->linktbl = LinkTable_alloc("http://h/pub/");
    LinkTable_parse_html(job->linktbl, "http://h/pub/", job->page.c_str());
    LinkTable_fill(job->linktbl);
    return nullptr;
}

// Parses on a thread of a 1 MiB stack: a walk, or a release of the parse tree, that recurses
// once per level does not survive 100,000 levels there.
LinkTable *parse_on_small_stack(const std::string &page)
{
    DeepParse job{page, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attr, parse_deep, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return job.linktbl;
}

std::string nested(int depth, const std::string &inside)
{
    std::string page;
    page.reserve(static_cast<size_t>(depth) * 13 + inside.size());
    for (int i = 0; i < depth; i++)
        page += "<span>";
    page += inside;
    for (int i = 0; i < depth; i++)
        page += "</span>";
    return page;
}

} // namespace

TEST(HtmlParser, HostileDeepPageInDocumentOrder)
{
    const int depth = 100000;
    std::string page = "<html><body>" + anchor("first") + nested(depth, anchor("deep")) + anchor("after");
    LinkTable *linktbl = parse_on_small_stack(page);
    expect_table(linktbl, {{"first", 'U'}, {"deep", 'U'}, {"after", 'U'}}, "100,000 nested elements");
    LinkTable_free(linktbl);

    // The same depth where the walk does not go: inside template contents.
    page = "<html><body><template>" + nested(depth, anchor("inert")) + "</template>" + anchor("after");
    linktbl = parse_on_small_stack(page);
    expect_table(linktbl, {{"after", 'U'}}, "100,000 nested elements in a template");
    LinkTable_free(linktbl);
}

namespace
{

[[noreturn]] void parse_with_little_memory(const std::string &page)
{
    rlimit limit{1UL << 30, 1UL << 30};
    setrlimit(RLIMIT_AS, &limit);
    LinkTable *linktbl = parse_on_small_stack(page);
    exit(linktbl->size == 2 && std::string(linktbl->links[1]->linkname) == "deep" ? 0 : 2);
}

} // namespace

TEST(HtmlParserDeathTest, UnclosedDeepPageParsesInLittleMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address space limit does not leave room for a sanitizer's shadow memory";
#endif
    // Every element left open is a parse error, and recording one copies the stack of open
    // elements: 100,000 of them would take tens of gigabytes.
    std::string page = "<html><body>";
    for (int i = 0; i < 100000; i++)
        page += "<span>";
    page += anchor("deep");
    EXPECT_EXIT(parse_with_little_memory(page), testing::ExitedWithCode(0), "");
}
