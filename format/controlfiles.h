// controlfiles.h - the files through which an operator controls a queue, all in the daemon's own
// directory Q/.korvend (statedir.h), which only root, the daemon's user and the operator group
// may write: "held" holds the queue, "cancel/<task file name>" asks for one task to be cancelled,
// "retrynow/<task file name>" for a task waiting in .retry to be due at once.
// Every other request is a file dropped in a directory the daemon reads, named for what it asks
// (RequestName): "requests/" for the producers (the queue directory's group, who may add files
// but not list or remove others'), "operator/" for the operator group. The daemon takes the
// request file's owner, as the kernel recorded it, as the one asking, and decides by that user
// alone: root, the daemon's user and the operator group may cancel, requeue and delete any task;
// a producer may cancel and requeue only tasks whose files they own. Read by korvend and korvctl
// alike.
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
constexpr char kOperatorRequestDirectory[] = "operator";

// What a request file asks, by its name: a task file's name alone asks for its cancel, and
// "requeue.", "requeue0." (with retry number 0) or "delete." before it for the others. No task
// file name begins with a letter, so the two never meet.
enum class RequestVerb { Cancel, Requeue, RequeueReset, Delete };
std::string RequestName(RequestVerb verb, const std::string& task);
// The verb and task file name of a request file's name; false for a name of neither form.
bool ParseRequestName(const std::string& name, RequestVerb& verb, std::string& task);
// "cancel", "requeue" or "delete", for messages.
const char* RequestVerbText(RequestVerb verb);
constexpr char kRetryNowDirectory[] = "retrynow";
// A cancel request the daemon makes from another's names who asked in its content, a line
// "requester=<uid>".
constexpr char kRequesterField[] = "requester=";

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

// A request: the request file's name, the user who asked (its owner), and the directory it is in
// (kRequestDirectory or kOperatorRequestDirectory).
struct ProducerRequest {
    std::string name;
    uid_t requester;
    const char* directory = kRequestDirectory;
};
std::vector<ProducerRequest> ProducerRequests(const std::string& queue);
// The requests of the operators' directory; none unless it is one only root, `daemonUser` or the
// operator group `operators` may write.
std::vector<ProducerRequest> OperatorRequests(const std::string& queue, uid_t daemonUser, gid_t operators);
void RemoveProducerRequest(const std::string& queue, const std::string& name);
void RemoveRequest(const std::string& queue, const ProducerRequest& request);
