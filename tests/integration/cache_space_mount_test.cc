// The cache's bounds and its defences through real mounts: the size limit held while several
// files are read, the order of last reads kept across a remount, the age limit while mounted, a
// disk filled from elsewhere, --cache-clear on a cache in use, a user's directory given as the
// cache, a relative cache location of a detached mount, a file announced at 2^62 bytes, cache
// files damaged on disk (their sums too), a cache of an earlier build, and a table entry that a
// read proved wrong.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "integration/support/harness.h"
#include "servers/fault_server.h"

namespace fs = std::filesystem;

namespace
{

const int64_t MIB = 1 << 20;
// The meta file's header before its bitmap.
const size_t META_HEADER = 28;

// What a directory takes on disk, as du counts it: the allocated blocks of everything in it.
// Files that vanish during the walk (evicted meanwhile) are skipped.
int64_t disk_bytes(const std::string &dir)
{
    int64_t total = 0;
    std::error_code ec;
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0)
        total += static_cast<int64_t>(st.st_blocks) * 512;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (lstat(it->path().c_str(), &st) == 0)
            total += static_cast<int64_t>(st.st_blocks) * 512;
    }
    return total;
}

std::vector<std::string> cache_args(const std::string &location, std::vector<std::string> more = {})
{
    std::vector<std::string> args = {"--cache", "--cache-location", location, "--dl-seg-size", "1"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

size_t occurrences_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Waits (at most timeout_ms) until `done` holds.
template <typename F> bool eventually(F done, int timeout_ms)
{
    for (long long end = now_ms() + timeout_ms; !done();) {
        if (now_ms() > end)
            return false;
        sleep_ms(20);
    }
    return true;
}

// The whole file, read in pieces of 1 MiB with a pause after each, so that a test can look at
// the cache between them. "" on success, else what went wrong.
std::string read_slowly(const std::string &path, size_t size, uint32_t seed, int pause_ms)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "cannot open " + path;
    std::string result;
    for (size_t at = 0; at < size && result.empty(); at += MIB) {
        int err = 0;
        std::string got = pread_all(fd, std::min<size_t>(MIB, size - at), static_cast<off_t>(at), &err);
        result = err ? "errno " + std::to_string(err) : pattern_check(got, at, seed);
        sleep_ms(pause_ms);
    }
    close(fd);
    return result.empty() ? "" : path + ": " + result;
}

} // namespace

TEST(CacheSpaceMount, TheLimitHoldsWhileSeveralFilesAreRead)
{
    REQUIRE_FUSE();
    const size_t SIZE = 3 * MIB + 1000; // four segments of 1 MiB, the last one short
    const int FILES = 9;
    TempDir tree("limittree"), cache("limitcache");
    std::vector<TreeEntry> entries;
    for (int i = 0; i < FILES; i++)
        entries.push_back({"f" + std::to_string(i) + ".bin", pattern_bytes(SIZE, i)});
    ASSERT_TRUE(make_tree(tree.path(), entries));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    const int64_t LIMIT = 8 * MIB;
    Mount m(nginx.url(), cache_args(cache.path(), {"--cache-limit", "8M"}));
    ASSERT_TRUE(m.start()) << m.error();

    std::atomic<bool> reading{true};
    std::atomic<int64_t> most{0};
    std::thread sampler([&] {
        while (reading.load()) {
            int64_t now = disk_bytes(cache.path());
            if (now > most.load())
                most.store(now);
            sleep_ms(5);
        }
    });
    // Three readers at once, each over every third file, twice: the second pass finds most files
    // evicted and fetches them again.
    std::vector<std::string> results(3);
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&, r] {
            for (int pass = 0; pass < 2; pass++)
                for (int i = r; i < FILES && results[r].empty(); i += 3)
                    results[r] = read_slowly(m.path() + "/f" + std::to_string(i) + ".bin", SIZE, i, 2);
        });
    }
    for (auto &t : readers)
        t.join();
    reading.store(false);
    sampler.join();
    for (const auto &result : results)
        EXPECT_EQ(result, "");
    // At most the limit and one segment, at every sampled moment and at the end.
    EXPECT_LE(most.load(), LIMIT + MIB);
    EXPECT_LE(disk_bytes(cache.path()), LIMIT + MIB);
    EXPECT_GT(most.load(), LIMIT / 2) << "the cache was used";
    EXPECT_TRUE(m.mounted());
    EXPECT_EQ(m.stop(), 0);
}

