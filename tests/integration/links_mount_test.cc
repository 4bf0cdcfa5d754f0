// Every link a real listing writes, through mounts: names far longer encoded than decoded,
// raw non-ASCII and raw special characters, on the servers users point the program at (Debian's
// nginx, Apache, lighttpd, h2o and caddy, npm's serve and http-server), each listing the same
// tree; a hand-made page with absolute links to its own server, queries and links that are no
// web resource; listings that cross the network compressed; and a root page that is no listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "integration/support/harness.h"
#include "integration/support/servers.h"
#include "servers/fault_server.h"

namespace
{

std::string repeat(const std::string &text, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += text;
    return out;
}

const std::string E_ACUTE = "\xc3\xa9";
const std::string NICHI = "\xe6\x97\xa5"; // one CJK character, three bytes
const std::string U_UMLAUT = "\xc3\xbc";

// The tree every server lists: names of up to 255 bytes whose references run to 765 characters,
// neighbours that share their first 255 characters of reference, and characters some servers
// leave raw in their links. Files hold distinct bytes, so a file served under another's name
// shows.
std::map<std::string, std::string> served_files()
{
    return {
        {repeat(E_ACUTE, 43), pattern_bytes(4000, 1)},
        {repeat(E_ACUTE, 42) + "abcd", pattern_bytes(4001, 2)},
        {repeat(E_ACUTE, 42) + "abc", pattern_bytes(4002, 3)},
        {repeat(NICHI, 25) + ".txt", pattern_bytes(4003, 4)},
        {repeat(NICHI, 85), pattern_bytes(4004, 5)}, // 255 bytes, the longest name there is
        {"[x] (y) {z}.txt", pattern_bytes(4005, 6)},
        {"a b.txt", pattern_bytes(4006, 7)},
        {"caf" + E_ACUTE + ".txt", pattern_bytes(4007, 8)},
        {"plain.bin", pattern_bytes(300000, 9)},
        {"sub dir/" + U_UMLAUT + ".txt", pattern_bytes(4008, 10)},
        {repeat(E_ACUTE, 42) + "dir/" + repeat(NICHI, 80) + ".bin", pattern_bytes(4009, 11)},
    };
}

// The names readdir gives below `path`, with every name looked up first (which waits for its
// header request), sorted; a directory that does not open gives none, and a test failure.
std::vector<std::string> confirmed_names(const std::string &path)
{
    int err = 0;
    std::set<std::string> names = list_dir_confirmed(path, &err);
    EXPECT_EQ(err, 0) << path << ": " << strerror(err);
    return std::vector<std::string>(names.begin(), names.end());
}

// The names directly below `dir` ("" for the root) among the served files, sorted.
std::vector<std::string> names_below(const std::map<std::string, std::string> &files, const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &[path, bytes] : files) {
        if (path.compare(0, dir.size(), dir) != 0)
            continue;
        std::string rest = path.substr(dir.size());
        names.insert(rest.substr(0, rest.find('/')));
    }
    return std::vector<std::string>(names.begin(), names.end());
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

} // namespace

