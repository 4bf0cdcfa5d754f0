// Uncached sequential reads over several connections at once, through real mounts against the
// scripted server: parts that come out of order reach the reader in order; a seek away and a
// close end every transfer of the window; the connections stay within --max-conns while files
// share them; a server that refuses extra connections is read with fewer and no error; and the
// read-ahead's memory stays within --read-ahead-memory however many files are read.
//
// The readers ask the kernel for no read-ahead of its own (POSIX_FADV_RANDOM), so that every
// read the mount sees is one the test made and none waits on a part the test holds.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "integration/support/harness.h"
#include "servers/fault_server.h"

namespace
{

const size_t MIB = 1u << 20;

// A server listing `count` files f0.bin, f1.bin, ... of `size` bytes, each its own pattern.
void serve_files(FaultServer *server, int count, size_t size)
{
    std::vector<std::string> names;
    for (int f = 0; f < count; f++) {
        names.push_back("f" + std::to_string(f) + ".bin");
        server->add_file("/" + names.back(), pattern_bytes(size, static_cast<uint32_t>(f + 1)));
    }
    server->add_page("/", listing_page("/", names));
}

int open_file(const Mount &m, int f)
{
    int fd = open((m.path() + "/f" + std::to_string(f) + ".bin").c_str(), O_RDONLY);
    if (fd >= 0)
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    return fd;
}

// "" when `len` bytes at `offset` of file `f` read through fd are its pattern's.
std::string check_read(int fd, int f, size_t offset, size_t len)
{
    int err = 0;
    std::string got = pread_all(fd, len, static_cast<off_t>(offset), &err);
    if (err)
        return std::to_string(len) + " bytes at " + std::to_string(offset) + ": " + strerror(err);
    return pattern_check(got, offset, static_cast<uint32_t>(f + 1));
}

// Reads file `f` of the mount from start to end in reads of `chunk`: "" when every byte was
// right, else the first fault.
std::string read_whole(const Mount &m, int f, size_t size, size_t chunk = MIB)
{
    int fd = open_file(m, f);
    if (fd < 0)
        return std::string("open: ") + strerror(errno);
    std::string fault;
    for (size_t at = 0; at < size && fault.empty(); at += chunk)
        fault = check_read(fd, f, at, std::min(chunk, size - at));
    close(fd);
    return fault;
}

// The requests the server saw, in order.
std::string ranges_asked(const FaultServer &server)
{
    std::string asked;
    for (const SeenRequest &r : server.requests())
            asked += r.method + " " + r.path + " " + r.range + "; ";
    return asked;
}

// Whether the server saw a GET of a range from byte `first`.
bool asked_from(const FaultServer &server, size_t first)
{
    for (const SeenRequest &r : server.requests())
        if (r.method == "GET" && r.range.rfind("bytes=" + std::to_string(first) + "-", 0) == 0)
            return true;
    return false;
}

// The lines of `text` that hold `part`.
std::vector<std::string> lines_with(const std::string &text, const std::string &part)
{
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

// Reads files 0 .. count-1 at once, one thread each; their faults.
std::vector<std::string> read_all_at_once(const Mount &m, int count, size_t size)
{
    std::vector<std::string> faults(static_cast<size_t>(count));
    std::vector<std::thread> threads;
    for (int f = 0; f < count; f++)
        threads.emplace_back([&, f] { faults[static_cast<size_t>(f)] = read_whole(m, f, size); });
    for (std::thread &t : threads)
        t.join();
    return faults;
}

} // namespace

TEST(ParallelRead, PartsArrivingOutOfOrderReachTheReaderInOrder)
{
    REQUIRE_FUSE();
    const size_t SIZE = 24 * MIB + 4321;
    FaultServer server;
    serve_files(&server, 1, SIZE);
    // The part after the open's first one waits until the test lets it go, after the one past
    // it has been answered in full.
    server.hold_range("/f0.bin", 1 * MIB);
    ASSERT_TRUE(server.start());
    Mount m(server.url("/"));
    ASSERT_TRUE(m.start()) << m.error();
    std::string fault = "not read";
    std::thread reader([&] { fault = read_whole(m, 0, SIZE); });
    bool later_answered =
        eventually([&] { return asked_from(server, 3 * MIB) && server.in_flight() == 1; }, 10000);
    server.release();
    reader.join();
    EXPECT_TRUE(later_answered) << "the part after the held one was never answered while it waited";
    EXPECT_EQ(fault, "");
    EXPECT_GE(server.max_in_flight(), 2u);
    EXPECT_EQ(m.stop(), 0);
}

TEST(ParallelRead, ASeekAwayOrACloseLeavesNothingInFlight)
{
    REQUIRE_FUSE();
    const size_t SIZE = 40 * MIB;
    for (bool seek : {true, false}) {
        SCOPED_TRACE(seek ? "a seek away" : "a close halfway");
        FaultServer server;
        serve_files(&server, 1, SIZE);
        // The parts past the first 3 MiB ([3, 7) and [7, 8) MiB) never come while the test
        // waits; the reader asks for them as it reads the one before, and stops there.
        server.hold_range("/f0.bin", 3 * MIB);
        server.hold_range("/f0.bin", 7 * MIB);
        ASSERT_TRUE(server.start());
        Mount m(server.url("/"));
        ASSERT_TRUE(m.start()) << m.error();
        int fd = open_file(m, 0);
        ASSERT_GE(fd, 0) << strerror(errno);
        for (size_t at = 0; at < 3 * MIB; at += MIB)
            EXPECT_EQ(check_read(fd, 0, at, MIB), "");
        EXPECT_TRUE(eventually([&] { return asked_from(server, 3 * MIB) && asked_from(server, 7 * MIB); }, 10000))
            << "the held parts were not asked for: " << ranges_asked(server);
        if (seek)
            EXPECT_EQ(check_read(fd, 0, 30 * MIB, 64 * 1024), "");
        else
            close(fd);
        // The held answers end as their connections close, with nothing released.
        EXPECT_TRUE(server.wait_in_flight(0, 10000)) << server.in_flight() << " answers still going";
        if (seek)
            close(fd);
        server.release();
        EXPECT_EQ(m.stop(), 0);
    }
}

TEST(ParallelRead, FilesShareTheConnectionsWithinMaxConns)
{
    REQUIRE_FUSE();
    const size_t SIZE = 24 * MIB + 77;
    const int FILES = 3;
    FaultServer server;
    serve_files(&server, FILES, SIZE);
    ASSERT_TRUE(server.start());
    Mount m(server.url("/"), {"--max-conns", "3"});
    ASSERT_TRUE(m.start()) << m.error();
    EXPECT_EQ(read_whole(m, 0, SIZE), "");
    EXPECT_GE(server.max_in_flight(), 2u) << "one file was read over one connection";
    EXPECT_EQ(read_all_at_once(m, FILES, SIZE), std::vector<std::string>(FILES));
    EXPECT_LE(server.max_connections(), 3u);
    EXPECT_EQ(m.stop(), 0);
}

TEST(ParallelRead, AServerRefusingExtraConnectionsIsReadWithFewer)
{
    REQUIRE_FUSE();
    const size_t SIZE = 24 * MIB + 5;
    const struct {
        const char *what;
        Reply refusal;
    } cases[] = {
        {"503", status(503)},
        {"429", status(429)},
        {"closed", drop()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FaultServer server;
        serve_files(&server, 2, SIZE);
        ASSERT_TRUE(server.start());
        TempDir work("parallel-refused");
        std::string log = work.path() + "/mount.log";
        Mount m(server.url("/"), {"--log-file", log});
        ASSERT_TRUE(m.start()) << m.error();
        // Listed, and both files' header requests answered, so that only the reads meet the
        // refusals.
        struct stat st;
        for (const char *name : {"/f0.bin", "/f1.bin"})
            ASSERT_EQ(stat((m.path() + name).c_str(), &st), 0) << strerror(errno);
        ASSERT_TRUE(server.wait_in_flight(0));
        server.refuse_over(1, c.refusal);
        EXPECT_EQ(read_whole(m, 0, SIZE), "");
        EXPECT_EQ(read_whole(m, 1, SIZE), "");
        EXPECT_GE(server.refused(), 1u) << "the reads never asked for a second connection";
        // Fewer connections from the first refusal on, not one refusal per part (the two files
        // are 14 parts). The cap comes down to the parts still in flight at each refusal, so the
        // parts already under way (at most one per connection for file bytes) may each meet one
        // before it reaches one, and an exact read beside the parts may meet another.
        EXPECT_LE(server.refused(), 8u);
        EXPECT_EQ(m.stop(), 0);
        std::string text = file_text(log);
        EXPECT_EQ(lines_with(text, "refused a connection").size(), 1u) << text;
        // An exact read beside the parts (a gap the kernel's read-ahead left) may meet a refusal
        // too and ask again after its wait: which request meets it depends on the order the
        // requests reach the server, so only the bytes and the one line above are certain.
    }
}

TEST(ParallelRead, ManyReadersStayWithinTheReadAheadMemory)
{
    REQUIRE_FUSE();
    const size_t SIZE = 24 * MIB + 999;
    const int FILES = 8;
    const long long BOUND = 20 * MIB;
    FaultServer server;
    serve_files(&server, FILES, SIZE);
    ASSERT_TRUE(server.start());
    TempDir work("parallel-memory");
    std::string log = work.path() + "/mount.log";
    Mount m(server.url("/"), {"--read-ahead-memory", "20M", "--log-file", log}, {{"TARNWICK_LOG_LEVEL=debug"}});
    ASSERT_TRUE(m.start()) << m.error();
    EXPECT_EQ(read_all_at_once(m, FILES, SIZE), std::vector<std::string>(FILES));
    // The debug line before the counters: what the read-ahead holds now (every file is
    // closed) and the most it held.
    const std::regex LINE(".*read-ahead: ([0-9]+) bytes held, at most ([0-9]+)");
    std::smatch got;
    std::string line;
    EXPECT_TRUE(eventually([&] {
        kill(m.pid(), SIGUSR1);
        std::vector<std::string> lines = lines_with(file_text(log), "read-ahead: ");
        if (lines.empty())
            return false;
        line = lines.back();
        return std::regex_match(line, got, LINE) && got[1] == "0";
    })) << file_text(log);
    if (got.size() == 3) {
        EXPECT_GT(std::stoll(got[2]), 0) << line;
        EXPECT_LE(std::stoll(got[2]), BOUND) << line;
    }
    EXPECT_EQ(m.stop(), 0);
}
