// confirm.cc: the confirmation of a table's entries by header requests. A fill asks them a
// window at a time, each a fetch of the transport (network.h), which follows its redirects and
// asks again after temporary failures; the completion of each writes its link. The table is
// usable as soon as its names are known: a fill runs in a thread of its own, and a look-up of
// one entry waits for that entry only. Fills of one table run one after the other.
// May call: the records (link/table.h), the model's shared state (system.cc), the transport.
// Locks: link_lock, briefly, to attach a fill to its table or find it there; none is held
// across a request. A completion runs under transfer_lock and takes no lock of this layer.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "link/link.h"
#include "log.h"
#include "network.h"
#include "util.h"

void Link_defer(Link *link)
{
    if (!link->deferred.exchange(true))
        link->linktbl->deferred_count.fetch_add(1);
}

void Link_undefer(Link *link)
{
    if (link->deferred.exchange(false))
        link->linktbl->deferred_count.fetch_sub(1);
}

// Keeps the table of the directory URL `url` in the store, when there is one.
static void keep_table(LinkTable *linktbl, const char *url)
{
    const TableStore *store = LinkSystem_store();
    if (store && store->save(linktbl, url))
        log_printf(LOG_ERROR, HERE, "Failed to save the LinkTable!\n");
}

// ---- header requests ----

// What a header request's completion works on: its link, and the fill that asked (if any).
struct FileStat {
    Link *link;
    Confirm *confirm;
    Fill *fill;
    int32_t listed; // a refresh's check: the type the listing gave; else 0
};

static void Fill_request_done(Fill *fill, bool multiplexed);

// A confirmed file of `length` bytes (a directory instead, for length 0 under
// --zero-len-is-dir; invalid, for a length no file can have here).
static void confirm_file(Link *link, int64_t length)
{
    if (length == 0 && CONFIG.zero_len_is_dir) {
        link->type = LINK_DIR;
    } else if (!file_size_fits(length, link->f_url, link->linktbl->links[0]->f_url)) {
        link->type = LINK_INVALID;
    } else {
        link->content_length = length;
        link->type = LINK_FILE;
    }
}

// The version a header request's answer shows a file to have: its size, its time (or the time
// it had, where times are not the server's), its ETag.
static FileVersion answered_version(const FetchResult &r, int64_t length)
{
    return FileVersion{length, r.filetime, r.reply.etag};
}

// A header request's answer, written into its link: its type, size, time and ETag. A link that
// temporary failures, a server that did not answer, a refusal or an error of the server kept
// unconfirmed is deferred: not listed, and asked again when it is looked up, and when its
// directory is next opened or refreshed. Only the server's "no such file" (404, 410) makes a
// link invalid: a refresh's check of a confirmed link brings its version up to date, and leaves
// it as it was when no answer came. `listed`: a refresh's check, with the type the listing gave. The state
// of the link's confirmation.
static int32_t file_stat_done(Link *link, const FetchResult &r, int32_t listed)
{
    int32_t state = CONFIRM_DONE;
    LinkType current = Link_type(link);
    // What the answer decides between: the link's type while unconfirmed, or what the listing
    // says of one that an earlier check found invalid.
    LinkType type = listed && !LinkType_confirmed(current) ? static_cast<LinkType>(listed) : current;
    if (r.error == 0) {
        link->time = r.filetime;
        if (type == LINK_UNINITIALISED_DIR || (type == LINK_UNINITIALISED_FILE && r.to_dir)) {
            link->type = LINK_DIR;
        } else if (type == LINK_UNINITIALISED_FILE) {
            if (r.length >= 0) {
                Link_set_version(link, answered_version(r, r.length));
                confirm_file(link, r.length);
            } else {
                std::string safe = url_for_log(link->f_url);
                std::string dir = url_for_log(link->linktbl->links[0]->f_url);
                log_repeated(LOG_WARNING, HERE, dir.c_str(), "no Content-Length",
                             "%s: the server gives no size for it\n", safe.c_str());
                link->type = LINK_INVALID;
            }
        } else if (type == LINK_FILE && r.length >= 0) {
            if (file_size_fits(r.length, link->f_url, link->linktbl->links[0]->f_url))
                Link_set_version(link, answered_version(r, r.length));
            else
                link->type = LINK_INVALID;
        }
        if (LinkType_confirmed(Link_type(link)))
            Link_undefer(link);
    } else if (r.error == -ECANCELED) {
        // The mount ends: the link stays as it is.
    } else if (CONFIG.invalid_refresh && !r.gave_up && r.status != 0 && !LinkType_confirmed(current)) {
        // Asked again when its directory is next opened; invalid until then.
        std::string dir = url_for_log(link->linktbl->links[0]->f_url);
        log_repeated(LOG_WARNING, HERE, dir.c_str(), fetch_failure_reason(r).c_str(), ", retrying later.\n");
    } else if (!r.gave_up && r.error == -ENOENT) {
        link->type = LINK_INVALID;
    } else {
        // No answer, a refusal, or an error of the server's: not a "no such file". A link that
        // was confirmed keeps what it had.
        std::string safe = url_for_log(link->f_url);
        std::string dir = url_for_log(link->linktbl->links[0]->f_url);
        log_repeated(LOG_ERROR, HERE, dir.c_str(), fetch_failure_reason(r).c_str(), "Failed to initialize: %s\n",
                     safe.c_str());
        if (!LinkType_confirmed(current))
            Link_defer(link);
        state = CONFIRM_GAVE_UP;
    }
    return state;
}

