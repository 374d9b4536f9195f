// korvsubmit.cpp - submits one task from the shell through the loader functions.
//
// The task file is made by parvex (loaded from $KORVEND_HOME/lib/parvex.so), exactly as for any
// native producer: korvsubmit only reads its options, draws a job identifier when none is given
// (so that it can print it and a script can add further steps to the same job), and reports
// createTaskFile's result. The texts reach parvex unchanged; nothing is run through a shell.
//
// Exit codes: 0 the task file is in the queue; 1 createTaskFile returned 1 (rejected arguments,
// parvex not loadable, file not written or moved); 3 it returned -1 (no task identifier: the IPC
// keys or the semaphore); 4 any other result or an exception from parvex; 2 bad usage.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "submitloader.h"

namespace {

const char kUsage[] =
    "Usage: korvsubmit -p <priority> [options] (-c <command> | <command>)\n"
    "  -p, --priority <name>   priority name of the priority map (priorities.cfg)\n"
    "  -c, --command <text>    the task's command: the first line of the task file\n"
    "  -t, --type <ext>        task type: sh (default), so or class\n"
    "  -a, --adjust <name>     name of a priority adjustment\n"
    "  -j, --job <id>          job identifier (default: a new one is drawn and printed)\n"
    "  -s, --step <text>       step text (default 0)\n"
    "  -i, --info <text>       job information: the second line of the task file\n"
    "  -n, --number <int>      the number after R in the file name (default 0)\n"
    "  -q, --quiet             print nothing on success\n"
    "  -h, --help              this text\n"
    "The environment of the producers must be set: KORVEND_HOME, VAR, TMP, DATA, CONF, LOCK_VAR,\n"
    "SHARED_KORVEND_TASKID and SEMAPHORE_KORVEND_TASKID (see etc/korvend.env).\n"
    "On success the job identifier is printed on standard output.\n";

int UsageError(const std::string& message) {
    fprintf(stderr, "korvsubmit: %s\n%s", message.c_str(), kUsage);
    return 2;
}

bool ParseInt(const char* text, int& value) {
    char* end;
    errno = 0;
    long parsed = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

struct JobIdOwner {
    char* text = nullptr;
    ~JobIdOwner() { delete[] text; }   // parvex allocated it with new[]
};

int Submit(int argc, char** argv) {
    static const struct option kOptions[] = {
        {"priority", required_argument, nullptr, 'p'}, {"command", required_argument, nullptr, 'c'},
        {"type", required_argument, nullptr, 't'},     {"adjust", required_argument, nullptr, 'a'},
        {"job", required_argument, nullptr, 'j'},      {"step", required_argument, nullptr, 's'},
        {"info", required_argument, nullptr, 'i'},     {"number", required_argument, nullptr, 'n'},
        {"quiet", no_argument, nullptr, 'q'},          {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    const char* priority = nullptr;
    const char* command = nullptr;
    const char* type = nullptr;
    const char* adjust = nullptr;
    const char* job = nullptr;
    const char* step = nullptr;
    const char* info = nullptr;
    int number = 0;
    bool quiet = false;
    opterr = 0;
    int c;
    // "+": options end at the first operand, so a command text may begin with '-' after "--".
    while ((c = getopt_long(argc, argv, "+:p:c:t:a:j:s:i:n:qh", kOptions, nullptr)) != -1) {
        switch (c) {
            case 'p': priority = optarg; break;
            case 'c': command = optarg; break;
            case 't': type = optarg; break;
            case 'a': adjust = optarg; break;
            case 'j': job = optarg; break;
            case 's': step = optarg; break;
            case 'i': info = optarg; break;
            case 'n':
                if (!ParseInt(optarg, number)) return UsageError(std::string("-n needs an integer, not '") + optarg + "'");
                break;
            case 'q': quiet = true; break;
            case 'h': fputs(kUsage, stdout); return 0;
            case ':': return UsageError(std::string(argv[optind - 1]) + " needs an argument");
            default:
                return UsageError(optopt ? std::string("bad option -") + static_cast<char>(optopt)
                                         : std::string("bad option ") + argv[optind - 1]);
        }
    }
    if (optind < argc) {
        if (command) return UsageError("give the command once: with -c or as the one argument");
        if (argc - optind > 1) return UsageError("the command is one argument; quote it");
        command = argv[optind];
    }
    if (!priority || !*priority) return UsageError("a priority name is required (-p)");
    if (!command || !*command) return UsageError("a command is required (-c)");

    const char* home = getenv("KORVEND_HOME");
    if (!home || !*home) {
        fprintf(stderr, "korvsubmit: KORVEND_HOME is not set; parvex is loaded from $KORVEND_HOME/lib/parvex.so\n");
        return 1;
    }

    std::string library = std::string(home) + "/lib/parvex.so";
    if (access(library.c_str(), R_OK) != 0) {
        fprintf(stderr, "korvsubmit: cannot read %s: %s\n", library.c_str(), strerror(errno));
        return 1;
    }
    // parvex refuses these too, but only the system log would say why.
    for (const char* name : {"VAR", "TMP", "SHARED_KORVEND_TASKID", "SEMAPHORE_KORVEND_TASKID"}) {
        const char* value = getenv(name);
        if (!value || !*value) {
            fprintf(stderr, "korvsubmit: %s is not set (see etc/korvend.env); nothing submitted\n", name);
            return 1;
        }
    }

    JobIdOwner drawn;
    std::string jobId;
    if (job && *job) {
        jobId = job;
    } else {
        drawn.text = generateJobID();
        if (drawn.text) {
            jobId = drawn.text;
        } else {
            // parvex files such a task under EMPTYJOB itself; saying so here keeps the output true.
            fprintf(stderr, "korvsubmit: no job identifier could be drawn (see the system log, CreateTaskFile); "
                            "the task goes in as EMPTYJOB\n");
            jobId = "EMPTYJOB";
        }
    }

    int result = createTaskFile(priority, command, type, adjust, jobId.c_str(), step, info, number);
    switch (result) {
        case 0:
            if (!quiet) printf("%s\n", jobId.c_str());
            return 0;
        case 1:
            fprintf(stderr, "korvsubmit: not submitted (1): parvex could not be loaded, refused the arguments, or "
                            "could not write the file into $VAR/taskqueue; see the system log (CreateTaskFile)\n");
            return 1;
        case -1:
            fprintf(stderr, "korvsubmit: not submitted (-1): no task identifier could be drawn; check "
                            "SHARED_KORVEND_TASKID and SEMAPHORE_KORVEND_TASKID (see the system log, CreateTaskFile)\n");
            return 3;
        default:
            fprintf(stderr, "korvsubmit: not submitted (%d); see the system log (CreateTaskFile)\n", result);
            return 4;
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Submit(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "korvsubmit: parvex failed: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "korvsubmit: parvex failed with an exception\n");
    }
    return 4;
}
