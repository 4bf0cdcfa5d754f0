// Whether the reads of an open follow each other, which decides how far both read paths fetch
// ahead of the reader.
#include <gtest/gtest.h>

#include <cstdint>

#include "content/content.h"

TEST(ReadRun, ReadsThatFollowEachOtherMakeOneRun)
{
    const int64_t K = 1024, M = 1024 * K;
    struct {
        const char *what;
        int64_t offset, size;
        int64_t run; // what the read is told: how far its run has come, -1 for none
    } reads[] = {
        {"the start of the file", 0, 128 * K, 128 * K},
        {"the next read", 128 * K, 128 * K, 256 * K},
        {"one the kernel sent early", 384 * K, 128 * K, 512 * K},
        {"the one it passed", 256 * K, 128 * K, 384 * K}, // counted to its own end
        {"a jump within the slack", 4 * M, 128 * K, 4 * M + 128 * K},
        {"a jump past it", 64 * M, 128 * K, -1},
        {"reading on from there", 64 * M + 128 * K, 128 * K, 256 * K},
        {"far on", 64 * M + 256 * K, 12 * M, 12 * M + 256 * K},
        // The kernel has up to 16 reads of a MiB in flight: one may come after those 10 MiB on.
        {"one the kernel sent late", 66 * M, 128 * K, 2 * M + 128 * K},
        {"one before the run's start", 63 * M, 128 * K, -1},
        {"back to the start", 0, 128 * K, -1},
    };
    ReadRun run;
    for (const auto &r : reads)
        EXPECT_EQ(ReadRun_advance(&run, r.offset, r.size), r.run) << r.what;
}

TEST(ReadRun, AFirstReadElsewhereStartsNoRun)
{
    ReadRun run;
    EXPECT_EQ(ReadRun_advance(&run, 1 << 20, 4096), -1);
    EXPECT_EQ(ReadRun_advance(&run, (1 << 20) + 4096, 4096), 8192);
}
