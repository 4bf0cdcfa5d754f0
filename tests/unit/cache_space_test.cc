// The disk space of the cache directory: what a start-up finds there, the order in which a
// reservation past the limit evicts whole files (least recently read first, by the meta files'
// times), the files it never evicts (open ones), and what it does when nothing is left.
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "cache/cache.h"
#include "cache_test_support.h"
#include "config.h"

namespace fs = std::filesystem;
using cache_test::CacheDirTest;
using cache_test::write_file;

namespace
{

const int64_t KIB = 1024;

class CacheSpace : public CacheDirTest
{
  protected:
    void SetUp() override
    {
        CacheDirTest::SetUp();
        CONFIG.cache_limit = 0;
        CONFIG.cache_max_age = 0;
    }
    void TearDown() override
    {
        CONFIG.cache_limit = 0;
        CONFIG.cache_max_age = 0;
    }

    // A cached file of `data_kib` KiB of data last read at `read_at` (seconds since the epoch).
    static void make_cached(const std::string &key, int64_t data_kib, time_t read_at)
    {
        write_file(fs::path(data_dir) / key, std::string(static_cast<size_t>(data_kib * KIB), 'd'));
        write_file(fs::path(sums_dir) / key, std::string(24, 's'));
        std::string meta = (fs::path(meta_dir) / key).string();
        write_file(meta, std::string(40, 'm'));
        struct timeval times[2] = {{read_at, 0}, {read_at, 0}};
        ASSERT_EQ(utimes(meta.c_str(), times), 0);
    }
    static bool cached(const std::string &key)
    {
        return fs::exists(fs::path(meta_dir) / key) && fs::exists(fs::path(data_dir) / key) &&
               fs::exists(fs::path(sums_dir) / key);
    }
    static bool gone(const std::string &key)
    {
        return !fs::exists(fs::path(meta_dir) / key) && !fs::exists(fs::path(data_dir) / key) &&
               !fs::exists(fs::path(sums_dir) / key);
    }
};

} // namespace

TEST_F(CacheSpace, EvictionGoesByLastReadAndSparesOpenFiles)
{
    make_cached("old.bin", 256, 1000);
    make_cached("middle.bin", 256, 2000);
    make_cached("new.bin", 256, 3000);
    for (const char *dir : {meta_dir, data_dir, sums_dir})
        fs::create_directories(fs::path(dir) / "sub");
    make_cached("sub/oldest.bin", 256, 500);
    CacheSpace_init();
    int64_t start = CacheSpace_used();
    EXPECT_GE(start, 4 * 256 * KIB);

    // Room for 200 KiB more for the file being read, within a limit of what is there now: one
    // file must go, the least recently read one that nobody holds.
    CONFIG.cache_limit = start;
    CacheSpace_open("new.bin");
    CacheSpace_open("sub/oldest.bin");
    ASSERT_TRUE(CacheSpace_reserve("new.bin", 200 * KIB));
    EXPECT_TRUE(cached("sub/oldest.bin")) << "open: never evicted";
    EXPECT_TRUE(gone("old.bin"));
    EXPECT_TRUE(cached("middle.bin"));
    EXPECT_LE(CacheSpace_used(), CONFIG.cache_limit);
    ASSERT_TRUE(CacheSpace_reserve("new.bin", 250 * KIB));
    EXPECT_TRUE(gone("middle.bin"));
    EXPECT_LE(CacheSpace_used(), CONFIG.cache_limit);

    // What is left is held: nothing more can go, the reservation fails, and nothing is removed.
    EXPECT_FALSE(CacheSpace_reserve("new.bin", 400 * KIB));
    EXPECT_TRUE(cached("new.bin"));
    EXPECT_TRUE(cached("sub/oldest.bin"));
    EXPECT_LE(CacheSpace_used(), CONFIG.cache_limit);

    // Closed again, read just now, the oldest file is no longer the first to go.
    CacheSpace_settle("new.bin", 450 * KIB);
    CacheSpace_close("sub/oldest.bin", 4000LL * 1000000000LL);
    CacheSpace_close("new.bin", 0);
    CONFIG.cache_limit = CacheSpace_used() + 100 * KIB;
    CacheSpace_open("other.bin");
    EXPECT_TRUE(CacheSpace_reserve("other.bin", 200 * KIB));
    EXPECT_TRUE(gone("new.bin"));
    EXPECT_TRUE(cached("sub/oldest.bin"));
    CacheSpace_settle("other.bin", 200 * KIB);
    CacheSpace_close("other.bin", 0);
}

