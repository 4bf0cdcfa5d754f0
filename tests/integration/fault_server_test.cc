// The scripted fault server, driven with plain libcurl easy calls (not the system's transfer
// code), with the HTTP version the system asks for, so that what the network, cache and mount
// tests build on is known to answer as documented.
#include <chrono>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <thread>

#include "integration/support/harness.h"
#include "servers/fault_server.h"

namespace
{

// Appends CRLF so the whole line must match: looking for "Content-Range: bytes 0-9/1000" does not
// match a reply carrying "bytes 0-9/10000".
bool has_header(const Fetched &f, const std::string &line)
{
    return f.headers.find(line + "\r\n") != std::string::npos;
}

// Requires a CRLF before the name and a colon after it, so only a header name at the start of a
// line matches, never the status line or a header value, and the case must match as written.
bool has_header_name(const Fetched &f, const std::string &name)
{
    return f.headers.find("\r\n" + name + ":") != std::string::npos;
}

} // namespace

TEST(FaultServer, HeadAnswersLengthTimeAndRangeSupport)
{
    FaultServer s;
    // The third argument is the modification time that comes back as the HEAD's filetime, checked
    // below.
    s.add_file("/a.bin", pattern_bytes(1000), 1234567890);
    s.add_page("/dir/", listing_page("/dir/", {"a.bin", "sub/"}));
    ASSERT_TRUE(s.start());

    Fetched f = fetch(s.url("/a.bin"), {.head = true});
    EXPECT_EQ(f.result, CURLE_OK);
    EXPECT_EQ(f.code, 200);
    EXPECT_EQ(f.length, 1000);
    EXPECT_EQ(f.filetime, 1234567890);
    EXPECT_TRUE(has_header(f, "Accept-Ranges: bytes")) << f.headers;
    EXPECT_EQ(f.body, "");

    Fetched page = fetch(s.url("/dir/"));
    EXPECT_EQ(page.code, 200);
    EXPECT_TRUE(has_header(page, "Content-Type: text/html")) << page.headers;
    // The parent link must be on the page and must come before the listed entries, which is what
    // EXPECT_LT compares by position.
    EXPECT_NE(page.body.find("<a href=\"../\">../</a>"), std::string::npos);
    EXPECT_LT(page.body.find("../"), page.body.find("<a href=\"sub/\">sub/</a>"));
    // A HEAD of a page announces exactly the length of the body a GET returns, so a client that
    // sizes from HEAD reads the page whole.
    EXPECT_EQ(fetch(s.url("/dir/"), {.head = true}).length, static_cast<curl_off_t>(page.body.size()));

    // Like a real server, an unregistered path gets a 404 without range headers.
    Fetched missing = fetch(s.url("/nothing"), {.range = "0-9"});
    EXPECT_EQ(missing.code, 404);
    EXPECT_FALSE(has_header_name(missing, "Accept-Ranges")) << missing.headers;
}

TEST(FaultServer, RangesAreAnsweredLikeARealServer)
{
    // Each row gives the Range value sent, the expected status, where the returned bytes sit in
    // the 1000-byte pattern and how many there are. For example, "-100" is a suffix range, giving
    // offset 1000-100=900 and 100 bytes. "1000-1005" starts at the size and gets 416 with an empty
    // body, which passes the pattern check at any offset.
    struct {
        const char *range;
        long code;
        uint64_t offset;
        size_t bytes;
        const char *content_range; // "" when none
    } cases[] = {
        {"0-9", 206, 0, 10, "bytes 0-9/1000"},
        {"990-2000", 206, 990, 10, "bytes 990-999/1000"}, // cut at the end of the file
        {"500-", 206, 500, 500, "bytes 500-999/1000"},
        {"-100", 206, 900, 100, "bytes 900-999/1000"},
        {"1000-1005", 416, 0, 0, "bytes */1000"},
        {"5-1", 200, 0, 1000, ""},                     // not a range: ignored, whole body
        {"0-123456789012345678901", 200, 0, 1000, ""}, // a number past 64 bits is not one either
        {"", 200, 0, 1000, ""},
    };
    FaultServer s;
    // Seed 7 makes the body distinct, so the pattern check with seed 7 proves the bytes came from
    // this file at the stated offset.
    s.add_file("/f.bin", pattern_bytes(1000, 7));
    ASSERT_TRUE(s.start());
    for (const auto &c : cases) {
        Fetched f = fetch(s.url("/f.bin"), {.range = c.range});
        EXPECT_EQ(f.result, CURLE_OK) << c.range;
        EXPECT_EQ(f.code, c.code) << c.range;
        EXPECT_EQ(f.body.size(), c.bytes) << c.range;
        EXPECT_EQ(pattern_check(f.body, c.offset, 7), "") << c.range;
        if (*c.content_range)
            EXPECT_TRUE(has_header(f, std::string("Content-Range: ") + c.content_range))
                << c.range << f.headers;
        else
            EXPECT_FALSE(has_header_name(f, "Content-Range")) << c.range << f.headers;
        // Range support is advertised on every answer, even the 416 and the ones that ignore the
        // range.
        EXPECT_TRUE(has_header(f, "Accept-Ranges: bytes")) << c.range;
    }
    // Exactly one logged request per case shows libcurl neither retried nor sent extra requests.
    ASSERT_EQ(s.requests().size(), std::size(cases));
    // The log keeps the header as sent, with the "bytes=" prefix. The last case's empty range sent
    // no Range header at all, so its logged range is empty.
    EXPECT_EQ(s.requests()[0].range, "bytes=0-9");
    EXPECT_EQ(s.requests().back().range, "");
}