// The end of a header request, with transfer_lock held: its answer into its link, and its
// outcome to the fill that asked.
static void file_stat_completed(void *ctx, Fetch *fetch) NO_THREAD_SAFETY_ANALYSIS
{
    FileStat *stat = static_cast<FileStat *>(ctx);
    const FetchResult &r = fetch_result(fetch);
    int32_t state = file_stat_done(stat->link, r, stat->listed);
    if (stat->confirm)
        stat->confirm->state.store(state);
    if (stat->fill)
        Fill_request_done(stat->fill, r.multiplexed);
    delete stat;
}

static void file_stat_start(Link *link, Confirm *confirm, Fill *fill)
{
    FetchRequest req;
    req.kind = FETCH_HEAD;
    req.url = link->f_url;
    int32_t listed = confirm ? confirm->listed : 0;
    LinkType type = Link_type(link);
    // A directory's size is none of its business: its HEAD alone confirms it.
    req.size_wanted = type != LINK_UNINITIALISED_DIR && type != LINK_DIR &&
                      !(listed == LINK_UNINITIALISED_DIR && !LinkType_confirmed(type));
    req.done = file_stat_completed;
    req.done_ctx = new FileStat{link, confirm, fill, listed};
    fetch_detached(req);
}

void Link_req_file_stat(Link *link, Confirm *confirm)
{
    file_stat_start(link, confirm, nullptr);
}

// ---- fills ----

// A table's confirmation in progress: its links' header requests, asked a window at a time
// by whoever runs it (a thread of its own, or the caller), and by look-ups that want one entry
// now. Found through the table (LinkTable::fill, under link_lock) by look-ups, which hold a
// reference while they wait; the runner holds one until it is done.
struct Fill {
    LinkTable *table;
    std::deque<Confirm> confirms;                        // a deque: requests point at their Confirm
    std::unordered_map<const Link *, Confirm *> by_link; // the look-ups' way in
    std::atomic<size_t> next{0};                         // the first confirm the queue has not reached
    std::atomic<int> outstanding{0};                     // this fill's requests in flight
    std::atomic<int> refcount{1};
    std::atomic<bool> multiplexed{false}; // a reply came over HTTP/2: requests share a connection
    std::string keep_url;                 // kept in the store at the end under this URL, unless ""
    int64_t started_ms = -1;              // a new table's: when its listing was asked for
    bool holds_table = false;             // the runner holds a reference on the table
    // Look-ups of any of its links wait for their answers (the check of a listing SIGHUP asked
    // for); otherwise only those of links not confirmed yet do.
    bool wait_all = false;
    Fill *queued_next = nullptr; // the fill after it in its table's queue (LinkTable::queued)
};

// The fills of a table, the running one first, then those queued behind it.
static Fill *next_fill(const LinkTable *linktbl, const Fill *fill) REQUIRES(link_lock)
{
    return fill == linktbl->fill ? linktbl->queued : fill->queued_next;
}

