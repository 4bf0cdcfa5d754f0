// Ranged and whole-body downloads against the scripted server: retries, final failures, exact
// lengths, and what reaches the server.
#include <cerrno>
#include <chrono>
#include <cstring>

#include "util.h"

#include "network_support.h"
#include "servers/fault_server.h"

static testing::Environment *const network_env = testing::AddGlobalTestEnvironment(new NetworkEnvironment);

class Download : public testing::Test
{
  protected:
    void SetUp() override
    {
        reset_config();
        server.add_file("/f.bin", pattern_bytes(SIZE));
        ASSERT_TRUE(server.start());
        link = file_link(server.url("/f.bin"), SIZE);
    }
    void TearDown() override { LinkTable_free(link->linktbl); }

    static constexpr size_t SIZE = 100000;
    FaultServer server;
    Link *link = nullptr;
};

TEST_F(Download, RangedRepliesByScript)
{
    struct {
        const char *name;
        std::vector<Reply> script;
        int error; // 0: the right bytes
        size_t requests;
    } cases[] = {
        {"206", {ranged()}, 0, 1},
        {"429 then 206", {status(429), ranged()}, 0, 2},
        {"520 then 524 then 206", {status(520), status(524), ranged()}, 0, 3},
        {"404", {status(404)}, ENOENT, 1},
        {"503 then 206", {status(503), ranged()}, 0, 2},
        {"500", {status(500)}, EIO, 1}, // only a 404 says there is nothing
        {"403", {status(403)}, EACCES, 1},
        {"short body then 206", {short_body(10), ranged()}, 0, 2},
        {"long body then 206", {long_body(10), ranged()}, 0, 2},
        {"cut transfer then 206", {cut(100), ranged()}, 0, 2},
        {"redirect", {redirect("/f.bin"), ranged()}, 0, 2},
        // A 206 of the right length but of another range, and one of another file's size.
        {"other range then 206", {wrong_range(), ranged()}, 0, 2},
        {"the file changed", {grown(10)}, EIO, 1},
        // libcurl itself asks once more when a reused connection closes without an answer;
        // a broken transfer is asked again.
        {"no response at all", {drop(), drop(), ranged()}, 0, 3},
        // Retries end: five attempts in all; the file is there, so the error is EIO. Last: for
        // a short while after, the same bytes fail at once without a request.
        {"429 for ever", std::vector<Reply>(5, status(429)), EIO, 5},
        {"the same bytes at once", {ranged()}, EIO, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        link->content_length = SIZE; // as listed, again after a case that changed it
        server.clear_log();
        server.script("GET", "/f.bin", c.script);
        std::string got(5000, '\0');
        int64_t r = Link_download(link, got.data(), got.size(), 1000);
        if (c.error) {
            EXPECT_EQ(r, -c.error);
        } else {
            EXPECT_EQ(r, 5000);
            EXPECT_EQ(pattern_check(got, 1000), "");
        }
        EXPECT_EQ(server.count("GET", "/f.bin"), c.requests);
        server.script("GET", "/f.bin", {});
    }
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
        link->content_length = SIZE;
        link->type = LINK_FILE;
        Reply r = ranged();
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
    EXPECT_EQ(server.requests()[0].range, "bytes=0-9");

    std::string tail(500, '\0');
    ASSERT_EQ(Link_download(link, tail.data(), 500, SIZE - 100), 100);
    EXPECT_EQ(server.requests().back().range, "bytes=99900-99999");
    tail.resize(100);
    EXPECT_EQ(pattern_check(tail, SIZE - 100), "");
}

TEST_F(Download, NothingToReadMakesNoRequest)
{
    char buf[16];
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
    ASSERT_EQ(server.requests().size(), 1u);
    SeenRequest r = server.requests()[0];
    EXPECT_EQ(r.user, "alice");
    EXPECT_EQ(r.headers["x-mirror"], "yes");
    EXPECT_EQ(r.headers["user-agent"], "probe/1");
    Config_cleanup();
}

TEST_F(Download, ServerWithoutRangeSupportFailsTheReadAndSaysSoOnce)
{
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
    EXPECT_EQ(server.script_left("/dir/", "GET"), 0u);
    server.script("GET", "/dir/", std::vector<Reply>(40, drop()));
    EXPECT_EQ(fetch(req).error, -EIO);
}
