// check.cpp - check: korvend.rc read as korvend reads it, one line per problem.
//
// The daemon's own reader finds the problems (configcheck.h), so check says exactly what korvend
// says of the same file at start; besides, the shell wrapper of $KORVEND_HOME is looked at, as
// the daemon would find it when started in this environment, and the Java task server's account
// beside the queues' permissions.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <iostream>

#include "commands.h"
#include "configreader.h"
#include "ctlutil.h"

namespace {

// Every member of a queue directory's group may submit Java tasks, and a Java task runs with the
// Java server's rights: a server of root hands root to every producer.
void WarnOfARootJavaServer(ConfigValues& values) {
    if (values.javaServerUser.empty()) return;
    struct passwd* server = getpwnam(values.javaServerUser.c_str());
    if (!server || server->pw_uid != 0) return;
    for (const ConfiguredQueue& queue : QueuesOf(values)) {
        struct stat st;
        if (stat(queue.directory.c_str(), &st) != 0 || !(st.st_mode & (S_IWGRP | S_IWOTH))) continue;
        values.problems.push_back(
            {0, "JAVA_SERVER_USER " + values.javaServerUser + " is root while queue directory " + queue.directory +
                    " may be written by its group: every member's Java task runs with root's rights; run the Java "
                    "task server under an account of its own"});
    }
}

// A queue directory its group or other users may write without the sticky bit lets them rename
// its entries: each member can swap the queue's subdirectories for directories of their own.
void WarnOfSwappableSubdirectories(ConfigValues& values) {
    for (const ConfiguredQueue& queue : QueuesOf(values)) {
        struct stat st;
        if (stat(queue.directory.c_str(), &st) != 0 || !(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX))
            continue;
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        values.problems.push_back({0, "queue directory " + queue.directory + " (mode " + mode +
                                          ") may be written by its group or other users without the sticky bit: "
                                          "its members can swap the queue's subdirectories; the package's mode "
                                          "3770 is the model"});
    }
}

}  // namespace

int Check(Context& ctx, const ScannedArgs& args) {
    const std::string path = args.Value("-c", ctx.configPath);
    ConfigValues values;
    switch (ReadConfig(path.c_str(), ctx.home, values)) {
        case ConfigRead::Ok: break;
        case ConfigRead::CannotOpen: {
            const std::string why = strerror(errno);
            return Fail("cannot open configuration file " + Printable(path) + ": " + why);
        }
        case ConfigRead::CannotRead: return Fail("cannot read configuration file " + Printable(path));
        case ConfigRead::NotRegular: return Fail("configuration file " + Printable(path) + " is not a regular file");
        case ConfigRead::Empty: return Fail("configuration file " + Printable(path) + " is empty; korvend does not start");
    }
    std::string wrapper = ShellWrapperProblem(getenv("KORVEND_HOME"));
    if (!wrapper.empty()) values.problems.push_back({0, wrapper});
    WarnOfARootJavaServer(values);
    WarnOfSwappableSubdirectories(values);
    // Escaped as the daemon's operator log escapes the same line.
    for (const ConfigProblem& problem : values.problems) std::cout << Printable(ProblemLine(path, problem)) << "\n";
    if (values.problems.empty()) std::cout << Printable(path) << ": clean: korvend reads every setting as written\n";
    return values.problems.empty() ? kExitOk : kExitFailed;
}
