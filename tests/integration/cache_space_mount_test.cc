// The cache's bounds and its defences through real mounts: the size limit held while several
// files are read, the order of last reads kept across a remount, the age limit while mounted, a
// disk filled from elsewhere, --cache-clear on a cache in use, a relative cache location of a
// detached mount, a file announced at 2^62 bytes, cache files damaged on disk, and a table entry
// that a read proved wrong.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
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
    ASSERT_TRUE(make_tree(tree.path(), {{"a.bin", pattern_bytes(4 * MIB, 1)},
                                        {"b.bin", pattern_bytes(8 * MIB, 2)},
                                        {"c.bin", pattern_bytes(4 * MIB, 3)}}));
    Nginx nginx(tree.path());
    ASSERT_TRUE(nginx.start()) << nginx.error();
    {
        Mount m(nginx.url(), cache_args(fsdir + "/cache"));
        ASSERT_TRUE(m.start()) << m.error();
        EXPECT_EQ(read_file(m.path() + "/a.bin"), pattern_bytes(4 * MIB, 1));
        // While b.bin is read, another program fills the file system to the last byte.
        int fd = open((m.path() + "/b.bin").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        int err = 0;
        EXPECT_EQ(pread_all(fd, MIB, 0, &err), pattern_bytes(MIB, 2));
        int filler = open((fsdir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(filler, 0);
        std::string block(64 * 1024, 'x');
        for (int i = 0; i < 24 * 16 && write(filler, block.data(), block.size()) > 0; i++) {
        }
        close(filler);
        EXPECT_EQ(pread_all(fd, 7 * MIB, MIB, &err), pattern_bytes(8 * MIB, 2).substr(MIB));
        EXPECT_EQ(err, 0);
        close(fd);
        // Opened on the full disk, it is read without the cache.
        EXPECT_EQ(read_file(m.path() + "/b.bin"), pattern_bytes(8 * MIB, 2));
        EXPECT_TRUE(m.mounted());
        // Room again: what is read is stored again.
        unlink((fsdir + "/filler").c_str());
        EXPECT_EQ(read_file(m.path() + "/c.bin"), pattern_bytes(4 * MIB, 3));
        EXPECT_EQ(m.stop(), 0);
        std::string log = m.stderr_text();
        const std::string full = "is nearly full (less than 5% free): what is read now is not stored";
        size_t warned = log.find(full);
        EXPECT_NE(warned, std::string::npos) << log;
        EXPECT_EQ(log.find(full, warned + full.size()), std::string::npos) << "said once: " << log;
        EXPECT_EQ(log.find("fwrite()"), std::string::npos) << log;
    }
    struct stat st;
    ASSERT_EQ(stat((fsdir + "/cache/data/c.bin").c_str(), &st), 0);
    EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, 4 * MIB);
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
    long long start = now_ms();
    for (int i = 0; i < 3; i++) {
        int err = 0;
        EXPECT_EQ(direct_read(m.path() + "/huge.bin", 4096, 8192, &err), head.substr(8192, 4096));
        EXPECT_EQ(err, 0);
    }
    EXPECT_LT(now_ms() - start, 5000);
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
    struct {
        const char *name;
        std::function<void(const TempDir &)> damage;
        bool reported; // the checksum line is logged
    } cases[] = {
        {"a bitmap byte set for a segment never stored",
         [](const TempDir &c) {
             int fd = open(c.at("meta/f.bin").c_str(), O_WRONLY);
             char one = 1;
             ASSERT_EQ(pwrite(fd, &one, 1, 28 + 5), 1);
             close(fd);
         },
         true},
        {"four data bytes changed",
         [](const TempDir &c) {
             int fd = open(c.at("data/f.bin").c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "XXXX", 4, 11 * MIB + 777), 4);
             close(fd);
         },
         true},
        {"a hole punched",
         [](const TempDir &c) {
             int fd = open(c.at("data/f.bin").c_str(), O_WRONLY);
             ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 20 * MIB, MIB), 0);
             close(fd);
         },
         true},
        {"the data file cut short", [](const TempDir &c) { ASSERT_EQ(truncate(c.at("data/f.bin").c_str(), 10 * MIB), 0); },
         false},
        {"the sums file cut short",
         [](const TempDir &c) { ASSERT_EQ(truncate(c.at("sums/f.bin").c_str(), 30), 0); }, true},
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
        size_t said = log.find("does not match its checksum");
        EXPECT_EQ(said != std::string::npos, c.reported) << log;
        if (said != std::string::npos) {
            EXPECT_EQ(log.find("does not match its checksum", said + 1), std::string::npos) << "said once: " << log;
        }
    }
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