static void Fill_unref(Fill *fill)
{
    if (fill->refcount.fetch_sub(1) == 1)
        delete fill;
}

static void Fill_request_done(Fill *fill, bool multiplexed)
{
    if (multiplexed)
        fill->multiplexed.store(true);
    fill->outstanding.fetch_sub(1);
    Fill_unref(fill);
}

// A fill over the table's links that are not confirmed yet, or null when there are none.
static Fill *Fill_new(LinkTable *linktbl)
{
    Fill *fill = nullptr;
    for (int32_t i = 0; i < linktbl->size; i++) {
        Link *link = linktbl->links[i];
        if (!Link_uninitialised(link))
            continue;
        if (!fill) {
            fill = new Fill;
            fill->table = linktbl;
        }
        Confirm &confirm = fill->confirms.emplace_back(link);
        fill->by_link.emplace(link, &confirm);
    }
    return fill;
}

// Starts the request of `confirm` unless someone else already did. Each request holds the fill
// until its completion has run.
static void Fill_ask(Fill *fill, Confirm &confirm)
{
    int32_t queued = CONFIRM_QUEUED;
    if (!confirm.state.compare_exchange_strong(queued, CONFIRM_ASKING))
        return;
    fill->outstanding.fetch_add(1);
    fill->refcount.fetch_add(1);
    file_stat_start(confirm.link, &confirm, fill);
}

// Requests in flight at once. Over HTTP/1.1 the multi handle runs max_conns of them at a time
// and keeps the rest waiting for a connection: twice that many keeps every connection busy
// without libcurl walking thousands of waiting handles on each pass. Over HTTP/2 they share a
// connection, up to its stream limit (nginx allows 128).
static int Fill_window(const Fill *fill)
{
    if (fill->multiplexed.load())
        return 100;
    int64_t conns = CONFIG.max_conns > 0 ? CONFIG.max_conns : 1;
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(2 * conns, 8), 100));
}

// Drives the fill until every link is answered or out of retries, then gives each link left
// unconfirmed its end (invalid, unless temporary failures deferred it), keeps the table when
// asked, and lets the table go of the fill.
static void Fill_run(Fill *fill)
{
    std::deque<Confirm> &confirms = fill->confirms;
    int requests = static_cast<int>(confirms.size());
    bool progress = CONFIG.log_level & LOG_DEBUG;
    std::string shown;
    while (true) {
        int window = Fill_window(fill);
        for (size_t next = fill->next.load(); next < confirms.size() && fill->outstanding.load() < window;
             next = fill->next.load()) {
            fill->next.store(next + 1);
            Fill_ask(fill, confirms[next]);
        }
        int answered = 0;
        for (const Confirm &confirm : confirms)
            answered += confirm.state.load() >= CONFIRM_DONE;
        if (answered == requests && fill->outstanding.load() == 0)
            break;
        if (NetworkSystem_stopping() && fill->outstanding.load() == 0)
            break;
        if (progress) {
            if (!shown.empty())
                erase_string(stderr, 64, shown.c_str());
            shown = std::to_string(answered) + " / " + std::to_string(requests);
            fputs(shown.c_str(), stderr);
        }
        transfer_wait();
    }
    // A link still unconfirmed though answered (--invalid-refresh keeps a failed one so) is
    // invalid until its table is built again; one that temporary failures kept unconfirmed was
    // deferred when its retries ran out.
    for (Confirm &confirm : confirms) {
        Link *link = confirm.link;
        if (!Link_uninitialised(link) || confirm.state.load() == CONFIRM_GAVE_UP || NetworkSystem_stopping())
            continue;
        std::string safe = url_for_log(link->f_url);
        log_printf(LOG_ERROR, HERE, "Failed to initialize: %s\n", safe.c_str());
        link->type = LINK_INVALID;
    }
    if (progress) {
        erase_string(stderr, 64, shown.c_str());
        fputs("... Done!\n", stderr);
    }
    if (!fill->keep_url.empty() && !NetworkSystem_stopping())
        keep_table(fill->table, fill->keep_url.c_str());
    if (fill->started_ms >= 0)
        LinkTable_log_built(fill->table, fill->started_ms, 1 + requests);
    else
        log_printf(LOG_DEBUG, HERE, "%s: %d entries checked again\n", url_for_log(fill->table->links[0]->f_url).c_str(),
                   requests);
    LinkTable_print(fill->table);
    // The table lets go of the fill and the runner of the table in one step: whoever sees the
    // fill gone may free the table. The next fill of its queue runs from now.
    LinkTable *released = nullptr;
    {
        ScopedLock guard(&link_lock, HERE);
        LinkTable *table = fill->table;
        table->fill = table->queued;
        if (table->queued)
            table->queued = table->queued->queued_next;
        if (fill->holds_table)
            released = LinkTable_unref_locked(fill->table);
    }
    LinkTable_free_released(released);
    Fill_unref(fill);
}

