// Servers that misbehave while files are read, through real mounts against the scripted server,
// uncached and with the cache: a reader gets the right bytes or an error, never a wrong byte,
// and the read ends; a healthy file of the same mount reads right while the
// fault goes on; and the mount still answers afterwards. Also header requests that never end,
// storms of temporary failures while a directory is listed, a file changed between two mounts,
// and a cache directory that cannot be made.
//
// Every mount gets a stall time-out of 2 s (TARNWICK_STALL_TIMEOUT) and no pause between
// retries, so that a stalled transfer costs seconds here, not the minute it costs a user.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "integration/support/harness.h"
#include "integration/support/range_replies.h"
#include "servers/fault_server.h"

namespace fs = std::filesystem;

namespace
{

const ProgramOptions FAST_STALLS = {{"TARNWICK_STALL_TIMEOUT=2"}};
const size_t SIZE = 3 << 20;

std::vector<std::string> mount_args(bool cached)
{
    std::vector<std::string> args = {"--retry-wait", "0", "--dl-seg-size", "1"};
    if (cached)
        args.push_back("--cache");
    return args;
}

} // namespace

// The shared table of range replies, read through a mount, uncached and cached: each row's
// file read at 1 MiB while a healthy file of the same mount reads right, and the mount still
// answers afterwards. A read that never ended would hang the test: it is waited for, bounded
// only against that.
TEST(TransferFaults, EveryReaderGetsRightBytesOrAnError)
{
    REQUIRE_FUSE();
    std::vector<RangeReplyCase> cases;
    for (const RangeReplyCase &c : range_reply_cases())
        if (c.runs != RangeDriver::DIRECT_ONLY)
            cases.push_back(c);
    auto file = [](size_t i) { return "/bad" + std::to_string(i) + ".bin"; };
    auto good = [](size_t i) { return "/good" + std::to_string(i) + ".bin"; };
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "uncached");
        FaultServer server;
        std::vector<std::string> names;
        std::set<std::string> listed;
        for (size_t i = 0; i < cases.size(); i++) {
            server.add_file(file(i), pattern_bytes(SIZE, static_cast<uint32_t>(i + 1)));
            server.add_file(good(i), pattern_bytes(200000, 100));
            server.script("GET", file(i), range_script(cases[i], file(i)));
            for (const std::string &name : {file(i).substr(1), good(i).substr(1)}) {
                names.push_back(name);
                listed.insert(name);
            }
        }
        server.add_page("/", listing_page("/", names));
        ASSERT_TRUE(server.start());
        Mount m(server.url("/"), mount_args(cached), FAST_STALLS);
        ASSERT_TRUE(m.start()) << m.error();
        for (size_t i = 0; i < cases.size(); i++) {
            const RangeReplyCase &c = cases[i];
            SCOPED_TRACE(c.name);
            std::future<std::pair<std::string, int>> reader = std::async(std::launch::async, [&] {
                int err = -1;
                std::string got = direct_read(m.path() + file(i), 64 * 1024, 1 << 20, &err);
                return std::make_pair(got, err);
            });
            // While the fault goes on, another file of the same mount reads right.
            EXPECT_TRUE(server.wait_for(1, "GET", file(i), 60000));
            EXPECT_EQ(pattern_check(read_file(m.path() + good(i)), 0, 100), "");
            if (reader.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
                ADD_FAILURE() << "the read never ended";
                kill(m.pid(), SIGKILL); // ends the read, so that the test can end
                return;
            }
            auto [got, err] = reader.get();
            EXPECT_EQ(err, c.err) << strerror(err);
            if (c.err == 0) {
                EXPECT_EQ(got.size(), 64u * 1024);
                EXPECT_EQ(pattern_check(got, 1 << 20, static_cast<uint32_t>(i + 1)), "");
            }
            size_t gets = server.count("GET", file(i));
            if (cached || c.mount_gets == SOME) {
                EXPECT_GE(gets, 1u);
            } else {
                // Once a reply was judged the file's, the read-ahead may send the file's other
                // parts (two more at most, of a 3 MiB file) before or after the read ends.
                EXPECT_GE(gets, static_cast<size_t>(c.mount_gets));
                EXPECT_LE(gets, static_cast<size_t>(c.mount_gets) + 2);
            }
            // The mount still answers, and the file is still there.
            int list_err = 0;
            EXPECT_EQ(list_dir(m.path(), &list_err), listed);
            struct stat st;
            EXPECT_EQ(stat((m.path() + file(i)).c_str(), &st), 0);
        }
        EXPECT_EQ(m.stop(), 0);
        std::string log = m.stderr_text();
        for (size_t i = 0; i < cases.size(); i++) {
            std::string line = range_logged(cases[i], server.url(file(i)));
            EXPECT_TRUE(line.empty() || contains(log, line)) << cases[i].name << ": " << line << "\n" << log;
        }
    }
}