// Each server lists the tree its own way (references encoded or raw, relative or from the
// server root, directories with or without their "/"): every name shows once, under its own
// name, with its size, and reads byte for byte as served, in every directory.
TEST(Links, LongAndRawNamesOnEveryServer)
{
    REQUIRE_FUSE();
    std::map<std::string, std::string> files = served_files();
    TempDir tree("links-tree");
    std::vector<TreeEntry> entries;
    for (const auto &[path, bytes] : files)
        entries.push_back({path, bytes});
    ASSERT_TRUE(make_tree(tree.path(), entries));

    EveryServer every(tree.path(), false, false);
    std::string why;
    ASSERT_TRUE(every.start(&why)) << why;
    struct {
        const char *what;
        std::string url;
        std::string unserved = ""; // a file the server itself cannot serve: not listed
    } servers[] = {
        {"nginx", every.nginx.url("/")},
        {"Apache", every.apache.url("/")},
        {"lighttpd", every.lighttpd.url("/")},
        {"h2o", every.h2o.url("/")},
        {"caddy", every.caddy.url("/")},
        {"serve", every.serve.url("/"), repeat(NICHI, 85)}, // it answers 500 for this name
        {"http-server", every.http_server.url("/")},
    };
    std::vector<std::string> dirs = {"", "sub dir/", repeat(E_ACUTE, 42) + "dir/"};
    for (const auto &server : servers) {
        SCOPED_TRACE(server.what);
        time_t started = time(nullptr) - 1;
        Mount m(server.url);
        ASSERT_TRUE(m.start()) << m.error();
        std::map<std::string, std::string> listed = files;
        listed.erase(server.unserved);
        for (const std::string &dir : dirs) {
            std::vector<std::string> want = names_below(listed, dir);
            EXPECT_EQ(confirmed_names(m.path() + "/" + dir), want) << "in /" << dir;
        }
        for (const auto &[path, bytes] : listed) {
            std::string mounted = m.path() + "/" + path;
            struct stat st;
            ASSERT_EQ(stat(mounted.c_str(), &st), 0) << path << ": " << strerror(errno);
            EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size())) << path;
            EXPECT_EQ(sha256_file(mounted), sha256_hex(bytes)) << path;
            // One time for all three: nothing here is accessed or changed but by the server.
            EXPECT_EQ(st.st_atime, st.st_mtime) << path;
            EXPECT_EQ(st.st_ctime, st.st_mtime) << path;
        }
        // The root has the time of its page, as every directory has: never 1970.
        struct stat root;
        ASSERT_EQ(stat(m.path().c_str(), &root), 0);
        EXPECT_GE(root.st_mtime, started - 24 * 3600) << "the root's time";
        EXPECT_LE(root.st_mtime, time(nullptr) + 1) << "the root's time";
        EXPECT_EQ(root.st_ctime, root.st_mtime);
        EXPECT_EQ(m.stop(), 0);
        std::string log = m.stderr_text();
        EXPECT_FALSE(contains(log, "HTTP 404")) << log;
        // A name its server fails is said, as what it is: a failure, not an absence.
        if (server.unserved.empty()) {
            EXPECT_FALSE(contains(log, "Failed to initialize")) << log;
            EXPECT_FALSE(contains(log, "Warning:")) << log;
        }
    }
}

// A hand-made listing: absolute links to its own server are entries like relative ones, a file
// is asked for with its query, and links to mail, scripts, data, phones and other protocols are
// no entries and cost no request. So `ls -l` of it succeeds.
TEST(Links, AHandMadePageOfEveryKindOfLink)
{
    REQUIRE_FUSE();
    TempDir tree("links-page");
    ASSERT_TRUE(make_tree(tree.path(), {{"page/abs.bin", pattern_bytes(3000, 20)},
                                        {"page/q.bin", pattern_bytes(3001, 21)},
                                        {"page/sub/in.txt", "in"},
                                        {"page/rooted.txt", "rooted"}}));
    Nginx nginx(tree.path(), true);
    ASSERT_TRUE(nginx.start()) << nginx.error();
    std::string page = "<html><body>\n"
                       "<a href=\"" +
                       nginx.url("/page/abs.bin") +
                       "\">same origin, absolute</a>\n"
                       "<a href=\"q.bin?v=1&amp;w=2\">a file with a query</a>\n"
                       "<a href=\"sub/?sort=name\">a directory with a query</a>\n"
                       "<a href=\"//127.0.0.1:" +
                       std::to_string(nginx.port()) +
                       "/page/rooted.txt\">no scheme</a>\n"
                       "<a href=\"mailto:x@example.invalid\">mail</a>\n"
                       "<a href=\"javascript:void(0)\">script</a>\n"
                       "<a href=\"data:text/plain,x\">data</a>\n"
                       "<a href=\"tel:+1234\">phone</a>\n"
                       "<a href=\"ftp://127.0.0.1/page/f.txt\">ftp</a>\n"
                       "<a href=\"?C=N;O=D\">sort</a> <a href=\"#top\">top</a>\n"
                       "</body></html>\n";
    ASSERT_TRUE(write_file(tree.at("page/index.html"), page));
    Mount m(nginx.url("/page/"));
    ASSERT_TRUE(m.start()) << m.error();
    EXPECT_EQ(confirmed_names(m.path()), (std::vector<std::string>{"abs.bin", "q.bin", "rooted.txt", "sub"}));
    EXPECT_EQ(read_file(m.path() + "/abs.bin"), pattern_bytes(3000, 20));
    EXPECT_EQ(read_file(m.path() + "/q.bin"), pattern_bytes(3001, 21));
    EXPECT_EQ(read_file(m.path() + "/sub/in.txt"), "in");
    EXPECT_EQ(read_file(m.path() + "/rooted.txt"), "rooted");
    EXPECT_EQ(m.stop(), 0);
    // Every request was for an entry, the file with its query.
    ASSERT_TRUE(nginx.wait_for(1, "GET", "/page/q.bin"));
    for (const LoggedRequest &r : nginx.requests()) {
        EXPECT_TRUE(r.uri == "/page/" || r.uri.starts_with("/page/abs.bin") ||
                    r.uri == "/page/q.bin?v=1&w=2" || r.uri.starts_with("/page/sub") ||
                    r.uri == "/page/rooted.txt")
            << r.method << " " << r.uri;
        EXPECT_NE(r.status, 404) << r.method << " " << r.uri;
    }
}