// Each reply is asked bytes 100-199 of a 1000-byte file; the request after it gets the normal answer.
TEST(FaultServer, ScriptedRepliesThenTheNormalAnswer)
{
    // SIZE_MAX works as the marker because no real body reaches that length; rows with it skip the
    // size and pattern checks.
    const size_t ANY = SIZE_MAX;
    // Without Content-Length the body ends only when the server closes the connection, and that
    // case still expects all 100 bytes and CURLE_OK.
    Reply unannounced = ranged();
    unannounced.send_length = false;
    // Every reply except cut(30) stays consistent with its own headers. cut(30) announces 100
    // bytes but sends 30, so libcurl reports CURLE_PARTIAL_FILE. short_body(10) announces 100-189
    // and sends 90, which is OK. drop() closes without any reply, giving CURLE_GOT_NOTHING and
    // status 0.
    struct {
        const char *name;
        Reply reply;
        CURLcode result;
        long code;
        size_t bytes;       // ANY: not checked (a status page)
        bool accept_ranges; // "Accept-Ranges: bytes" present
        const char *content_range;
    } cases[] = {
        {"404", status(404), CURLE_OK, 404, ANY, true, ""},
        {"429", status(429), CURLE_OK, 429, ANY, true, ""},
        {"503", status(503), CURLE_OK, 503, ANY, true, ""},
        {"520", status(520), CURLE_OK, 520, ANY, true, ""},
        {"524", status(524), CURLE_OK, 524, ANY, true, ""},
        {"no range headers", no_range_headers(), CURLE_OK, 206, 100, false, ""},
        {"ignores the range", ignore_range(), CURLE_OK, 200, 1000, true, ""},
        {"cut after 30 bytes", cut(30), CURLE_PARTIAL_FILE, 206, 30, true, "bytes 100-199/1000"},
        {"10 bytes short", short_body(10), CURLE_OK, 206, 90, true, "bytes 100-189/1000"},
        {"10 bytes long", long_body(10), CURLE_OK, 206, 110, true, "bytes 100-209/1000"},
        {"no length, ends with the connection", unannounced, CURLE_OK, 206, 100, true, "bytes 100-199/1000"},
        {"dropped", drop(), CURLE_GOT_NOTHING, 0, 0, false, ""},
    };
    FaultServer s;
    ASSERT_TRUE(s.start());
    int n = 0;
    for (const auto &c : cases) {
        // A fresh path per case gives each case its own script and its own request count at the
        // end of the loop.
        std::string path = "/case" + std::to_string(n++) + ".bin";
        s.add_file(path, pattern_bytes(1000));
        // A script of one reply is taken by the first GET only; the second GET below gets the
        // server's normal answer.
        s.script("GET", path, {c.reply});

        Fetched f = fetch(s.url(path), {.range = "100-199"});
        EXPECT_EQ(f.result, c.result) << c.name;
        EXPECT_EQ(f.code, c.code) << c.name;
        if (c.bytes != ANY) {
            EXPECT_EQ(f.body.size(), c.bytes) << c.name;
            // Only the 200 from ignore_range carries the file from byte 0; every other body starts
            // at byte 100.
            EXPECT_EQ(pattern_check(f.body, c.code == 200 ? 0 : 100), "") << c.name;
        }
        EXPECT_EQ(has_header(f, "Accept-Ranges: bytes"), c.accept_ranges) << c.name << f.headers;
        if (*c.content_range)
            EXPECT_TRUE(has_header(f, std::string("Content-Range: ") + c.content_range))
                << c.name << f.headers;
        else
            EXPECT_FALSE(has_header_name(f, "Content-Range")) << c.name << f.headers;

        Fetched next = fetch(s.url(path), {.range = "100-199"});
        EXPECT_EQ(next.code, 206) << c.name;
        EXPECT_EQ(pattern_check(next.body, 100), "") << c.name;
        EXPECT_EQ(next.body.size(), 100u) << c.name;
        // Two GETs in total show that even the cut and dropped replies made libcurl send no
        // request of its own.
        EXPECT_EQ(s.count("GET", path), 2u) << c.name;
    }
}