// A header request the server never answers holds back neither the listing (its names come
// while the request is still out) nor, once stalls end it, the look-up of its entry, which
// fails: the process that asked is not left waiting in the kernel, and a server that does not
// answer is no absence. The listings after it come without it (each asks it again, and again
// it stalls).
TEST(TransferFaults, AHeaderRequestNeverAnsweredEndsTheLookUp)
{
    REQUIRE_FUSE();
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "uncached");
        FaultServer server;
        server.add_page("/", listing_page("/", {"sub/"}));
        server.add_page("/sub/", listing_page("/sub/", {"a.bin", "silent.bin"}));
        server.add_file("/sub/a.bin", pattern_bytes(1000, 1));
        server.add_file("/sub/silent.bin", pattern_bytes(1000, 2));
        server.script("HEAD", "/sub/silent.bin", std::vector<Reply>(20, hang()));
        ASSERT_TRUE(server.start());
        const std::set<std::string> both = {"a.bin", "silent.bin"};
        {
            // No stall ends within the test: a listing that waited for the silent entry would
            // not end at all.
            Mount m(server.url("/"), mount_args(cached), {{"TARNWICK_STALL_TIMEOUT=600"}});
            ASSERT_TRUE(m.start()) << m.error();
            std::future<std::set<std::string>> names = std::async(std::launch::async, [&] {
                int err = 0;
                return list_dir(m.path() + "/sub", &err);
            });
            bool answered = names.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            EXPECT_TRUE(answered) << "the listing waited for the silent entry";
            if (answered) {
                EXPECT_EQ(names.get(), both);
            }
            EXPECT_EQ(m.stop(), 0); // ends a listing that waited, too
        }
        server.clear_log();
        server.script("HEAD", "/sub/silent.bin", std::vector<Reply>(20, hang()));
        // Two stalls of 2 s end the silent entry's confirmation.
        Mount m(server.url("/"), mount_args(cached), FAST_STALLS);
        ASSERT_TRUE(m.start()) << m.error();
        int err = 0;
        DIR *held = opendir((m.path() + "/sub").c_str()); // one table throughout
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(list_dir(m.path() + "/sub", &err), both);
        struct stat st;
        EXPECT_EQ(stat((m.path() + "/sub/silent.bin").c_str(), &st), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(list_dir(m.path() + "/sub", &err), std::set<std::string>{"a.bin"});
        EXPECT_EQ(err, 0);
        closedir(held);
        EXPECT_EQ(read_file(m.path() + "/sub/a.bin"), pattern_bytes(1000, 1));
        EXPECT_EQ(m.stop(), 0);
    }
}

