// Ranged and whole-body downloads against the scripted server: retries, final failures, exact
// lengths, and what reaches the server.
#include <cerrno>
#include <chrono>
#include <cstring>

#include "util.h"

#include "integration/support/range_replies.h"
#include "network_support.h"
#include "servers/fault_server.h"

// Registering through a static initializer adds the network environment before any test runs, so
// every test in this file gets its set-up and tear-down.
static testing::Environment *const network_env = testing::AddGlobalTestEnvironment(new NetworkEnvironment);

class Download : public testing::Test
{
  protected:
    void SetUp() override
    {
        // CONFIG is global, so it is reset first; otherwise settings made by an earlier test would
        // carry into this one.
        reset_config();
        server.add_file("/f.bin", pattern_bytes(SIZE));
        ASSERT_TRUE(server.start());
        // The link is made with the known size SIZE, so reads are bounded by 100000 bytes and
        // ranges are cut against it.
        link = file_link(server.url("/f.bin"), SIZE);
    }
    void TearDown() override { LinkTable_free(link->linktbl); }

    static constexpr size_t SIZE = 100000;
    FaultServer server;
    Link *link = nullptr;
};

// The shared table of range replies, read directly: the same bytes of each row's file.
TEST_F(Download, RangedRepliesByScript)
{
    CONFIG.stall_timeout = 2; // a transfer that stalls costs seconds
    std::vector<Link *> links;
    std::string path;
    // Rows marked MOUNT_ONLY belong to the mount driver. A row with again set reuses the last file
    // and link, so it sees whatever state the row before it left.
    for (const RangeReplyCase &c : range_reply_cases()) {
        if (c.runs == RangeDriver::MOUNT_ONLY)
            continue;
        SCOPED_TRACE(c.name);
        if (!c.again) {
            // The file name follows the count of links so far: the first new row serves /f0.bin,
            // the next /f1.bin.
            path = "/f" + std::to_string(links.size()) + ".bin";
            server.add_file(path, pattern_bytes(SIZE));
            links.push_back(file_link(server.url(path), SIZE));
        }
        server.script("GET", path, range_script(c, path));
        // The server's GET count only grows, so only the difference from this snapshot belongs to
        // the current row.
        size_t before = server.count("GET", path);
        std::string got(5000, '\0');
        // A read of 5000 bytes at offset 1000 succeeds only if bytes 1000 to 5999 of the pattern
        // come back.
        int64_t r = Link_download(links.back(), got.data(), got.size(), 1000);
        if (c.err) {
            EXPECT_EQ(r, -c.err);
        } else {
            EXPECT_EQ(r, 5000);
            EXPECT_EQ(pattern_check(got, 1000), "");
        }
        size_t gets = server.count("GET", path) - before;
        // SOME asks only for at least one direct GET; any other value is an exact count.
        if (c.direct_gets == SOME) {
            EXPECT_GE(gets, 1u);
        } else {
            EXPECT_EQ(gets, static_cast<size_t>(c.direct_gets));
        }
        // The script is emptied so no reply left over from this row is served to the next one.
        server.script("GET", path, {});
    }
    for (Link *link : links)
        LinkTable_free(link->linktbl);
}

// A 206 of the bytes asked for whose Content-Range says the file now has another size: the file
// changed. A size no file can have here leaves the link invalid, its size as it was.
TEST_F(Download, AFileChangedToASizeNoFileCanHaveIsLeftOut)
{
    struct {
        int64_t total;
        LinkType type;
        int64_t size;
    } cases[] = {
        {FILE_SIZE_MAX, LINK_FILE, FILE_SIZE_MAX},
        {FILE_SIZE_MAX + 1, LINK_INVALID, SIZE},
        {INT64_C(9000000000000000000), LINK_INVALID, SIZE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.total);
        // Each case starts from a valid file of SIZE bytes, because a rejected total in the case
        // before turns the link invalid.
        link->content_length = SIZE;
        link->type = LINK_FILE;
        Reply r = ranged();
        // The row's own headers carry the new total. For example, with FILE_SIZE_MAX + 1 the
        // Content-Range reads "bytes 1000-5999/" followed by that number; the read fails with
        // -EIO, and the link keeps 100000.
        r.range_headers = false;
        r.headers = {"Accept-Ranges: bytes", "Content-Range: bytes 1000-5999/" + std::to_string(c.total)};
        server.script("GET", "/f.bin", {r});
        std::string got(5000, '\0');
        EXPECT_EQ(Link_download(link, got.data(), got.size(), 1000), -EIO);
        EXPECT_EQ(Link_type(link), c.type);
        EXPECT_EQ(link->content_length.load(), c.size);
    }
}

TEST_F(Download, RangeIsInclusiveAndCutAtTheEnd)
{
    std::string got(10, '\0');
    ASSERT_EQ(Link_download(link, got.data(), 10, 0), 10);
    ASSERT_EQ(server.requests().size(), 1u);
    // The end of a range is inclusive: offset 0 with length 10 asks for bytes=0-9.
    EXPECT_EQ(server.requests()[0].range, "bytes=0-9");

    std::string tail(500, '\0');
    // 500 bytes asked for at 99900 are cut to the 100 left, so the range ends at SIZE - 1 = 99999.
    ASSERT_EQ(Link_download(link, tail.data(), 500, SIZE - 100), 100);
    EXPECT_EQ(server.requests().back().range, "bytes=99900-99999");
    tail.resize(100);
    EXPECT_EQ(pattern_check(tail, SIZE - 100), "");
}