TEST(FaultServer, ScriptsAreTakenInTurnPerMethod)
{
    FaultServer s;
    s.add_file("/f.bin", pattern_bytes(1000));
    s.add_file("/g.bin", pattern_bytes(1000));
    // The two replies are taken one per GET, in the order given.
    s.script("GET", "/f.bin", {status(429), status(503)});
    // A script with no method applies to whichever method asks next.
    s.script("/g.bin", {status(404)});
    s.script("HEAD", "/g.bin", {head_without_length()});
    ASSERT_TRUE(s.start());

    EXPECT_EQ(fetch(s.url("/f.bin"), {.head = true}).code, 200); // a HEAD leaves the GET script alone
    // script_left takes the path first and the method second, the reverse of script() and count().
    EXPECT_EQ(s.script_left("/f.bin", "GET"), 2u);
    EXPECT_EQ(fetch(s.url("/f.bin"), {.range = "0-9"}).code, 429);
    EXPECT_EQ(fetch(s.url("/f.bin"), {.range = "0-9"}).code, 503);
    // Once the queue is empty, the normal ranged answer comes back.
    EXPECT_EQ(fetch(s.url("/f.bin"), {.range = "0-9"}).code, 206);
    EXPECT_EQ(s.script_left("/f.bin", "GET"), 0u);

    // The HEAD script is taken before the any-method one, which the next request of any method gets.
    Fetched h = fetch(s.url("/g.bin"), {.head = true});
    EXPECT_EQ(h.code, 200);
    // The reply has no Content-Length, so libcurl reports the length as -1.
    EXPECT_EQ(h.length, -1);
    EXPECT_FALSE(has_header_name(h, "Content-Length")) << h.headers;
    // The second HEAD takes the any-method 404; the third gets the normal answer with its length
    // of 1000.
    EXPECT_EQ(fetch(s.url("/g.bin"), {.head = true}).code, 404);
    EXPECT_EQ(fetch(s.url("/g.bin"), {.head = true}).length, 1000);
    EXPECT_EQ(fetch(s.url("/g.bin")).code, 200);
    // An empty path counts every path. HEADs are 1 on /f.bin and 3 on /g.bin, and GETs are 3 on
    // /f.bin and 1 on /g.bin, giving 4 of each.
    EXPECT_EQ(s.count("HEAD", ""), 4u);
    EXPECT_EQ(s.count("GET", ""), 4u);
}

TEST(FaultServer, RedirectsWithinAndAcrossOrigins)
{
    FaultServer s, foreign;
    s.add_file("/real.bin", pattern_bytes(1000));
    foreign.add_file("/elsewhere.bin", pattern_bytes(1000, 3));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(foreign.start());
    // Distinct ports make the second server a different origin.
    ASSERT_NE(s.port(), foreign.port());
    // Scripts are added after start(), so a running server takes new scripts.
    s.script("/moved.bin", {redirect("/real.bin")});
    s.script("/away.bin", {redirect(foreign.url("/elsewhere.bin"), 301)});

    // The Range header is carried over to the redirect target, so the final answer is a 206 with
    // bytes 10-19.
    Fetched f = fetch(s.url("/moved.bin"), {.range = "10-19", .follow = true});
    EXPECT_EQ(f.code, 206);
    EXPECT_EQ(pattern_check(f.body, 10), "");
    // The headers of the redirect reply are kept too, and their Location holds the absolute URL
    // built from the path given to redirect().
    EXPECT_TRUE(has_header(f, "Location: " + s.url("/real.bin"))) << f.headers;

    Fetched away = fetch(s.url("/away.bin"), {.follow = true});
    EXPECT_EQ(away.code, 200);
    EXPECT_EQ(pattern_check(away.body, 0, 3), "");
    // Each server counts only the requests it received itself; the cross-origin hop reached the
    // foreign server once.
    EXPECT_EQ(foreign.count("GET", "/elsewhere.bin"), 1u);
    EXPECT_EQ(s.count("GET", "/elsewhere.bin"), 0u);
    EXPECT_EQ(s.count("GET", "/moved.bin"), 1u);
    EXPECT_EQ(s.count("GET", "/real.bin"), 1u);
}

