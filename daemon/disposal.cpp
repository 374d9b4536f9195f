// disposal.cpp - what becomes of a task that has ended, by its result.
#include "disposal.h"

#include <climits>

Disposal DecideDisposal(int result, int retry, time_t stamp, time_t now, int maxFailedRetry) {
    if (result == 0) return {DIR_SCHEDULED, retry, stamp};
    if (result < 0) return {DIR_FAILED, retry, stamp};
    // A retry number that cannot grow any further counts as having reached the limit.
    const bool exhausted = retry == INT_MAX || retry + 1 >= maxFailedRetry;
    return {exhausted ? DIR_FAILED : DIR_RETRY, retry == INT_MAX ? retry : retry + 1, now + result};
}

const char* DisposalWord(DirType dir) {
    return dir == DIR_SCHEDULED ? "done" : dir == DIR_FAILED ? "failed" : "retry";
}
