// reply.cc: the judgement of replies from their header lines.
#include "reply.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <string>
#include <strings.h>

// The start of the last status line of the lines, or npos. With several responses in the lines,
// the last status line is the one of the response that counts.
static size_t last_status_line(std::string_view lines)
{
    size_t status = std::string_view::npos;
    for (size_t at = 0; at < lines.size();) {
        if (lines.compare(at, 5, "HTTP/") == 0)
            status = at;
        size_t nl = lines.find('\n', at);
        if (nl == std::string_view::npos)
            break;
        at = nl + 1;
    }
    return status;
}

long reply_status(std::string_view lines)
{
    size_t status = last_status_line(lines);
    if (status == std::string_view::npos)
        return 0;
    size_t space = lines.find(' ', status);
    if (space == std::string_view::npos)
        return 0;
    long code = 0;
    for (size_t i = space + 1; i < lines.size() && lines[i] >= '0' && lines[i] <= '9' && code < 1000; i++)
        code = code * 10 + (lines[i] - '0');
    return code;
}

// A decimal number of 0 or more at `text`, or -1; *end after it.
static int64_t parse_count(const char *text, const char **end)
{
    const char *p = text;
    int64_t value = 0;
    if (*p < '0' || *p > '9') {
        *end = text;
        return -1;
    }
    for (; *p >= '0' && *p <= '9'; p++) {
        if (value > (INT64_MAX - 9) / 10) {
            *end = p;
            return -1;
        }
        value = value * 10 + (*p - '0');
    }
    *end = p;
    return value;
}

// "bytes a-b/t", "bytes */t" or "bytes a-b/*" into the reply.
static void parse_content_range(const char *value, ReplyHeaders *reply)
{
    if (strncasecmp(value, "bytes", 5) != 0)
        return;
    reply->ranges = true;
    const char *p = value + 5;
    while (*p == ' ')
        p++;
    const char *end;
    if (*p == '*') {
        end = p + 1;
    } else {
        int64_t first = parse_count(p, &end);
        if (*end != '-')
            return;
        int64_t last = parse_count(end + 1, &end);
        if (first < 0 || last < first)
            return;
        reply->range_first = first;
        reply->range_last = last;
    }
    if (*end == '/')
        reply->range_total = parse_count(end + 1, &end);
}

uint64_t etag_hash(std::string_view value)
{
    if (value.empty() || value.starts_with("W/") || value.starts_with("w/"))
        return 0;
    // FNV-1a, 64 bits.
    uint64_t hash = 14695981039346656037ULL;
    for (char c : value) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash ? hash : 1;
}

ReplyHeaders ReplyHeaders_parse(std::string_view lines)
{
    ReplyHeaders reply{0, false, -1, -1, -1, -1, -1};
    size_t status = last_status_line(lines);
    if (status == std::string_view::npos)
        return reply;
    reply.status = reply_status(lines);
    size_t at = lines.find('\n', status);
    while (at != std::string_view::npos && at + 1 < lines.size()) {
        at++;
        size_t end = lines.find_first_of("\r\n", at);
        if (end == std::string_view::npos)
            end = lines.size();
        std::string_view line = lines.substr(at, end - at);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name(line.substr(0, colon));
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
                v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.remove_suffix(1);
            std::string value(v);
            if (strcasecmp(name.c_str(), "Content-Range") == 0) {
                parse_content_range(value.c_str(), &reply);
            } else if (strcasecmp(name.c_str(), "Accept-Ranges") == 0) {
                if (strcasecmp(value.c_str(), "bytes") == 0)
                    reply.ranges = true;
            } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                const char *after;
                int64_t length = parse_count(value.c_str(), &after);
                if (*after == '\0')
                    reply.length = length;
            } else if (strcasecmp(name.c_str(), "ETag") == 0) {
                reply.etag = etag_hash(value);
            } else if (strcasecmp(name.c_str(), "DAV") == 0) {
                // "1", "1,2", "1, 2, access-control", "<http://...>": class 1 among the tokens.
                for (size_t from = 0; from < value.size();) {
                    size_t comma = std::min(value.find(',', from), value.size());
                    std::string token = value.substr(from, comma - from);
                    token.erase(0, token.find_first_not_of(" \t"));
                    token.erase(std::min(token.find_last_not_of(" \t") + 1, token.size()));
                    reply.dav |= token == "1";
                    from = comma + 1;
                }
            } else if (strcasecmp(name.c_str(), "Last-Modified") == 0) {
                time_t when = curl_getdate(value.c_str(), nullptr);
                if (when >= 0)
                    reply.last_modified = when;
            }
        }
        at = lines.find('\n', end);
    }
    return reply;
}

ReplyVerdict reply_verdict(const ReplyHeaders &reply, const RangeExpect &expect, bool no_range_check)
{
    bool time_changed = (expect.time > 0 && reply.last_modified >= 0 && reply.last_modified != expect.time) ||
                        (expect.etag != 0 && reply.etag != 0 && reply.etag != expect.etag);
    switch (reply.status) {
    case 206:
        if (time_changed || (reply.range_total >= 0 && reply.range_total != expect.total))
            return VERDICT_CHANGED;
        if (reply.range_first < 0) {
            // No Content-Range: only the body's length can tell, and only a server that says it
            // serves ranges (or the user) is taken at its word.
            return !no_range_check && !reply.ranges ? VERDICT_NO_RANGES : VERDICT_RANGE;
        }
        // The bytes must start where asked; a body that ends elsewhere is a body of the wrong
        // length, which the download measures itself.
        if (reply.range_first != expect.first)
            return VERDICT_WRONG;
        return VERDICT_RANGE;
    case 200:
        if (time_changed)
            return VERDICT_CHANGED;
        if (!no_range_check && !reply.ranges)
            return VERDICT_NO_RANGES;
        if (reply.length >= 0 && reply.length != expect.total)
            return VERDICT_CHANGED;
        // Without a length nothing says that this body is the file as listed.
        return reply.length < 0 ? VERDICT_WRONG : VERDICT_WHOLE;
    case 416:
        // The range lies past the end: the file has shrunk since it was listed.
        if (reply.range_total >= 0 && reply.range_total != expect.total)
            return VERDICT_CHANGED;
        return VERDICT_STATUS;
    default:
        return VERDICT_STATUS;
    }
}