TEST(FaultServer, StallAndSlowDelayTheBody)
{
    FaultServer s;
    s.add_file("/f.bin", pattern_bytes(1000));
    // The first GET stalls for 300 ms, the second is sent slowly, and any later GET gets no delay.
    s.script("GET", "/f.bin", {stall(300), slow(25, 60)});
    // The HEAD script is separate from the GET one, so the HEAD below stalls while the fourth GET
    // does not.
    s.script("HEAD", "/f.bin", {stall(300)});
    ASSERT_TRUE(s.start());

    Fetched stalled = fetch(s.url("/f.bin"), {.range = "0-99"});
    EXPECT_GE(stalled.seconds, 0.3);
    EXPECT_EQ(pattern_check(stalled.body, 0), "");
    EXPECT_EQ(stalled.body.size(), 100u);

    Fetched slowed = fetch(s.url("/f.bin"), {.range = "0-99"}); // four pieces, three gaps
    // 100 bytes in pieces of 25 make four pieces with three 60 ms gaps, so at least 3*60 = 180 ms.
    EXPECT_GE(slowed.seconds, 0.18);
    EXPECT_EQ(pattern_check(slowed.body, 0), "");
    EXPECT_EQ(slowed.body.size(), 100u);

    EXPECT_GE(fetch(s.url("/f.bin"), {.head = true}).seconds, 0.3);
    EXPECT_LT(fetch(s.url("/f.bin"), {.range = "0-99"}).seconds, 0.3);
}

// A request is logged before its answer, and stop() ends a stalled answer at once.
TEST(FaultServer, StopEndsAStalledReply)
{
    FaultServer s;
    s.add_file("/f.bin", pattern_bytes(1000));
    // The stall runs far longer than the test, and the any-method script makes the GET take it.
    s.script("/f.bin", {stall(60000)});
    ASSERT_TRUE(s.start());
    Fetched f;
    // The fetch blocks in the stall, so it runs on its own thread; f is read only after join().
    std::thread client([&] { f = fetch(s.url("/f.bin"), {.range = "0-99"}); });
    // The request is logged before the stall starts, so after this wait stop() interrupts a reply
    // that is already stalling.
    ASSERT_TRUE(s.wait_for(1, "GET", "/f.bin"));
    s.stop();
    client.join(); // a stall that went on would end in the whole body
    EXPECT_NE(f.result, CURLE_OK);
    EXPECT_EQ(f.body, "");
}

TEST(FaultServer, BasicAuthForTheServerOrOnePath)
{
    FaultServer s;
    s.add_file("/a.bin", pattern_bytes(1000));
    // From here on, every path needs these credentials.
    s.require_auth("alice", "secret");
    s.script("GET", "/a.bin", {status(503)});
    ASSERT_TRUE(s.start());

    Fetched none = fetch(s.url("/a.bin"));
    EXPECT_EQ(none.code, 401);
    // The refusal carries a Basic challenge with the server's realm.
    EXPECT_TRUE(has_header(none, "WWW-Authenticate: Basic realm=\"fault-server\"")) << none.headers;
    EXPECT_EQ(fetch(s.url("/a.bin"), {.user = "alice", .password = "wrong"}).code, 401);
    // Refused requests did not take the scripted 503.
    EXPECT_EQ(fetch(s.url("/a.bin"), {.user = "alice", .password = "secret"}).code, 503);
    // After the single scripted 503, the normal answer comes back.
    EXPECT_EQ(fetch(s.url("/a.bin"), {.user = "alice", .password = "secret"}).code, 200);

    std::vector<SeenRequest> log = s.requests();
    // Refused requests are still logged: two refusals and two accepted requests.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_FALSE(log[0].credentials);
    EXPECT_EQ(log[0].user, "");
    // The user name is logged even when the password was wrong.
    EXPECT_TRUE(log[1].credentials);
    EXPECT_EQ(log[1].user, "alice");

    FaultServer p;
    p.add_file("/public.bin", "open");
    p.add_file("/private.bin", "closed");
    // Only this path is protected; the server's other files stay open.
    p.require_auth_for("/private.bin", "bob", "pw");
    ASSERT_TRUE(p.start());
    EXPECT_EQ(fetch(p.url("/public.bin")).code, 200);
    EXPECT_EQ(fetch(p.url("/private.bin")).code, 401);
    EXPECT_EQ(fetch(p.url("/private.bin"), {.user = "bob", .password = "pw"}).body, "closed");
}

