// A server that changes under the mount, through real mounts: every open reads the version of
// the file it began with (its old bytes, or an error) and never a byte of another; opens after
// the change read the new file, also with the cache and after a remount; a fresh open that meets
// a change follows it; a name the server has is found before the directory is listed again; and
// a server that does not answer gives errors, never absences.
//
// The server's files change between two reads of the test (nginx serves the new file from its
// next request on); the scripted server changes them at an exact request. Refreshes are asked
// for with SIGHUP, whose handling the mount reports with a line the test waits for.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "integration/support/harness.h"
#include "servers/fault_server.h"

namespace
{

const size_t MIB = 1 << 20;
const time_t OLD_TIME = 1600000000;
const time_t NEW_TIME = 1600000100;

// Lists the directory again (after SIGHUP: waited for) and looks the file up, which waits for
// its entry's new header request.
void refresh(const Mount &m, const std::string &name)
{
    ASSERT_TRUE(m.refresh_signal());
    int err = 0;
    list_dir(m.path(), &err);
    EXPECT_EQ(err, 0);
    struct stat st {
    };
    stat((m.path() + "/" + name).c_str(), &st);
}

// Puts a new file in place of the old one at once (a rename), as a publisher does.
void replace(const TempDir &tree, const std::string &name, const std::string &bytes, time_t mtime)
{
    std::string tmp = tree.path() + "/../" + name + ".new-" + std::to_string(getpid());
    ASSERT_TRUE(write_file(tmp, bytes));
    ASSERT_TRUE(set_mtime(tmp, mtime));
    ASSERT_EQ(rename(tmp.c_str(), tree.at(name).c_str()), 0) << strerror(errno);
}

// Reads on with read() in pieces of 64 KiB, as cat does, until the end or an error: the bytes,
// and the errno of the read that failed (0 at the end).
std::string read_on(int fd, int *err)
{
    std::string got;
    std::string buf(64 * 1024, '\0');
    *err = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) {
            *err = errno;
            return got;
        }
        if (n == 0)
            return got;
        got.append(buf.data(), static_cast<size_t>(n));
    }
}

struct Variant {
    const char *format; // nginx's autoindex_format
    bool cached;
    std::string name() const { return std::string(format) + (cached ? ", cached" : ", uncached"); }
};

const Variant VARIANTS[] = {{"html", false}, {"html", true}, {"json", false}, {"json", true}};

std::unique_ptr<Nginx> start_nginx(const std::string &root, const char *format)
{
    auto nginx = std::make_unique<Nginx>(
        root, NginxOptions{.access_log = true, .locations = {std::string("autoindex_format ") + format + ";"}});
    EXPECT_TRUE(nginx->start()) << nginx->error();
    return nginx;
}

std::vector<std::string> mount_args(const Variant &s, const std::string &cache_dir)
{
    std::vector<std::string> args = {"--dl-seg-size", "1", "--dir-cache-time", "3600"};
    if (s.cached) {
        args.insert(args.end(), {"--cache", "--cache-location", cache_dir});
    }
    return args;
}

} // namespace

// The case of one open that read the old file while another read the new one: the second open
// must not get bytes the first one put into the kernel's page cache of the file.
TEST(ChangeMount, TwoVersionsNeverMeetInOneOpen)
{
    REQUIRE_FUSE();
    for (const Variant &s : VARIANTS) {
        SCOPED_TRACE(s.name());
        TempDir tree("change-tree"), cache("change-cache");
        ASSERT_TRUE(write_file(tree.at("f.bin"), pattern_bytes(4 * MIB, 1)));
        ASSERT_TRUE(set_mtime(tree.at("f.bin"), OLD_TIME));
        auto nginx = start_nginx(tree.path(), s.format);
        Mount m(nginx->url("/"), mount_args(s, cache.path()));
        ASSERT_TRUE(m.start()) << m.error();
        std::string path = m.path() + "/f.bin";

        int a = open(path.c_str(), O_RDONLY);
        ASSERT_GE(a, 0);
        int err = 0;
        EXPECT_EQ(pattern_check(pread_all(a, MIB, 0, &err), 0, 1), "");
        replace(tree, "f.bin", pattern_bytes(4 * MIB, 2), NEW_TIME);
        refresh(m, "f.bin");
        int b = open(path.c_str(), O_RDONLY);
        ASSERT_GE(b, 0);
        // The first open reads on in the old file: its bytes, or an error.
        std::string third = pread_all(a, MIB, 2 * MIB, &err);
        if (err == 0) {
            EXPECT_EQ(pattern_check(third, 2 * MIB, 1), "");
        } else {
            EXPECT_EQ(err, EIO);
        }
        // The second reads the new file, every byte of it.
        std::string whole = pread_all(b, 4 * MIB + 1, 0, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(whole.size(), 4 * MIB);
        EXPECT_EQ(pattern_check(whole, 0, 2), "");
        close(a);
        close(b);
        EXPECT_EQ(pattern_check(read_file(path), 0, 2), "");
        struct stat st {
        };
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, NEW_TIME);
        EXPECT_EQ(m.stop(), 0);
    }
}

