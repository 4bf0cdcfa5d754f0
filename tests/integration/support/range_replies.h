// range_replies.h: the ways a server may answer a file's range requests, and what a reader of
// the file must get for each: its bytes, right, or an error. One table, read by two drivers: a
// direct download of a link (download_test) and reads through a mount, uncached and cached
// (transfer_faults_mount_test). A row that only one driver can run says so.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "servers/fault_server.h"

// The redirect target that stands for the file itself; each driver puts in the file's path.
inline const char *const SELF = "{self}";
// A count of requests that is only checked to be at least one.
constexpr long SOME = -1;

enum class RangeDriver { BOTH, DIRECT_ONLY, MOUNT_ONLY };

struct RangeReplyCase {
    const char *name;
    std::vector<Reply> script; // the file's GETs in order; the ones after them are answered normally
    int err;                   // what the reader gets: 0 the right bytes, else this errno
    long direct_gets;          // GETs a direct download makes
    long mount_gets;           // GETs an uncached mount makes for an open and a read
    const char *logged = "";   // a line of the mount's log ("{url}": the file's URL), "" for none
    RangeDriver runs = RangeDriver::BOTH;
    bool again = false; // reads the file of the row before again, not one of its own
};

// A direct download reads a few KiB of a 100 kB file; a mount reads 64 KiB at 1 MiB of a 3 MiB
// file, with its read-ahead and (cached) its segments of 1 MiB. A read through a mount starts
// with the open's read-ahead from the first byte, which takes the first reply and gives up at
// once on a fault, and the read's own stream; an exact request of the read's bytes then
// retries. A reply past the end of a script is the normal one; a row's script is long enough
// for the driver that needs the most.
inline std::vector<RangeReplyCase> range_reply_cases()
{
    Reply lower_case = no_range_headers();
    lower_case.headers = {"accept-ranges: bytes"};
    return {
        {"206", {ranged()}, 0, 1, 2},
        {"429 then 206", {status(429), ranged()}, 0, 2, 2},
        {"520, 524, then 206", {status(520), status(524), ranged()}, 0, 3, 3},
        {"503 then 206", {status(503), ranged()}, 0, 2, 2},
        // Only a 404 says there is nothing.
        {"404", {status(404), status(404), status(404)}, ENOENT, 1, 3, "Could not download {url}, HTTP 404"},
        {"500", {status(500), status(500), status(500)}, EIO, 1, 3},
        {"403", {status(403), status(403), status(403)}, EACCES, 1, 3},
        // A short answer is never handed over; a long one is cut to the bytes asked for.
        {"short bodies then 206", {short_body(100), short_body(100), short_body(100), ranged()}, 0, 4, 2,
         "req_size != recv"},
        {"long body then 206", {long_body(100), ranged()}, 0, 2, 2},
        {"cut transfer then 206", {cut(1000), ranged()}, 0, 2, 2},
        {"redirect to itself", {redirect(SELF), ranged()}, 0, 2, 3},
        // A 206 of the right length but of another range.
        {"another range then 206", {wrong_range(), ranged()}, 0, 2, 2},
        {"another range three times", std::vector<Reply>(3, wrong_range()), 0, 4, 4,
         "Wrong answer to the range"},
        {"another range for ever", std::vector<Reply>(12, wrong_range()), EIO, 5, 7, "Giving up on {url}"},
        {"a lower-case Accept-Ranges", {lower_case}, 0, 1, 2},
        // libcurl itself asks once more when a reused connection closes without an answer; a
        // broken transfer is asked again.
        {"no answer twice", {drop(), drop(), ranged()}, 0, 3, SOME},
        {"no answer for ever", std::vector<Reply>(40, drop()), EIO, SOME, SOME,
         "Could not download {url}, HTTP 0"},
        // Retries end, after five attempts; the file is there, so the error is EIO.
        // Through a mount, the read-ahead's parts meet the 429s too, as many as were in flight.
        {"429 for ever", std::vector<Reply>(12, status(429)), EIO, 5, SOME, "Giving up on {url}"},
        // For a short while after, the same bytes fail at once without a request.
        {"the same bytes at once", {ranged()}, EIO, 0, 0, "", RangeDriver::DIRECT_ONLY, true},
        // Stalls end a transfer; two of them, the read.
        {"a GET never answered", std::vector<Reply>(8, hang()), EIO, 2, SOME, "Giving up on {url}"},
        {"part of the range, then nothing", std::vector<Reply>(8, stall_after(1000)), EIO, 2, SOME,
         "Giving up on {url}"},
        // A download tells its caller that the file changed; a mount's open follows the change it
        // meets and reads the file as it is now.
        {"the file grew", {grown(10)}, EIO, 1, 0, "", RangeDriver::DIRECT_ONLY},
        {"the file shrank", std::vector<Reply>(8, grown(-4096)), 0, 0, 3,
         "{url} changed on the server: it had 3145728 bytes, it has 3141632 now", RangeDriver::MOUNT_ONLY},
        // (A direct download's is a test of its own, which also checks that it is said once.)
        {"no range support", std::vector<Reply>(8, no_range_headers()), EIO, 1, 3, "--no-range-check",
         RangeDriver::MOUNT_ONLY},
    };
}

// The row's script with SELF replaced by `path`.
inline std::vector<Reply> range_script(const RangeReplyCase &c, const std::string &path)
{
    std::vector<Reply> script = c.script;
    for (Reply &r : script)
        if (r.location == SELF)
            r.location = path;
    return script;
}

// The row's log line with "{url}" replaced by `url`.
inline std::string range_logged(const RangeReplyCase &c, const std::string &url)
{
    std::string line = c.logged;
    size_t at = line.find("{url}");
    if (at != std::string::npos)
        line.replace(at, 5, url);
    return line;
}
