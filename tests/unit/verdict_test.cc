// The judgement of an ended attempt: for each kind of fetch, what a status, a libcurl result and
// a reply's verdict make of the fetch (done, redirected, probed, asked again after which wait,
// failed with which errno) and which line says so; and the rules of temporary failures and
// retries it applies.
#include <cerrno>
#include <gtest/gtest.h>

#include "network/verdict.h"

namespace
{

// Short aliases for the outcomes so each row of the table below fits on a line or two.
const AttemptOutcome DONE = ATTEMPT_DONE, REDIRECT = ATTEMPT_REDIRECT, PROBE = ATTEMPT_PROBE,
                     RETRY = ATTEMPT_RETRY, FAILED = ATTEMPT_FAILED;

// Every fetch's facts start here, so the other helpers inherit its status and result. A retry_wait
// of 5 is the configured wait: rows without a Retry-After expect a wait of 5, and rows with one
// expect the server's value capped at 60, so 2 stays 2 and 3600 becomes 60.
AttemptFacts page(long status, CURLcode result = CURLE_OK)
{
    AttemptFacts a;
    a.kind = FETCH_PAGE;
    a.status = status;
    a.result = result;
    a.retry_wait = 5;
    return a;
}

// The default length of 10 stands for a known size, which ends a HEAD as DONE; passing -1 means no
// length came back, which turns a plain 200 into PROBE unless no size is wanted or the target is a
// directory.
AttemptFacts head(long status, CURLcode result = CURLE_OK, int64_t length = 10)
{
    AttemptFacts a = page(status, result);
    a.kind = FETCH_HEAD;
    a.length = length;
    return a;
}

// A range attempt is judged also by the reply's verdict and by whether every asked byte arrived; a
// 206 with VERDICT_RANGE is DONE only when complete is true, else it is retried as short.
AttemptFacts range(long status, ReplyVerdict verdict, bool complete, CURLcode result = CURLE_OK)
{
    AttemptFacts a = page(status, result);
    a.kind = FETCH_RANGE;
    a.verdict = verdict;
    a.complete = complete;
    return a;
}

// Takes the facts by value, applies the lambda to that copy and returns it, so a row can set
// one-off fields inline without a named variable.
template <typename F> AttemptFacts with(AttemptFacts a, F change)
{
    change(a);
    return a;
}

} // namespace