TEST_F(CacheSpace, AStartUpRemovesWhatIsPastTheLimitAndTheAge)
{
    time_t now = time(nullptr);
    make_cached("a.bin", 128, now - 7200);
    make_cached("b.bin", 128, now - 60);
    make_cached("c.bin", 128, now - 30);
    write_file(fs::path(meta_dir) / ".LinkTable", "a table");
    CONFIG.cache_max_age = 3600;
    CacheSpace_init();
    EXPECT_TRUE(gone("a.bin"));
    EXPECT_TRUE(fs::exists(fs::path(meta_dir) / ".LinkTable")) << "tables are no cached files";
    EXPECT_TRUE(cached("b.bin"));

    CONFIG.cache_max_age = 0;
    CONFIG.cache_limit = CacheSpace_used() - 64 * KIB;
    CacheSpace_init();
    EXPECT_TRUE(gone("b.bin"));
    EXPECT_TRUE(cached("c.bin"));
    EXPECT_LE(CacheSpace_used(), CONFIG.cache_limit);
}

TEST_F(CacheSpace, AFileLargerThanTheLimitOrTheDiskIsNotCached)
{
    CONFIG.cache_limit = 64 << 20;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(CacheSpace_fits("fits.bin", (64 << 20) - 64 * KIB, 8 << 20));
    // Its meta and sums files would take it past the limit.
    EXPECT_FALSE(CacheSpace_fits("limit.bin", 64 << 20, 8 << 20));
    EXPECT_FALSE(CacheSpace_fits("limit.bin", 64 << 20, 8 << 20));
    CONFIG.cache_limit = 0;
    EXPECT_FALSE(CacheSpace_fits("huge.bin", int64_t{1} << 62, 8 << 20));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("limit.bin (67108864 bytes) is larger than the cache limit: it is read without the cache"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("limit.bin", log.find("limit.bin") + 1), std::string::npos) << "said once: " << log;
    EXPECT_NE(log.find("huge.bin (4611686018427387904 bytes) is larger than the free space of the cache"),
              std::string::npos)
        << log;
}

// The limit is for file data: the tables of listed directories and the directories that hold
// them are not counted, and a file is cached only when it fits what the limit leaves beside the
// other files held open, whose keys may be written with or without their leading "/".
TEST_F(CacheSpace, TheLimitCountsCachedFilesAndLeavesRoomForThoseOpen)
{
    make_cached("a.bin", 256, 1000);
    for (int i = 0; i < 50; i++) {
        std::string dir = "dir" + std::to_string(i);
        write_file(fs::path(meta_dir) / dir / ".LinkTable", std::string(8 * KIB, 't'));
        fs::create_directories(fs::path(data_dir) / dir);
    }
    CacheSpace_init();
    EXPECT_GE(CacheSpace_used(), 256 * KIB);
    EXPECT_LT(CacheSpace_used(), 320 * KIB) << "only a.bin counts";

    CONFIG.cache_limit = 1024 * KIB;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(CacheSpace_fits("/b.bin", 700 * KIB, 256 * KIB));
    CacheSpace_open("/a.bin");
    EXPECT_TRUE(CacheSpace_fits("/a.bin", 900 * KIB, 256 * KIB)) << "its own bytes are no other's";
    EXPECT_TRUE(CacheSpace_fits("/b.bin", 700 * KIB, 256 * KIB));
    EXPECT_FALSE(CacheSpace_fits("/c.bin", 800 * KIB, 256 * KIB));
    CacheSpace_close("/a.bin", 0);
    EXPECT_TRUE(CacheSpace_fits("/c.bin", 800 * KIB, 256 * KIB)) << "a.bin may go for it now";
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("/c.bin (819200 bytes) is larger than the room the cache limit leaves beside the files "
                       "open: it is read without the cache"),
              std::string::npos)
        << log;
    EXPECT_TRUE(cached("a.bin"));
}
