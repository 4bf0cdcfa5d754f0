// Remembered directories through real mounts: a second `ls -l` within --dir-cache-time asks the
// server nothing, listings that carry sizes and times (nginx's JSON and XML, caddy's JSON) need
// no header requests and give the files' own, changes on the server show after the time and at
// once after SIGHUP, and an entry whose header request failed stays hidden within the time.
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "integration/support/harness.h"
#include "integration/support/servers.h"
#include "servers/fault_server.h"

namespace
{

struct Shown {
    bool dir;
    off_t size;
    time_t mtime;
    bool operator==(const Shown &o) const = default;
};

// What `ls -l` of `dir` shows: every name, looked up.
std::map<std::string, Shown> ls_l(const std::string &dir)
{
    int err = 0;
    std::map<std::string, Shown> shown;
    for (const std::string &name : list_dir_confirmed(dir, &err)) {
        struct stat st {
        };
        EXPECT_EQ(stat((dir + "/" + name).c_str(), &st), 0) << name;
        shown[name] = {S_ISDIR(st.st_mode), S_ISDIR(st.st_mode) ? 0 : st.st_size, st.st_mtime};
    }
    EXPECT_EQ(err, 0);
    return shown;
}

// The same of the tree the server serves.
std::map<std::string, Shown> ls_l_disk(const std::string &dir)
{
    std::map<std::string, Shown> shown;
    int err = 0;
    for (const std::string &name : list_dir(dir, &err)) {
        struct stat st {
        };
        EXPECT_EQ(stat((dir + "/" + name).c_str(), &st), 0) << name;
        shown[name] = {S_ISDIR(st.st_mode), S_ISDIR(st.st_mode) ? 0 : st.st_size, st.st_mtime};
    }
    return shown;
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// A tree whose names need encoding and whose times differ.
bool make_times_tree(const std::string &root)
{
    if (!make_tree(root, {{"a b.txt", pattern_bytes(1000, 1)},
                          {"big.bin", pattern_bytes(70000, 2)},
                          {"caf\xc3\xa9 #1.txt", "x"},
                          {"empty.txt", ""},
                          {"sub dir/in.txt", "in"}}))
        return false;
    return set_mtime(root + "/a b.txt", 1600000000) && set_mtime(root + "/big.bin", 1700000123) &&
           set_mtime(root + "/sub dir", 1650000000);
}

} // namespace

TEST(RememberMount, ASecondListingWithinTheTimeAsksNothing)
{
    REQUIRE_FUSE();
    TempDir tree("remember-tree");
    ASSERT_TRUE(make_times_tree(tree.path()));
    const auto disk = ls_l_disk(tree.path());
    struct {
        const char *what;
        const char *format; // nginx's autoindex_format, or null for caddy
        bool exact;         // the listing gives sizes and times: no header request
    } cases[] = {
        {"nginx html", "html", false},
        {"nginx json", "json", true},
        {"nginx xml", "xml", true},
        {"caddy json", nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Nginx> nginx;
        std::unique_ptr<Caddy> caddy;
        std::string url;
        if (c.format) {
            nginx = std::make_unique<Nginx>(
                tree.path(),
                NginxOptions{.access_log = true, .locations = {std::string("autoindex_format ") + c.format + ";"}});
            ASSERT_TRUE(nginx->start()) << nginx->error();
            url = nginx->url("/");
        } else {
            caddy = std::make_unique<Caddy>(tree.path());
            ASSERT_TRUE(caddy->start()) << caddy->error();
            url = caddy->url("/");
        }
        // Requests of a method so far.
        auto asked = [&](const std::string &method) {
            return nginx ? nginx->count(method) : occurrences(caddy->log(), "\"method\":\"" + method + "\"");
        };
        Mount m(url);
        ASSERT_TRUE(m.start()) << m.error();
        auto first = ls_l(m.path());
        auto first_sub = ls_l(m.path() + "/sub dir");
        // A server logs a request once it has answered it, a moment after the answer is out:
        // the two listings, and the header requests of the six entries of an HTML listing, are
        // counted once all are in its log (5 s at most).
        size_t head_requests = c.exact ? 0 : 6;
        for (int i = 0; i < 500 && (asked("GET") < 2 || asked("HEAD") < head_requests); i++)
            sleep_ms(10);
        size_t gets = asked("GET"), heads = asked("HEAD");
        EXPECT_EQ(ls_l(m.path()), first);
        EXPECT_EQ(ls_l(m.path() + "/sub dir"), first_sub);
        EXPECT_EQ(asked("GET"), gets);
        EXPECT_EQ(asked("HEAD"), heads);
        EXPECT_EQ(first_sub, (std::map<std::string, Shown>{{"in.txt", ls_l_disk(tree.path() + "/sub dir")["in.txt"]}}));
        if (c.exact) {
            // The listing's sizes and times are the files' own, without a header request.
            EXPECT_EQ(first, disk);
            EXPECT_EQ(heads, 0u);
        } else {
            ASSERT_EQ(first.size(), disk.size());
            for (const auto &[name, shown] : disk)
                EXPECT_EQ(first[name].size, shown.size) << name;
        }
        EXPECT_EQ(read_file(m.path() + "/big.bin"), pattern_bytes(70000, 2));
        EXPECT_EQ(m.stop(), 0);
    }
}

TEST(RememberMount, ChangesShowAfterTheTimeAndAtOnceAfterSighup)
{
    REQUIRE_FUSE();
    for (const char *format : {"html", "json"}) {
        SCOPED_TRACE(format);
        TempDir tree("remember-change");
        ASSERT_TRUE(make_tree(tree.path(), {{"a.txt", "a"}, {"sub/in.txt", "in"}}));
        Nginx nginx(tree.path(),
                    {.access_log = true, .locations = {std::string("autoindex_format ") + format + ";"}});
        ASSERT_TRUE(nginx.start()) << nginx.error();
        Mount m(nginx.url("/"), {"--dir-cache-time", "3"});
        ASSERT_TRUE(m.start()) << m.error();
        int err = 0;
        EXPECT_EQ(list_dir(m.path(), &err), (std::set<std::string>{"a.txt", "sub"}));
        EXPECT_EQ(list_dir(m.path() + "/sub", &err), std::set<std::string>{"in.txt"});
        ASSERT_TRUE(write_file(tree.at("b.txt"), "bb"));
        ASSERT_TRUE(write_file(tree.at("sub/new.txt"), "new"));
        // Within the time the tables answer as they were.
        EXPECT_EQ(list_dir(m.path(), &err), (std::set<std::string>{"a.txt", "sub"}));
        EXPECT_EQ(list_dir(m.path() + "/sub", &err), std::set<std::string>{"in.txt"});
        // After it, a listing answers at once, and the change shows as soon as the listing is
        // fetched again.
        std::set<std::string> now;
        for (int i = 0; i < 80 && now.count("b.txt") == 0; i++) {
            sleep_ms(100);
            now = list_dir(m.path(), &err);
        }
        EXPECT_EQ(now, (std::set<std::string>{"a.txt", "b.txt", "sub"}));
        EXPECT_EQ(read_file(m.path() + "/b.txt"), "bb");

        // SIGHUP: the next listing is the server's, below the root too.
        ASSERT_EQ(unlink(tree.at("a.txt").c_str()), 0);
        ASSERT_TRUE(write_file(tree.at("c.txt"), "ccc"));
        ASSERT_TRUE(write_file(tree.at("sub/newer.txt"), "newer"));
        ASSERT_TRUE(m.refresh_signal());
        EXPECT_EQ(list_dir(m.path(), &err), (std::set<std::string>{"b.txt", "c.txt", "sub"}));
        EXPECT_EQ(list_dir(m.path() + "/sub", &err), (std::set<std::string>{"in.txt", "new.txt", "newer.txt"}));
        EXPECT_EQ(read_file(m.path() + "/c.txt"), "ccc");
        // The kernel keeps what it was told of a name for a second: asked until it lets go.
        struct stat st {
        };
        bool gone = false;
        for (int i = 0; i < 50 && !gone; i++) {
            gone = stat((m.path() + "/a.txt").c_str(), &st) == -1 && errno == ENOENT;
            if (!gone)
                sleep_ms(100);
        }
        EXPECT_TRUE(gone);
        EXPECT_TRUE(m.mounted());
        EXPECT_EQ(m.stop(), 0);
    }
}

TEST(RememberMount, AFailedEntryStaysHiddenWithinTheTime)
{
    REQUIRE_FUSE();
    FaultServer server;
    server.add_page("/", listing_page("/", {"good.bin", "gone.bin"}));
    server.add_file("/good.bin", "good");
    ASSERT_TRUE(server.start());
    Mount m(server.url("/"));
    ASSERT_TRUE(m.start()) << m.error();
    int err = 0;
    EXPECT_EQ(list_dir_confirmed(m.path(), &err), std::set<std::string>{"good.bin"});
    // Every listing after that leaves it out, and nothing asks for it again.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(list_dir(m.path(), &err), std::set<std::string>{"good.bin"});
    EXPECT_EQ(server.count("HEAD", "/gone.bin"), 1u);
    EXPECT_EQ(server.count("GET", "/"), 1u);
    EXPECT_EQ(m.stop(), 0);
}
