// clock.h - the wall clock in milliseconds, as the journals and the tools count time.
#pragma once

#include <cstdint>
#include <ctime>

namespace korven {

inline int64_t NowMs() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace korven
