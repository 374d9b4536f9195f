// daemonrequest.h - korvctl's side of the requests the daemon takes (controlfiles.h): how the
// caller stands to a queue, the daemon's own directory of it, and a request dropped there and
// waited for.
//
// The daemon decides every request by the request file's owner (daemon/queue/requests.cpp); korvctl
// applies the same rule first only to say why in one line without asking. A request counts as
// done only once the daemon serving the queue has taken it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "context.h"

// How long a request may wait to be taken, in seconds.
constexpr int kTakeSeconds = 5;

// Whether a korvend holds the queue directory's lock.
bool DaemonServes(const std::string& directory);

// Root, or the owner of the queue directory open as `rootFd` (the daemon's user): may change the
// queue's files itself.
bool ActsDirectly(int rootFd);
// ActsDirectly, or a member of the operator group (OPERATOR_GROUP): may steer the queue and act
// on every task.
bool Privileged(const Context& ctx, int rootFd);

// The daemon's directory of the queue; made (by root, for the queue directory's owner, or by
// that owner) when no daemon has made it yet. -1 with `why` set otherwise.
int OpenStateDirectory(const Context& ctx, int rootFd, std::string& why);

// Creates (or finds) the regular file `name` in the directory open as `dirFd`; false when the
// name holds anything else.
bool PlaceFile(int dirFd, const std::string& name, mode_t mode);

// Waits up to `seconds` for `done`; true when it came.
bool WaitUntil(const std::function<bool()>& done, int seconds);

// Drops the request file `request` (RequestName) in the daemon's directory for it (the
// operators' for a privileged caller, the producers' otherwise) and waits until the daemon
// serving the queue has taken it. True when taken; false, told in one line about `what` ("cancel
// of <task>"), when it is not: the request is then left for the daemon's next pass or start.
bool AskDaemon(const Context& ctx, const QueueConfig& queue, int rootFd, bool privileged, const std::string& request,
               const std::string& what);
