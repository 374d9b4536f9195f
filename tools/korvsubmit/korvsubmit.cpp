// korvsubmit.cpp - submits one task from the shell through the loader functions.
//
// The task file is made by parvex (loaded from $KORVEND_HOME/lib/parvex.so), exactly as for any
// native producer: korvsubmit only reads its options, draws a job identifier when none is given
// (so that it can print it and a script can add further steps to the same job), and reports
// createTaskFile's result. The command is given as one text (-c, or one operand), passed on
// unchanged, or as a command and its arguments (after "--", or several operands), each argument
// quoted for the shell; nothing is run through a shell here.
//
// What parvex would take silently but no operator means is refused here before parvex is
// loaded: a priority or adjustment name that the priority map does not know (parvex would give
// 9999 or ignore the adjustment), an adjustment given as the priority or a priority given as an
// adjustment (parvex would add its number), a task type other than sh, so and class, and job
// information that could run: for a shell task it is written as a comment line; plug-in and Java tasks read
// their whole file as their command, so they take none. The steps parvex takes (the temporary
// and queue directories, the IPC objects) are looked at before and after the call, so a failure
// names its path or key and the system's reason (submitsteps.h); parvex's own log lines stay.
//
// Exit codes: 0 the task file is in the queue; 1 the file cannot be written or moved (seen
// before, or createTaskFile returned 1: rejected arguments, parvex not loadable); 3 no task
// identifier (the IPC keys or objects; seen before, or createTaskFile returned -1); 4 any other
// result or an exception from parvex; 2 bad usage. With --wait, once the file is in the queue,
// the task's final outcome as korvctl wait gives it (taskwait.h: 0 done, 10 failed, 11 cancelled,
// 12 stopped at its time limit, 13 no such task, 14 --timeout passed), or 5 when it cannot be
// followed (no outcome journal for the queue).
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installhome.h"
#include "queueconfig.h"
#include "journalreader.h"
#include "submitloader.h"
#include "submitsteps.h"
#include "submittedname.h"
#include "taskhandle.h"
#include "taskwait.h"

