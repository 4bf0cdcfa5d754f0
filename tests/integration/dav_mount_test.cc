// Mounts of WebDAV shares, one table over Apache's mod_dav, nginx's dav-ext, rclone's and npm
// webdav-server's: names, types, sizes and times from one PROPFIND per directory, the bytes of
// a file of some MiB, and no header request, as the program sent them (libcurl's trace) and as
// the server logged them. Then the servers that write a name with a colon raw (webfsd, WEBrick),
// whose files keep their names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "integration/support/harness.h"
#include "integration/support/shares.h"
#include "servers/fault_server.h"

namespace
{

const time_t T = 1796120430; // Tue, 01 Dec 2026 10:20:30 GMT

// Every name the tree holds, the awkward ones included, with its bytes; directories end in "/".
std::vector<TreeEntry> share_tree(const std::string &big)
{
    return {
        {"a b.txt", "blank"},
        {"café.txt", "e acute"},
        {"日本語.txt", "nihongo"},
        {"p+q&r%s#t?.txt", "plus and so on"},
        {"empty", ""},
        {"big.bin", big},
        {"sub dir/inner.txt", "inner"},
    };
}

size_t count_of(const std::vector<std::string> &items, const std::string &item)
{
    size_t n = 0;
    for (const std::string &i : items)
        n += i == item;
    return n;
}

} // namespace

TEST(DavShares, ListWithOnePropfindPerDirectoryAndNoHeaderRequest)
{
    REQUIRE_FUSE();
    const std::string big = pattern_bytes((3 << 20) + 12345, 31);
    TempDir tree("dav-tree");
    ASSERT_TRUE(make_tree(tree.path(), share_tree(big)));
    for (const TreeEntry &e : share_tree(big)) {
        ASSERT_TRUE(set_mtime(tree.at(e.path), T)) << e.path;
    }
    ASSERT_TRUE(set_mtime(tree.at("sub dir"), T));
    struct {
        Share::Kind kind;
        std::vector<std::string> args; // webdav-server says it is a share in its reply to a GET
    } cases[] = {
        {Share::APACHE, {"--listing", "dav"}},
        {Share::NGINX, {"--listing", "dav"}},
        {Share::RCLONE, {"--listing", "dav"}},
        {Share::WEBDAV_SERVER, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Share_name(c.kind));
        Share share(c.kind, tree.path());
        ASSERT_TRUE(share.start()) << share.error();
        ProgramOptions opts;
        opts.env = {"TARNWICK_LOG_LEVEL=" + std::to_string(15 | 0x100)}; // with libcurl's trace
        Mount m(share.url(), c.args, opts);
        ASSERT_TRUE(m.start()) << m.error();
        int err = 0;
        EXPECT_EQ(list_dir(m.path(), &err),
                  (std::set<std::string>{"a b.txt", "café.txt", "日本語.txt", "p+q&r%s#t?.txt", "empty",
                                         "big.bin", "sub dir"}));
        EXPECT_EQ(err, 0);
        for (const TreeEntry &e : share_tree(big)) {
            SCOPED_TRACE(e.path);
            struct stat st {
            };
            ASSERT_EQ(stat((m.path() + "/" + e.path).c_str(), &st), 0) << strerror(errno);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_size, static_cast<off_t>(e.bytes.size()));
            EXPECT_EQ(st.st_mtime, T);
        }
        struct stat st {
        };
        ASSERT_EQ(stat((m.path() + "/sub dir").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(read_file(m.path() + "/sub dir/inner.txt"), "inner");
        EXPECT_EQ(read_file(m.path() + "/p+q&r%s#t?.txt"), "plus and so on");
        EXPECT_EQ(sha256_file(m.path() + "/big.bin"), sha256_hex(big));
        EXPECT_EQ(m.stop(), 0);

        std::string trace = m.stderr_text();
        EXPECT_FALSE(contains(trace, "> HEAD ")) << trace.substr(0, 4000);
        EXPECT_TRUE(contains(trace, "> PROPFIND /sub%20dir/ HTTP/1.1")) << trace.substr(0, 4000);
        if (share.logs_requests()) {
            std::vector<std::string> methods = share.methods();
            EXPECT_EQ(count_of(methods, "HEAD"), 0u) << share.log();
            EXPECT_EQ(count_of(methods, "PROPFIND"), 2u) << share.log(); // the root and "sub dir"
        }
    }
}

// A share forced on a server that is none fails the mount and says what the server answered.
TEST(DavShares, ForcedOnAServerWithoutWebdavFailsClearly)
{
    REQUIRE_FUSE();
    TempDir tree("dav-none");
    ASSERT_TRUE(make_tree(tree.path(), {{"a.txt", "a"}}));
    Share webfsd(Share::WEBFSD, tree.path());
    ASSERT_TRUE(webfsd.start()) << webfsd.error();
    TempDir mnt("dav-none-mnt");
    RunResult r = run_program({"-f", "--listing", "dav", webfsd.url(), mnt.path()});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(contains(r.err, webfsd.url())) << r.err;
    EXPECT_FALSE(contains(r.err, "Fatal")) << r.err;
}

// webfsd and WEBrick write "a:b.txt" as href="a:b.txt": the file is there under its name.
TEST(ColonNames, ServersThatWriteThemRawListThem)
{
    REQUIRE_FUSE();
    TempDir tree("colon-tree");
    ASSERT_TRUE(make_tree(tree.path(), {{"a:b.txt", "colon"}, {"c:d/e.txt", "inside"}, {"plain.txt", "p"}}));
    for (Share::Kind kind : {Share::WEBFSD, Share::WEBRICK}) {
        SCOPED_TRACE(Share_name(kind));
        Share server(kind, tree.path());
        ASSERT_TRUE(server.start()) << server.error();
        Mount m(server.url());
        ASSERT_TRUE(m.start()) << m.error();
        int err = 0;
        EXPECT_EQ(list_dir_confirmed(m.path(), &err), (std::set<std::string>{"a:b.txt", "c:d", "plain.txt"}));
        EXPECT_EQ(read_file(m.path() + "/a:b.txt"), "colon");
        EXPECT_EQ(read_file(m.path() + "/c:d/e.txt"), "inside");
        EXPECT_EQ(m.stop(), 0);
    }
}
