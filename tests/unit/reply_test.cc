// The judgement of replies from their header lines: the status and deciding headers of the last
// response, and the verdict on a reply to a range request.
#include <gtest/gtest.h>
#include <string>

#include "reply.h"

// Each case pairs a raw header block with the status reply_status should read from it. When a
// block holds several responses, as after a 100 Continue, only the last one counts. A line that
// merely contains "HTTP/" past its start is no status line and gives 0. A status cut short gives
// whatever digits arrived, so "20" reads as 20.
TEST(Reply, StatusOfTheLastResponse)
{
    struct {
        const char *headers;
        long status;
    } cases[] = {
        {"", 0},
        {"HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\n\r\n", 206},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 200},
        {"HTTP/2 206\r\ncontent-range: bytes 0-9/10\r\n\r\n", 206},
        {"X-Not-HTTP/1.1 206\r\n", 0},
        {"HTTP/1.1 20", 20}, // cut short: what came
    };
    for (const auto &c : cases)
        EXPECT_EQ(reply_status(c.headers), c.status) << c.headers;
}

// Header names match in any case: "content-range" is lower case here. The blanks around the
// Content-Length value are skipped. Last-Modified is expected as seconds since the epoch for that
// UTC date.
TEST(Reply, DecidingHeaders)
{
    ReplyHeaders r = ReplyHeaders_parse("HTTP/1.1 206 Partial Content\r\n"
                                        "content-range: bytes 10-19/100\r\n"
                                        "Content-Length:  10 \r\n"
                                        "Last-Modified: Sat, 02 Jan 2021 03:04:05 GMT\r\n\r\n");
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.ranges);
    EXPECT_EQ(r.range_first, 10);
    EXPECT_EQ(r.range_last, 19);
    EXPECT_EQ(r.range_total, 100);
    EXPECT_EQ(r.length, 10);
    EXPECT_EQ(r.last_modified, 1609556645);

    // A length with trailing junk such as "12x" is rejected as a whole and gives -1, not 12.
    // Fields whose headers are absent stay at -1, and "Accept-Ranges: none" leaves ranges false.
    r = ReplyHeaders_parse("HTTP/1.1 200 OK\r\nAccept-Ranges: none\r\nContent-Length: 12x\r\n\r\n");
    EXPECT_FALSE(r.ranges);
    EXPECT_EQ(r.length, -1);
    EXPECT_EQ(r.range_first, -1);
    EXPECT_EQ(r.last_modified, -1);
}

// A server that speaks WebDAV says so with class 1 among the tokens of its DAV header(s).
TEST(Reply, DavHeaderNamesClassOne)
{
    // Tokens are compared whole, so "11" is not class 1. A DAV header on an earlier response in
    // the same block does not carry over to the final one.
    struct {
        const char *headers;
        bool dav;
    } cases[] = {
        {"HTTP/1.1 405 Method Not Allowed\r\nDAV: 1,2\r\n\r\n", true},       // webdav-server
        {"HTTP/1.1 200 OK\r\ndav: 1, 2, access-control\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nDAV: 1,2\r\nDAV: <http://apache.org/dav/propset/fs/1>\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nDAV: <http://apache.org/dav/propset/fs/1>\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nDAV: 2\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nDAV: 11\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nMS-Author-Via: DAV\r\n\r\n", false},
        {"HTTP/1.1 301 Moved\r\nDAV: 1\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false}, // of the last reply only
    };
    for (const auto &c : cases)
        EXPECT_EQ(ReplyHeaders_parse(c.headers).dav, c.dav) << c.headers;
}

// Every case is judged against the range 10-19 of a file whose total size is 100 and whose time is
// 1000.
TEST(Reply, VerdictOnARangedReply)
{
    const RangeExpect expect{10, 19, 100, 1000};
    // The values go in as status, ranges, first, last, total, length, time. last is first + 9, so
    // every range given is ten bytes long, and it is -1 when no range is given.
    auto reply = [](long status, bool ranges, int64_t first, int64_t total, int64_t length, int64_t time) {
        return ReplyHeaders{status, ranges, first, first < 0 ? -1 : first + 9, total, length, time};
    };
    // Traced from the cases: a size or time unlike the expected one gives CHANGED, and a time of
    // -1 skips the time check. A 206 without Content-Range passes only if ranges were announced. A
    // 200 is taken whole only with the expected length and either announced ranges or
    // no_range_check. A 416 whose total is 5 shows a shrunken file.
    struct {
        const char *what;
        ReplyHeaders reply;
        bool no_range_check;
        ReplyVerdict verdict;
    } cases[] = {
        {"the range", reply(206, true, 10, 100, 10, 1000), false, VERDICT_RANGE},
        {"another range", reply(206, true, 0, 100, 10, 1000), false, VERDICT_WRONG},
        {"another size", reply(206, true, 10, 101, 10, 1000), false, VERDICT_CHANGED},
        {"another time", reply(206, true, 10, 100, 10, 999), false, VERDICT_CHANGED},
        {"no time given", reply(206, true, 10, 100, 10, -1), false, VERDICT_RANGE},
        {"206 without Content-Range, ranges said", reply(206, true, -1, -1, 10, 1000), false, VERDICT_RANGE},
        {"206 without any word of ranges", reply(206, false, -1, -1, 10, 1000), false, VERDICT_NO_RANGES},
        {"the whole file, ranges said", reply(200, true, -1, -1, 100, 1000), false, VERDICT_WHOLE},
        {"the whole file of another size", reply(200, true, -1, -1, 101, 1000), false, VERDICT_CHANGED},
        {"a whole file without length", reply(200, true, -1, -1, -1, 1000), false, VERDICT_WRONG},
        {"200 of a server without ranges", reply(200, false, -1, -1, 100, 1000), false, VERDICT_NO_RANGES},
        {"... taken whole with --no-range-check", reply(200, false, -1, -1, 100, 1000), true, VERDICT_WHOLE},
        {"416 of a file that shrank", reply(416, true, -1, 5, -1, 1000), false, VERDICT_CHANGED},
        {"404", reply(404, false, -1, -1, 10, -1), false, VERDICT_STATUS},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reply_verdict(c.reply, expect, c.no_range_check), c.verdict) << c.what;
}
