// The contract of the transport, through a failure-injecting wrapper of its own attempts: for
// each kind of transfer (a listing page, a header request, an exact read, a read-ahead stream,
// a cache segment download), the k-th attempt fails to start, stalls, or ends early; every
// reader, listing and look-up ends (a stall ends at its time-out), with the right bytes when a
// retry can bring them, and each fetch's completion runs exactly once. Also: a file behind a redirect is
// read ahead, and the end of the mount ends every wait at once. Built under ThreadSanitizer
// too.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache.h"
#include "network_support.h"
#include "servers/fault_server.h"
#include "servers/transport_faults.h"

namespace fs = std::filesystem;

namespace
{

// Stalls end after a second, so that a stalled attempt costs the tests little.
class TransportEnvironment : public testing::Environment
{
  public:
    void SetUp() override
    {
        setenv("TARNWICK_STALL_TIMEOUT", "1", 1);
        Config_init();
        NetworkSystem_init();
        char tmpl[] = "/tmp/tarnwick-transport-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        cache_root = tmpl;
        CacheSystem_init(cache_root.c_str(), 0);
    }
    void TearDown() override { fs::remove_all(cache_root); }
    std::string cache_root;
};
[[maybe_unused]] const testing::Environment *const environment =
    testing::AddGlobalTestEnvironment(new TransportEnvironment);

const int64_t SIZE = 3 * 1024 * 1024 + 17;

class Contract : public testing::Test
{
  protected:
    void SetUp() override
    {
        reset_config();
        CONFIG.log_level = LOG_FATAL;
        server.add_file("/f.bin", pattern_bytes(SIZE, 7));
        server.add_page("/d/", listing_page("d", {"a.bin", "b.bin"}));
        server.add_file("/d/a.bin", pattern_bytes(1000, 1));
        server.add_file("/d/b.bin", pattern_bytes(2000, 2));
        ASSERT_TRUE(server.start());
    }
    void TearDown() override { transport_inject_faults(nullptr, 0); }

    void inject(FetchKind kind, int nth, TransferFaultKind fault)
    {
        TransferFault plan{kind, nth, fault};
        transport_inject_faults(&plan, 1);
    }

    FaultServer server;
};

const TransferFaultKind FAULTS[] = {FAULT_START, FAULT_STALL, FAULT_CUT};
const char *fault_name(TransferFaultKind fault)
{
    return fault == FAULT_START ? "fails to start" : fault == FAULT_STALL ? "stalls" : "ends early";
}

} // namespace

// A listing whose page's first attempt fails: one that could not start fails the listing at
// once (EIO, never ENOENT); one that stalled or ended early is asked again, and lists.
TEST_F(Contract, AListingEndsWithinItsBound)
{
    for (TransferFaultKind fault : FAULTS) {
        SCOPED_TRACE(fault_name(fault));
        inject(FETCH_PAGE, 1, fault);
        int error = 0;
        LinkTable *tbl = LinkTable_new(server.url("/d/").c_str(), &error);
        if (fault == FAULT_START) {
            EXPECT_EQ(tbl, nullptr);
            EXPECT_EQ(error, -EIO);
            continue;
        }
        ASSERT_NE(tbl, nullptr);
        LinkTable_wait_confirmed(tbl);
        EXPECT_EQ(tbl->size, 3);
        LinkTable_free(tbl);
    }
}

// A look-up whose header request fails: it ends, the link confirmed when a retry could do it,
// and left unconfirmed (asked again at its next look-up) when the request could not even start:
// a failure is no "no such file".
TEST_F(Contract, ALookUpEndsWithinItsBound)
{
    for (TransferFaultKind fault : FAULTS) {
        SCOPED_TRACE(fault_name(fault));
        LinkTable *tbl = LinkTable_alloc(server.url("/d/").c_str());
        Link *link = Link_new("a.bin", LINK_UNINITIALISED_FILE);
        Link_set_url(link, server.url("/d/a.bin").c_str());
        LinkTable_add(tbl, link);
        inject(FETCH_HEAD, 1, fault);
        LinkTable_uninitialised_fill(tbl);
        if (fault == FAULT_START) {
            EXPECT_EQ(Link_type(link), LINK_UNINITIALISED_FILE);
            EXPECT_TRUE(link->deferred.load());
        } else {
            EXPECT_EQ(Link_type(link), LINK_FILE);
            EXPECT_EQ(link->content_length.load(), 1000);
        }
        LinkTable_free(tbl);
    }
}

