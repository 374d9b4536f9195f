// fuzz_filename.cpp - the task-file name parser and the canonical names it composes.
//
// Beyond memory safety: an accepted name has fields in range, and its canonical name reads back
// to the same fields and composes to the same text, since the daemon finds a task's file again
// from the parsed fields alone (after a restart, from the canonical name).
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "fileparser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}

namespace {

int YearOf(time_t t) {
    struct tm broken;
    if (!localtime_r(&t, &broken)) return -1;
    return broken.tm_year + 1900;
}

bool SameName(const char* a, const char* b) { return (!a && !b) || (a && b && strcmp(a, b) == 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string name(reinterpret_cast<const char*>(data), size);   // the parser sees up to a NUL
    FileParser parser(name.c_str());
    if (!parser.m_bValid) {
        if (parser.m_strName) fuzz::Fault("a rejected name keeps a free name");
        return 0;
    }
    if (parser.m_nPriority < 0 || parser.m_nPriority > 9999) fuzz::Fault("priority out of range");
    if (parser.m_nRetry < 0) fuzz::Fault("negative retry number");
    if (parser.m_eType < TASK_SH || parser.m_eType > TASK_CLASS) fuzz::Fault("type out of range");
    if (parser.m_tTime == -1) fuzz::Fault("accepted stamp converts to -1");

    std::unique_ptr<char[]> canonical(parser.CreateFileName());
    int year = YearOf(parser.m_tTime);
    if (!canonical) {
        // Only a stamp that normalises beyond the year 9999 has no canonical form.
        if (year <= 9999) fuzz::Fault("accepted name without a canonical form");
        return 0;
    }
    // A stamp that normalises to before 1900 (day 00 of January 1900) must have been refused:
    // its canonical name would not read back.
    if (year < 1900) fuzz::Fault("accepted name whose stamp normalises before 1900");

    FileParser again(canonical.get());
    if (!again.m_bValid) fuzz::Fault("canonical name is rejected");
    if (again.m_nPriority != parser.m_nPriority || again.m_nRetry != parser.m_nRetry ||
        again.m_tTime != parser.m_tTime || again.m_eType != parser.m_eType ||
        !SameName(again.m_strName, parser.m_strName))
        fuzz::Fault("canonical name reads back to other fields");
    std::unique_ptr<char[]> twice(again.CreateFileName());
    if (!twice || strcmp(twice.get(), canonical.get()) != 0) fuzz::Fault("canonical name is not stable");
    return 0;
}