TEST(TransferFaults, EntriesComeBackWhenAStormOfTemporaryFailuresEnds)
{
    REQUIRE_FUSE();
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "uncached");
        FaultServer server;
        std::vector<std::string> names = {"a.bin", "b.bin", "dir/"};
        server.add_page("/", listing_page("/", names));
        server.add_file("/a.bin", pattern_bytes(1000, 1));
        server.add_file("/b.bin", pattern_bytes(2000, 2));
        server.add_page("/dir/", listing_page("/dir/", {"in.txt"}));
        server.add_file("/dir/in.txt", "in");
        // 429 for each file for as long as the storm lasts (the directory is known from the page).
        for (const char *path : {"/a.bin", "/b.bin"})
            server.script("HEAD", path, std::vector<Reply>(1000, status(429)));
        ASSERT_TRUE(server.start());
        TempDir cache("cache");
        std::vector<std::string> args = mount_args(cached);
        // Each opening of the directory asks again (a remembered table asks after its time).
        args.insert(args.end(), {"--cache-location", cache.path(), "--dir-cache-time", "0"});
        {
            Mount m(server.url("/"), args, FAST_STALLS);
            ASSERT_TRUE(m.start()) << m.error();
            int err = 0;
            // Entries that the storm leaves unconfirmed are not listed while it goes on ...
            EXPECT_EQ(list_dir_confirmed(m.path(), &err), std::set<std::string>{"dir"});
            for (const char *path : {"/a.bin", "/b.bin"})
                server.script("HEAD", path, {});
            // ... and come back with a listing after it, which asks them again (one that finds
            // the storm's own header requests still asking leaves them to those).
            std::set<std::string> after;
            eventually(
                [&] {
                    after = list_dir_confirmed(m.path(), &err);
                    return after.size() == 3;
                },
                30000);
            EXPECT_EQ(after, (std::set<std::string>{"a.bin", "b.bin", "dir"}));
            EXPECT_EQ(read_file(m.path() + "/b.bin"), pattern_bytes(2000, 2));
            EXPECT_EQ(list_dir(m.path() + "/dir", &err), std::set<std::string>{"in.txt"});
            EXPECT_EQ(m.stop(), 0);
            // The storm is said once for the directory, with its status, then counted.
            std::string log = m.stderr_text();
            size_t said = 0;
            std::istringstream lines(log);
            for (std::string line; std::getline(lines, line);)
                said += line.starts_with("Error: Failed to initialize: " + server.url("/"));
            EXPECT_EQ(said, 1u) << log;
            EXPECT_TRUE(contains(log, "\" for " + server.url("/") + ": HTTP 429\n")) << log;
        }
        if (!cached)
            continue;
        // The table saved before the storm ended held the entries unconfirmed, not invalid;
        // the one saved after holds them confirmed: a remount lists them without asking.
        server.clear_log();
        Mount again(server.url("/"), args, FAST_STALLS);
        ASSERT_TRUE(again.start()) << again.error();
        int err = 0;
        EXPECT_EQ(list_dir(again.path(), &err), (std::set<std::string>{"a.bin", "b.bin", "dir"}));
        EXPECT_EQ(server.count("HEAD"), 0u);
        EXPECT_EQ(again.stop(), 0);
    }
}

// The directory's listing, not a header request, is what a 503 can hold up: asked again, it
// lists the directory after all.
TEST(TransferFaults, DirectoryAnswered503TwiceIsListedAfterAll)
{
    REQUIRE_FUSE();
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "uncached");
        FaultServer server;
        server.add_page("/", listing_page("/", {"dir/", "x.bin"}));
        server.add_page("/dir/", listing_page("/dir/", {"in.txt"}));
        server.add_file("/dir/in.txt", "in");
        server.add_file("/x.bin", "x");
        server.script("GET", "/dir/", {status(503), status(503)});
        ASSERT_TRUE(server.start());
        Mount m(server.url("/"), mount_args(cached), FAST_STALLS);
        ASSERT_TRUE(m.start()) << m.error();
        int err = 0;
        EXPECT_EQ(list_dir(m.path(), &err), (std::set<std::string>{"dir", "x.bin"}));
        EXPECT_EQ(list_dir(m.path() + "/dir", &err), std::set<std::string>{"in.txt"});
        EXPECT_EQ(server.count("GET", "/dir/"), 3u);
        EXPECT_EQ(server.count("HEAD", "/dir/"), 0u);
        EXPECT_EQ(m.stop(), 0);
    }
}