TEST(CacheSpaceMount, ARemountKeepsTheOrderOfLastReads)
{
    REQUIRE_FUSE();
    const size_t SIZE = 2 * MIB;
    TempDir tree("ordertree"), cache("ordercache");
    ASSERT_TRUE(make_tree(tree.path(), {{"a.bin", pattern_bytes(SIZE, 1)},
                                        {"b.bin", pattern_bytes(SIZE, 2)},
                                        {"c.bin", pattern_bytes(SIZE, 3)},
                                        {"d.bin", pattern_bytes(SIZE, 4)}}));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    {
        Mount m(nginx.url(), cache_args(cache.path()));
        ASSERT_TRUE(m.start()) << m.error();
        // Read in an order that is not the names' order.
        for (const char *name : {"c.bin", "a.bin", "b.bin"}) {
            EXPECT_EQ(sha256_file(m.path() + "/" + name), sha256_hex(read_file(tree.at(name))));
            sleep_ms(50);
        }
        EXPECT_EQ(m.stop(), 0);
    }
    // Room for three of the files: reading a fourth evicts the one read longest ago.
    int64_t before = disk_bytes(cache.path());
    Mount m(nginx.url(), cache_args(cache.path(), {"--cache-limit", "7680K"}));
    ASSERT_TRUE(m.start()) << m.error() << "\n" << before;
    for (const char *name : {"a.bin", "b.bin", "c.bin"})
        EXPECT_TRUE(exists(cache.at("meta/") + name)) << name << " kept at start-up, of " << before << "\n"
                                                       << m.stderr_text();
    EXPECT_EQ(read_file(m.path() + "/d.bin"), pattern_bytes(SIZE, 4));
    EXPECT_EQ(m.stop(), 0);
    EXPECT_FALSE(exists(cache.at("meta/c.bin")));
    EXPECT_FALSE(exists(cache.at("data/c.bin")));
    for (const char *name : {"a.bin", "b.bin", "d.bin"})
        EXPECT_TRUE(exists(cache.at("data/") + name)) << name;
}

