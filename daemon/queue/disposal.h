// disposal.h - what becomes of a task that has ended, by its result.
//
// 0: the task is done and its file is removed. Below 0: failed for good, into .failed. Above 0:
// tried again that many seconds from now, into .retry with the next retry number, unless that
// number reaches the limit, when it is failed for good instead. The decision is pure; the queue
// carries it out.
#pragma once

#include <ctime>

#include "queuefiles.h"

struct Disposal {
    DirType dir;   // DIR_SCHEDULED: done, the file is removed; DIR_RETRY; DIR_FAILED
    int retry;     // the retry number of the file's new name
    time_t time;   // the stamp of its new name: the due time of a retry
};

// The disposal of a task whose file's name holds `retry` and `stamp`, ended at `now` with
// `result`; `maxFailedRetry` is the retry number at which a retried task is given up.
Disposal DecideDisposal(int result, int retry, time_t stamp, time_t now, int maxFailedRetry);

// The journal's word for where a file went: "done", "retry" or "failed".
const char* DisposalWord(DirType dir);