TEST(FaultServer, LogsEveryRequestAndWaitsForThem)
{
    FaultServer s;
    s.add_file("/with space.bin", pattern_bytes(100));
    ASSERT_TRUE(s.start());

    Fetched f = fetch(s.url("/with%20space.bin?a=1&b=2"), {.range = "0-9", .headers = {"X-Trace: one"}});
    EXPECT_EQ(f.code, 206);
    std::vector<SeenRequest> log = s.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    // The path is logged as sent, still percent-encoded, with the query split off and its '?'
    // dropped.
    EXPECT_EQ(log[0].path, "/with%20space.bin");
    EXPECT_EQ(log[0].query, "a=1&b=2");
    EXPECT_EQ(log[0].range, "bytes=0-9");
    // Header names are lowercased in the logged map.
    EXPECT_EQ(log[0].headers["x-trace"], "one");
    EXPECT_EQ(log[0].headers["range"], "bytes=0-9");
    EXPECT_EQ(log[0].headers["host"], "127.0.0.1:" + std::to_string(s.port()));
    // count() matches the request under either the decoded or the encoded form of the path.
    EXPECT_EQ(s.count("GET", "/with space.bin"), 1u);
    EXPECT_EQ(s.count("GET", "/with%20space.bin"), 1u);
    EXPECT_EQ(s.count("HEAD", "/with space.bin"), 0u);

    // Requests from several threads at once; the wait ends when the last has been seen.
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; i++)
        clients.emplace_back([&] { fetch(s.url("/with%20space.bin"), {.head = true}); });
    // With no path given, the wait ends when any four HEADs have been logged.
    EXPECT_TRUE(s.wait_for(4, "HEAD"));
    for (std::thread &t : clients)
        t.join();

    // A fifth HEAD never comes, so the wait gives up after its time limit and returns false.
    EXPECT_FALSE(s.wait_for(5, "HEAD", "", 100));
    s.clear_log();
    // With no arguments, count() counts every logged request, and the log is now empty.
    EXPECT_EQ(s.count(), 0u);
}

// libcurl keeps connections; the server serves any number of requests on one of them.
TEST(FaultServer, KeepsConnectionsOpen)
{
    FaultServer s;
    s.add_file("/f.bin", pattern_bytes(1000));
    ASSERT_TRUE(s.start());
    // One easy handle is passed to every fetch so libcurl can reuse its connection.
    CURL *curl = curl_easy_init();
    long connects = 0;
    for (int i = 0; i < 20; i++) {
        // Even turns send a ten-byte GET range starting at i (i=4 asks "4-13"); odd turns send a
        // HEAD.
        bool head = i % 2 == 1;
        Fetched f =
            fetch(s.url("/f.bin"),
                  {.range = head ? "" : std::to_string(i) + "-" + std::to_string(i + 9), .head = head}, curl);
        EXPECT_EQ(f.code, i % 2 ? 200 : 206);
        connects += f.connects;
    }
    curl_easy_cleanup(curl);
    // One new connection in total means all 20 transfers used the first one.
    EXPECT_EQ(connects, 1);
}

TEST(Pattern, BytesNameTheirOffset)
{
    std::string file = pattern_bytes(1 << 16);
    // Pattern bytes depend only on their position, so a piece built at offset 4097 equals the
    // whole file's bytes there.
    EXPECT_EQ(pattern_bytes(10, 0, 4097), file.substr(4097, 10));
    EXPECT_NE(pattern_bytes(64, 1), pattern_bytes(64, 2));
    // No 4-byte word equals the next one anywhere in 64 KiB, so a shifted or repeated piece shows
    // up.
    for (size_t i = 0; i + 8 <= file.size(); i += 4)
        ASSERT_NE(file.compare(i, 4, file, i + 4, 4), 0) << "words at " << i << " repeat";

    EXPECT_EQ(pattern_check(file.substr(8192, 100), 8192), "");
    // Data taken from 4096 but checked as 8192 fails at its first byte, and the message recognizes
    // where the data really came from and how far off it is.
    std::string wrong = pattern_check(file.substr(4096, 100), 8192);
    EXPECT_NE(wrong.find("first difference at offset 8192"), std::string::npos) << wrong;
    EXPECT_NE(wrong.find("pattern of offset 4096 (-4096)"), std::string::npos) << wrong;
    std::string zeros = pattern_check(std::string(100, '\0'), 8192);
    EXPECT_NE(zeros.find("not pattern data"), std::string::npos) << zeros;
    std::string tail = file.substr(4000, 100);
    // Flipping one bit at index 50 makes the first difference 4000+50 = 4050.
    tail[50] ^= 1;
    EXPECT_NE(pattern_check(tail, 4000).find("first difference at offset 4050"), std::string::npos);
}
