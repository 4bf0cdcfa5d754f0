// read.cc: exact range reads of a file's version. One fetch (network.h) carries each read
// through its redirects and retries and judges its reply before a byte of it is used; what a
// reply that is not the file means for the file (it changed, or its server serves no ranges)
// is decided and said here, once per file.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <string>

#include "config.h"
#include "content/content.h"
#include "log.h"
#include "url.h"
#include "util.h"

FileVersion file_version(const Link *link)
{
    return Link_version(link);
}

FileVersion reply_version(const ReplyHeaders &reply, const FileVersion &asked)
{
    FileVersion now = asked;
    if (reply.range_total >= 0)
        now.size = reply.range_total;
    else if (reply.status == 200 && reply.length >= 0)
        now.size = reply.length;
    if (reply.last_modified >= 0 && Link_times_comparable())
        now.time = reply.last_modified;
    now.etag = reply.etag;
    return now;
}

// The server has the version `now` of a file listed as `version`: the link takes it, and the
// change is said, once.
static FileVersion publish_change(Link *link, const FileVersion &version, const FileVersion &now)
{
    int64_t new_size = now.size;
    int64_t new_time = now.time;
    LinkTable *table = link->linktbl;
    // A size no file can have here: the entry is invalid from now on, and the open keeps what it
    // had (its reads fail, as the link's type says).
    if (!file_size_fits(new_size, link->f_url, table && table->size > 0 ? table->links[0]->f_url : "")) {
        link->type = LINK_INVALID;
        return version;
    }
    if (!Link_replace_version(link, version, now))
        return now;
    // The directory's saved table says what the listing said: it is written back with the
    // entry as the server has it now, so that a later mount does not list the old size or time.
    const TableStore *store = LinkSystem_store();
    if (store && table && table->size > 0 && table->links[0]->f_url)
        store->save(table, table->links[0]->f_url);
    std::string safe = url_for_log(link->f_url);
    if (new_size != version.size)
        log_printf(LOG_ERROR, HERE, "%s changed on the server: it had %jd bytes, it has %jd now\n",
                   safe.c_str(), static_cast<intmax_t>(version.size), static_cast<intmax_t>(new_size));
    else if (new_time != version.time)
        log_printf(LOG_ERROR, HERE, "%s changed on the server: it was modified at %jd, now at %jd\n",
                   safe.c_str(), static_cast<intmax_t>(version.time), static_cast<intmax_t>(new_time));
    else
        log_printf(LOG_ERROR, HERE, "%s changed on the server: its ETag is another now\n", safe.c_str());
    return now;
}

FileVersion Link_changed(Link *link, const FileVersion &version, const ReplyHeaders &reply)
{
    return publish_change(link, version, reply_version(reply, version));
}

int Link_check(Link *link, FileVersion *version)
{
    FetchRequest req;
    req.kind = FETCH_HEAD;
    req.url = link->f_url;
    FetchResult r = fetch(req);
    if (r.error)
        return r.error == -ECANCELED ? -EIO : r.error;
    // Without a size nothing tells one version from another.
    if (r.length < 0)
        return 0;
    FileVersion now{r.length, Link_times_comparable() && r.filetime >= 0 ? r.filetime : version->time,
                    r.reply.etag};
    if (!now.same_file(*version))
        *version = publish_change(link, *version, now);
    return Link_type(link) == LINK_INVALID ? -EIO : 0;
}

// A server that does not serve ranges: reads of its files fail, with one line per file.
static void no_range_support(Link *link)
{
    if (link->no_ranges_reported.exchange(true))
        return;
    std::string safe = url_for_log(link->f_url);
    log_printf(LOG_ERROR, HERE,
               "This web server does not support HTTP range requests (%s). Reads of its files fail; "
               "mount it with --no-range-check to read them whole.\n",
               safe.c_str());
}

// Regions of files whose reads the transport gave up on lately (a server that stalls, temporary
// failures that used up the retries), from the first byte that did not come: a read that meets
// one fails at once for a short while instead of spending the same stalls again, so that the
// kernel's retry of a failed read (and a reader's own) costs nothing more, while the bytes
// before it are still read. The oldest go first past GAVE_UP_REGIONS.
static const int64_t GAVE_UP_MS = 10 * 1000;
static const size_t GAVE_UP_REGIONS = 64;
struct GaveUpRegion {
    std::string url;
    int64_t first, end; // the bytes [first, end)
    int64_t until_ms;
};
static Mutex gave_up_lock = MUTEX_INITIALIZER; // a leaf
static std::deque<GaveUpRegion> gave_up_regions GUARDED_BY(gave_up_lock);

