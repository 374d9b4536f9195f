// taskprocess.h - starting a shell task's wrapper so that it cannot outlive the daemon.
//
// The wrapper runs in a process group of its own (led by it) with standard input from /dev/null,
// default signal dispositions and an empty signal mask, like every script the daemon starts; in
// addition it is killed when the daemon's thread that started it ends (PR_SET_PDEATHSIG), and it
// is not started at all when the daemon has ended between the fork and that setting. Whatever
// the wrapper leaves in its group, or in its cgroup where it has one (taskcgroup.h), is ended by
// the caller, or at the next start from the attempt record when the daemon died meanwhile: the
// child records its group (and cgroup) itself, so that a death of the daemon right after the fork
// cannot leave a group unrecorded.
#pragma once

#include <sys/types.h>

struct RunAsUser;

namespace korven {

// Starts argv[0] with argv (null-terminated); a script without an interpreter line is run by
// /bin/sh. Returns the process id (also the group id), or -1 when no process could be made. A
// script that is missing exits with 127, one that cannot be executed with 126. With `as` the
// wrapper runs as that user (runas.h) with nothing of the daemon's process: a session of its own
// (no terminal), /dev/null for standard input, output and error (the wrapper keeps the task's
// output in a file of its own when it can), no other descriptor (but `dirFd`, below), the environment of
// UserEnvironment, its home (or /) as working directory and umask 077; a child that cannot take
// the user's identity exits with 126 without running anything. With `groupRecordFd` (an
// attempt record's descriptor for appends, attemptrecord.h) the child writes the record of its
// group there before it runs anything, and this returns only once it has.
// With `dirFd` (a directory the daemon holds open) the wrapper and what it starts find that
// directory as descriptor kTaskDirFd, the one descriptor of the daemon's that another user's task
// keeps: a file in it is handed over as "/dev/fd/<kTaskDirFd>/<name>", a way no other user can
// redirect.
// With `cgroup` (a task cgroup of taskcgroup.h) the child moves into that cgroup before anything
// else, so that all the task starts stays there; the group's record then names it too.
pid_t StartTaskProcess(char* const argv[], const RunAsUser* as = nullptr, int groupRecordFd = -1, int dirFd = -1,
                       const char* cgroup = nullptr);
// Above the descriptors the wrapper redirects itself (3 and 4), below those shells keep for
// themselves (10 and up).
constexpr int kTaskDirFd = 9;
// Waits for it; the wait status, or -1.
int WaitTaskProcess(pid_t pid);

}  // namespace korven