// A file that shrinks on the server under an open that reads on: the open gets its old bytes
// to its old end, or an error; never an end of file where its file had none.
TEST(ChangeMount, AnOldOpenNeverEndsShortWithoutAnError)
{
    REQUIRE_FUSE();
    for (const Variant &s : VARIANTS) {
        SCOPED_TRACE(s.name());
        TempDir tree("change-tree"), cache("change-cache");
        ASSERT_TRUE(write_file(tree.at("f.bin"), pattern_bytes(8 * MIB, 1)));
        ASSERT_TRUE(set_mtime(tree.at("f.bin"), OLD_TIME));
        auto nginx = start_nginx(tree.path(), s.format);
        Mount m(nginx->url("/"), mount_args(s, cache.path()));
        ASSERT_TRUE(m.start()) << m.error();
        std::string path = m.path() + "/f.bin";

        int a = open(path.c_str(), O_RDONLY);
        ASSERT_GE(a, 0);
        std::string head(MIB + MIB / 2, '\0');
        ASSERT_EQ(read(a, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        replace(tree, "f.bin", pattern_bytes(6000000, 2), NEW_TIME);
        refresh(m, "f.bin");
        int err = 0;
        std::string rest = read_on(a, &err);
        close(a);
        std::string got = head + rest;
        EXPECT_EQ(pattern_check(got, 0, 1), "");
        if (err == 0) {
            EXPECT_EQ(got.size(), 8 * MIB) << "an end of file at " << got.size() << " without an error";
        } else {
            EXPECT_EQ(err, EIO) << strerror(err);
        }
        // A new open reads the new file.
        std::string now = read_file(path);
        EXPECT_EQ(now.size(), 6000000u);
        EXPECT_EQ(pattern_check(now, 0, 2), "");
        EXPECT_EQ(m.stop(), 0);
    }
}

// With the cache: the old Cache stays with its open, a new open gets a Cache of the new file,
// and what is kept on disk is the new file's, for the next open and the next mount.
TEST(ChangeMount, TheCacheKeepsEachVersionApart)
{
    REQUIRE_FUSE();
    for (const char *format : {"html", "json"}) {
        for (size_t new_size : {4 * MIB, static_cast<size_t>(6000000)}) {
            SCOPED_TRACE(std::string(format) + ", new size " + std::to_string(new_size));
            Variant s{format, true};
            TempDir tree("change-tree"), cache("change-cache");
            ASSERT_TRUE(write_file(tree.at("f.bin"), pattern_bytes(4 * MIB, 1)));
            ASSERT_TRUE(set_mtime(tree.at("f.bin"), OLD_TIME));
            auto nginx = start_nginx(tree.path(), s.format);
            std::string path;
            {
                Mount m(nginx->url("/"), mount_args(s, cache.path()));
                ASSERT_TRUE(m.start()) << m.error();
                path = m.path() + "/f.bin";
                int a = open(path.c_str(), O_RDONLY);
                ASSERT_GE(a, 0);
                int err = 0;
                EXPECT_EQ(pattern_check(pread_all(a, 4 * MIB, 0, &err), 0, 1), "");
                replace(tree, "f.bin", pattern_bytes(new_size, 2), NEW_TIME);
                refresh(m, "f.bin");
                // While the old open holds its Cache, a new open reads the new file.
                std::string now = read_file(path);
                EXPECT_EQ(now.size(), new_size);
                EXPECT_EQ(pattern_check(now, 0, 2), "");
                // The old open still has its bytes.
                EXPECT_EQ(pattern_check(pread_all(a, MIB, 3 * MIB, &err), 3 * MIB, 1), "");
                close(a);
                now = read_file(path);
                EXPECT_EQ(now.size(), new_size);
                EXPECT_EQ(pattern_check(now, 0, 2), "");
                struct stat st {
                };
                EXPECT_EQ(stat(path.c_str(), &st), 0);
                EXPECT_EQ(static_cast<size_t>(st.st_size), new_size);
                EXPECT_EQ(st.st_mtime, NEW_TIME);
                EXPECT_EQ(m.stop(), 0);
            }
            // The next mount finds the new file's bytes under the new time.
            Mount m(nginx->url("/"), mount_args(s, cache.path()));
            ASSERT_TRUE(m.start()) << m.error();
            std::string again = read_file(m.path() + "/f.bin");
            EXPECT_EQ(again.size(), new_size);
            EXPECT_EQ(pattern_check(again, 0, 2), "");
            EXPECT_EQ(m.stop(), 0);
        }
    }
}

// A file that changed on the server before the mount knew: the first open that reads it
// follows the change, whatever way it went, and reads the new file whole.
TEST(ChangeMount, AFreshOpenFollowsAChange)
{
    REQUIRE_FUSE();
    struct {
        const char *what;
        std::string before, after;
    } changes[] = {
        {"a line appended", "one\n", "one\ntwo\n"},
        {"cut short", pattern_bytes(300000, 1), pattern_bytes(200000, 2)},
        {"grown past a segment", pattern_bytes(300000, 1), pattern_bytes(3 * MIB + 5, 2)},
    };
    for (const Variant &s : VARIANTS) {
        for (const auto &c : changes) {
            SCOPED_TRACE(s.name() + ", " + c.what);
            TempDir tree("change-tree"), cache("change-cache");
            ASSERT_TRUE(write_file(tree.at("f.txt"), c.before));
            ASSERT_TRUE(set_mtime(tree.at("f.txt"), OLD_TIME));
            auto nginx = start_nginx(tree.path(), s.format);
            Mount m(nginx->url("/"), mount_args(s, cache.path()));
            ASSERT_TRUE(m.start()) << m.error();
            std::string path = m.path() + "/f.txt";
            struct stat st {
            };
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(static_cast<size_t>(st.st_size), c.before.size());
            replace(tree, "f.txt", c.after, NEW_TIME);
            std::string got;
            EXPECT_EQ(try_read_file(path, &got), 0);
            EXPECT_TRUE(got == c.after) << got.size() << " bytes, " << got.substr(0, 16);
            EXPECT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(static_cast<size_t>(st.st_size), c.after.size());
            EXPECT_TRUE(read_file(path) == c.after);
            EXPECT_EQ(m.stop(), 0);
        }
    }
}

// A name that is not in the remembered listing is asked for on the server, once per name for
// the directory time; after SIGHUP, new files and names that were missing open at the first try.
TEST(ChangeMount, ANameTheServerHasIsFound)
{
    REQUIRE_FUSE();
    for (const char *format : {"html", "json"}) {
        SCOPED_TRACE(format);
        TempDir tree("change-tree");
        ASSERT_TRUE(make_tree(tree.path(), {{"a.txt", "a"}, {"sub/in.txt", "in"}}));
        auto nginx = start_nginx(tree.path(), format);
        Mount m(nginx->url("/"), {"--dir-cache-time", "3600"});
        ASSERT_TRUE(m.start()) << m.error();
        int err = 0;
        EXPECT_EQ(list_dir(m.path(), &err), (std::set<std::string>{"a.txt", "sub"}));
        EXPECT_EQ(list_dir(m.path() + "/sub", &err), std::set<std::string>{"in.txt"});

        // Made after the listing: found at once, in the root and below.
        ASSERT_TRUE(write_file(tree.at("new.txt"), "new"));
        ASSERT_TRUE(write_file(tree.at("sub/new2.txt"), "new2"));
        EXPECT_EQ(read_file(m.path() + "/new.txt"), "new");
        EXPECT_EQ(read_file(m.path() + "/sub/new2.txt"), "new2");
        // A name nobody has: one request for a storm of look-ups.
        for (int i = 0; i < 50; i++) {
            struct stat st {
            };
            EXPECT_EQ(stat((m.path() + "/nope.txt").c_str(), &st), -1);
            EXPECT_EQ(errno, ENOENT);
        }
        // (nginx logs a request once it has answered it, a moment after the answer is out.)
        EXPECT_TRUE(nginx->wait_for(1, "HEAD", "/nope.txt"));
        EXPECT_EQ(nginx->count("HEAD", "/nope.txt") + nginx->count("GET", "/nope.txt"), 1u);

        // After SIGHUP, the first open of a file made meanwhile succeeds.
        ASSERT_TRUE(write_file(tree.at("after-hup.txt"), "hup"));
        ASSERT_TRUE(write_file(tree.at("nope.txt"), "now"));
        ASSERT_TRUE(m.refresh_signal());
        EXPECT_EQ(read_file(m.path() + "/after-hup.txt"), "hup");
        EXPECT_EQ(read_file(m.path() + "/nope.txt"), "now");
        EXPECT_EQ(m.stop(), 0);
    }
}

// A server that stops answering during look-ups: errors within the stall budget, never an
// absence, and the mount answers at once when the server is back.
TEST(ChangeMount, AFailureIsNotAnAbsence)
{
    REQUIRE_FUSE();
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "uncached");
        TempDir cache("change-cache");
        FaultServer server;
        server.add_page("/", listing_page("/", {"a.bin", "b.bin", "sub/"}));
        server.add_page("/sub/", listing_page("/sub/", {"in.bin"}));
        server.add_file("/a.bin", pattern_bytes(1000, 1));
        server.add_file("/b.bin", pattern_bytes(1000, 2));
        server.add_file("/sub/in.bin", pattern_bytes(1000, 3));
        // The server stops answering about a.bin and sub/ before the mount first asks.
        server.script("HEAD", "/a.bin", std::vector<Reply>(100, hang()));
        server.script("GET", "/a.bin", std::vector<Reply>(100, hang()));
        server.script("HEAD", "/sub/", std::vector<Reply>(100, hang()));
        server.script("GET", "/sub/", std::vector<Reply>(100, hang()));
        ASSERT_TRUE(server.start());
        std::vector<std::string> args = {"--retry-wait", "0"};
        if (cached)
            args.insert(args.end(), {"--cache", "--cache-location", cache.path()});
        Mount m(server.url("/"), args, {{"TARNWICK_STALL_TIMEOUT=1"}});
        ASSERT_TRUE(m.start()) << m.error();
        EXPECT_EQ(read_file(m.path() + "/b.bin"), pattern_bytes(1000, 2));

        std::string got;
        EXPECT_EQ(try_read_file(m.path() + "/a.bin", &got), EIO);
        int err = 0;
        list_dir(m.path() + "/sub", &err);
        EXPECT_EQ(err, EIO);

        // The server answers again: so does the mount, at the next access.
        server.script("HEAD", "/a.bin", {});
        server.script("GET", "/a.bin", {});
        server.script("HEAD", "/sub/", {});
        server.script("GET", "/sub/", {});
        EXPECT_EQ(try_read_file(m.path() + "/a.bin", &got), 0);
        EXPECT_EQ(got, pattern_bytes(1000, 1));
        EXPECT_EQ(list_dir(m.path() + "/sub", &err), std::set<std::string>{"in.bin"});
        EXPECT_EQ(err, 0);

        // A remembered entry whose server fails stays as it was.
        server.script("HEAD", "/b.bin", std::vector<Reply>(100, status(500)));
        server.script("GET", "/", std::vector<Reply>(100, status(500)));
        ASSERT_TRUE(m.refresh_signal());
        struct stat st {
        };
        EXPECT_EQ(stat((m.path() + "/b.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 1000);
        EXPECT_EQ(list_dir(m.path(), &err), (std::set<std::string>{"a.bin", "b.bin", "sub"}));
        EXPECT_EQ(m.stop(), 0);
    }
}