TEST(AttemptVerdict, EveryKindStatusAndResult)
{
    // Named results shared by many rows: a cut transfer, a timeout counted as a stall, a refused
    // connection and a write callback that stopped the transfer.
    const CURLcode OK = CURLE_OK, CUT = CURLE_PARTIAL_FILE, STALL = CURLE_OPERATION_TIMEDOUT,
                   REFUSED = CURLE_COULDNT_CONNECT, WRITE = CURLE_WRITE_ERROR;
    // Each row holds the facts, the expected outcome, the errno as a negative number or 0, the
    // wait in seconds (0 unless retried), and the note that reports it.
    struct {
        const char *what;
        AttemptFacts facts;
        AttemptOutcome outcome;
        int error;
        long wait;
        AttemptNote note;
    } cases[] = {
        // Every kind: the end of the mount, redirects and how many.
        {"the mount ends", with(page(200), [](AttemptFacts &a) { a.stopping = true; }), FAILED, -ECANCELED, 0,
         NOTE_NONE},
        {"a redirect", with(page(302), [](AttemptFacts &a) { a.location = true; }), REDIRECT, 0, 0, NOTE_NONE},
        {"a redirect of a range", with(range(307, VERDICT_STATUS, false), [](AttemptFacts &a) { a.location = true; }),
         REDIRECT, 0, 0, NOTE_NONE},
        {"one redirect too many",
         with(page(301),
              [](AttemptFacts &a) {
                  a.location = true;
                  // With hops already at MAX_REDIRECTS, a further Location is refused and the page
                  // fails with -EIO instead of redirecting.
                  a.hops = MAX_REDIRECTS;
              }),
         FAILED, -EIO, 0, NOTE_PAGE_FAILED},
        {"a 302 that names no place", page(302), FAILED, -EIO, 0, NOTE_PAGE_FAILED},
        // Pages.
        {"a page", page(200), DONE, 0, 0, NOTE_NONE},
        {"a page too large", with(page(200, WRITE), [](AttemptFacts &a) { a.too_big = true; }), FAILED, -EIO, 0,
         NOTE_PAGE_TOO_BIG},
        {"a page cut short", page(200, CUT), RETRY, 0, 5, NOTE_PAGE_RETRY},
        {"a page's server away", page(0, CURLE_RECV_ERROR), RETRY, 0, 5, NOTE_PAGE_RETRY},
        {"a page's server refuses", page(0, REFUSED), FAILED, -EIO, 0, NOTE_PAGE_FAILED},
        {"429 with Retry-After", with(page(429), [](AttemptFacts &a) { a.retry_after = 2; }), RETRY, 0, 2,
         NOTE_PAGE_RETRY},
        {"503 with a Retry-After of an hour", with(page(503), [](AttemptFacts &a) { a.retry_after = 3600; }), RETRY,
         0, 60, NOTE_PAGE_RETRY},
        {"a page of 404", page(404), FAILED, -ENOENT, 0, NOTE_PAGE_FAILED},
        {"a page of 410", page(410), FAILED, -ENOENT, 0, NOTE_PAGE_FAILED},
        {"a page of 401", page(401), FAILED, -EACCES, 0, NOTE_PAGE_FAILED},
        {"a page of 500", page(500), FAILED, -EIO, 0, NOTE_PAGE_FAILED},
        // Header requests.
        {"a size", head(200), DONE, 0, 0, NOTE_NONE},
        {"no length: the first byte is asked", head(200, OK, -1), PROBE, 0, 0, NOTE_NONE},
        {"no length, none wanted", with(head(200, OK, -1), [](AttemptFacts &a) { a.size_wanted = false; }), DONE, 0,
         0, NOTE_NONE},
        {"no length of a directory", with(head(200, OK, -1), [](AttemptFacts &a) { a.to_dir = true; }), DONE, 0, 0,
         NOTE_NONE},
        {"the first byte's 206", with(head(206, WRITE, -1), [](AttemptFacts &a) {
             // The probe of the first byte stops itself through the write callback, so
             // CURLE_WRITE_ERROR with on_purpose set is no failure and the 206 counts as done.
             a.probe = true;
             a.on_purpose = true;
         }),
         DONE, 0, 0, NOTE_NONE},
        {"the first byte of an empty file", with(head(416), [](AttemptFacts &a) { a.probe = true; }), DONE, 0, 0,
         NOTE_NONE},
        {"a HEAD's 416", head(416), FAILED, -EIO, 0, NOTE_HEAD_FAILED},
        {"a HEAD stalls", head(0, STALL), RETRY, 0, 5, NOTE_NONE},
        {"a HEAD refused", head(0, REFUSED), FAILED, -EIO, 0, NOTE_NONE},
        {"a HEAD's 200 that broke", head(200, CURLE_RECV_ERROR), RETRY, 0, 5, NOTE_NONE},
        {"a HEAD of 429", head(429), RETRY, 0, 5, NOTE_HEAD_RETRY},
        {"a HEAD of 404", head(404), FAILED, -ENOENT, 0, NOTE_HEAD_FAILED},
        {"a HEAD of 403", head(403), FAILED, -EACCES, 0, NOTE_HEAD_FAILED},
        // Ranges.
        {"the range whole", range(206, VERDICT_RANGE, true), DONE, 0, 0, NOTE_NONE},
        {"the range from a whole file, cut on purpose",
         with(range(200, VERDICT_WHOLE, true, WRITE), [](AttemptFacts &a) { a.on_purpose = true; }), DONE, 0, 0,
         NOTE_NONE},
        {"the range short", range(206, VERDICT_RANGE, false), RETRY, 0, 5, NOTE_RANGE_SHORT},
        {"the range broke", range(206, VERDICT_RANGE, false, CUT), RETRY, 0, 5, NOTE_RANGE_SHORT},
        {"the sink ended it", with(range(206, VERDICT_RANGE, false, WRITE), [](AttemptFacts &a) {
             // A sink that ended the range on purpose cancels the fetch with -ECANCELED rather
             // than having the short range asked again.
             a.sink_ended = true;
             a.on_purpose = true;
         }),
         FAILED, -ECANCELED, 0, NOTE_NONE},
        {"the file changed", range(206, VERDICT_CHANGED, false, WRITE), FAILED, -EIO, 0, NOTE_NONE},
        {"a server without ranges", range(200, VERDICT_NO_RANGES, false, WRITE), FAILED, -EIO, 0, NOTE_NONE},
        {"another range", range(206, VERDICT_WRONG, false, WRITE), RETRY, 0, 5, NOTE_RANGE_WRONG},
        {"a range of 429", range(429, VERDICT_STATUS, false), RETRY, 0, 5, NOTE_RANGE_RETRY},
        {"a range of 404", range(404, VERDICT_STATUS, false), FAILED, -ENOENT, 0, NOTE_RANGE_FAILED},
        {"a range of 500", range(500, VERDICT_STATUS, false), FAILED, -EIO, 0, NOTE_RANGE_FAILED},
        {"a range never answered", range(0, VERDICT_PENDING, false, CURLE_GOT_NOTHING), RETRY, 0, 5,
         NOTE_RANGE_RETRY},
        {"a range refused", range(0, VERDICT_PENDING, false, REFUSED), FAILED, -EIO, 0, NOTE_RANGE_FAILED},
        // Fetches that ask nothing again (read-ahead streams).
        {"no retries: 429", with(page(429), [](AttemptFacts &a) { a.retries = false; }), FAILED, -EIO, 0,
         NOTE_PAGE_RETRY},
        {"no retries: a stall", with(range(0, VERDICT_PENDING, false, STALL), [](AttemptFacts &a) {
             // With retries off, what would be a retry fails with -EIO, yet the note stays the
             // retry note, as in the 429 row above.
             a.retries = false;
         }),
         FAILED, -EIO, 0, NOTE_RANGE_RETRY},
    };
    // No row sets a budget, so none of these verdicts is expected to give up; each field is
    // checked separately and labelled with the row's text.
    for (const auto &c : cases) {
        AttemptVerdict v = attempt_verdict(c.facts);
        EXPECT_EQ(v.outcome, c.outcome) << c.what;
        EXPECT_EQ(v.error, c.error) << c.what;
        EXPECT_EQ(v.wait, c.wait) << c.what;
        EXPECT_EQ(v.note, c.note) << c.what;
        EXPECT_FALSE(v.gave_up) << c.what;
    }
}

