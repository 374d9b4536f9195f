// controlfiles.h - the files through which an operator controls a queue: Q/.held holds it, and
// Q/.cancel/<task file name> asks for one task to be cancelled. Read by korvend and korvctl alike;
// only files that root or the daemon's user own count, so nobody else can stop a queue.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

constexpr char kHoldFile[] = ".held";
constexpr char kCancelDirectory[] = ".cancel";

// Whether `queue` has a hold file that root or `daemonUser` owns.
bool QueueHeldByFile(const std::string& queue, uid_t daemonUser);

// The names of the trusted cancel requests of `queue`, in no order.
std::vector<std::string> CancelRequests(const std::string& queue, uid_t daemonUser);
// Removes the request for `name`; a missing one is no error.
void RemoveCancelRequest(const std::string& queue, const std::string& name);