// Publishes a new fill of the table, or gives null when its links are all confirmed or a fill
// of it runs already.
static Fill *Fill_attach(LinkTable *linktbl, const char *keep_url)
{
    {
        ScopedLock guard(&link_lock, HERE);
        if (linktbl->fill || linktbl->queued)
            return nullptr;
    }
    Fill *fill = Fill_new(linktbl);
    if (!fill)
        return nullptr;
    fill->keep_url = keep_url ? keep_url : "";
    ScopedLock guard(&link_lock, HERE);
    if (linktbl->fill || linktbl->queued) {
        Fill_unref(fill);
        return nullptr;
    }
    linktbl->fill = fill;
    return fill;
}

Fill *Fill_new_recheck(LinkTable *linktbl, const std::vector<Recheck> &checks, const char *keep_url, bool wait_all)
{
    if (checks.empty() && !keep_url)
        return nullptr;
    Fill *fill = new Fill;
    fill->table = linktbl;
    fill->keep_url = keep_url ? keep_url : "";
    fill->wait_all = wait_all;
    for (const Recheck &check : checks) {
        Confirm &confirm = fill->confirms.emplace_back(check.link, check.listed);
        fill->by_link.emplace(check.link, &confirm);
    }
    return fill;
}

void LinkTable_queue_fill(LinkTable *linktbl, Fill *fill)
{
    if (!linktbl->fill) {
        linktbl->fill = fill;
        return;
    }
    Fill **slot = &linktbl->queued;
    while (*slot)
        slot = &(*slot)->queued_next;
    *slot = fill;
}

void LinkTable_run_fill(LinkTable *linktbl, Fill *fill)
{
    // One fill of a table at a time: those queued before it run first.
    while (true) {
        {
            ScopedLock guard(&link_lock, HERE);
            if (linktbl->fill == fill)
                break;
        }
        transfer_wait();
    }
    Fill_run(fill);
}

void LinkTable_recheck(LinkTable *linktbl, const std::vector<Recheck> &checks, const char *keep_url)
{
    Fill *fill = Fill_new_recheck(linktbl, checks, keep_url, false);
    if (!fill)
        return;
    {
        ScopedLock guard(&link_lock, HERE);
        LinkTable_queue_fill(linktbl, fill);
    }
    LinkTable_run_fill(linktbl, fill);
}

bool LinkTable_awaits(LinkTable *linktbl, const Link *link)
{
    for (Fill *fill = linktbl->fill; fill; fill = next_fill(linktbl, fill)) {
        auto found = fill->by_link.find(link);
        if (found != fill->by_link.end() && found->second->state.load() < CONFIRM_DONE &&
            (Link_uninitialised(link) || fill->wait_all))
            return true;
    }
    return false;
}

void LinkTable_uninitialised_fill(LinkTable *linktbl)
{
    if (!linktbl || linktbl->size == 0)
        return;
    if (Fill *fill = Fill_attach(linktbl, nullptr))
        Fill_run(fill);
}

static void *confirm_thread(void *arg)
{
    Fill_run(static_cast<Fill *>(arg));
    return nullptr;
}

// Before the filesystem serves, the FUSE host may still fork to detach, which a thread would
// not survive: the fill made then (the root's) waits here for LinkSystem_serve.
static bool serving = true;
static Fill *waiting_fill;

