// content.h: the bytes of remote files, read without the cache: exact range reads of a file's
// version (read.cc), and the parallel read-ahead of a file open for reading (stream.cc). Above
// the transport (network.h), whose fetches carry every request, and beside the directory model
// (link.h), whose links name the files; the cache (cache.h) reads through Link_read with a
// sink of its own. A reply that shows the file changed, or that its server serves no ranges,
// is said once per file here, where that is known.
// Locks: a Prefetch's lock (stream.cc) is taken inside transfer_lock by the stream sink and
// never held while transfer_lock is taken; ring_pool_lock and cap_lock are leaves.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/link.h"
#include "network.h"

// The link's version as it is now (Link_version).
FileVersion file_version(const Link *link);
// The version a reply to a request for the version `asked` shows the file to have.
FileVersion reply_version(const ReplyHeaders &reply, const FileVersion &asked);
// A reply to a request for `asked` shows that the file changed on the server: the link takes
// the version the reply shows, once per change, which is said once (and the directory's saved
// table written again), so that the next open reads the new file. Returns that version.
FileVersion Link_changed(Link *link, const FileVersion &asked, const ReplyHeaders &reply);
// Asks the server for the file's header: 0 with *version the version it has now (the link takes
// it when it changed, as Link_changed), or a negative errno when it could not say (*version is
// then left as it was).
int Link_check(Link *link, FileVersion *version);

// What a read may say besides its bytes.
struct ReadOptions {
    // Where the bytes go instead of output_buf: for a reader that shares them as they arrive
    // (the cache's segment downloads). Null: straight into output_buf.
    const FetchSink *sink = nullptr;
    // Attempts already made at these bytes, which count against the retries.
    RetryBudget spent{};
    // Set when the read found the file changed on the server.
    bool *changed = nullptr;
    // Set when temporary failures used up the retries.
    bool *gave_up = nullptr;
    // Called in the reading thread, outside every lock, each time the transfers have moved on
    // while it waits (the cache writes what has come to the disk meanwhile). Null: none.
    void (*between)(void *ctx) = nullptr;
    void *between_ctx = nullptr;
};

// Reads `req_size` bytes at `offset` (cut at the end of the file) of the file as `version` says
// it is, with range requests: the byte count; 0 past the end; -ENOENT when the server says the
// file is not there (404); -EACCES when it refuses it; -EIO when the file changed on the server
// (reported once, the link takes the new size and time), when the server does not serve ranges
// (reported once per file), or when the transfers failed for good (then, for a short while, at
// once for every read that meets the bytes that did not come). The bytes come only from a reply
// of exactly that range of that version. Blocks, driving the transfers.
int64_t Link_read(Link *link, const FileVersion &version, char *output_buf, uint64_t req_size, int64_t offset,
                  const ReadOptions &options = {});
// Whether the transport gave up a short while ago on a read of the link's file whose missing
// bytes meet [offset, offset + len): such reads fail at once (Link_read returns -EIO, as
// gave_up).
bool Link_read_gave_up_lately(const Link *link, int64_t offset, int64_t len);
// Link_read of the link's version as it is now.
int64_t Link_download(Link *link, char *output_buf, uint64_t req_size, int64_t offset);

// Where the reads of one open stand (stream.cc), for the read-ahead of either path: the end of
// its reads so far while they follow each other (the kernel's own read-ahead sends them a
// little out of order), -1 before the first read; and where that run of reads began. The
// reads of an open share it from any thread.
struct ReadRun {
    std::atomic<int64_t> next_offset{-1};
    std::atomic<int64_t> run_start{0};
};
// How far the reads have gone on sequentially up to this read of `size` at `offset` (a read
// that starts the file counts as reading on from nothing); -1 when this read does not follow the
// earlier ones, which starts a new run. Records where the next one would start.
int64_t ReadRun_advance(ReadRun *run, int64_t offset, int64_t size);

// Read-ahead of one file open for reading without the cache (stream.cc).
struct Prefetch;
Prefetch *Prefetch_new(Link *link, const FileVersion &version);
// The version it reads.
FileVersion Prefetch_version(Prefetch *pf);
// An open's first request, made as it opens: the first stream of a reader that reads from the
// start, which stays for the first read. When its reply shows the file changed (the link takes
// the new version), the Prefetch follows it and asks again. Failures are left to the reads,
// which ask again and say them.
void Prefetch_check(Prefetch *pf);
// Drops the streams and reads `version` from now on: an open that has returned no byte yet
// follows a change.
void Prefetch_follow(Prefetch *pf, const FileVersion &version);
// Ends its transfers and frees it.
void Prefetch_free(Prefetch *pf);
// Reads `size` bytes at `offset` like Link_read of the file's version, for a reader whose run
// of sequential reads has come `run` bytes (-1: this read does not follow the earlier ones):
// from the streams running ahead of the reader, started and grown while it reads on, or with
// one exact range request.
int64_t Prefetch_read(Prefetch *pf, char *buf, uint64_t size, int64_t offset, int64_t run);
// The bytes of every read-ahead ring in use in the process, which CONFIG.read_ahead_memory
// bounds (stream.cc).
int64_t Prefetch_ring_bytes();