namespace {

const char kUsage[] =
    "Usage: korvsubmit [-p <priority>] [options] (-c <command> | <command> | [--] <command> <arg>...)\n"
    "  -p, --priority <name>   priority name of the priority map (priorities.cfg); default normal,\n"
    "                          when the map has it\n"
    "  -c, --command <text>    the task's command: the first line of the task file, as written\n"
    "  -t, --type <ext>        task type: sh (default), so or class\n"
    "  -a, --adjust <name>     name of a priority adjustment of the priority map (a value with\n"
    "                          a sign there, such as later=+100)\n"
    "  -j, --job <id>          job identifier (default: a new one is drawn and printed)\n"
    "  -s, --step <text>       step text (default 0)\n"
    "  -i, --info <text>       job information, kept as a comment line of a shell task\n"
    "                          (refused for so and class tasks, which read their whole file)\n"
    "  -n, --number <int>      the number after R in the file name (default 0)\n"
    "  -q, --quiet             print nothing on success\n"
    "  -v, --verbose           print the task file's name beside the job identifier\n"
    "  -w, --wait              then wait until the task is finished for good, through its retries,\n"
    "                          print its outcome and exit with it: 0 done, 10 failed, 11 cancelled,\n"
    "                          12 stopped at its time limit, 13 gone without an outcome, 5 when it\n"
    "                          cannot be followed (the queue keeps no outcome journal)\n"
    "      --timeout <sec>     with --wait: wait at most that long (exit 14 when it passes first)\n"
    "  -h, --help              this text\n"
    "      --version           the version\n"
    "One operand is the command as written (one shell line). After \"--\", or as several operands, a\n"
    "command and its arguments are queued with each argument quoted for the shell:\n"
    "  korvsubmit -- /opt/reports/run.sh \"sales & costs\"   queues  /opt/reports/run.sh 'sales & costs'\n"
    "The producers' settings (KORVEND_HOME, VAR, TMP, DATA, CONF, LOCK_VAR, SHARED_KORVEND_TASKID and\n"
    "SEMAPHORE_KORVEND_TASKID) need no setup: when the environment names neither KORVEND_HOME nor\n"
    "KORVEND_CONFIG, korvsubmit reads them from the korvend.env of its own installation (etc/korvend.env\n"
    "beside its bin/, or /etc/korvend/korvend.env); names already in the environment keep their values.\n"
    "On success the job identifier is printed on standard output (with -v followed by a blank and the\n"
    "task file's name, as korvctl list shows it before the daemon takes it; korvctl show, cancel,\n"
    "requeue and delete take either).\n";

int UsageError(const std::string& message) {
    fprintf(stderr, "korvsubmit: %s\nsee korvsubmit --help\n", message.c_str());
    return 2;
}

// `arg` as one word for the shell: unchanged when it holds only characters no shell treats
// specially, else in single quotes (a quote inside as '\'').
std::string ShellQuoted(const std::string& arg) {
    const char* kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    if (!arg.empty() && arg.find_first_not_of(kPlain) == std::string::npos) return arg;
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The command and its arguments as one shell line; false when an argument holds a line feed,
// which would end the task file's command line.
bool JoinedCommand(char** args, int count, std::string& command) {
    for (int i = 0; i < count; ++i) {
        if (strchr(args[i], '\n')) return false;
        command += (i ? " " : "") + ShellQuoted(args[i]);
    }
    return true;
}

bool ParseInt(const char* text, int& value) {
    char* end;
    errno = 0;
    long parsed = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

// One name of the priority map: its value as the map has it, and whether it is an adjustment.
struct MapName {
    std::string value;
    bool adjustment = false;
};

// A value written with a sign ("-20", "+100", quoted or not) is an adjustment; one without, a
// priority number.
bool SignedValue(const std::string& value) {
    const size_t first = value.find_first_not_of("\"'");
    return first != std::string::npos && (value[first] == '-' || value[first] == '+');
}

// The names of the priority map as parvex reads it: $KORVEND_HOME/priorities.cfg, then
// $CONF/priorities.cfg (name=value lines; blank lines and lines starting with # are skipped).
// Priority and adjustment names share one name space; a name is an adjustment when the first file
// that names it writes its value with a sign, so that a site file changing a value keeps the
// name's kind. `read` lists the files that could be read.
std::map<std::string, MapName> PriorityNames(const char* home, std::vector<std::string>& read) {
    std::map<std::string, MapName> names;
    const char* conf = getenv("CONF");
    for (std::string path : {std::string(home) + "/priorities.cfg",
                             conf && *conf ? std::string(conf) + "/priorities.cfg" : std::string()}) {
        if (path.empty()) continue;
        std::ifstream in(path);
        if (!in) continue;
        read.push_back(path);
        const char* kBlank = " \t\r\n\v\f";
        for (std::string line; std::getline(in, line);) {
            size_t start = line.find_first_not_of(kBlank);
            if (start == std::string::npos || line[start] == '#') continue;
            size_t equals = line.find('=', start);
            if (equals == std::string::npos) continue;
            std::string name = line.substr(start, equals - start);
            name.erase(name.find_last_not_of(kBlank) + 1);
            if (name.empty()) continue;
            std::string value = line.substr(equals + 1);
            value.erase(0, value.find_first_not_of(kBlank));
            value.erase(value.find_last_not_of(kBlank) + 1);
            auto known = names.find(name);
            if (known == names.end()) names[name] = {value, SignedValue(value)};
            else known->second.value = value;
        }
    }
    return names;
}

// The names of one kind, "a, b, c".
std::string NamesOfKind(const std::map<std::string, MapName>& names, bool adjustment) {
    std::string list;
    for (const auto& entry : names)
        if (entry.second.adjustment == adjustment) list += (list.empty() ? "" : ", ") + entry.first;
    return list.empty() ? "(none)" : list;
}

// Refuses a name the map does not know or knows as the other kind, listing the names of the kind
// asked for.
bool KnownName(const std::map<std::string, MapName>& names, const std::vector<std::string>& read, bool adjustment,
               const char* name) {
    const char* what = adjustment ? "adjustment" : "priority";
    auto found = names.find(name);
    if (found != names.end() && found->second.adjustment == adjustment) return true;
    std::string files;
    for (const std::string& path : read) files += (files.empty() ? "" : " and ") + path;
    const std::string valid = NamesOfKind(names, adjustment);
    if (found != names.end())
        fprintf(stderr, "korvsubmit: '%s' is %s of the priority map, not %s%s; the %s are: %s\n", name,
                adjustment ? "a priority" : "an adjustment", adjustment ? "an adjustment" : "a priority",
                adjustment ? "" : " (give it with -a)", adjustment ? "adjustments" : "priorities", valid.c_str());
    else if (read.empty())
        fprintf(stderr, "korvsubmit: unknown %s name '%s': no priority map could be read "
                        "($KORVEND_HOME/priorities.cfg, $CONF/priorities.cfg)\n", what, name);
    else
        fprintf(stderr, "korvsubmit: unknown %s name '%s'; the %s of %s are: %s\n", what, name,
                adjustment ? "adjustments" : "priorities", files.c_str(), valid.c_str());
    return false;
}

// Where parvex's log lines went, when this machine has no system log to take them.
std::string NoSyslogNote() {
    return access("/dev/log", F_OK) == 0 ? "" : "; this machine has no system log (/dev/log), so parvex's lines are lost";
}

// Why createTaskFile returned 1, as far as the steps can be looked at again afterwards.
std::string WhyNotWritten(const std::string& jobId, const char* step, time_t called) {
    std::string problem = DirectoryStepProblem(getenv("VAR"), getenv("TMP"));
    if (!problem.empty()) return problem;
    std::string left = LeftInTmp(getenv("TMP"), jobId, step ? step : "0", called);
    if (!left.empty())
        return "the task file was written as " + std::string(getenv("TMP")) + "/" + left + " but not moved into " +
               getenv("VAR") + "/taskqueue (a file of that name there already, or the move refused); it stays in $TMP";
    return "parvex could not be loaded, or refused the arguments; see its lines in the system log (CreateTaskFile)" +
           NoSyslogNote();
}

struct JobIdOwner {
    char* text = nullptr;
    ~JobIdOwner() { delete[] text; }   // parvex allocated it with new[]
};

constexpr int kCannotWait = 5;

// Follows the task just queued as `name` (its job `jobId` when the name was not seen) in
// $VAR/taskqueue to its end, through the queue's outcome journal as korvend.rc names it
// (KORVEND_CONFIG, else korvend.rc; relative directories under HOME).
int WaitForSubmitted(const std::string& name, const std::string& jobId, double timeoutSeconds, bool quiet) {
    const char* configEnv = getenv("KORVEND_CONFIG");
    const std::string config = configEnv && *configEnv ? configEnv : "korvend.rc";
    const char* homeEnv = getenv("HOME");
    const std::string home = homeEnv ? homeEnv : "";
    const std::string directory = std::string(getenv("VAR")) + "/taskqueue";
    const std::string journalDir = ReadJournalDir(config, home);
    std::vector<QueueConfig> configured;
    std::string error;
    ReadQueueConfig(config, home, configured, error);
    // The queue line that serves the directory, however either spells it.
    QueueConfig queue;
    struct stat wanted, st;
    for (const QueueConfig& q : configured)
        if (queue.name.empty() && stat(directory.c_str(), &wanted) == 0 && stat(q.directory.c_str(), &st) == 0 &&
            st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino)
            queue = q;
    std::string journal, problem;
    if (queue.name.empty())
        problem = directory + " is no queue of " + config + (error.empty() ? "" : " (" + error + ")");
    else if (journalDir.empty())
        problem = config + " sets no JOURNAL_DIR";
    else
        journal = QueueJournalPath(journalDir, queue, configured);
    if (problem.empty()) problem = JournalReadDistrust(journal, queue.directory);
    TaskHandle handle;
    if (problem.empty() && !ParseTaskHandle(name.empty() ? jobId : name, handle, problem))
        problem = "the task cannot be named: " + problem;
    WaitRequest request;
    if (problem.empty()) {
        request.queueDirectory = queue.directory;
        request.journalPath = journal;
        request.handles = {handle};
        request.timeoutSeconds = timeoutSeconds;
        request.quiet = quiet;
        request.tool = "korvsubmit";
        const int code = WaitForTasks(request, problem);
        if (code != kWaitCannot) return code;
    }
    fprintf(stderr, "korvsubmit: the task is queued, but cannot be waited for: %s\n", problem.c_str());
    return kCannotWait;
}

bool ParseSeconds(const char* text, double& seconds) {
    char* end;
    errno = 0;
    seconds = strtod(text, &end);
    return *text != '\0' && *end == '\0' && errno == 0 && seconds >= 0 && seconds < 1e9 &&
           strspn(text, "0123456789.") == strlen(text);
}

int Submit(int argc, char** argv) {
    static const struct option kOptions[] = {
        {"priority", required_argument, nullptr, 'p'}, {"command", required_argument, nullptr, 'c'},
        {"type", required_argument, nullptr, 't'},     {"adjust", required_argument, nullptr, 'a'},
        {"job", required_argument, nullptr, 'j'},      {"step", required_argument, nullptr, 's'},
        {"info", required_argument, nullptr, 'i'},     {"number", required_argument, nullptr, 'n'},
        {"quiet", no_argument, nullptr, 'q'},          {"verbose", no_argument, nullptr, 'v'},
        {"wait", no_argument, nullptr, 'w'},           {"timeout", required_argument, nullptr, 'T'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},        {nullptr, 0, nullptr, 0}};
    const char* priority = nullptr;
    const char* command = nullptr;
    const char* type = nullptr;
    const char* adjust = nullptr;
    const char* job = nullptr;
    const char* step = nullptr;
    const char* info = nullptr;
    int number = 0;
    bool quiet = false, verbose = false, wait = false;
    double timeoutSeconds = -1;
    const char* lastValue = nullptr;   // to tell a "--" that ends the options from an option's value
    opterr = 0;
    int c;
    // "+": options end at the first operand, so a command text may begin with '-' after "--".
    while ((c = getopt_long(argc, argv, "+:p:c:t:a:j:s:i:n:qvwh", kOptions, nullptr)) != -1) {
        lastValue = optarg;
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
            case 'v': verbose = true; break;
            case 'w': wait = true; break;
            case 'T':
                if (!ParseSeconds(optarg, timeoutSeconds))
                    return UsageError(std::string("--timeout needs a number of seconds, not '") + optarg + "'");
                break;
            case 'h': fputs(kUsage, stdout); return 0;
            case 'V': puts("korvsubmit (korven) " KORVEN_VERSION); return 0;
            case ':': return UsageError(std::string(argv[optind - 1]) + " needs an argument");
            default:
                return UsageError(optopt ? std::string("bad option -") + static_cast<char>(optopt)
                                         : std::string("bad option ") + argv[optind - 1]);
        }
    }
    const bool argumentForm =
        (optind > 1 && strcmp(argv[optind - 1], "--") == 0 && lastValue != argv[optind - 1]) || argc - optind > 1;
    std::string joined;
    if (optind < argc) {
        if (command) return UsageError("give the command once: with -c or after the options");
        if (!argumentForm) command = argv[optind];
        else if (!JoinedCommand(argv + optind, argc - optind, joined))
            return UsageError("an argument holds a line feed; the command is one line of the task file");
        else command = joined.c_str();
    }
    if (timeoutSeconds >= 0 && !wait) return UsageError("--timeout is a limit of --wait");
    if (priority && !*priority) return UsageError("a priority name is required (-p)");
    if (!command || !*command) return UsageError("a command is required (-c)");
    if (type && strcmp(type, "sh") != 0 && strcmp(type, "so") != 0 && strcmp(type, "class") != 0)
        return UsageError(std::string("unknown task type '") + type + "': give sh, so or class");
    // Job information is the task file's second line; only a shell task can keep it harmlessly.
    std::string infoText;
    if (info) {
        if (type && strcmp(type, "sh") != 0)
            return UsageError(std::string("-i cannot be used with a ") + type +
                              " task: it reads its whole file as its command");
        infoText = std::string("# ") + info;
        for (size_t at = 0; (at = infoText.find('\n', at)) != std::string::npos; at += 3)
            infoText.replace(at, 1, "\n# ");
    }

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
    std::vector<std::string> mapFiles;
    std::map<std::string, MapName> names = PriorityNames(home, mapFiles);
    if (!priority) {
        if (!names.count("normal") || names["normal"].adjustment)
            return UsageError("a priority name is required (-p): the priority map has no name normal to default to");
        priority = "normal";
    }
    if (!KnownName(names, mapFiles, false, priority)) return 2;
    if (adjust && !KnownName(names, mapFiles, true, adjust)) return 2;

    // parvex refuses these too, but only the system log would say why.
    for (const char* name : {"VAR", "TMP", "SHARED_KORVEND_TASKID", "SEMAPHORE_KORVEND_TASKID"}) {
        const char* value = getenv(name);
        if (!value || !*value) {
            fprintf(stderr, "korvsubmit: %s is not set (see etc/korvend.env); nothing submitted\n", name);
            return 1;
        }
    }

    std::string problem = DirectoryStepProblem(getenv("VAR"), getenv("TMP"));
    if (!problem.empty()) {
        fprintf(stderr, "korvsubmit: %s; nothing submitted\n", problem.c_str());
        return 1;
    }
    problem = IpcStepProblem(getenv("SEMAPHORE_KORVEND_TASKID"), getenv("SHARED_KORVEND_TASKID"));
    if (!problem.empty()) {
        fprintf(stderr, "korvsubmit: no task identifier can be drawn: %s; nothing submitted\n", problem.c_str());
        return 3;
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

    time_t called = time(nullptr);
    std::unique_ptr<SubmittedName> watch;
    if ((verbose && !quiet) || wait) watch.reset(new SubmittedName(std::string(getenv("VAR")) + "/taskqueue"));
    int result = createTaskFile(priority, command, type, adjust, jobId.c_str(), step,
                                info ? infoText.c_str() : nullptr, number);
    switch (result) {
        case 0: {
            const std::string name = watch ? watch->Find(jobId, step ? step : "0") : "";
            if (!quiet && verbose) {
                printf("%s %s\n", jobId.c_str(), name.empty() ? "?" : name.c_str());
                if (name.empty()) fprintf(stderr, "korvsubmit: the task file's name could not be seen\n");
            } else if (!quiet) {
                printf("%s\n", jobId.c_str());
            }
            fflush(stdout);
            return wait ? WaitForSubmitted(name, jobId, timeoutSeconds, quiet) : 0;
        }
        case 1:
            fprintf(stderr, "korvsubmit: not submitted (1): %s\n", WhyNotWritten(jobId, step, called).c_str());
            return 1;
        case -1:
            problem = IpcForeignOwner(getenv("SEMAPHORE_KORVEND_TASKID"), getenv("SHARED_KORVEND_TASKID"));
            if (problem.empty())
                problem = IpcStepProblem(getenv("SEMAPHORE_KORVEND_TASKID"), getenv("SHARED_KORVEND_TASKID"));
            if (problem.empty()) problem = IpcAfterwards(getenv("SEMAPHORE_KORVEND_TASKID"));
            fprintf(stderr, "korvsubmit: not submitted (-1): no task identifier could be drawn: %s\n",
                    problem.empty() ? ("see parvex's lines in the system log (CreateTaskFile)" + NoSyslogNote()).c_str()
                                    : problem.c_str());
            return 3;
        default:
            fprintf(stderr, "korvsubmit: not submitted (%d); see the system log (CreateTaskFile)\n", result);
            return 4;
    }
}

}  // namespace

int main(int argc, char** argv) {
    installhome::LoadInstalledEnvironment();
    try {
        return Submit(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "korvsubmit: parvex failed: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "korvsubmit: parvex failed with an exception\n");
    }
    return 4;
}
