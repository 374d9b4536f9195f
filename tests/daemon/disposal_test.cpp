// disposal_test.cpp - what becomes of a finished task by its result: where its file goes, and
// the retry number and stamp of its new name.
#include <gtest/gtest.h>

#include <climits>

#include "disposal.h"

namespace {

// The cases fit these rules. A result of 0 leaves the task done with its retry number and stamp,
// and a negative result fails it the same way. A positive result is a delay: the retry number
// grows by one and the stamp becomes now plus the result.
TEST(Disposal, ResultDecidesTheFilesWay) {
    const time_t stamp = 1704110400;   // the name's stamp, 2024-01-01 12:00:00 UTC
    const time_t now = 1704200000;
    const struct {
        const char* name;
        int result;
        int retry;
        int maxFailedRetry;
        DirType dir;
        int newRetry;
        time_t newTime;
    } kCases[] = {
        {"done", 0, 3, 10, DIR_SCHEDULED, 3, stamp},
        {"failed", -1, 3, 10, DIR_FAILED, 3, stamp},
        {"failed, lowest result", INT_MIN, 0, 10, DIR_FAILED, 0, stamp},
        {"first retry", 60, 0, 10, DIR_RETRY, 1, now + 60},
        {"later retry", 3600, 7, 10, DIR_RETRY, 8, now + 3600},
        {"retry reaching the limit", 60, 9, 10, DIR_FAILED, 10, now + 60},
        {"retry past the limit", 60, 12, 10, DIR_FAILED, 13, now + 60},
        {"limit 1: no retry at all", 5, 0, 1, DIR_FAILED, 1, now + 5},
        {"retry number that cannot grow", 1, INT_MAX, 10, DIR_FAILED, INT_MAX, now + 1},
        {"retry number that cannot grow, no limit", 1, INT_MAX, INT_MAX, DIR_FAILED, INT_MAX, now + 1},
        {"one below the largest", 1, INT_MAX - 1, INT_MAX, DIR_FAILED, INT_MAX, now + 1},
        {"large limit", 30, INT_MAX - 2, INT_MAX, DIR_RETRY, INT_MAX - 1, now + 30},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A task fails once the new retry number reaches maxFailedRetry: retry 9 becomes 10, equal
        // to the limit 10. At INT_MAX the number cannot grow, so the task fails even with limit
        // INT_MAX.
        const Disposal d = DecideDisposal(c.result, c.retry, stamp, now, c.maxFailedRetry);
        EXPECT_EQ(d.dir, c.dir);
        EXPECT_EQ(d.retry, c.newRetry);
        EXPECT_EQ(d.time, c.newTime);
    }
}

// Each of the three directories maps to the word the journal records for it.
TEST(Disposal, JournalWords) {
    EXPECT_STREQ(DisposalWord(DIR_SCHEDULED), "done");
    EXPECT_STREQ(DisposalWord(DIR_RETRY), "retry");
    EXPECT_STREQ(DisposalWord(DIR_FAILED), "failed");
}

}  // namespace
