// network/verdict.h: the judgement of an ended attempt. From what the attempt was, the status and
// libcurl result it ended with, the verdict on its reply and what the fetch has spent, one pure
// function decides every way a fetch goes on: done, redirected, probed for a size, asked again
// after which wait, or failed with which errno; and which line says so. The fetch (fetch.cc)
// acts on the judgement and logs what it names; nothing else decides.
// No globals, no locks: the rules of temporary failures and retries (network.h) live here too.
#pragma once

#include <cstdint>
#include <curl/curl.h>

#include "network.h"

// What an attempt was and how it ended, as the fetch saw it.
struct AttemptFacts {
    FetchKind kind = FETCH_PAGE;
    bool probe = false;          // FETCH_HEAD: the attempt was the GET of the first byte
    bool dav = false;            // FETCH_PAGE: a PROPFIND, answered with a 207 multistatus
    long status = 0;             // the HTTP status; 0 when none came
    CURLcode result = CURLE_OK;  // as libcurl ended the transfer
    bool on_purpose = false;     // a callback ended it on purpose (its CURLE_WRITE_ERROR is none)
    bool too_big = false;        // FETCH_PAGE: the page outgrew MAX_PAGE_BYTES
    bool file_refused = false;   // FETCH_PAGE: a file in its place, refused (FetchRequest::refuse_files)
    bool sink_ended = false;     // FETCH_RANGE: the caller's sink ended it
    ReplyVerdict verdict = VERDICT_PENDING; // FETCH_RANGE: the verdict on its reply
    bool complete = false;       // FETCH_RANGE: every byte wanted came and reached the sink
    bool location = false;       // a redirect named where to go
    int hops = 0;                // redirects followed so far
    bool stopping = false;       // the mount is ending
    int64_t length = -1;         // FETCH_HEAD: the Content-Length of the reply; -1 when none
    bool size_wanted = true;     // FETCH_HEAD: a size is wanted (FetchRequest::size_wanted)
    bool to_dir = false;         // FETCH_HEAD: a redirect took "name" to "name/"
    bool retries = true;         // temporary failures are asked again (FetchRequest::retries)
    RetryBudget budget{};        // what the fetch spent before this attempt
    long retry_after = -1;       // the server's Retry-After in seconds; -1 when none
    long retry_wait = 0;         // the wait when the server names none (CONFIG.retry_wait)
};

enum AttemptOutcome : int32_t {
    ATTEMPT_DONE,     // the fetch ends with its answer
    ATTEMPT_REDIRECT, // the next attempt asks where the redirect points, at once
    ATTEMPT_PROBE,    // FETCH_HEAD: a HEAD without a length; the GET of the first byte follows
    ATTEMPT_RETRY,    // a temporary failure: asked again after `wait` seconds
    ATTEMPT_FAILED,   // the fetch ends with `error`
};

// The line that says why an attempt failed; each names its URL.
enum AttemptNote : int32_t {
    NOTE_NONE,
    NOTE_PAGE_TOO_BIG,   // "%s is larger than %lld MiB: not read"
    NOTE_PAGE_RETRY,     // "URL: %s, HTTP %ld, retrying later."
    NOTE_PAGE_FAILED,    // "cannot retrieve URL: %s, HTTP %ld", and what the user can do
    NOTE_HEAD_RETRY,     // "%s: HTTP %ld, retrying later."
    NOTE_HEAD_FAILED,    // "%s: HTTP %ld", and for an external link that wants credentials, why
    NOTE_RANGE_SHORT,    // "req_size != recv, ..., retrying..."
    NOTE_RANGE_WRONG,    // "Wrong answer to the range %lld-%lld of %s, retrying..."
    NOTE_RANGE_RETRY,    // "Could not download %s, HTTP %ld, retrying..."
    NOTE_RANGE_FAILED,   // "Could not download %s, HTTP %ld"
};

struct AttemptVerdict {
    AttemptOutcome outcome = ATTEMPT_DONE;
    int error = 0;               // ATTEMPT_FAILED: -ECANCELED, -ENOENT, -EACCES or -EIO
    long wait = 0;               // ATTEMPT_RETRY: seconds before the next attempt
    bool gave_up = false;        // ATTEMPT_FAILED because temporary failures used up the retries
    RetryBudget budget{};        // what the fetch has spent after this attempt
    CURLcode result = CURLE_OK;  // libcurl's result as the fetch keeps it (an end on purpose: OK)
    bool transfer_failed = false; // libcurl failed the transfer: "%d - %s <%s>" says so
    AttemptNote note = NOTE_NONE;
};

// The judgement of one ended attempt.
AttemptVerdict attempt_verdict(const AttemptFacts &facts);