TEST(TransferFaults, AFileChangedBetweenTwoCachedMountsIsNeverAMixOfVersions)
{
    REQUIRE_FUSE();
    FaultServer server;
    server.add_page("/", listing_page("/", {"f.bin"}));
    server.add_file("/f.bin", pattern_bytes(SIZE, 1), 1700000000);
    ASSERT_TRUE(server.start());
    TempDir cache("cache");
    std::vector<std::string> args = mount_args(true);
    args.insert(args.end(), {"--cache-location", cache.path()});
    const off_t SECOND = 1 << 20; // the second segment
    {
        // The first mount caches the second segment only (a read that starts there is no
        // sequential one: nothing is fetched ahead).
        Mount m(server.url("/"), args, FAST_STALLS);
        ASSERT_TRUE(m.start()) << m.error();
        int err = 0;
        EXPECT_EQ(pattern_check(direct_read(m.path() + "/f.bin", 4096, SECOND, &err), SECOND, 1), "");
        EXPECT_EQ(m.stop(), 0);
    }
    // The file changes on the server, within the refresh time-out of the saved table.
    server.add_file("/f.bin", pattern_bytes(SIZE, 9), 1700000100);
    Mount m(server.url("/"), args, FAST_STALLS);
    ASSERT_TRUE(m.start()) << m.error();
    int fd = open((m.path() + "/f.bin").c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    // The open asks the server about a file its cache does not hold whole, and takes the new
    // version: every byte a read returns is of that one, none of the segment the cache holds of
    // the old. (Direct reads: one read of the test is one read of the mount.)
    std::string buf(1 << 20, '\0');
    ssize_t first = pread(fd, buf.data(), buf.size(), SECOND);
    EXPECT_EQ(first, static_cast<ssize_t>(buf.size()));
    EXPECT_EQ(pattern_check(buf, SECOND, 9), "");
    EXPECT_EQ(pread(fd, buf.data(), buf.size(), 0), static_cast<ssize_t>(buf.size()));
    EXPECT_EQ(pattern_check(buf, 0, 9), "");
    close(fd);
    // A new open sees the new file, whole.
    std::string now = read_file(m.path() + "/f.bin");
    EXPECT_EQ(pattern_check(now, 0, 9), "");
    EXPECT_EQ(now.size(), SIZE);
    EXPECT_EQ(m.stop(), 0);
    EXPECT_TRUE(
        contains(m.stderr_text(), "changed on the server: it was modified at 1700000000, now at 1700000100"))
        << m.stderr_text();
}

TEST(TransferFaults, ACacheDirectoryThatCannotBeMadeCostsOnlyItsCache)
{
    REQUIRE_FUSE();
    FaultServer server;
    server.add_page("/", listing_page("/", {"sub/", "top.bin"}));
    server.add_page("/sub/", listing_page("/sub/", {"in.bin"}));
    server.add_file("/sub/in.bin", pattern_bytes(SIZE, 3));
    server.add_file("/top.bin", pattern_bytes(1000, 4));
    ASSERT_TRUE(server.start());
    TempDir cache("cache");
    std::vector<std::string> args = mount_args(true);
    args.insert(args.end(), {"--cache-location", cache.path()});
    Mount m(server.url("/"), args, FAST_STALLS);
    ASSERT_TRUE(m.start()) << m.error();
    // A file where the directory's place in the cache would be.
    ASSERT_TRUE(write_file(cache.path() + "/meta/sub", "in the way"));
    int err = 0;
    EXPECT_EQ(list_dir(m.path() + "/sub", &err), std::set<std::string>{"in.bin"});
    EXPECT_EQ(pattern_check(read_file(m.path() + "/sub/in.bin"), 0, 3), "");
    EXPECT_EQ(read_file(m.path() + "/top.bin"), pattern_bytes(1000, 4));
    EXPECT_TRUE(m.mounted());
    EXPECT_EQ(m.stop(), 0);
    EXPECT_TRUE(contains(m.stderr_text(), "mkdir(" + cache.path() + "/meta/sub")) << m.stderr_text();
}

namespace
{

// Reads `path` whole in a thread of its own, as a reader of a slow file would; its errno, once it
// ends, in *err.
std::thread slow_reader(const std::string &path, std::atomic<int> *ended)
{
    return std::thread([path, ended] {
        std::string bytes;
        try_read_file(path, &bytes);
        ended->fetch_add(1);
    });
}

} // namespace

// A server that drips a dozen files at a byte a second, and another host behind external links
// that does the same: while readers wait on every drip, a look-up of a healthy path (a
// directory not listed yet, a header request) is answered, and while they wait on the other
// host, a read of the mounted host gets a connection. Then SIGTERM ends the mount, the dripping
// reads with it. No drip ends on its own while the test runs, so whatever waited behind one
// would never end: each of these is waited for, bounded only against a hang.
TEST(TransferFaults, NoSlowPeerStarvesTheMount)
{
    REQUIRE_FUSE();
    FaultServer tarpit;
    for (int i = 0; i < 6; i++) {
        tarpit.add_file("/far" + std::to_string(i), pattern_bytes(4096, 50));
        tarpit.script("GET", "/far" + std::to_string(i), {slow(1, 1000)});
    }
    ASSERT_TRUE(tarpit.start());
    FaultServer server;
    std::string page = "<html><body>\n";
    std::vector<std::string> drips, fars;
    for (int i = 0; i < 12; i++) {
        std::string name = "drip" + std::to_string(i);
        server.add_file("/" + name, pattern_bytes(4096, 60));
        server.script("GET", "/" + name, {slow(1, 1000)});
        page += "<a href=\"" + name + "\">x</a>\n";
        drips.push_back(name);
    }
    for (int i = 0; i < 6; i++) {
        page += "<a href=\"" + tarpit.url("/far" + std::to_string(i)) + "\">x</a>\n";
        fars.push_back("far" + std::to_string(i));
    }
    page +=
        "<a href=\"healthy.bin\">h</a>\n<a href=\"sub/\">sub</a> <a href=\"sub2/\">sub</a>\n</body></html>\n";
    server.add_page("/", page);
    server.add_file("/healthy.bin", pattern_bytes(200000, 61));
    for (const char *sub : {"/sub/", "/sub2/"}) {
        server.add_page(sub, listing_page(sub, {"inner.txt"}));
        server.add_file(std::string(sub) + "inner.txt", "inner");
    }
    ASSERT_TRUE(server.start());

    struct {
        const char *what;
        const std::vector<std::string> &slow;
        FaultServer &host;
        const char *sub;
    } cases[] = {{"the mounted host drips", drips, server, "sub"},
                 {"another host drips", fars, tarpit, "sub2"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.host.clear_log();
        // No transfer counts as stalled for an hour, so only the sharing of the connections can
        // give a look-up or a healthy read one while the drips go on. Enough FUSE threads for
        // every reader and the look-ups besides.
        ProgramOptions opts{{"TARNWICK_STALL_TIMEOUT=3600"}};
        opts.check_stderr = false;
        Mount m(server.url("/"), {"--external-links", "--retry-wait", "0", "-o", "max_threads=40"}, opts);
        ASSERT_TRUE(m.start()) << m.error();
        int err = 0;
        ASSERT_EQ(list_dir_confirmed(m.path(), &err).size(), 21u);

        std::atomic<int> ended{0};
        std::vector<std::thread> readers;
        for (const std::string &name : c.slow)
            readers.push_back(slow_reader(m.path() + "/" + name, &ended));
        // Every connection the drips may have is taken by now: all but one of the mount's six,
        // or half of them for another host (the drips take turns at them from then on).
        size_t share = &c.host == &server ? 5 : 3;
        auto dripping = [&] {
            size_t n = 0;
            for (const std::string &name : c.slow)
                n += c.host.count("GET", "/" + name);
            return n;
        };
        EXPECT_TRUE(eventually([&] { return dripping() >= share; }, 10000));

        // Each waits for its event, bounded only against a hang of the test (which then ends the
        // mount, so that nothing is left blocked in it): no drip can end meanwhile, so one that
        // ends at all was not held behind them.
        auto ready = [&](auto &work) {
            bool done = work.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            if (!done)
                kill(m.pid(), SIGKILL);
            return done;
        };
        auto lookup = std::async(std::launch::async, [&] {
            struct stat st;
            return stat((m.path() + "/" + c.sub + "/inner.txt").c_str(), &st) == 0 ? st.st_size : -errno;
        });
        ASSERT_TRUE(ready(lookup)) << "a look-up waited behind the slow reads";
        EXPECT_EQ(lookup.get(), 5);
        if (&c.host == &tarpit) {
            auto healthy =
                std::async(std::launch::async, [&] { return read_file(m.path() + "/healthy.bin"); });
            ASSERT_TRUE(ready(healthy)) << "a read of the mounted host waited behind another host";
            EXPECT_EQ(healthy.get(), pattern_bytes(200000, 61));
        }
        EXPECT_EQ(ended.load(), 0) << "the drips ended early: the test proves nothing";

        ASSERT_EQ(kill(m.pid(), SIGTERM), 0);
        EXPECT_TRUE(eventually([&] { return !m.mounted(); }, 60000)) << "SIGTERM waited for the slow reads";
        for (std::thread &reader : readers)
            reader.join();
        EXPECT_EQ(ended.load(), static_cast<int>(c.slow.size()));
        m.stop();
    }
}

// Eight readers of files that the server drips at a byte a second hold every connection for
// file bytes, far from their stall time-out: a read of a healthy file of the same mount still
// gets one (the slowest drip gives its up) and its bytes, while every drip goes on.
TEST(TransferFaults, ASlowFileNeverHoldsAHealthyOneBack)
{
    REQUIRE_FUSE();
    FaultServer server;
    std::vector<std::string> names;
    for (int i = 0; i < 8; i++) {
        names.push_back("drip" + std::to_string(i));
        server.add_file("/" + names.back(), pattern_bytes(4096, 70));
        server.script("GET", "/" + names.back(), std::vector<Reply>(50, slow(1, 1000)));
    }
    names.push_back("healthy.bin");
    server.add_file("/healthy.bin", pattern_bytes(100000, 71));
    server.add_page("/", listing_page("/", names));
    ASSERT_TRUE(server.start());
    ProgramOptions opts{{"TARNWICK_STALL_TIMEOUT=600"}};
    opts.check_stderr = false;
    Mount m(server.url("/"), {"--retry-wait", "0", "-o", "max_threads=20"}, opts);
    ASSERT_TRUE(m.start()) << m.error();
    int err = 0;
    ASSERT_EQ(list_dir_confirmed(m.path(), &err).size(), 9u);

    std::atomic<int> ended{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; i++)
        readers.push_back(slow_reader(m.path() + "/drip" + std::to_string(i), &ended));
    auto dripping = [&] {
        size_t n = 0;
        for (int i = 0; i < 8; i++)
            n += server.count("GET", "/drip" + std::to_string(i));
        return n;
    };
    ASSERT_TRUE(eventually([&] { return dripping() >= 5; }, 10000))
        << "the drips never took the connections: the test proves nothing";

    auto start = std::chrono::steady_clock::now();
    std::future<std::string> healthy =
        std::async(std::launch::async, [&] { return read_file(m.path() + "/healthy.bin"); });
    // Bounded far below the drips' stall time-out, which alone would free a connection.
    bool read = healthy.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    std::cout << "the healthy read took " << seconds_since(start) << " s\n";
    EXPECT_TRUE(read) << "the healthy read waited for the drips";
    EXPECT_EQ(ended.load(), 0);

    ASSERT_EQ(kill(m.pid(), SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !m.mounted(); }, 10000));
    for (std::thread &reader : readers)
        reader.join();
    if (read) {
        EXPECT_EQ(pattern_check(healthy.get(), 0, 71), "");
    }
    m.stop();
}

// A file whose server stalls in the middle of every reply: the first read fails after two
// stalls, the stream's that ran ahead of it and the exact read's after it; a read of the bytes
// that did not come right after (a reader's own retry, the kernel's retry of a failed read)
// fails at once, without another request, with a new open too, while the bytes that came are
// still read.
TEST(TransferFaults, AStalledReadCostsTwoStallsAndItsRetriesNone)
{
    REQUIRE_FUSE();
    const size_t CAME = 64 * 1024;
    FaultServer server;
    server.add_page("/", listing_page("/", {"stall.bin"}));
    server.add_file("/stall.bin", pattern_bytes(SIZE, 5));
    server.script("GET", "/stall.bin", std::vector<Reply>(50, stall_after(CAME)));
    ASSERT_TRUE(server.start());
    Mount m(server.url("/"), {"--retry-wait", "1"}, FAST_STALLS);
    ASSERT_TRUE(m.start()) << m.error();
    auto from_start = [&] {
        size_t n = 0;
        for (const SeenRequest &r : server.requests())
            n += r.method == "GET" && r.path == "/stall.bin" && r.range.rfind("bytes=0-", 0) == 0;
        return n;
    };
    std::string path = m.path() + "/stall.bin";

    int err = 0;
    direct_read(path, 1 << 20, 0, &err);
    EXPECT_EQ(err, EIO);
    // The stream of the first MiB, the one ahead of it, and the exact read of the first MiB.
    EXPECT_EQ(from_start(), 2u);
    EXPECT_EQ(server.count("GET", "/stall.bin"), 3u);

    struct {
        size_t len;
        off_t offset;
        int err;
        size_t requests; // GETs it makes
    } reads[] = {
        {1 << 20, 0, EIO, 0},             // the same read again
        {4096, (1 << 20) - 4096, EIO, 0}, // bytes that did not come
        {4096, CAME - 4096, 0, 1},        // bytes that came
    };
    for (const auto &r : reads) {
        SCOPED_TRACE(std::to_string(r.len) + " at " + std::to_string(r.offset));
        size_t before = server.count("GET", "/stall.bin");
        std::string got = direct_read(path, r.len, r.offset, &err);
        EXPECT_EQ(err, r.err);
        if (r.err == 0) {
            EXPECT_EQ(pattern_check(got, static_cast<uint64_t>(r.offset), 5), "");
        }
        EXPECT_EQ(server.count("GET", "/stall.bin") - before, r.requests);
    }
    EXPECT_EQ(m.stop(), 0);
    EXPECT_TRUE(contains(m.stderr_text(), "Giving up on " + server.url("/stall.bin") + " after 2 attempts"))
        << m.stderr_text();
}