// Exact reads from several threads while one of their attempts fails each way: the others are
// untouched, the failed one is asked again (EIO when it could not start), and all end.
TEST_F(Contract, ExactReadsEndWithinTheirBound)
{
    Link *link = file_link(server.url("/f.bin"), SIZE);
    link->time = FAULT_SERVER_MTIME;
    for (TransferFaultKind fault : FAULTS) {
        SCOPED_TRACE(fault_name(fault));
        inject(FETCH_RANGE, 2, fault);
        std::vector<std::future<int64_t>> reads;
        std::vector<std::string> bufs(4, std::string(100000, '\0'));
        for (int i = 0; i < 4; i++) {
            reads.push_back(std::async(std::launch::async, [&, i] {
                return Link_download(link, bufs[i].data(), bufs[i].size(), i * 300000);
            }));
        }
        int failed = 0;
        for (int i = 0; i < 4; i++) {
            int64_t r = reads[i].get();
            if (r < 0) {
                EXPECT_EQ(r, -EIO);
                failed++;
            } else {
                EXPECT_EQ(r, 100000);
                EXPECT_EQ(pattern_check(bufs[i], static_cast<uint64_t>(i) * 300000, 7), "") << i;
            }
        }
        EXPECT_EQ(failed, fault == FAULT_START ? 1 : 0);
    }
    LinkTable_free(link->linktbl);
}

// A sequential reader whose read-ahead stream fails: it falls back on exact reads and gets
// every byte; nothing is left in the transport or in the rings.
TEST_F(Contract, AStreamThatFailsFallsBackOnExactReads)
{
    Link *link = file_link(server.url("/f.bin"), SIZE);
    link->time = FAULT_SERVER_MTIME;
    for (TransferFaultKind fault : FAULTS) {
        SCOPED_TRACE(fault_name(fault));
        inject(FETCH_RANGE, 1, fault);
        Prefetch *pf = Prefetch_new(link, file_version(link));
        std::string got(static_cast<size_t>(SIZE), '\0');
        int64_t run = 0;
        for (int64_t at = 0; at < SIZE; at += 128 * 1024) {
            int64_t len = std::min<int64_t>(128 * 1024, SIZE - at);
            ASSERT_EQ(Prefetch_read(pf, got.data() + at, static_cast<uint64_t>(len), at, run), len) << at;
            run = at + len;
        }
        EXPECT_EQ(pattern_check(got, 0, 7), "");
        Prefetch_free(pf);
        EXPECT_EQ(Prefetch_ring_bytes(), 0);
    }
    LinkTable_free(link->linktbl);
}

// A cached reader whose segment download fails: it gets the right bytes after a retry, or EIO
// when the download could not start, and the next read of the segment downloads it again.
TEST_F(Contract, ACachedReadEndsWithinItsBound)
{
    CONFIG.data_blksz = 1 << 20;
    std::string url = server.url("/");
    root_url_len = static_cast<int32_t>(url.size()) - 1;
    root_link_table = LinkTable_alloc(url.c_str());
    Link *link = Link_new("f.bin", LINK_FILE);
    Link_set_url(link, server.url("/f.bin").c_str());
    link->content_length = SIZE;
    link->time = FAULT_SERVER_MTIME;
    LinkTable_add(root_link_table, link);
    for (TransferFaultKind fault : FAULTS) {
        SCOPED_TRACE(fault_name(fault));
        Cache_delete(link);
        Cache *cf = Cache_open(link);
        ASSERT_NE(cf, nullptr);
        inject(FETCH_RANGE, 1, fault);
        std::string got(1000, '\0');
        // No read-ahead: the one segment download is the faulty one.
        int64_t r = Cache_read(cf, got.data(), 1000, 5000, 0);
        // A background download that could not start sends its reader to fetch the segment
        // itself; a reader's own that could not start fails the read.
        if (r < 0) {
            EXPECT_EQ(fault, FAULT_START);
            EXPECT_EQ(r, -EIO);
            r = Cache_read(cf, got.data(), 1000, 5000, 0);
        }
        EXPECT_EQ(r, 1000);
        EXPECT_EQ(pattern_check(got, 5000, 7), "");
        Cache_close(cf);
    }
    LinkTable_free(root_link_table);
    root_link_table = nullptr;
}