static void start_fill_thread(Fill *fill)
{
    if (!LinkSystem_thread(confirm_thread, fill)) {
        // No thread to be had: the fill runs here, before the table is used.
        log_printf(LOG_ERROR, HERE, "cannot start the header requests in the background\n");
        confirm_thread(fill);
    }
}

void LinkTable_confirm_in_background(LinkTable *linktbl, const char *keep_url, int64_t started_ms)
{
    Fill *fill = Fill_attach(linktbl, keep_url);
    if (!fill) {
        if (keep_url)
            keep_table(linktbl, keep_url);
        if (started_ms >= 0)
            LinkTable_log_built(linktbl, started_ms, 1);
        LinkTable_print(linktbl);
        return;
    }
    fill->started_ms = started_ms;
    // The thread keeps the table for as long as it runs, attached or not.
    LinkTable_ref(linktbl);
    fill->holds_table = true;
    if (!serving && !waiting_fill) {
        waiting_fill = fill;
        return;
    }
    start_fill_thread(fill);
}

void LinkSystem_hold_background()
{
    serving = false;
}

void LinkSystem_serve()
{
    serving = true;
    if (waiting_fill)
        start_fill_thread(waiting_fill);
    waiting_fill = nullptr;
}

void LinkTable_wait_confirmed(LinkTable *linktbl)
{
    while (true) {
        {
            ScopedLock guard(&link_lock, HERE);
            if (!linktbl->fill && !linktbl->queued)
                return;
        }
        transfer_wait();
    }
}

void LinkTable_confirm_link(LinkTable *linktbl, Link *link)
{
    // The fill that asks about the link, running or queued; its request starts now.
    Fill *fill = nullptr;
    Confirm *confirm = nullptr;
    {
        ScopedLock guard(&link_lock, HERE);
        for (Fill *f = linktbl->fill; f && !fill; f = next_fill(linktbl, f)) {
            auto found = f->by_link.find(link);
            if (found != f->by_link.end()) {
                fill = f;
                confirm = found->second;
                fill->refcount.fetch_add(1);
            }
        }
    }
    if (!fill)
        return;
    Fill_ask(fill, *confirm);
    // Bounded by the request's own retries and time-outs, and by the end of the mount.
    while (confirm->state.load() < CONFIRM_DONE && !NetworkSystem_stopping())
        transfer_wait();
    Fill_unref(fill);
}

int Link_confirm_now(Link *link)
{
    FetchRequest req;
    req.kind = FETCH_HEAD;
    req.url = link->f_url;
    LinkType type = Link_type(link);
    req.size_wanted = type != LINK_UNINITIALISED_DIR;
    FetchResult r = fetch(req);
    file_stat_done(link, r, 0);
    type = Link_type(link);
    if (LinkType_confirmed(type))
        return 0;
    if (type == LINK_INVALID)
        return -ENOENT;
    return r.error == 0 || r.error == -ECANCELED ? -EIO : r.error;
}

void LinkTable_confirm_deferred(LinkTable *linktbl)
{
    if (!linktbl || linktbl->deferred_count.load() == 0 || linktbl->refilling.exchange(true))
        return;
    Fill *fill;
    bool queued;
    {
        ScopedLock guard(&link_lock, HERE);
        fill = linktbl->fill;
        if (fill)
            fill->refcount.fetch_add(1);
        queued = linktbl->queued != nullptr;
    }
    if (fill || queued) {
        // A fill of the table runs still, or waits to: it answers every link there is to answer,
        // unless it is the last and has answered them all already (those deferred among them)
        // and only lets the table go.
        bool answered = !queued && fill->next.load() >= fill->confirms.size() && fill->outstanding.load() == 0;
        if (fill)
            Fill_unref(fill);
        if (!answered) {
            linktbl->refilling.store(false);
            return;
        }
        LinkTable_wait_confirmed(linktbl);
    }
    for (int32_t i = 1; i < linktbl->size; i++) {
        Link *link = linktbl->links[i];
        if (link->deferred.exchange(false))
            linktbl->deferred_count.fetch_sub(1);
    }
    LinkTable_uninitialised_fill(linktbl);
    keep_table(linktbl, linktbl->links[0]->f_url);
    linktbl->refilling.store(false);
}