// A listing page crosses the network compressed when the server will; reads and header
// requests never ask for compression, so that sizes and ranges are of the file as stored. A
// user's own Accept-Encoding header, which a server then takes for every request, changes
// neither.
TEST(Links, CompressedListings)
{
    REQUIRE_FUSE();
    TempDir tree("links-gzip");
    std::vector<TreeEntry> entries;
    for (int i = 0; i < 200; i++)
        entries.push_back(
            {"file-with-a-longish-name-" + std::to_string(i) + ".bin", pattern_bytes(1000 + i, i)});
    entries.push_back({"big.bin", pattern_bytes(500000, 99)});
    ASSERT_TRUE(make_tree(tree.path(), entries));
    // Everything compressible is compressed, files too (a 200 of the whole file, which nginx
    // sends for a range request it compresses).
    Nginx nginx(tree.path(), {.log_headers = {"Accept-Encoding"},
                              .locations = {"gzip on; gzip_min_length 0; gzip_types text/html "
                                            "application/octet-stream;"}});
    ASSERT_TRUE(nginx.start()) << nginx.error();
    for (bool user_header : {false, true}) {
        SCOPED_TRACE(user_header ? "with --http-header Accept-Encoding" : "plain");
        Mount m(nginx.url("/"), user_header
                                    ? std::vector<std::string>{"--http-header", "Accept-Encoding: gzip"}
                                    : std::vector<std::string>{});
        ASSERT_TRUE(m.start()) << m.error();
        std::vector<std::string> names = confirmed_names(m.path());
        EXPECT_EQ(names.size(), entries.size());
        for (const TreeEntry &e : entries) {
            struct stat st;
            ASSERT_EQ(stat((m.path() + "/" + e.path).c_str(), &st), 0) << e.path;
            EXPECT_EQ(st.st_size, static_cast<off_t>(e.bytes.size())) << e.path;
        }
        EXPECT_EQ(sha256_file(m.path() + "/big.bin"), sha256_hex(pattern_bytes(500000, 99)));
        EXPECT_EQ(m.stop(), 0);
    }
    ASSERT_TRUE(nginx.wait_for(2, "GET", "/"));
    size_t pages = 0;
    for (const LoggedRequest &r : nginx.requests()) {
        auto encoding = r.headers.find("Accept-Encoding");
        if (r.uri == "/") {
            pages++;
            ASSERT_NE(encoding, r.headers.end()) << "the listing page is asked for compressed";
            EXPECT_TRUE(contains(encoding->second, "gzip")) << encoding->second;
        } else {
            EXPECT_EQ(encoding, r.headers.end())
                << r.method << " " << r.uri << " asked for " << encoding->second;
        }
    }
    EXPECT_EQ(pages, 2u);
}

// A directory page that is no listing of any kind (here a text file that nginx serves as its
// index) is an empty directory, said once, naming the URL and what the page was. (In the place
// of the mounted URL it is a file, and nothing is mounted.)
TEST(Links, APageThatIsNoListingSaysSo)
{
    REQUIRE_FUSE();
    TempDir tree("links-text");
    ASSERT_TRUE(make_tree(tree.path(), {{"a.txt", "a"}, {"sub/notes.txt", "just notes"}, {"sub/b.txt", "b"}}));
    Nginx nginx(tree.path(), {.locations = {"location /sub/ { index notes.txt; }"}});
    ASSERT_TRUE(nginx.start()) << nginx.error();
    Mount m(nginx.url("/"));
    ASSERT_TRUE(m.start()) << m.error();
    int err = 0;
    EXPECT_EQ(list_dir(m.path(), &err), (std::set<std::string>{"a.txt", "sub"}));
    EXPECT_TRUE(list_dir(m.path() + "/sub", &err).empty());
    EXPECT_EQ(m.stop(), 0);
    std::string log = m.stderr_text();
    EXPECT_EQ(occurrences(log, "Warning:"), 1u) << log;
    EXPECT_TRUE(
        contains(log, nginx.url("/sub/") + " lists no entries: its Content-Type is application/octet-stream, not HTML"))
        << log;
}
