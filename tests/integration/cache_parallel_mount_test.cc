// Cold cached reads through the mount against the scripted fault server: the segments ahead of
// a sequential reader come over several connections at once and in any order, the reader gets
// its bytes in its own order, and a reader that stops halfway leaves no download behind.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "integration/support/harness.h"
#include "servers/fault_server.h"

namespace
{

const int64_t MIB = 1 << 20;
// Room beyond what a reader that stops after 3 MiB can make the mount fetch: the kernel's
// read-ahead (4 MiB) past its last read, then a window of one segment per connection.
const int64_t SEGMENTS = 24;
const int64_t SIZE = SEGMENTS * MIB - 1000; // the last segment partial

// The segment a GET of the file asked for, or -1 for a request of no whole segment.
int64_t segment_of(const SeenRequest &req)
{
    long long first = 0, last = 0;
    if (req.method != "GET" || req.path != "/big.bin" ||
        sscanf(req.range.c_str(), "bytes=%lld-%lld", &first, &last) != 2 || first % MIB != 0)
        return -1;
    bool whole = last - first + 1 == MIB || (last == SIZE - 1 && first == (SEGMENTS - 1) * MIB);
    return whole ? first / MIB : -1;
}

// The segments asked for, in the order the server saw the requests.
std::vector<int64_t> segments_asked(const FaultServer &server)
{
    std::vector<int64_t> asked;
    for (const SeenRequest &req : server.requests())
        if (int64_t segment = segment_of(req); segment >= 0)
            asked.push_back(segment);
    return asked;
}

// Waits until `done` holds, an event of the server or the mount; bounded (30 s) only so that a
// fault ends the test instead of hanging it.
template <typename F> bool eventually(F done)
{
    for (int i = 0; i < 3000; i++) {
        if (done())
            return true;
        sleep_ms(10);
    }
    return done();
}

// Reads the open file from `offset` on in reads of 1 MiB, up to `end`: "" when every byte is
// the pattern's, else the first difference.
std::string read_on(int fd, int64_t offset, int64_t end)
{
    std::string buf(static_cast<size_t>(MIB), '\0');
    while (offset < end) {
        ssize_t got = pread(fd, buf.data(), static_cast<size_t>(std::min(MIB, end - offset)), offset);
        if (got <= 0)
            return "read " + std::to_string(got) + " at " + std::to_string(offset);
        std::string diff = pattern_check(buf.substr(0, static_cast<size_t>(got)), static_cast<uint64_t>(offset));
        if (!diff.empty())
            return diff;
        offset += got;
    }
    return "";
}

class CacheParallelMount : public testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_FUSE();
        server.add_page("/", listing_page("/", {"big.bin"}));
        server.add_file("/big.bin", pattern_bytes(static_cast<size_t>(SIZE)));
        ASSERT_TRUE(server.start());
    }

    std::vector<std::string> args()
    {
        return {"--cache", "--cache-location", cache.path(), "--dl-seg-size", "1", "--max-conns", "6"};
    }

    // The meta file's bitmap ("" before the file is opened): all zero until the last close
    // writes the marks.
    std::string marks()
    {
        std::string meta = read_file(cache.at("meta/big.bin"));
        return meta.size() > 28 ? meta.substr(28) : "";
    }

    FaultServer server;
    TempDir cache{"cacheparallel"};
};

} // namespace

TEST_F(CacheParallelMount, SegmentsArriveOutOfOrderAndTheReaderGetsThemInOrder)
{
    Mount m(server.url("/"), args());
    ASSERT_TRUE(m.start()) << m.error();
    int fd = open((m.path() + "/big.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The third segment download waits until a later segment has come whole.
    server.script("GET", "/big.bin", {ranged(), ranged(), held(0)});
    std::string result = "not read";
    std::thread reader([&] { result = read_on(fd, 0, SIZE); });

    std::vector<int64_t> asked;
    bool later_came = eventually([&] {
        asked = segments_asked(server);
        if (asked.size() < 3 || server.in_flight() != 1)
            return false;
        for (int64_t segment : asked)
            if (segment > asked[2])
                return true;
        return false;
    });
    EXPECT_TRUE(later_came) << "no later segment came while segment " << (asked.size() > 2 ? asked[2] : -1)
                            << " was held";
    server.release();
    reader.join();
    close(fd);
    EXPECT_EQ(result, "");

    // Every segment, several at a time, never more than the connections allowed. (A transfer
    // slow for long gives its connection up to one that waits and is asked again later, as the
    // held one may be on a busy machine.)
    asked = segments_asked(server);
    std::vector<int64_t> sorted = asked;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<int64_t> each(SEGMENTS);
    for (int64_t i = 0; i < SEGMENTS; i++)
        each[static_cast<size_t>(i)] = i;
    EXPECT_EQ(sorted, each);
    EXPECT_GE(server.max_in_flight(), 2u);
    EXPECT_LE(server.max_in_flight(), 6u);
    EXPECT_EQ(m.stop(), 0);
}

TEST_F(CacheParallelMount, ReaderThatStopsHalfwayLeavesNoDownloadBehind)
{
    Mount m(server.url("/"), args());
    ASSERT_TRUE(m.start()) << m.error();
    int fd = open((m.path() + "/big.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Slow enough that the segments ahead are still coming when the reader stops.
    server.script("GET", "/big.bin", {ranged(), ranged(), ranged(), slow(64 << 10, 20), slow(64 << 10, 20)});
    EXPECT_EQ(read_on(fd, 0, 3 * MIB), "");
    close(fd);

    // The last close writes the bitmap once no download holds the file any more; by then the
    // server has seen every request end, and each segment asked for is stored.
    ASSERT_TRUE(eventually([&] { return marks().find('\1') != std::string::npos; })) << "the file was never let go";
    EXPECT_TRUE(server.wait_in_flight(0));
    std::vector<int64_t> asked = segments_asked(server);
    std::string stored = marks();
    ASSERT_EQ(stored.size(), static_cast<size_t>(SEGMENTS));
    for (int64_t segment : asked)
        EXPECT_EQ(stored[static_cast<size_t>(segment)], 1) << segment;
    // A slow transfer may be asked again: what counts is which segments were.
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    EXPECT_GT(asked.size(), 3u) << "nothing was fetched ahead";
    EXPECT_LT(asked.size(), static_cast<size_t>(SEGMENTS)) << "the whole file was fetched";

    // Nothing starts after the last close either.
    size_t requests = server.count("GET", "/big.bin");
    EXPECT_EQ(m.stop(), 0);
    EXPECT_EQ(server.count("GET", "/big.bin"), requests);
}
