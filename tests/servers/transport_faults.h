// transport_faults.h: a failure-injecting layer around the transport's own attempts, for tests.
// It wraps the real start and end of every attempt (network/internal.h's seam): the n-th
// attempt of a kind, counted from the plan on over every fetch, fails to start, stalls (it ends
// as a stalled transfer does, once the stall time-out has passed), or ends after its first body
// bytes as a broken connection does. The program never installs it.
// Thread safety: the plan is kept under transfer_lock; any thread may set it.
#pragma once

#include <cstdint>

#include "network.h"

enum TransferFaultKind : int32_t { FAULT_START, FAULT_STALL, FAULT_CUT };
struct TransferFault {
    FetchKind kind;
    int nth;
    TransferFaultKind fault;
};
// A plan replaces the one before; an empty one ends the faults.
void transport_inject_faults(const TransferFault *faults, int count) EXCLUDES(transfer_lock);
