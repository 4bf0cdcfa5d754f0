// verdict.cc: the judgement of an ended attempt (network/verdict.h), and the rules of temporary
// failures and retries it applies (network.h).
#include "network/verdict.h"

#include <algorithm>
#include <cerrno>

int is_temporary_http_failure(long code)
{
    return code == 429 || code == 503 || code == 520 || code == 524;
}

bool is_temporary_transfer_failure(CURLcode result)
{
    switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

bool RetryBudget_spend(RetryBudget *budget, bool timed_out)
{
    budget->attempts++;
    if (timed_out)
        budget->timeouts++;
    return budget->attempts < RETRY_ATTEMPTS && budget->timeouts < RETRY_TIMEOUTS;
}

static bool is_redirect(long code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The error of a final status: only a 404 or 410 says that there is nothing.
static int status_error(long code)
{
    if (code == 404 || code == 410)
        return -ENOENT;
    if (code == 401 || code == 403)
        return -EACCES;
    return -EIO;
}

static AttemptVerdict failed(AttemptVerdict v, int error)
{
    v.outcome = ATTEMPT_FAILED;
    v.error = error;
    return v;
}

// A temporary failure: asked again after the server's Retry-After (at most a minute) or else the
// configured wait, unless the fetch asks nothing again or its retries are used up.
static AttemptVerdict retried(AttemptVerdict v, const AttemptFacts &a, bool timed_out)
{
    if (!a.retries)
        return failed(v, -EIO);
    if (!RetryBudget_spend(&v.budget, timed_out)) {
        v.gave_up = true;
        return failed(v, -EIO);
    }
    v.outcome = ATTEMPT_RETRY;
    v.wait = a.retry_after >= 0 ? std::min(a.retry_after, 60L) : a.retry_wait;
    return v;
}

static AttemptVerdict page_verdict(AttemptVerdict v, const AttemptFacts &a)
{
    long code = a.status;
    if (a.too_big) {
        v.note = NOTE_PAGE_TOO_BIG;
        return failed(v, -EIO);
    }
    // The caller says what a file in the place of a page means.
    if (a.file_refused)
        return failed(v, -ENOTDIR);
    // A PROPFIND's members come in a 207 multistatus.
    if ((code == 200 || (code == 207 && a.dav)) && v.result == CURLE_OK)
        return v;
    // A body cut short is no page: it is asked again like a broken transfer.
    bool temporary = is_temporary_http_failure(code) ||
                     ((code == 0 || code == 200) && is_temporary_transfer_failure(v.result));
    if (temporary) {
        v.note = NOTE_PAGE_RETRY;
        return retried(v, a, v.result == CURLE_OPERATION_TIMEDOUT);
    }
    v.note = NOTE_PAGE_FAILED;
    return failed(v, code == 0 || code == 200 ? -EIO : status_error(code));
}

static AttemptVerdict head_verdict(AttemptVerdict v, const AttemptFacts &a)
{
    long code = a.status;
    bool answered = v.result == CURLE_OK || a.on_purpose;
    if (answered && (code == 200 || (a.probe && (code == 206 || code == 416)))) {
        // Some servers answer HEAD without a length (Apache for an empty file): the first
        // byte's answer tells the size.
        if (!a.probe && a.length < 0 && a.size_wanted && !a.to_dir)
            v.outcome = ATTEMPT_PROBE;
        return v;
    }
    if (code == 0 || (v.result != CURLE_OK && !a.on_purpose)) {
        if (is_temporary_transfer_failure(v.result))
            return retried(v, a, v.result == CURLE_OPERATION_TIMEDOUT);
        return failed(v, -EIO);
    }
    if (is_temporary_http_failure(code)) {
        v.note = NOTE_HEAD_RETRY;
        return retried(v, a, false);
    }
    v.note = NOTE_HEAD_FAILED;
    return failed(v, status_error(code));
}

static AttemptVerdict range_verdict(AttemptVerdict v, const AttemptFacts &a)
{
    long code = a.status;
    if (a.sink_ended)
        return failed(v, -ECANCELED);
    switch (a.verdict) {
    case VERDICT_RANGE:
    case VERDICT_WHOLE:
        if (a.complete && (v.result == CURLE_OK || a.on_purpose))
            return v;
        v.note = NOTE_RANGE_SHORT;
        return retried(v, a, v.result == CURLE_OPERATION_TIMEDOUT);
    case VERDICT_CHANGED:
    case VERDICT_NO_RANGES:
        // The caller says what it means for the file.
        return failed(v, -EIO);
    case VERDICT_WRONG:
        v.note = NOTE_RANGE_WRONG;
        return retried(v, a, false);
    default:
        break;
    }
    // No usable reply: a status, or no answer at all (code 0).
    if (is_temporary_http_failure(code)) {
        v.note = NOTE_RANGE_RETRY;
        return retried(v, a, false);
    }
    if (code == 0 && is_temporary_transfer_failure(v.result)) {
        // The server went away or stalled: worth asking again.
        v.note = NOTE_RANGE_RETRY;
        return retried(v, a, v.result == CURLE_OPERATION_TIMEDOUT);
    }
    v.note = NOTE_RANGE_FAILED;
    return failed(v, code == 0 ? -EIO : status_error(code));
}

AttemptVerdict attempt_verdict(const AttemptFacts &a)
{
    AttemptVerdict v;
    v.budget = a.budget;
    // A callback that ends a transfer on purpose makes libcurl say CURLE_WRITE_ERROR.
    bool ended_on_purpose = a.result == CURLE_WRITE_ERROR && a.on_purpose;
    v.result = ended_on_purpose ? CURLE_OK : a.result;
    v.transfer_failed = a.result != CURLE_OK && !ended_on_purpose;
    if (a.stopping)
        return failed(v, -ECANCELED);
    if (is_redirect(a.status) && a.location && a.hops < MAX_REDIRECTS) {
        v.outcome = ATTEMPT_REDIRECT;
        return v;
    }
    switch (a.kind) {
    case FETCH_PAGE:
        return page_verdict(v, a);
    case FETCH_HEAD:
        return head_verdict(v, a);
    case FETCH_RANGE:
        return range_verdict(v, a);
    }
    return failed(v, -EIO);
}