// Completions run exactly once, for fetches that end every way: done, failed to start,
// cancelled by their owner while they stall.
TEST_F(Contract, EveryCompletionRunsOnce)
{
    std::atomic<int> completions{0};
    auto request_of = [&](const std::string &path) {
        FetchRequest req;
        req.kind = FETCH_HEAD;
        req.url = server.url(path);
        req.done = [](void *ctx, Fetch *) { static_cast<std::atomic<int> *>(ctx)->fetch_add(1); };
        req.done_ctx = &completions;
        return req;
    };
    inject(FETCH_HEAD, 2, FAULT_START);
    server.script("HEAD", "/d/b.bin", {hang()});
    Fetch *done = fetch_start(request_of("/d/a.bin"));
    Fetch *not_started = fetch_start(request_of("/d/a.bin"));
    Fetch *hanging = fetch_start(request_of("/d/b.bin"));
    // Nobody drives the transfers but a waiter: this thread drives them until both requests
    // that started have reached the server (bounded).
    for (int i = 0; i < 50 && (server.count("HEAD") < 2 || !fetch_done(done)); i++)
        transfer_wait();
    ASSERT_EQ(server.count("HEAD"), 2u);
    ASSERT_TRUE(fetch_done(done));
    EXPECT_TRUE(fetch_done(not_started));
    EXPECT_EQ(fetch_result(not_started).error, -EIO);
    EXPECT_FALSE(fetch_done(hanging));
    fetch_cancel(hanging);
    fetch_cancel(hanging); // once is all
    EXPECT_TRUE(fetch_done(hanging));
    EXPECT_EQ(fetch_result(hanging).error, -ECANCELED);
    EXPECT_EQ(completions.load(), 3);
    for (Fetch *f : {done, not_started, hanging})
        fetch_release(f);
}

// A file behind a redirect is read through the read-ahead: the streams follow the redirect, so
// that sequential reads cost a few large requests rather than one per read.
TEST_F(Contract, AFileBehindARedirectIsReadAhead)
{
    server.script("GET", "/moved.bin", std::vector<Reply>(20, redirect("/f.bin")));
    Link *link = file_link(server.url("/moved.bin"), SIZE);
    link->time = FAULT_SERVER_MTIME;
    Prefetch *pf = Prefetch_new(link, file_version(link));
    std::string got(static_cast<size_t>(SIZE), '\0');
    int64_t run = 0;
    const int64_t READ = 128 * 1024;
    for (int64_t at = 0; at < SIZE; at += READ) {
        int64_t len = std::min(READ, SIZE - at);
        ASSERT_EQ(Prefetch_read(pf, got.data() + at, static_cast<uint64_t>(len), at, run), len) << at;
        run = at + len;
    }
    EXPECT_EQ(pattern_check(got, 0, 7), "");
    Prefetch_free(pf);
    // 25 reads; the streams ask for 1, 2 and then more MiB at a time.
    size_t gets = server.count("GET", "/f.bin");
    EXPECT_LE(gets, 6u);
    EXPECT_EQ(server.count("GET", "/moved.bin"), gets);
    LinkTable_free(link->linktbl);
}

namespace
{

// A reader stuck on a server that never answers, and a listing whose page never comes: the end
// of the mount ends both, and later fetches end without a request. Nothing else could end
// them: no transfer counts as stalled for an hour. Exits 0 when all holds.
[[noreturn]] void shutdown_ends_every_wait(const FaultServer &server)
{
    CONFIG.stall_timeout = 3600;
    Link *link = file_link(server.url("/f.bin"), SIZE);
    auto read = std::async(std::launch::async, [&] {
        std::string buf(1000, '\0');
        return Link_download(link, buf.data(), buf.size(), 0);
    });
    auto list = std::async(std::launch::async, [&] {
        int error = 0;
        return LinkTable_new(server.url("/d/").c_str(), &error) == nullptr && error == -EIO;
    });
    if (!server.wait_for(1, "GET", "/f.bin", 30000) || !server.wait_for(1, "GET", "/d/", 30000))
        _exit(5);
    NetworkSystem_shutdown();
    // Bounded against a hang of the test alone: without the shutdown, neither would ever end.
    bool ended = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                 list.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended)
        _exit(2);
    if (read.get() != -EIO || !list.get())
        _exit(3);
    size_t asked = server.count("GET");
    std::string buf(10, '\0');
    if (Link_download(link, buf.data(), 10, 0) != -EIO || server.count("GET") != asked)
        _exit(4);
    _exit(0);
}

} // namespace

TEST_F(Contract, TheEndOfTheMountEndsEveryWait)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    server.script("GET", "/f.bin", std::vector<Reply>(10, hang()));
    server.script("GET", "/d/", std::vector<Reply>(10, hang()));
    EXPECT_EXIT(shutdown_ends_every_wait(server), testing::ExitedWithCode(0), "");
}
