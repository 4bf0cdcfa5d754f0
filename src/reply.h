// reply.h: the judgement of a reply from its header lines, made before a byte of its body is
// used: the deciding headers of the last response of the lines, and the verdict on a reply to a
// range request. Pure functions; the transport (network.h) judges every ranged reply with them.
#pragma once

#include <cstdint>
#include <string_view>

// What a ranged download asks of the reply it gets.
struct RangeExpect {
    int64_t first, last; // the range asked for, both inclusive
    int64_t total;       // the file's size as listed
    int64_t time;        // its time as listed; 0 or less when unknown (or not comparable)
    uint64_t etag = 0;   // the hash of its strong ETag (etag_hash); 0 when unknown
};

// The judgement of a reply to a range request, from its status and header lines.
enum ReplyVerdict : int32_t {
    VERDICT_PENDING = 0, // not judged yet: no body byte and no end so far
    VERDICT_RANGE,       // 206 of the file as listed, from the first byte asked for
    VERDICT_WHOLE,       // 200 with the whole file as listed: the range is cut from it
    VERDICT_CHANGED,     // the file's size or time differs from the listing: it changed
    VERDICT_NO_RANGES,   // 200 or 206 of a server that does not serve ranges
    VERDICT_WRONG,       // a 206 of another range, or a 200 that cannot be the file
    VERDICT_STATUS,      // any other status: its body is not the file's
};

// The parts of a reply's header lines that decide about its body. With several responses in
// the lines (a 100 Continue before the answer), the last one counts.
struct ReplyHeaders {
    long status;         // 0 when no status line came
    bool ranges;         // "Accept-Ranges: bytes", or a Content-Range in bytes
    int64_t range_first; // Content-Range "bytes a-b/t": a, b and t; -1 for what is absent
    int64_t range_last;  // or "*"
    int64_t range_total;
    int64_t length;        // Content-Length; -1 when absent
    int64_t last_modified; // Last-Modified in seconds since the epoch; -1 when absent
    uint64_t etag = 0;     // the hash of a strong ETag (etag_hash); 0 when absent or weak
    bool dav = false;      // a "DAV" header naming class 1: the server lists with PROPFIND
};

// A strong ETag's value (quotes included) as a number that is never 0; 0 for a weak one
// ("W/..."), which does not tell two contents apart, and for none.
uint64_t etag_hash(std::string_view value);

// The status code of the last response whose header lines are in `lines`, or 0.
long reply_status(std::string_view lines);
// The deciding parts of the last response in `lines` (empty: nothing came).
ReplyHeaders ReplyHeaders_parse(std::string_view lines);
// The verdict on a reply to the range `expect` describes. With `no_range_check`, a server
// need not say that it serves ranges: a whole-file 200 of the listed size is cut instead.
ReplyVerdict reply_verdict(const ReplyHeaders &reply, const RangeExpect &expect, bool no_range_check);
