// transport_faults.cc: the failure-injecting layer around the transport's attempts
// (transport_faults.h).
#include "servers/transport_faults.h"

#include <unordered_map>
#include <vector>

#include "config.h"
#include "network/internal.h"
#include "util.h"

namespace
{

// The plan, and the attempts counted since it was made, by kind.
std::vector<TransferFault> faults GUARDED_BY(transfer_lock);
int fault_attempts[3] GUARDED_BY(transfer_lock);

// An attempt to be cut after its first body bytes: the real callback, and whether it has cut.
struct Cut {
    Fetch *fetch;
    curl_write_callback real;
    bool done;
};
// Keyed by fetch; an attempt's start drops what an earlier attempt of the fetch left.
std::unordered_map<const Fetch *, Cut> cuts GUARDED_BY(transfer_lock);

size_t cut_write(char *data, size_t size, size_t nmemb, void *userp) noexcept
{
    Cut *cut = static_cast<Cut *>(userp);
    size_t taken = cut->real(data, size, nmemb, cut->fetch);
    if (taken == size * nmemb && !cut->done) {
        cut->done = true;
        return 0;
    }
    return taken;
}

SeamStart faulty_start(Fetch *f, CURL *curl, int64_t *until_ms) NO_THREAD_SAFETY_ANALYSIS
{
    cuts.erase(f);
    FetchKind kind = f->req.kind;
    int n = ++fault_attempts[kind];
    for (const TransferFault &fault : faults) {
        if (fault.kind != kind || fault.nth != n)
            continue;
        if (fault.fault == FAULT_START)
            return SEAM_FAILS_TO_START;
        if (fault.fault == FAULT_STALL) {
            *until_ms = now_milliseconds() + CONFIG.stall_timeout * 1000LL;
            return SEAM_HELD;
        }
        Cut &cut = cuts[f];
        cut = Cut{f, attempt_write_callback(f), false};
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, cut_write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &cut);
    }
    return SEAM_GOES;
}

// A cut attempt ends as a connection that broke early, whatever libcurl made of the cut.
CURLcode faulty_end(Fetch *f, CURLcode result) NO_THREAD_SAFETY_ANALYSIS
{
    return cuts.erase(f) ? CURLE_PARTIAL_FILE : result;
}

const AttemptSeam FAULTY = {faulty_start, faulty_end};

} // namespace

void transport_inject_faults(const TransferFault *plan, int count)
{
    transfer_enter();
    faults.assign(plan, plan + count);
    for (int &n : fault_attempts)
        n = 0;
    // Once in, the layer stays: an attempt cut under the last plan still ends through it.
    attempt_seam = &FAULTY;
    transfer_leave();
}