// libcurl's CURLE_WRITE_ERROR is no failure when a callback ended the transfer on purpose; every
// other result it ends with is said as libcurl's failure.
TEST(AttemptVerdict, WhatLibcurlsResultMeans)
{
    // Each row gives the result in, whether the callback ended the transfer on purpose, the result
    // the verdict keeps, and whether it is reported as a transfer failure.
    struct {
        CURLcode result;
        bool on_purpose;
        CURLcode kept;
        bool said;
    } cases[] = {
        {CURLE_OK, false, CURLE_OK, false},
        {CURLE_WRITE_ERROR, true, CURLE_OK, false},
        {CURLE_WRITE_ERROR, false, CURLE_WRITE_ERROR, true},
        {CURLE_PARTIAL_FILE, true, CURLE_PARTIAL_FILE, true},
        {CURLE_OPERATION_TIMEDOUT, false, CURLE_OPERATION_TIMEDOUT, true},
    };
    for (const auto &c : cases) {
        // A complete 206 range, so only how the result is kept and reported varies;
        // CURLE_PARTIAL_FILE stays a failure even on purpose, because only CURLE_WRITE_ERROR is
        // excused.
        AttemptFacts a = range(206, VERDICT_RANGE, true, c.result);
        a.on_purpose = c.on_purpose;
        AttemptVerdict v = attempt_verdict(a);
        EXPECT_EQ(v.result, c.kept) << c.result;
        EXPECT_EQ(v.transfer_failed, c.said) << c.result;
    }
}

// Five attempts in all, and none after the second stall; the wait is the server's Retry-After up
// to a minute, else the configured one.
TEST(AttemptVerdict, RetriesAreBudgeted)
{
    // A 503 is a temporary failure, so every attempt is a retry until the budget runs out.
    AttemptFacts a = range(503, VERDICT_STATUS, false);
    // Runs RETRY_ATTEMPTS - 1 retries, checking that attempts counts 1, 2, … as they go.
    for (int i = 1; i < RETRY_ATTEMPTS; i++) {
        AttemptVerdict v = attempt_verdict(a);
        ASSERT_EQ(v.outcome, ATTEMPT_RETRY) << i;
        EXPECT_EQ(v.budget.attempts, i);
        // The verdict returns the updated budget and the caller must carry it into the next
        // attempt; without this, each call would see an unspent budget and never give up.
        a.budget = v.budget;
    }
    // The attempt that reaches RETRY_ATTEMPTS fails with -EIO and gave_up set.
    AttemptVerdict last = attempt_verdict(a);
    EXPECT_EQ(last.outcome, ATTEMPT_FAILED);
    EXPECT_EQ(last.error, -EIO);
    EXPECT_TRUE(last.gave_up);
    EXPECT_EQ(last.budget.attempts, RETRY_ATTEMPTS);

    // Stalls are counted apart from attempts, in budget.timeouts; the first raises it to 1 and is
    // retried.
    AttemptFacts stall = range(0, VERDICT_PENDING, false, CURLE_OPERATION_TIMEDOUT);
    AttemptVerdict first = attempt_verdict(stall);
    EXPECT_EQ(first.outcome, ATTEMPT_RETRY);
    EXPECT_EQ(first.budget.timeouts, 1);
    stall.budget = first.budget;
    // Fed that budget, a second stall fails at once, though far fewer attempts than RETRY_ATTEMPTS
    // have been made.
    AttemptVerdict second = attempt_verdict(stall);
    EXPECT_EQ(second.outcome, ATTEMPT_FAILED);
    EXPECT_TRUE(second.gave_up);
    // A 429 is no stall, whatever came before.
    AttemptFacts busy = with(range(429, VERDICT_STATUS, false), [&](AttemptFacts &f) { f.budget = first.budget; });
    EXPECT_EQ(attempt_verdict(busy).outcome, ATTEMPT_RETRY);

    // The function returns an int, 1 for a temporary status and 0 otherwise; 500, 502, 504 and 521
    // are not temporary, unlike 520 and 524.
    for (long code : {429L, 503L, 520L, 524L})
        EXPECT_EQ(is_temporary_http_failure(code), 1) << code;
    for (long code : {0L, 200L, 404L, 500L, 502L, 504L, 521L})
        EXPECT_EQ(is_temporary_http_failure(code), 0) << code;
}
