// controlfiles.h - the files through which an operator controls a queue, all in the daemon's own
// directory Q/.korvend (statedir.h), which only root, the daemon's user and the operator group
// may write: "held" holds the queue, "cancel/<task file name>" asks for one task to be cancelled,
// "retrynow/<task file name>" for a task waiting in .retry to be due at once.
// A producer, who may not write there, asks for the cancel of a task of their own through
// "requests/<task file name>": the daemon takes the request's owner as the one asking, and
// honours it only for a task file that user owns. Read by korvend and korvctl alike.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

constexpr char kHoldFile[] = "held";
// Present while the daemon serving the queue keeps it held: korvctl learns from it that a hold
// (or, by its absence, a release) has been taken.
constexpr char kHoldTakenFile[] = "held.taken";
constexpr char kCancelDirectory[] = "cancel";
constexpr char kRequestDirectory[] = "requests";
constexpr char kRetryNowDirectory[] = "retrynow";

// Q/.korvend/<name>.
std::string StatePath(const std::string& queue, const std::string& name);

// Whether the state directory of `queue` (owned by root or `daemonUser`, writable by no one
// else but its group) has a hold file.
bool QueueHeldByFile(const std::string& queue, uid_t daemonUser);
// Whether the daemon has taken the hold (kHoldTakenFile is there).
bool HoldTaken(const std::string& queue);

// The names of the cancel requests of `queue`, in no order; none unless the directory is one
// only root, `daemonUser` or the operator group `operators` may write.
std::vector<std::string> CancelRequests(const std::string& queue, uid_t daemonUser,
                                        gid_t operators = static_cast<gid_t>(-1));
// Removes the request for `name`; a missing one is no error.
void RemoveCancelRequest(const std::string& queue, const std::string& name);
// The same for the requests of `directory` (kCancelDirectory, kRetryNowDirectory).
std::vector<std::string> OperatorRequests(const std::string& queue, const char* directory, uid_t daemonUser,
                                          gid_t operators = static_cast<gid_t>(-1));
void RemoveOperatorRequest(const std::string& queue, const char* directory, const std::string& name);

// A producer's request: the task file's name and the user who asked (the request file's owner).
struct ProducerRequest {
    std::string name;
    uid_t requester;
};
std::vector<ProducerRequest> ProducerRequests(const std::string& queue);
void RemoveProducerRequest(const std::string& queue, const std::string& name);