TEST_F(Download, NothingToReadMakesNoRequest)
{
    char buf[16];
    // A zero length, an offset at or past the end, and a negative offset all return 0 without
    // reaching the server.
    EXPECT_EQ(Link_download(link, buf, 0, 0), 0);
    EXPECT_EQ(Link_download(link, buf, 16, SIZE), 0);
    EXPECT_EQ(Link_download(link, buf, 16, SIZE + 5), 0);
    EXPECT_EQ(Link_download(link, buf, 16, -1), 0);
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(Download, WholeFileAnswerIsUsedWithoutRangeCheck)
{
    // A server that ignores Range: with --no-range-check the asked-for bytes are cut from the
    // whole file instead of asking again for ever.
    CONFIG.no_range_check = 1;
    Reply whole = ignore_range();
    whole.range_headers = false;
    server.script("GET", "/f.bin", {whole});
    std::string got(777, '\0');
    // The 777 bytes from offset 4321 are cut from the whole body; the GET count of 1 shows the
    // read did not ask again.
    ASSERT_EQ(Link_download(link, got.data(), got.size(), 4321), 777);
    EXPECT_EQ(pattern_check(got, 4321), "");
    EXPECT_EQ(server.count("GET", "/f.bin"), 1u);
}

TEST_F(Download, CredentialsAndHeadersReachTheServer)
{
    CONFIG.username = strdup("alice");
    CONFIG.password = strdup("secret");
    CONFIG.http_headers = curl_slist_append(nullptr, "X-Mirror: yes");
    CONFIG.user_agent = strdup("probe/1");
    server.require_auth("alice", "secret");
    std::string got(100, '\0');
    EXPECT_EQ(Link_download(link, got.data(), 100, 0), 100);
    // A single request shows that the credentials went out with the first request, with no extra
    // round trip after a 401.
    ASSERT_EQ(server.requests().size(), 1u);
    SeenRequest r = server.requests()[0];
    EXPECT_EQ(r.user, "alice");
    // Header names are looked up in lower case.
    EXPECT_EQ(r.headers["x-mirror"], "yes");
    EXPECT_EQ(r.headers["user-agent"], "probe/1");
    Config_cleanup();
}

TEST_F(Download, ServerWithoutRangeSupportFailsTheReadAndSaysSoOnce)
{
    // There is one scripted reply for each of the two reads. A count of 2 means each read made one
    // GET, and the warning must appear once across both failures.
    server.script("GET", "/f.bin", {no_range_headers(), no_range_headers()});
    std::string got(10, '\0');
    testing::internal::CaptureStderr();
    EXPECT_EQ(Link_download(link, got.data(), 10, 0), -EIO);
    EXPECT_EQ(Link_download(link, got.data(), 10, 20), -EIO);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.count("GET", "/f.bin"), 2u); // no retries
    size_t first = log.find("does not support HTTP range requests");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("does not support HTTP range requests", first + 1), std::string::npos) << log;
    EXPECT_NE(log.find("--no-range-check"), std::string::npos) << log;

    // An error status is judged by its status, whatever its headers say about ranges.
    Reply missing = status(404);
    // A 404 gives -ENOENT even though it carries no range headers.
    missing.range_headers = false;
    server.script("GET", "/f.bin", {missing});
    EXPECT_EQ(Link_download(link, got.data(), 10, 0), -ENOENT);
}

TEST_F(Download, WholeBody)
{
    server.add_page("/dir/", "<html><a href=\"x\">x</a></html>", 1600000000);
    FetchRequest req;
    req.kind = FETCH_PAGE;
    req.url = server.url("/dir/");

    // The 429 is retried. The body and filetime come from the second reply, which makes two GETs.
    server.script("GET", "/dir/", {status(429), ranged()});
    FetchResult page = fetch(req);
    EXPECT_EQ(page.error, 0);
    EXPECT_EQ(page.body, "<html><a href=\"x\">x</a></html>");
    EXPECT_EQ(page.filetime, 1600000000);
    EXPECT_EQ(server.count("GET", "/dir/"), 2u);

    struct {
        int code;
        int error;
    } finals[] = {{404, -ENOENT}, {500, -EIO}, {401, -EACCES}};
    // Each final status gets one reply, no body, and its own errno: 404 maps to -ENOENT, 500 to
    // -EIO and 401 to -EACCES.
    for (const auto &f : finals) {
        server.script("GET", "/dir/", {status(f.code)});
        FetchResult failed = fetch(req);
        EXPECT_EQ(failed.error, f.error) << f.code;
        EXPECT_TRUE(failed.body.empty()) << f.code;
    }
    // Temporary failures end: after five attempts the page is not had.
    server.script("GET", "/dir/", std::vector<Reply>(5, status(503)));
    FetchResult gave_up = fetch(req);
    EXPECT_EQ(gave_up.error, -EIO);
    EXPECT_TRUE(gave_up.gave_up);
    // No scripted reply is left over, so all five 503 replies were used before the fetch gave up.
    EXPECT_EQ(server.script_left("/dir/", "GET"), 0u);
    // Dropped connections also end in -EIO.
    server.script("GET", "/dir/", std::vector<Reply>(40, drop()));
    EXPECT_EQ(fetch(req).error, -EIO);
}