static void remember_gave_up(const Link *link, int64_t first, int64_t end)
{
    ScopedLock guard(&gave_up_lock, HERE);
    if (gave_up_regions.size() >= GAVE_UP_REGIONS)
        gave_up_regions.pop_front();
    gave_up_regions.push_back(GaveUpRegion{link->f_url, first, end, now_milliseconds() + GAVE_UP_MS});
}

bool Link_read_gave_up_lately(const Link *link, int64_t offset, int64_t len)
{
    int64_t now = now_milliseconds();
    ScopedLock guard(&gave_up_lock, HERE);
    while (!gave_up_regions.empty() && gave_up_regions.front().until_ms <= now)
        gave_up_regions.pop_front();
    for (const GaveUpRegion &region : gave_up_regions) {
        if (region.until_ms > now && offset < region.end && offset + len > region.first &&
            region.url == link->f_url)
            return true;
    }
    return false;
}

// The plain sink: the bytes straight into the reader's buffer.
static size_t copy_to_buffer(void *ctx, uint64_t at, const char *data, size_t n)
{
    memcpy(static_cast<char *>(ctx) + at, data, n);
    return n;
}

int64_t Link_read(Link *link, const FileVersion &version, char *output_buf, uint64_t req_size, int64_t offset,
                  const ReadOptions &options)
{
    if (req_size == 0)
        return 0;
    int64_t content_length = version.size;
    if (offset < 0 || offset >= content_length)
        return 0;
    // Another read found the file changed since this one's open: its bytes are of another file.
    if (!file_version(link).same_file(version)) {
        if (options.changed)
            *options.changed = true;
        return -EIO;
    }
    uint64_t remaining = static_cast<uint64_t>(content_length - offset);
    uint64_t n = req_size;
    if (remaining < req_size) {
        log_printf(LOG_DEBUG, HERE,
                   "requested size larger than remaining size, req_size: %zu, remaining: %zu\n",
                   static_cast<size_t>(req_size), static_cast<size_t>(remaining));
        n = remaining;
    }
    if (Link_read_gave_up_lately(link, offset, static_cast<int64_t>(n))) {
        if (options.gave_up)
            *options.gave_up = true;
        return -EIO;
    }
    FetchRequest req;
    req.kind = FETCH_RANGE;
    req.url = link->f_url;
    // Replies are judged by their Last-Modified only where the link's time is its server's.
    int64_t time = Link_times_comparable() ? version.time : 0;
    req.expect = RangeExpect{offset, offset + static_cast<int64_t>(n) - 1, content_length, time, version.etag};
    req.sink = options.sink ? *options.sink : FetchSink{copy_to_buffer, output_buf};
    req.spent = options.spent;
    FetchResult result;
    if (options.between) {
        Fetch *f = fetch_start(req);
        // Bounded by the fetch's own retries and time-outs, and by the end of the mount.
        while (!fetch_done(f)) {
            transfer_wait();
            options.between(options.between_ctx);
        }
        result = fetch_result(f);
        fetch_release(f);
    } else {
        result = fetch(req);
    }
    if (result.error == 0)
        return static_cast<int64_t>(n);
    if (result.gave_up) {
        // From the first byte that did not come: those before it did, and may again.
        bool file_bytes = result.verdict == VERDICT_RANGE || result.verdict == VERDICT_WHOLE;
        uint64_t came = file_bytes && result.received < n ? result.received : 0;
        remember_gave_up(link, offset + static_cast<int64_t>(came), offset + static_cast<int64_t>(n));
        if (options.gave_up)
            *options.gave_up = true;
    }
    if (result.verdict == VERDICT_CHANGED) {
        Link_changed(link, version, result.reply);
        if (options.changed)
            *options.changed = true;
    } else if (result.verdict == VERDICT_NO_RANGES) {
        no_range_support(link);
    }
    return result.error == -ECANCELED ? -EIO : result.error;
}

int64_t Link_download(Link *link, char *output_buf, uint64_t req_size, int64_t offset)
{
    return Link_read(link, file_version(link), output_buf, req_size, offset);
}