TEST(CacheSpaceMount, FilesNotReadForTheAgeLimitGoWhileMounted)
{
    REQUIRE_FUSE();
    TempDir tree("agetree"), cache("agecache");
    ASSERT_TRUE(make_tree(tree.path(), {{"old.bin", pattern_bytes(MIB, 1)}, {"held.bin", pattern_bytes(MIB, 2)}}));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    Mount m(nginx.url(), cache_args(cache.path(), {"--cache-max-age", "2"}));
    ASSERT_TRUE(m.start()) << m.error();
    EXPECT_EQ(read_file(m.path() + "/old.bin"), pattern_bytes(MIB, 1));
    // A file held open is never removed, however long ago it was read.
    int held = open((m.path() + "/held.bin").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    int err = 0;
    EXPECT_EQ(pread_all(held, MIB, 0, &err), pattern_bytes(MIB, 2));
    EXPECT_TRUE(eventually([&] { return !exists(cache.at("meta/old.bin")); }, 10000));
    EXPECT_FALSE(exists(cache.at("data/old.bin")));
    EXPECT_TRUE(exists(cache.at("data/held.bin")));
    close(held);
    EXPECT_TRUE(eventually([&] { return !exists(cache.at("meta/held.bin")); }, 10000));
    // Read again, from the server.
    EXPECT_EQ(read_file(m.path() + "/old.bin"), pattern_bytes(MIB, 1));
    EXPECT_EQ(m.stop(), 0);
}

// Another program fills the cache's file system while the mount runs: what is read is served
// whole and not stored, the line says so once, and once there is room again what is read is
// stored again. The fill is made to measure, from statvfs, before anything is read: b.bin still
// fits the free space, but no segment of it finds room above the 5% floor, and with nothing
// cached, nothing open and nothing on its way, nothing can be evicted to make some.
TEST(CacheSpaceMount, ADiskFilledFromElsewhereNeverCostsAReaderAByte)
{
    REQUIRE_FUSE();
    TempDir tree("fulltree"), place("fullfs");
    const std::string fsdir = place.at("fs");
    ASSERT_TRUE(make_dirs(fsdir));
    if (mount("tmpfs", fsdir.c_str(), "tmpfs", 0, "size=24m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount_fs{fsdir};
    const int64_t B_SIZE = 2 * MIB;
    ASSERT_TRUE(
        make_tree(tree.path(), {{"b.bin", pattern_bytes(B_SIZE, 2)}, {"c.bin", pattern_bytes(4 * MIB, 3)}}));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    {
        Mount m(nginx.url(), cache_args(fsdir + "/cache"));
        ASSERT_TRUE(m.start()) << m.error();
        int err = 0;
        // Every entry confirmed and the table saved: the cache writes nothing more until a read.
        EXPECT_EQ(list_dir_confirmed(m.path(), &err), (std::set<std::string>{"b.bin", "c.bin"}));

        struct statvfs vfs;
        ASSERT_EQ(statvfs(fsdir.c_str(), &vfs), 0);
        const int64_t unit = static_cast<int64_t>(vfs.f_frsize);
        const int64_t floor = static_cast<int64_t>(vfs.f_blocks) * unit * 5 / 100;
        // Free: the floor and most of a segment (what the meta and sums files take comes off it).
        const int64_t target = floor + MIB - 64 * 1024;
        int64_t fill = static_cast<int64_t>(vfs.f_bavail) * unit - target;
        fill -= fill % unit;
        ASSERT_GT(fill, 0);
        int filler = open((fsdir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(filler, 0);
        std::string block(static_cast<size_t>(unit), 'x');
        for (int64_t put = 0; put < fill; put += unit)
            ASSERT_EQ(write(filler, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        close(filler);
        ASSERT_EQ(statvfs(fsdir.c_str(), &vfs), 0);
        const int64_t free_bytes = static_cast<int64_t>(vfs.f_bavail) * unit;
        ASSERT_GE(free_bytes, B_SIZE + 64 * 1024) << "b.bin fits the free space";
        ASSERT_LT(free_bytes, floor + MIB) << "no segment finds room above the floor";

        EXPECT_EQ(read_file(m.path() + "/b.bin"), pattern_bytes(B_SIZE, 2));
        struct stat st;
        ASSERT_EQ(stat((fsdir + "/cache/data/b.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_blocks, 0) << "nothing of b.bin stored";

        // Room again: what is read is stored again.
        ASSERT_EQ(unlink((fsdir + "/filler").c_str()), 0);
        EXPECT_EQ(read_file(m.path() + "/c.bin"), pattern_bytes(4 * MIB, 3));
        EXPECT_TRUE(m.mounted());
        EXPECT_EQ(m.stop(), 0);
        std::string log = m.stderr_text();
        const std::string full = "is nearly full (less than 5% free): what is read now is not stored";
        size_t warned = log.find(full);
        EXPECT_NE(warned, std::string::npos) << log;
        EXPECT_EQ(log.find(full, warned + full.size()), std::string::npos) << "said once: " << log;
        EXPECT_EQ(log.find("fwrite()"), std::string::npos) << log;
        EXPECT_EQ(log.find("Removed"), std::string::npos) << "nothing evicted: " << log;
    }
    EXPECT_EQ(read_file(fsdir + "/cache/meta/b.bin").substr(META_HEADER), std::string(2, '\0'));
    struct stat st;
    ASSERT_EQ(stat((fsdir + "/cache/data/c.bin").c_str(), &st), 0);
    EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, 4 * MIB);
    EXPECT_EQ(read_file(fsdir + "/cache/meta/c.bin").substr(META_HEADER), std::string(4, '\1'));
}

TEST(CacheSpaceMount, ClearingACacheInUseIsRefused)
{
    REQUIRE_FUSE();
    TempDir tree("cleartree"), cache("clearcache");
    ASSERT_TRUE(make_tree(tree.path(), {{"a.bin", pattern_bytes(MIB, 1)}}));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    {
        Mount m(nginx.url(), cache_args(cache.path()));
        ASSERT_TRUE(m.start()) << m.error();
        EXPECT_EQ(read_file(m.path() + "/a.bin"), pattern_bytes(MIB, 1));
        RunResult r = run_program({"--cache-location", cache.path(), "--cache-clear"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("Error: the cache directory " + cache.path() + " is in use by a mount"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(exists(cache.at("data/a.bin")));
        EXPECT_TRUE(exists(cache.at("CACHEDIR.TAG")));
        // A second mount on the same cache reads without it.
        Mount second(nginx.url(), cache_args(cache.path()));
        ASSERT_TRUE(second.start()) << second.error();
        EXPECT_EQ(read_file(second.path() + "/a.bin"), pattern_bytes(MIB, 1));
        EXPECT_EQ(second.stop(), 0);
        EXPECT_NE(second.stderr_text().find("is in use by another mount: files are read without the cache"),
                  std::string::npos);
        EXPECT_EQ(m.stop(), 0);
    }
    RunResult r = run_program({"--cache-location", cache.path(), "--cache-clear"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(exists(cache.path()));
    fs::create_directory(cache.path()); // for TempDir's own removal
}

// --cache-clear says on standard output what it removed from each cache directory: its files and
// the disk space they and their directories took. A second clear finds nothing.
TEST(CacheSpaceMount, ClearingSaysWhatItRemoved)
{
    REQUIRE_FUSE();
    TempDir tree("saytree"), xdg("sayxdg");
    ASSERT_TRUE(make_tree(tree.path(), {{"a.bin", pattern_bytes(MIB, 1)}, {"sub/b.bin", pattern_bytes(3 * MIB, 2)}}));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    ProgramOptions opts;
    opts.env = {"XDG_CACHE_HOME=" + xdg.path()};
    std::vector<std::string> lines;
    for (const char *url_path : {"/", "/sub/"}) {
        Mount m(nginx.url(url_path), {"--cache", "--dl-seg-size", "1"}, opts);
        ASSERT_TRUE(m.start()) << m.error();
        std::string name = std::string(url_path) == "/" ? "a.bin" : "b.bin";
        EXPECT_EQ(sha256_file(m.path() + "/" + name), sha256_file(tree.path() + url_path + name));
        EXPECT_EQ(m.stop(), 0);
        // What the clear will find: the files below the server's directory, and the disk space
        // of all below it.
        std::string escaped = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(nginx.port()) + "%2F" +
                              (std::string(url_path) == "/" ? "" : "sub%2F");
        std::string dir = xdg.at("tarnwick/" + escaped);
        int64_t files = 0;
        for (const auto &entry : fs::recursive_directory_iterator(dir))
            files += entry.is_regular_file();
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        double mib = static_cast<double>(disk_bytes(dir) - st.st_blocks * 512) / MIB;
        char line[4096];
        snprintf(line, sizeof line, "Removed from the cache %s: %lld files, %.1f MiB on disk\n", dir.c_str(),
                 static_cast<long long>(files), mib);
        lines.push_back(line);
    }
    RunResult r = run_program({"--cache-clear"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string &line : lines)
        EXPECT_TRUE(contains(r.out, line)) << line << "in:\n" << r.out;
    EXPECT_EQ(occurrences_of(r.out, "\n"), 2u) << r.out;
    r = run_program({"--cache-clear"}, opts);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "No cache at " + xdg.at("tarnwick/") + ": nothing to remove\n");
}

// A directory of the user's own given as the cache location is never taken for a cache: the
// mount reads without one and leaves the directory as it was, and --cache-clear refuses it. From
// a cache into which the user put files of their own, --cache-clear removes only what the cache
// made and names what it leaves.
TEST(CacheSpaceMount, AUsersDirectoryIsNeverTakenForACacheNorCleared)
{
    REQUIRE_FUSE();
    TempDir tree("usertree"), user("userdir"), cache("usercache");
    ASSERT_TRUE(make_tree(tree.path(), {{"a.bin", pattern_bytes(2 * MIB, 1)}}));
    ASSERT_TRUE(make_tree(user.path(), {{"docs/thesis.txt", "x\n"}}));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    int err = 0;
    for (const TempDir *dir : {&user, &cache}) {
        Mount m(nginx.url(), cache_args(dir->path()));
        ASSERT_TRUE(m.start()) << m.error();
        EXPECT_EQ(read_file(m.path() + "/a.bin"), pattern_bytes(2 * MIB, 1));
        EXPECT_EQ(m.stop(), 0);
        const std::string refused = "The cache location " + dir->path() +
                                    " is neither empty nor a cache: files are read without the cache";
        EXPECT_EQ(contains(m.stderr_text(), refused), dir == &user) << m.stderr_text();
    }
    EXPECT_EQ(list_dir(user.path(), &err), std::set<std::string>{"docs"});
    RunResult r = run_program({"--cache-location", user.path(), "--cache-clear"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "Error: " + user.path() + " holds no CACHEDIR.TAG of tarnwick")) << r.err;
    EXPECT_EQ(read_file(user.at("docs/thesis.txt")), "x\n");

    EXPECT_TRUE(exists(cache.at("data/a.bin")));
    ASSERT_TRUE(write_file(cache.at("notes.txt"), "mine\n"));
    ASSERT_TRUE(write_file(cache.at("photos/p.jpg"), "mine too\n"));
    r = run_program({"--cache-location", cache.path(), "--cache-clear"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(cache.path(), &err), (std::set<std::string>{"notes.txt", "photos"}));
    EXPECT_EQ(read_file(cache.at("photos/p.jpg")), "mine too\n");
    for (const char *left : {"notes.txt", "photos"})
        EXPECT_TRUE(contains(r.err, cache.at(left) + " is not part of the cache: left in place.")) << r.err;
}

// A detached mount changes to "/": a relative location given at start-up must still name the
// directory it named there.
TEST(CacheSpaceMount, ARelativeLocationCachesAndServesARemountWithTheServerStopped)
{
    REQUIRE_FUSE();
    TempDir tree("reltree"), work("relwork");
    ASSERT_TRUE(make_tree(tree.path(), {{"a.bin", pattern_bytes(2 * MIB, 1)}}));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    std::string url = nginx.url();
    const std::string mnt = work.at("mnt");
    ASSERT_TRUE(make_dirs(mnt));
    struct Unmount {
        std::string dir;
        ~Unmount() { run_helper({"fusermount3", "-uz", dir}, "/dev/null"); }
    } unmount_guard{mnt};
    auto detached_mount = [&]() {
        std::string why;
        pid_t pid = spawn({TARNWICK_BINARY, "--cache", "--cache-location", "relcache", url, mnt},
                          child_environment({}), work.at("out"), work.at("err"), work.path(), &why);
        int status = -1;
        return pid && wait_exit(pid, 15000, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
               eventually([&] { return contains(file_text("/proc/mounts"), " " + mnt + " "); }, 5000);
    };
    auto unmount = [&]() {
        run_helper({"fusermount3", "-u", mnt}, work.at("fusermount.log"));
        return eventually([&] { return !contains(file_text("/proc/mounts"), " " + mnt + " "); }, 5000);
    };
    ASSERT_TRUE(detached_mount()) << file_text(work.at("err"));
    EXPECT_EQ(read_file(mnt + "/a.bin"), pattern_bytes(2 * MIB, 1));
    ASSERT_TRUE(unmount());
    EXPECT_TRUE(exists(work.at("relcache/data/a.bin")));
    EXPECT_TRUE(exists(work.at("relcache/meta/.LinkTable")));

    nginx.stop();
    ASSERT_TRUE(detached_mount()) << file_text(work.at("err"));
    EXPECT_EQ(read_file(mnt + "/a.bin"), pattern_bytes(2 * MIB, 1));
    ASSERT_TRUE(unmount());
}

// A server that announces 2^62 bytes: nginx over a sparse file of that size on a tmpfs.
TEST(CacheSpaceMount, AFileAnnouncedAtTwoToTheSixtySecondIsReadUncached)
{
    REQUIRE_FUSE();
    TempDir tree("hugetree"), cache("hugecache");
    if (mount("tmpfs", tree.path().c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount_tree{tree.path()};
    const std::string head = pattern_bytes(MIB, 5);
    ASSERT_TRUE(write_file(tree.at("huge.bin"), head));
    ASSERT_EQ(truncate(tree.at("huge.bin").c_str(), 1L << 62), 0);
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    Mount m(nginx.url(), cache_args(cache.path()));
    ASSERT_TRUE(m.start()) << m.error();
    struct stat st;
    ASSERT_EQ(stat((m.path() + "/huge.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1L << 62);
    for (int i = 0; i < 3; i++) {
        int err = 0;
        EXPECT_EQ(direct_read(m.path() + "/huge.bin", 4096, 8192, &err), head.substr(8192, 4096));
        EXPECT_EQ(err, 0);
    }
    EXPECT_EQ(m.stop(), 0);
    std::string log = m.stderr_text();
    const std::string line = "huge.bin (4611686018427387904 bytes) is larger than the free space of the cache: it "
                             "is read without the cache";
    size_t said = log.find(line);
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find(line, said + line.size()), std::string::npos) << "said once: " << log;
    EXPECT_FALSE(exists(cache.at("meta/huge.bin")));
    EXPECT_LT(disk_bytes(cache.path()), MIB);
}

// The limit counts what files hold. The saved tables of listed directories (a table file and
// two directories each, some 12 KiB here) take none of it: after a remount that finds 400 of
// them, three files that together fit the limit are all kept.
TEST(CacheSpaceMount, SavedTablesTakeNoRoomFromTheLimit)
{
    REQUIRE_FUSE();
    const size_t SIZE = 2 * MIB;
    TempDir tree("tablestree"), cache("tablescache");
    std::vector<TreeEntry> entries;
    for (int i = 0; i < 3; i++)
        entries.push_back({"f" + std::to_string(i) + ".bin", pattern_bytes(SIZE, i)});
    for (int i = 0; i < 400; i++)
        entries.push_back({"d" + std::to_string(i) + "/x.txt", "x"});
    ASSERT_TRUE(make_tree(tree.path(), entries));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    {
        Mount m(nginx.url(), cache_args(cache.path()));
        ASSERT_TRUE(m.start()) << m.error();
        int err = 0;
        for (int i = 0; i < 400; i++)
            ASSERT_EQ(list_dir_confirmed(m.path() + "/d" + std::to_string(i), &err), std::set<std::string>{"x.txt"});
        EXPECT_EQ(m.stop(), 0);
    }
    ASSERT_TRUE(exists(cache.at("meta/d399/.LinkTable")));
    const int64_t tables = disk_bytes(cache.path());
    ASSERT_GT(tables, 2 * MIB) << "what the tables take";

    Mount m(nginx.url(), cache_args(cache.path(), {"--cache-limit", "7M"}));
    ASSERT_TRUE(m.start()) << m.error();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(read_file(m.path() + "/f" + std::to_string(i) + ".bin"), pattern_bytes(SIZE, i));
    EXPECT_EQ(m.stop(), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(exists(cache.at("data/f" + std::to_string(i) + ".bin"))) << i;
    EXPECT_FALSE(contains(m.stderr_text(), "Removed")) << m.stderr_text();
    EXPECT_TRUE(exists(cache.at("meta/d399/.LinkTable")));
}

// The files a remount finds are the files it reads: one of them held open is never evicted,
// and none is counted twice. a.bin, read longest ago, is held while c.bin needs room: b.bin goes.
TEST(CacheSpaceMount, AFileFoundAtStartUpAndHeldOpenIsNeverEvicted)
{
    REQUIRE_FUSE();
    TempDir tree("heldtree"), cache("heldcache");
    ASSERT_TRUE(make_tree(tree.path(), {{"a.bin", pattern_bytes(2 * MIB, 1)},
                                        {"b.bin", pattern_bytes(2 * MIB, 2)},
                                        {"c.bin", pattern_bytes(2 * MIB, 3)}}));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    {
        Mount m(nginx.url(), cache_args(cache.path()));
        ASSERT_TRUE(m.start()) << m.error();
        EXPECT_EQ(read_file(m.path() + "/a.bin"), pattern_bytes(2 * MIB, 1));
        sleep_ms(20); // b.bin is read later, by the meta files' times
        EXPECT_EQ(read_file(m.path() + "/b.bin"), pattern_bytes(2 * MIB, 2));
        EXPECT_EQ(m.stop(), 0);
    }
    // Evictions are said at the info level.
    Mount m(nginx.url(), cache_args(cache.path(), {"--cache-limit", "5M"}), {.env = {"TARNWICK_LOG_LEVEL=info"}});
    ASSERT_TRUE(m.start()) << m.error();
    int held = open((m.path() + "/a.bin").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    int err = 0;
    EXPECT_EQ(pread_all(held, 2 * MIB, 0, &err), pattern_bytes(2 * MIB, 1));
    EXPECT_EQ(read_file(m.path() + "/c.bin"), pattern_bytes(2 * MIB, 3));
    EXPECT_TRUE(exists(cache.at("meta/a.bin")));
    EXPECT_EQ(pread_all(held, 2 * MIB, 0, &err), pattern_bytes(2 * MIB, 1));
    close(held);
    EXPECT_EQ(m.stop(), 0);
    EXPECT_TRUE(exists(cache.at("data/a.bin")));
    EXPECT_FALSE(exists(cache.at("data/b.bin")));
    EXPECT_TRUE(exists(cache.at("data/c.bin")));
    const std::string log = m.stderr_text();
    EXPECT_EQ(occurrences_of(log, "Removed"), 1u) << log;
    EXPECT_FALSE(contains(log, "Error")) << log;
}

// A file that would need more than the limit leaves beside the files held open is read without
// the cache, said in one line, and evicts nothing: neither the files cached before nor, at its
// close, itself. One that fits what is left is cached, evicting the least recently read file
// nobody holds.
TEST(CacheSpaceMount, AFileTheLimitCannotHoldBesideTheOpenOnesIsReadUncached)
{
    REQUIRE_FUSE();
    TempDir tree("roomtree"), cache("roomcache");
    ASSERT_TRUE(make_tree(tree.path(), {{"a.bin", pattern_bytes(2 * MIB, 1)},
                                        {"b.bin", pattern_bytes(2 * MIB, 2)},
                                        {"c.bin", pattern_bytes(3 * MIB, 3)},
                                        {"limit.bin", pattern_bytes(6 * MIB, 4)},
                                        {"mid.bin", pattern_bytes(5 * MIB, 5)}}));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    Mount m(nginx.url(), cache_args(cache.path(), {"--cache-limit", "6M"}), {.env = {"TARNWICK_LOG_LEVEL=info"}});
    ASSERT_TRUE(m.start()) << m.error();
    EXPECT_EQ(read_file(m.path() + "/a.bin"), pattern_bytes(2 * MIB, 1));
    EXPECT_EQ(read_file(m.path() + "/b.bin"), pattern_bytes(2 * MIB, 2));
    // As large as the limit: with its meta and sums files it cannot be held.
    EXPECT_EQ(read_file(m.path() + "/limit.bin"), pattern_bytes(6 * MIB, 4));
    EXPECT_TRUE(exists(cache.at("data/a.bin")));
    EXPECT_TRUE(exists(cache.at("data/b.bin")));
    EXPECT_FALSE(exists(cache.at("meta/limit.bin")));

    // With a.bin held open, 4 MiB are left to the others.
    int held = open((m.path() + "/a.bin").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    EXPECT_EQ(read_file(m.path() + "/mid.bin"), pattern_bytes(5 * MIB, 5));
    EXPECT_FALSE(exists(cache.at("meta/mid.bin")));
    EXPECT_EQ(read_file(m.path() + "/c.bin"), pattern_bytes(3 * MIB, 3));
    close(held);
    EXPECT_EQ(m.stop(), 0);
    EXPECT_TRUE(exists(cache.at("data/a.bin")));
    EXPECT_FALSE(exists(cache.at("data/b.bin")));
    EXPECT_TRUE(exists(cache.at("data/c.bin")));
    const std::string log = m.stderr_text();
    for (const std::string &line :
         {std::string("limit.bin (6291456 bytes) is larger than the cache limit: it is read without the cache"),
          std::string("mid.bin (5242880 bytes) is larger than the room the cache limit leaves beside the files "
                      "open: it is read without the cache")}) {
        size_t said = log.find(line);
        EXPECT_NE(said, std::string::npos) << line << "\n" << log;
        EXPECT_EQ(log.find(line, said + 1), std::string::npos) << "said once: " << line;
    }
    EXPECT_EQ(occurrences_of(log, "Removed"), 1u) << log;
    EXPECT_TRUE(contains(log, "Removed b.bin from the cache")) << log;
}

// Cache files damaged on disk, each one way, between two mounts: the second serves every byte
// right, fetching again what does not match.
TEST(CacheSpaceMount, DamagedCacheFilesAreServedRightAfterARemount)
{
    REQUIRE_FUSE();
    const size_t SIZE = 24 * MIB + 100;
    TempDir tree("damagetree");
    ASSERT_TRUE(make_tree(tree.path(), {{"f.bin", pattern_bytes(SIZE, 9)}}));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    const char *const MISMATCH = "does not match its checksum";
    const char *const NO_SUMS = "The sums file of /f.bin is missing: its stored segments are fetched again";
    auto change_data = [](const TempDir &c) {
        int fd = open(c.at("data/f.bin").c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, "XXXX", 4, 11 * MIB + 777), 4);
        close(fd);
    };
    struct {
        const char *name;
        std::function<void(const TempDir &)> damage;
        const char *line; // logged once, or null for none
    } cases[] = {
        {"a bitmap byte set for a segment never stored",
         [](const TempDir &c) {
             int fd = open(c.at("meta/f.bin").c_str(), O_WRONLY);
             char one = 1;
             ASSERT_EQ(pwrite(fd, &one, 1, 28 + 5), 1);
             close(fd);
         },
         MISMATCH},
        {"four data bytes changed", change_data, MISMATCH},
        {"a hole punched",
         [](const TempDir &c) {
             int fd = open(c.at("data/f.bin").c_str(), O_WRONLY);
             ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 20 * MIB, MIB), 0);
             close(fd);
         },
         MISMATCH},
        {"the data file cut short", [](const TempDir &c) { ASSERT_EQ(truncate(c.at("data/f.bin").c_str(), 10 * MIB), 0); },
         nullptr},
        {"the sums file cut short",
         [](const TempDir &c) { ASSERT_EQ(truncate(c.at("sums/f.bin").c_str(), 30), 0); }, MISMATCH},
        // A cache that kept sums lost them: its data may have changed as freely.
        {"the sums file removed, four data bytes changed",
         [&](const TempDir &c) {
             ASSERT_EQ(unlink(c.at("sums/f.bin").c_str()), 0);
             change_data(c);
         },
         NO_SUMS},
        {"sums/ removed, four data bytes changed",
         [&](const TempDir &c) {
             fs::remove_all(c.at("sums"));
             change_data(c);
         },
         NO_SUMS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir cache("damagecache");
        {
            // Reads far apart fetch only what they touch: segments 20, 2 and 11.
            Mount m(nginx.url(), cache_args(cache.path()));
            ASSERT_TRUE(m.start()) << m.error();
            for (int64_t seg : {20, 2, 11}) {
                int err = 0;
                EXPECT_EQ(direct_read(m.path() + "/f.bin", MIB, seg * MIB, &err), pattern_bytes(MIB, 9, seg * MIB));
            }
            EXPECT_EQ(m.stop(), 0);
        }
        c.damage(cache);
        Mount m(nginx.url(), cache_args(cache.path()));
        ASSERT_TRUE(m.start()) << m.error();
        EXPECT_EQ(sha256_file(m.path() + "/f.bin"), sha256_hex(pattern_bytes(SIZE, 9)));
        EXPECT_EQ(sha256_file(m.path() + "/f.bin"), sha256_hex(pattern_bytes(SIZE, 9)));
        EXPECT_EQ(m.stop(), 0);
        std::string log = m.stderr_text();
        for (const char *line : {MISMATCH, NO_SUMS}) {
            size_t said = log.find(line);
            EXPECT_EQ(said != std::string::npos, line == c.line) << line << "\n" << log;
            if (said != std::string::npos) {
                EXPECT_EQ(log.find(line, said + 1), std::string::npos) << "said once: " << log;
            }
        }
    }
}

// A cache left by a build that kept no sums (neither sums/ nor the tag file in its directory) is
// trusted once: its segments are served as they are, without a request, and summed at the close;
// from then on they are checked like any other.
TEST(CacheSpaceMount, ACacheOfAnEarlierBuildIsTrustedOnceAndSummed)
{
    REQUIRE_FUSE();
    const size_t SIZE = 12 * MIB + 100;
    const std::string bytes = pattern_bytes(SIZE, 4);
    TempDir tree("earliertree"), cache("earliercache");
    ASSERT_TRUE(make_tree(tree.path(), {{"f.bin", bytes}}));
    Nginx nginx(tree.path(), true);
    ASSERT_TRUE(nginx.start()) << nginx.error();
    auto read_through_a_mount = [&]() -> std::string {
        Mount m(nginx.url(), cache_args(cache.path()));
        if (!m.start()) {
            ADD_FAILURE() << m.error();
            return "";
        }
        EXPECT_EQ(sha256_file(m.path() + "/f.bin"), sha256_hex(bytes));
        EXPECT_EQ(m.stop(), 0);
        return m.stderr_text();
    };
    std::string log = read_through_a_mount();
    fs::remove_all(cache.at("sums"));
    fs::remove(cache.at("CACHEDIR.TAG"));
    size_t gets = nginx.count("GET", "/f.bin");
    log = read_through_a_mount();
    EXPECT_EQ(nginx.count("GET", "/f.bin"), gets) << "served from the cache";
    EXPECT_FALSE(contains(log, "sums file")) << log;
    EXPECT_TRUE(exists(cache.at("sums/f.bin")));
    EXPECT_TRUE(exists(cache.at("CACHEDIR.TAG")));

    int fd = open(cache.at("data/f.bin").c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "XXXX", 4, 11 * MIB + 777), 4);
    close(fd);
    log = read_through_a_mount();
    EXPECT_TRUE(contains(log, "does not match its checksum")) << log;
    EXPECT_EQ(nginx.count("GET", "/f.bin"), gets + 1) << "the changed segment alone fetched again";
}

// A read that finds a file other than its directory's saved table says has the table written
// back: a later mount within the refresh time lists it as it is.
TEST(CacheSpaceMount, ATableEntryProvedWrongIsWrittenBack)
{
    REQUIRE_FUSE();
    TempDir tree("tabletree"), cache("tablecache");
    ASSERT_TRUE(make_tree(tree.path(), {{"f.bin", pattern_bytes(MIB, 1)}}));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    {
        Mount m(nginx.url(), cache_args(cache.path()));
        ASSERT_TRUE(m.start()) << m.error();
        EXPECT_EQ(fs::file_size(m.path() + "/f.bin"), static_cast<uintmax_t>(MIB));
        EXPECT_EQ(m.stop(), 0);
    }
    ASSERT_TRUE(write_file(tree.at("f.bin"), pattern_bytes(2 * MIB, 2)));
    ASSERT_TRUE(set_mtime(tree.at("f.bin"), FAULT_SERVER_MTIME + 3600));
    {
        // The saved table still says 1 MiB: the open finds the file changed, and follows it.
        Mount m(nginx.url(), cache_args(cache.path()));
        ASSERT_TRUE(m.start()) << m.error();
        EXPECT_EQ(fs::file_size(m.path() + "/f.bin"), static_cast<uintmax_t>(MIB));
        std::string got;
        EXPECT_EQ(try_read_file(m.path() + "/f.bin", &got), 0);
        EXPECT_TRUE(got == pattern_bytes(2 * MIB, 2)) << got.size();
        EXPECT_EQ(m.stop(), 0);
    }
    Mount m(nginx.url(), cache_args(cache.path()));
    ASSERT_TRUE(m.start()) << m.error();
    EXPECT_EQ(fs::file_size(m.path() + "/f.bin"), static_cast<uintmax_t>(2 * MIB));
    EXPECT_EQ(read_file(m.path() + "/f.bin"), pattern_bytes(2 * MIB, 2));
    EXPECT_EQ(m.stop(), 0);
}
