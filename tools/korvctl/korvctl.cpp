// korvctl.cpp - inspection and repair of korvend's queues, from the queue directories alone.
//
// Works whether or not the daemon runs: status, metrics, list, show, history and top only read (the
// last three also the outcome journal, see journalreader.h); requeue renames files from .failed into
// the queue root (one rename each, never over an existing file), purge removes files from .failed
// and delete removes named files from the queue root or .failed. Nothing else is ever written,
// .scheduled and .retry (the running daemon's) are never touched, and every
// change goes through descriptors of the queue's own directories with plain names, so no name can
// lead outside the tree. Every name is checked before the first change: bad input changes nothing.
//
// Exit codes: 0 done; 1 refused or failed (a missing queue, a bad name, a failed rename, no
// confirmation); 2 a command line that cannot be understood. metrics reports a missing queue
// through its korvend_queue_up gauge and still exits 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fileparser.h"
#include "journal.h"
#include "journalreader.h"
#include "queuelock.h"
#include "queueconfig.h"
#include "queuetree.h"
#include "topview.h"
#include "installhome.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage:\n"
    "  korvctl [-c <config file>] [-H <home>] status\n"
    "  korvctl [-c <config file>] [-H <home>] metrics\n"
    "  korvctl [-c <config file>] [-H <home>] list <queue> [--new|--scheduled|--retry|--failed|--all] [--json]\n"
    "  korvctl [-c <config file>] [-H <home>] show <queue> <file name>\n"
    "  korvctl [-c <config file>] [-H <home>] history <queue> [--result <r>] [--last <n>]\n"
    "  korvctl [-c <config file>] [-H <home>] requeue <queue> (<file name>...|--all) [--reset-retry] [--yes]\n"
    "  korvctl [-c <config file>] [-H <home>] purge <queue> --older-than <age> [--yes]\n"
    "  korvctl [-c <config file>] [-H <home>] delete <queue> <file name>... [--yes]\n"
    "  korvctl [-c <config file>] [-H <home>] top [<queue>...] [--once|--json]\n"
    "\n"
    "  -c <config file>  korvend's configuration (default $KORVEND_CONFIG, else korvend.rc)\n"
    "  -H <home>         the daemon's HOME, for relative queue directories (default $HOME)\n"
    "  <queue>           a queue name of the configuration (MAIN for QUEUE_MAIN) or a directory\n"
    "                    path containing '/' (./q for a relative one)\n"
    "  <age>             a number with s, m, h, d or w (seconds when without a unit)\n"
    "\n"
    "list shows every state unless told otherwise; --json prints one JSON object per line.\n"
    "show tells one task's state, command, outcomes from the journal and the end of its output;\n"
    "history lists the last <n> (20) outcomes of the journal, --result done, retry, failed or a\n"
    "detail such as exit=3 or noreply selecting some.\n"
    "requeue moves failed tasks back into the queue root under their names (--reset-retry: with\n"
    "retry number 0); purge deletes failed tasks that failed at least <age> ago; delete removes\n"
    "tasks from the queue root or .failed by name. They ask unless given --yes.\n"
    "top watches the queues (all, or those named) on the full screen, refreshed every second;\n"
    "q quits. --once prints one frame as plain text, --json as one JSON object.\n";

struct FdOwner {
    int fd = -1;
    explicit FdOwner(int f) : fd(f) {}
    ~FdOwner() {
        if (fd >= 0) close(fd);
    }
    FdOwner(const FdOwner&) = delete;
    FdOwner& operator=(const FdOwner&) = delete;
};

int Fail(const std::string& message) {
    std::cerr << "korvctl: " << message << "\n";
    return kExitFailed;
}

int UsageError(const std::string& message) {
    std::cerr << "korvctl: " << message << "\n" << kUsage;
    return kExitUsage;
}

// A file name for a terminal: control bytes and backslashes escaped.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD, since JSON cannot carry them.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
            bool valid = len > 0 && i + len <= text.size();
            for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
            if (valid) {
                out.append(text, i, len);
                i += len;
            } else {
                out += "\xef\xbf\xbd";
                ++i;
            }
        }
    }
    return out + "\"";
}

// Whether every name is a plain file name; each one that is not is told on standard error.
bool AllPlainNames(const std::vector<std::string>& names) {
    bool plain = true;
    for (const std::string& name : names) {
        std::string problem = CheckPlainName(name);
        if (!problem.empty()) {
            std::cerr << "korvctl: refusing " << JsonString(name) << ": " << problem << "\n";
            plain = false;
        }
    }
    return plain;
}

// A Prometheus label value: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string LocalTime(time_t when) {
    struct tm tm;
    char text[32];
    if (!localtime_r(&when, &tm) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "?";
    return text;
}

std::string IsoLocalTime(time_t when) {
    struct tm tm;
    char text[32];
    if (!localtime_r(&when, &tm) || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return "";
    return text;
}

// 45s, 5m12s, 2h05m, 3d04h: the two largest units are enough to judge a latency.
std::string Duration(long long seconds) {
    if (seconds < 0) seconds = 0;
    char text[64];
    if (seconds < 60) snprintf(text, sizeof text, "%llds", seconds);
    else if (seconds < 3600) snprintf(text, sizeof text, "%lldm%02llds", seconds / 60, seconds % 60);
    else if (seconds < 86400) snprintf(text, sizeof text, "%lldh%02lldm", seconds / 3600, seconds % 3600 / 60);
    else snprintf(text, sizeof text, "%lldd%02lldh", seconds / 86400, seconds % 86400 / 3600);
    return text;
}

// A number with an optional unit s, m, h, d or w; false for anything else.
bool ParseAge(const std::string& text, long long& seconds) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end;
    errno = 0;
    long long value = strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE) return false;
    long long unit = 1;
    std::string suffix = end;
    if (suffix == "" || suffix == "s") unit = 1;
    else if (suffix == "m") unit = 60;
    else if (suffix == "h") unit = 3600;
    else if (suffix == "d") unit = 86400;
    else if (suffix == "w") unit = 7 * 86400;
    else return false;
    if (value > 100LL * 365 * 86400 / unit) return false;
    seconds = value * unit;
    return true;
}

struct Options {
    std::string configPath;
    std::string home;
    std::string command;
    std::vector<std::string> args;   // after the command, options included
};

struct Context {
    Options options;
    std::vector<QueueConfig> queues;
};

int LoadConfig(Context& ctx) {
    std::string error;
    if (!ReadQueueConfig(ctx.options.configPath, ctx.options.home, ctx.queues, error)) return Fail(error);
    if (ctx.queues.empty())
        return Fail("configuration file " + ctx.options.configPath + " defines no queue (no valid QUEUE_ line)");
    return kExitOk;
}

// The queue named on the command line: a configured name, or a path with a '/'.
int ResolveQueue(Context& ctx, const std::string& arg, QueueConfig& queue) {
    if (arg.find('/') != std::string::npos) {
        queue.name = arg;
        queue.directory = arg;
    } else {
        if (int rc = LoadConfig(ctx)) return rc;
        int matches = 0;
        for (const QueueConfig& q : ctx.queues)
            if (q.name == arg && matches++ == 0) queue = q;
        if (matches == 0)
            return Fail("no queue named " + Printable(arg) + " in " + ctx.options.configPath +
                        " (give a configured name, or a directory path with a '/')");
        if (matches > 1)
            return Fail("queue name " + Printable(arg) + " stands on several lines of " + ctx.options.configPath +
                        "; give its directory instead");
    }
    struct stat st;
    if (stat(queue.directory.c_str(), &st) != 0)
        return Fail("queue directory " + Printable(queue.directory) + " " +
                    (errno == ENOENT ? std::string("does not exist") : strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return Fail("queue directory " + Printable(queue.directory) + " is not a directory");
    return kExitOk;
}

bool Confirm(const std::string& question) {
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    bool got = static_cast<bool>(std::getline(std::cin, answer));
    if (!isatty(STDIN_FILENO)) std::cerr << "\n";   // the answer was not echoed
    if (!got) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

// ---- status and metrics -------------------------------------------------------------------------

int Status(Context& ctx) {
    if (int rc = LoadConfig(ctx)) return rc;
    int rc = kExitOk;
    time_t now = time(nullptr);
    for (const QueueConfig& queue : ctx.queues) {
        std::cout << queue.name << "  " << Printable(queue.directory) << "  (" << queue.slots << " slots, "
                  << queue.maxLowPriority << " for ordinary priorities)\n";
        QueueScan scan = ScanQueue(queue.directory);
        if (!scan.present) {
            std::cout << "  unavailable: " << Printable(scan.error) << "\n";
            std::cerr << "korvctl: queue " << queue.name << ": " << Printable(scan.error) << "\n";
            rc = kExitFailed;
            continue;
        }
        // A running korvend holds a lock on every queue directory it serves.
        struct stat st;
        korven::QueueLockState daemon;
        if (stat(queue.directory.c_str(), &st) == 0) daemon = korven::QueueLockHolder(st);
        std::cout << "  daemon     "
                  << (!daemon.known ? std::string("unknown (/proc/locks cannot be read)")
                      : !daemon.held ? std::string("none serves this queue")
                      : daemon.pid > 0 ? "served by process " + std::to_string(daemon.pid)
                                       : std::string("served")) << "\n";
        StateFigures figures[kTaskStates];
        SummariseScan(scan, figures);
        const TaskState kOrder[] = {TaskState::New, TaskState::Scheduled, TaskState::Retry, TaskState::Failed,
                                    TaskState::Rejected};
        for (TaskState state : kOrder) {
            const StateFigures& f = figures[static_cast<int>(state)];
            char head[48];
            snprintf(head, sizeof head, "  %-10s %6ld", StateName(state), f.count);
            std::cout << head;
            if (f.any && state == TaskState::Retry) {
                std::cout << "  next due " << LocalTime(f.oldest)
                          << (f.oldest <= now ? " (overdue " + Duration(now - f.oldest) + ")"
                                              : " (in " + Duration(f.oldest - now) + ")");
            } else if (f.any) {
                std::cout << "  oldest " << Duration(now - f.oldest);
            }
            std::cout << "\n";
        }
        for (const TaskEntry& task : scan.tasks)
            if (task.state == TaskState::Rejected)
                std::cout << "    never taken: " << Printable(task.file) << " (" << task.reason << ")\n";
    }
    return rc;
}

// A queue that cannot be read is a gauge of 0, not a failure: the figures of the other queues
// must still reach the collector (a cron line replaces the file only on success).
int Metrics(Context& ctx) {
    if (int rc = LoadConfig(ctx)) return rc;
    time_t now = time(nullptr);
    struct Gauge {
        std::string labels;
        QueueScan scan;
        StateFigures figures[kTaskStates];
    };
    std::vector<Gauge> gauges;
    for (const QueueConfig& queue : ctx.queues) {
        Gauge g;
        g.labels = "queue=\"" + LabelValue(queue.name) + "\",directory=\"" + LabelValue(queue.directory) + "\"";
        g.scan = ScanQueue(queue.directory);
        if (!g.scan.present) std::cerr << "korvctl: queue " << queue.name << ": " << Printable(g.scan.error) << "\n";
        SummariseScan(g.scan, g.figures);
        gauges.push_back(std::move(g));
    }
    std::string out;
    out += "# HELP korvend_queue_up 1 when the queue directory could be read, else 0.\n"
           "# TYPE korvend_queue_up gauge\n";
    for (const Gauge& g : gauges)
        out += "korvend_queue_up{" + g.labels + "} " + (g.scan.present ? "1" : "0") + "\n";
    out += "# HELP korvend_queue_tasks Task files per queue and state: new (in the queue root, waiting for a "
           "scan), rejected (in the root under a name korvend never takes), scheduled (pending or running), "
           "retry, failed.\n"
           "# TYPE korvend_queue_tasks gauge\n";
    for (const Gauge& g : gauges) {
        if (!g.scan.present) continue;
        for (int s = 0; s < kTaskStates; ++s)
            out += "korvend_queue_tasks{" + g.labels + ",state=\"" + StateName(static_cast<TaskState>(s)) + "\"} " +
                   std::to_string(g.figures[s].count) + "\n";
    }
    out += "# HELP korvend_queue_oldest_task_age_seconds Age of the oldest task per queue and state, from the "
           "time stamp of its name (rejected: from the file's modification time); 0 when there is none.\n"
           "# TYPE korvend_queue_oldest_task_age_seconds gauge\n";
    for (const Gauge& g : gauges) {
        if (!g.scan.present) continue;
        for (int s = 0; s < kTaskStates; ++s) {
            if (static_cast<TaskState>(s) == TaskState::Retry) continue;   // its stamp is a due time
            const StateFigures& f = g.figures[s];
            long long age = f.any && now > f.oldest ? static_cast<long long>(now - f.oldest) : 0;
            out += "korvend_queue_oldest_task_age_seconds{" + g.labels + ",state=\"" +
                   StateName(static_cast<TaskState>(s)) + "\"} " + std::to_string(age) + "\n";
        }
    }
    out += "# HELP korvend_queue_retry_next_due_timestamp_seconds Unix time at which the earliest retry of the "
           "queue falls due; absent when none waits.\n"
           "# TYPE korvend_queue_retry_next_due_timestamp_seconds gauge\n";
    for (const Gauge& g : gauges) {
        const StateFigures& f = g.figures[static_cast<int>(TaskState::Retry)];
        if (g.scan.present && f.any)
            out += "korvend_queue_retry_next_due_timestamp_seconds{" + g.labels + "} " +
                   std::to_string(static_cast<long long>(f.oldest)) + "\n";
    }
    std::string journalDir = ReadJournalDir(ctx.options.configPath, ctx.options.home);
    if (!journalDir.empty()) {
        out += "# HELP korvend_journal_attempts Finished attempts in the queue's outcome journal (its current and "
               "its rotated file) by where the task file went: done, retry or failed; falls when the journal "
               "rotates.\n"
               "# TYPE korvend_journal_attempts gauge\n";
        for (size_t i = 0; i < gauges.size(); ++i) {
            std::string error;
            std::vector<JournalRecord> records =
                ReadJournal(JournalPathFor(journalDir, ctx.queues[i].directory), error);
            if (!error.empty()) std::cerr << "korvctl: " << Printable(error) << "\n";
            long done = 0, retried = 0, failed = 0;
            for (const JournalRecord& r : records) {
                if (r.event != "end") continue;
                std::string to = r.Get("to");
                if (to == "done") ++done;
                else if (to == "retry") ++retried;
                else if (to == "failed") ++failed;
            }
            for (auto [to, n] : {std::pair<const char*, long>{"done", done}, {"retry", retried}, {"failed", failed}})
                out += "korvend_journal_attempts{" + gauges[i].labels + ",to=\"" + to + "\"} " + std::to_string(n) + "\n";
        }
    }
    out += "# HELP korvctl_metrics_timestamp_seconds Unix time at which these figures were taken.\n"
           "# TYPE korvctl_metrics_timestamp_seconds gauge\n"
           "korvctl_metrics_timestamp_seconds " + std::to_string(static_cast<long long>(now)) + "\n";
    std::cout << out << std::flush;
    return std::cout ? kExitOk : kExitFailed;
}

// ---- list ---------------------------------------------------------------------------------------

int List(Context& ctx) {
    std::string queueArg;
    bool json = false;
    std::set<TaskState> states;
    for (const std::string& a : ctx.options.args) {
        if (a == "--json") json = true;
        else if (a == "--new") states.insert({TaskState::New, TaskState::Rejected});
        else if (a == "--scheduled") states.insert(TaskState::Scheduled);
        else if (a == "--retry") states.insert(TaskState::Retry);
        else if (a == "--failed") states.insert(TaskState::Failed);
        else if (a == "--all")
            states.insert({TaskState::New, TaskState::Rejected, TaskState::Scheduled, TaskState::Retry,
                           TaskState::Failed});
        else if (!a.empty() && a[0] == '-') return UsageError("list: unknown option " + Printable(a));
        else if (queueArg.empty()) queueArg = a;
        else return UsageError("list: one queue only");
    }
    if (queueArg.empty()) return UsageError("list: which queue?");
    if (states.empty())
        states.insert({TaskState::New, TaskState::Rejected, TaskState::Scheduled, TaskState::Retry,
                       TaskState::Failed});
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, queueArg, queue)) return rc;
    QueueScan scan = ScanQueue(queue.directory);
    if (!scan.present) return Fail(Printable(scan.error));

    std::vector<const TaskEntry*> shown;
    for (const TaskEntry& task : scan.tasks)
        if (states.count(task.state)) shown.push_back(&task);
    // The order korvend works in: state, then priority, time stamp and retry number.
    std::stable_sort(shown.begin(), shown.end(), [](const TaskEntry* a, const TaskEntry* b) {
        if (a->state != b->state) return a->state < b->state;
        if (a->state == TaskState::Retry && a->stamp != b->stamp) return a->stamp < b->stamp;
        if (a->priority != b->priority) return a->priority < b->priority;
        if (a->stamp != b->stamp) return a->stamp < b->stamp;
        if (a->retry != b->retry) return a->retry < b->retry;
        return a->file < b->file;
    });

    if (json) {
        for (const TaskEntry* t : shown) {
            std::string line = "{\"queue\":" + JsonString(queue.name) + ",\"state\":\"" + StateName(t->state) +
                               "\",\"file\":" + JsonString(t->file);
            if (t->state == TaskState::Rejected) {
                line += ",\"valid\":false,\"reason\":" + JsonString(t->reason);
            } else {
                line += ",\"valid\":true,\"priority\":" + std::to_string(t->priority) +
                        ",\"time\":" + JsonString(IsoLocalTime(t->stamp)) +
                        ",\"epoch\":" + std::to_string(static_cast<long long>(t->stamp)) +
                        ",\"retry\":" + std::to_string(t->retry) + ",\"type\":\"" + TaskTypeExtensions[t->type] +
                        "\",\"name\":" + (t->hasName ? JsonString(t->name) : std::string("null"));
            }
            std::cout << line << "}\n";
        }
        return kExitOk;
    }
    // The name column is as wide as the widest name shown, so that the file names line up.
    int width = 4;
    std::vector<std::string> names;
    for (const TaskEntry* t : shown) {
        names.push_back(t->state == TaskState::Rejected ? "(" + t->reason + ")"
                                                        : t->hasName ? Printable(t->name) : std::string("-"));
        width = std::max(width, static_cast<int>(names.back().size()));
    }
    printf("%-9s %5s  %-19s %5s  %-5s  %-*s  %s\n", "STATE", "PRIO", "TIME", "RETRY", "TYPE", width, "NAME", "FILE");
    for (size_t k = 0; k < shown.size(); ++k) {
        const TaskEntry* t = shown[k];
        if (t->state == TaskState::Rejected) {
            printf("%-9s %5s  %-19s %5s  %-5s  %-*s  %s\n", StateName(t->state), "-", "-", "-", "-", width,
                   names[k].c_str(), Printable(t->file).c_str());
            continue;
        }
        printf("%-9s %5d  %-19s %5d  %-5s  %-*s  %s\n", StateName(t->state), t->priority,
               LocalTime(t->stamp).c_str(), t->retry, TaskTypeExtensions[t->type], width, names[k].c_str(),
               Printable(t->file).c_str());
    }
    return kExitOk;
}

// ---- requeue and purge --------------------------------------------------------------------------

struct QueueFds {
    int root = -1, scheduled = -1, failed = -1;
    ~QueueFds() {
        for (int fd : {root, scheduled, failed})
            if (fd >= 0) close(fd);
    }
};

int OpenQueue(const QueueConfig& queue, QueueFds& fds) {
    fds.root = open(queue.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds.root < 0) return Fail("cannot open " + Printable(queue.directory) + ": " + strerror(errno));
    fds.failed = openat(fds.root, ".failed", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fds.failed < 0)
        return Fail("cannot open " + Printable(queue.directory) + "/.failed: " + strerror(errno));
    fds.scheduled = openat(fds.root, ".scheduled", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return kExitOk;
}

bool ExistsAt(int dirFd, const std::string& name) {
    struct stat st;
    return dirFd >= 0 && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// One move that never replaces a file at the target; where the file system cannot refuse a
// replacement inside rename, a hard link followed by an unlink gives the same guarantee.
int MoveNoReplace(int fromFd, const std::string& from, int toFd, const std::string& to) {
    if (renameat2(fromFd, from.c_str(), toFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (linkat(fromFd, from.c_str(), toFd, to.c_str(), 0) != 0) return -1;
    if (unlinkat(fromFd, from.c_str(), 0) != 0) {
        int saved = errno;
        unlinkat(toFd, to.c_str(), 0);
        errno = saved;
        return -1;
    }
    return 0;
}

int Requeue(Context& ctx) {
    std::string queueArg;
    bool all = false, yes = false, resetRetry = false, optionsEnded = false;
    std::vector<std::string> names;
    for (const std::string& a : ctx.options.args) {
        if (!optionsEnded && a == "--") optionsEnded = true;
        else if (!optionsEnded && a == "--all") all = true;
        else if (!optionsEnded && (a == "--yes" || a == "-y")) yes = true;
        else if (!optionsEnded && a == "--reset-retry") resetRetry = true;
        else if (!optionsEnded && !a.empty() && a[0] == '-') return UsageError("requeue: unknown option " + Printable(a));
        else if (queueArg.empty()) queueArg = a;
        else names.push_back(a);
    }
    if (queueArg.empty()) return UsageError("requeue: which queue?");
    if (all == !names.empty()) return UsageError("requeue: give the file names of failed tasks, or --all");

    // Names are judged before the queue is even looked up: a bad name changes nothing anywhere.
    if (!AllPlainNames(names)) return kExitFailed;
    bool bad = false;

    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, queueArg, queue)) return rc;
    QueueFds fds;
    if (int rc = OpenQueue(queue, fds)) return rc;

    if (all) {
        QueueScan scan = ScanQueue(queue.directory);
        for (const TaskEntry& task : scan.tasks)
            if (task.state == TaskState::Failed) names.push_back(task.file);
        if (names.empty()) {
            std::cout << "no failed tasks in " << Printable(queue.directory) << "\n";
            return kExitOk;
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    struct Move {
        std::string from, to;
    };
    std::vector<Move> moves;
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(fds.failed, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            std::cerr << "korvctl: " << Printable(name) << " is not in " << Printable(queue.directory) << "/.failed\n";
            bad = true;
            continue;
        }
        FileParser parser(name.c_str());
        if (!S_ISREG(st.st_mode) || !parser.m_bValid) {
            std::cerr << "korvctl: " << Printable(name) << " in .failed is not a task file korvend would take\n";
            bad = true;
            continue;
        }
        if (resetRetry) parser.m_nRetry = 0;
        std::unique_ptr<char[]> canonical(parser.CreateFileName());
        if (!canonical) {
            std::cerr << "korvctl: " << Printable(name) << ": its name cannot be composed again\n";
            bad = true;
            continue;
        }
        std::string target = resetRetry ? std::string(canonical.get()) : name;
        // The daemon would move the file onto .scheduled/<canonical name>, replacing a live task.
        if (ExistsAt(fds.scheduled, canonical.get())) {
            std::cerr << "korvctl: " << Printable(name) << ": a task of the same name is scheduled\n";
            bad = true;
            continue;
        }
        if (ExistsAt(fds.root, target)) {
            std::cerr << "korvctl: " << Printable(name) << ": " << Printable(target) << " is already in the queue root\n";
            bad = true;
            continue;
        }
        moves.push_back({name, target});
    }
    if (bad) return Fail("nothing requeued");

    if (!yes) {
        for (const Move& m : moves)
            std::cerr << "  " << Printable(m.from) << (m.to != m.from ? " as " + Printable(m.to) : "") << "\n";
        if (!Confirm("Requeue " + std::to_string(moves.size()) + " failed task(s) into " +
                     Printable(queue.directory) + "?"))
            return Fail("not confirmed; nothing requeued");
    }
    int rc = kExitOk;
    for (const Move& m : moves) {
        if (MoveNoReplace(fds.failed, m.from, fds.root, m.to) != 0) {
            std::cerr << "korvctl: cannot requeue " << Printable(m.from) << ": " << strerror(errno) << "\n";
            rc = kExitFailed;
            continue;
        }
        std::cout << "requeued " << Printable(m.to) << "\n";
    }
    return rc;
}

int Purge(Context& ctx) {
    std::string queueArg, ageText;
    bool yes = false, haveAge = false;
    const std::vector<std::string>& args = ctx.options.args;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--yes" || a == "-y") yes = true;
        else if (a == "--older-than" && i + 1 < args.size()) ageText = args[++i], haveAge = true;
        else if (a.compare(0, 13, "--older-than=") == 0) ageText = a.substr(13), haveAge = true;
        else if (!a.empty() && a[0] == '-') return UsageError("purge: unknown option " + Printable(a));
        else if (queueArg.empty()) queueArg = a;
        else return UsageError("purge: unexpected argument " + Printable(a));
    }
    if (queueArg.empty()) return UsageError("purge: which queue?");
    if (!haveAge) return UsageError("purge: give --older-than <age>");
    long long age;
    if (!ParseAge(ageText, age)) return UsageError("purge: bad age " + Printable(ageText));

    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, queueArg, queue)) return rc;
    QueueFds fds;
    if (int rc = OpenQueue(queue, fds)) return rc;
    time_t now = time(nullptr);
    QueueScan scan = ScanQueue(queue.directory);
    std::vector<std::string> victims;
    for (const TaskEntry& task : scan.tasks)
        // The daemon stamps a file with the time it failed; the name's stamp may lie in the future.
        if (task.state == TaskState::Failed && now - task.modified >= age) victims.push_back(task.file);
    std::sort(victims.begin(), victims.end());
    if (victims.empty()) {
        std::cout << "no failed tasks of " << Duration(age) << " or older in " << Printable(queue.directory) << "\n";
        return kExitOk;
    }
    if (!yes) {
        for (const std::string& v : victims) std::cerr << "  " << Printable(v) << "\n";
        if (!Confirm("Remove " + std::to_string(victims.size()) + " failed task(s) from " +
                     Printable(queue.directory) + "/.failed?"))
            return Fail("not confirmed; nothing removed");
    }
    int rc = kExitOk;
    for (const std::string& v : victims) {
        if (unlinkat(fds.failed, v.c_str(), 0) != 0 && errno != ENOENT) {
            std::cerr << "korvctl: cannot remove " << Printable(v) << ": " << strerror(errno) << "\n";
            rc = kExitFailed;
            continue;
        }
        std::cout << "removed " << Printable(v) << "\n";
    }
    return rc;
}


// ---- the outcome journal: show and history ------------------------------------------------------

// The journal of a queue: its records, or a note saying why there are none.
std::vector<JournalRecord> QueueJournal(const Context& ctx, const QueueConfig& queue, std::string& note) {
    std::string dir = ReadJournalDir(ctx.options.configPath, ctx.options.home);
    if (dir.empty()) {
        note = "no outcome journal: " + ctx.options.configPath + " sets no JOURNAL_DIR";
        return {};
    }
    std::string path = JournalPathFor(dir, queue.directory);
    std::string error;
    std::vector<JournalRecord> records = ReadJournal(path, error);
    if (!error.empty()) note = Printable(error);
    else if (records.empty()) note = "the journal " + Printable(path) + " holds nothing yet";
    return records;
}

std::string LocalTimeMs(int64_t ms) { return LocalTime(static_cast<time_t>(ms / 1000)); }

// 0.2s, 12s, 5m12s: how long an attempt took.
std::string Took(const std::string& ms) {
    long long value = atoll(ms.c_str());
    if (value < 10000) {
        char text[32];
        snprintf(text, sizeof text, "%.1fs", value / 1000.0);
        return text;
    }
    return Duration(value / 1000);
}

// Where an attempt's file went: "done", "retry due 2026-12-13 19:44:45", "failed".
std::string Went(const JournalRecord& r) {
    std::string to = r.Get("to", "?");
    int64_t due;
    if (to == "retry" && ParseJournalTime(r.Get("due"), due)) to += " due " + LocalTimeMs(due);
    return to;
}

std::string Head(const std::string& path, size_t maxBytes, bool& cut) {
    std::string text;
    cut = false;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return text;
    FdOwner owner(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return text;
    text.resize(maxBytes);
    ssize_t got = read(fd, &text[0], maxBytes);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    cut = st.st_size > static_cast<off_t>(text.size());
    return text;
}

// The last `lines` lines of a file (from its last 16 KiB); false when it cannot be read.
bool Tail(const std::string& path, size_t lines, std::vector<std::string>& out) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    FdOwner owner(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    constexpr off_t kWindow = 16384;
    off_t from = st.st_size > kWindow ? st.st_size - kWindow : 0;
    std::string text(static_cast<size_t>(st.st_size - from), '\0');
    ssize_t got = pread(fd, &text[0], text.size(), from);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    std::vector<std::string> all;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        all.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    if (from > 0 && !all.empty()) all.erase(all.begin());   // a piece of a line
    size_t skip = all.size() > lines ? all.size() - lines : 0;
    out.assign(all.begin() + static_cast<long>(skip), all.end());
    return true;
}

int Show(Context& ctx) {
    std::vector<std::string> operands;
    for (const std::string& a : ctx.options.args) {
        if (!a.empty() && a[0] == '-') return UsageError("show: unknown option " + Printable(a));
        operands.push_back(a);
    }
    if (operands.size() != 2) return UsageError("show: give a queue and one task file name");
    const std::string& task = operands[1];
    std::string problem = CheckPlainName(task);
    if (!problem.empty()) return Fail("refusing " + JsonString(task) + ": " + problem);
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, operands[0], queue)) return rc;

    QueueScan scan = ScanQueue(queue.directory);
    const TaskEntry* entry = nullptr;
    for (const TaskEntry& t : scan.tasks)
        if (t.file == task && (!entry || t.state != TaskState::Rejected)) entry = &t;

    // The task's names over its attempts: a retry renames the file, and the journal says so (as=).
    std::string note;
    std::vector<JournalRecord> records = QueueJournal(ctx, queue, note);
    std::set<std::string> names{task};
    for (auto r = records.rbegin(); r != records.rend(); ++r)
        if (r->Has("as") && names.count(r->Get("as"))) names.insert(r->Get("file"));
    std::vector<const JournalRecord*> mine;
    for (const JournalRecord& r : records)
        if (names.count(r.Get("file"))) mine.push_back(&r);
    if (!entry && mine.empty())
        return Fail(Printable(task) + " is neither in " + Printable(queue.directory) + " nor in its journal");

    std::cout << "task      " << Printable(task) << "\n";
    std::cout << "queue     " << queue.name << " (" << Printable(queue.directory) << ")\n";
    static const char* const kWhere[] = {"new (in the queue root)", "rejected (in the queue root; korvend never takes it)",
                                         "scheduled (pending or running)", "retry", "failed"};
    std::cout << "state     " << (entry ? kWhere[static_cast<int>(entry->state)] : "gone (done, deleted, or renamed)")
              << "\n";
    if (entry && entry->state == TaskState::Rejected) std::cout << "why       " << entry->reason << "\n";
    std::string directory;
    if (entry && entry->state != TaskState::Rejected) {
        std::cout << "priority  " << entry->priority << "\n";
        std::cout << "retry     " << entry->retry << "\n";
        std::cout << "type      " << TaskTypeExtensions[entry->type] << "\n";
        std::cout << (entry->state == TaskState::Retry ? "due       " : "time      ") << LocalTime(entry->stamp) << "\n";
        if (entry->state == TaskState::Failed) std::cout << "failed    " << LocalTime(entry->modified) << "\n";
    }
    if (entry) {
        static const char* const kSub[] = {"/", "/", "/.scheduled/", "/.retry/", "/.failed/"};
        bool cut;
        std::string content = Head(queue.directory + kSub[static_cast<int>(entry->state)] + task, 4096, cut);
        std::cout << "command\n";
        size_t shown = 0;
        for (size_t start = 0; start < content.size() && shown < 10; ++shown) {
            size_t end = content.find('\n', start);
            std::cout << "  " << Printable(content.substr(start, end == std::string::npos ? end : end - start)) << "\n";
            start = end == std::string::npos ? content.size() : end + 1;
        }
        if (cut || shown == 10) std::cout << "  ...\n";
    }

    std::cout << "outcomes" << (note.empty() ? "" : "  (" + note + ")") << "\n";
    std::string output;
    const JournalRecord* running = nullptr;
    for (const JournalRecord* r : mine) {
        if (r->event == "start") {
            running = r;
            continue;
        }
        if (r->event != "end") continue;
        running = nullptr;
        std::cout << "  " << LocalTimeMs(r->timeMs) << "  retry " << r->Get("retry", "?") << "  "
                  << (r->detail.empty() ? "-" : Printable(r->detail)) << "  result " << r->Get("result", "?") << "  "
                  << Took(r->Get("ms")) << "  -> " << Went(*r);
        if (r->Has("as")) std::cout << " as " << Printable(r->Get("as"));
        std::cout << "\n";
        if (r->Has("out")) output = r->Get("out");
    }
    if (running) std::cout << "  " << LocalTimeMs(running->timeMs) << "  retry " << running->Get("retry", "?")
                           << "  running in slot " << running->Get("slot", "?") << " (daemon pid "
                           << running->Get("pid", "?") << ")\n";
    // A running shell task writes its output where the wrapper keeps it, under the name it runs as.
    const char* outputDir = getenv("KORVEND_TASK_OUTPUT");
    if (running && outputDir && *outputDir) output = std::string(outputDir) + "/" + running->Get("file") + ".out";
    if (output.empty() && entry && outputDir && *outputDir) {
        std::string candidate = std::string(outputDir) + "/" + task + ".out";
        if (access(candidate.c_str(), F_OK) == 0) output = candidate;
    }
    if (!output.empty()) {
        std::vector<std::string> lines;
        if (Tail(output, 15, lines)) {
            std::cout << "output    " << Printable(output) << " (last lines)\n";
            for (const std::string& line : lines) std::cout << "  " << Printable(line) << "\n";
        } else {
            std::cout << "output    " << Printable(output) << " (" << strerror(errno) << ")\n";
        }
    }
    return kExitOk;
}

int History(Context& ctx) {
    std::string queueArg, result;
    long last = 20;
    const std::vector<std::string>& args = ctx.options.args;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--result" && i + 1 < args.size()) result = args[++i];
        else if (a.compare(0, 9, "--result=") == 0) result = a.substr(9);
        else if ((a == "--last" || a == "-n") && i + 1 < args.size()) {
            char* end;
            last = strtol(args[++i].c_str(), &end, 10);
            if (*end || last <= 0) return UsageError("history: --last needs a positive number");
        } else if (!a.empty() && a[0] == '-') return UsageError("history: unknown option " + Printable(a));
        else if (queueArg.empty()) queueArg = a;
        else return UsageError("history: one queue only");
    }
    if (queueArg.empty()) return UsageError("history: which queue?");
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, queueArg, queue)) return rc;
    std::string note;
    std::vector<JournalRecord> records = QueueJournal(ctx, queue, note);
    std::vector<const JournalRecord*> shown;
    for (const JournalRecord& r : records) {
        if (r.event != "end") continue;
        if (!result.empty() && r.Get("to") != result && r.detail != result) continue;
        shown.push_back(&r);
    }
    if (shown.size() > static_cast<size_t>(last)) shown.erase(shown.begin(), shown.end() - last);
    if (!note.empty()) std::cerr << "korvctl: " << note << "\n";
    printf("%-19s  %-5s %5s  %-12s %8s  %7s  %-30s  %s\n", "TIME", "TYPE", "RETRY", "DETAIL", "RESULT", "TOOK", "WENT",
           "FILE");
    for (const JournalRecord* r : shown)
        printf("%-19s  %-5s %5s  %-12s %8s  %7s  %-30s  %s\n", LocalTimeMs(r->timeMs).c_str(), r->Get("kind").c_str(),
               r->Get("retry").c_str(), Printable(r->detail.empty() ? "-" : r->detail).c_str(), r->Get("result").c_str(),
               Took(r->Get("ms")).c_str(), Went(*r).c_str(), Printable(r->Get("file")).c_str());
    return kExitOk;
}

// ---- delete -------------------------------------------------------------------------------------

int Delete(Context& ctx) {
    std::string queueArg;
    bool yes = false, optionsEnded = false;
    std::vector<std::string> names;
    for (const std::string& a : ctx.options.args) {
        if (!optionsEnded && a == "--") optionsEnded = true;
        else if (!optionsEnded && (a == "--yes" || a == "-y")) yes = true;
        else if (!optionsEnded && !a.empty() && a[0] == '-') return UsageError("delete: unknown option " + Printable(a));
        else if (queueArg.empty()) queueArg = a;
        else names.push_back(a);
    }
    if (queueArg.empty()) return UsageError("delete: which queue?");
    if (names.empty()) return UsageError("delete: give the file names of the tasks to delete");
    if (!AllPlainNames(names)) return kExitFailed;
    bool bad = false;

    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, queueArg, queue)) return rc;
    QueueFds fds;
    if (int rc = OpenQueue(queue, fds)) return rc;
    int retryFd = openat(fds.root, ".retry", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    FdOwner retryOwner(retryFd);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    struct Victim {
        int dirFd;
        std::string name, where;
    };
    std::vector<Victim> victims;
    for (const std::string& name : names) {
        struct stat st;
        bool inRoot = fstatat(fds.root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        bool inFailed = fstatat(fds.failed, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        if (inRoot && inFailed) {
            std::cerr << "korvctl: " << Printable(name) << " is both in the queue root and in .failed; "
                      << "delete one by hand\n";
            bad = true;
        } else if (inRoot || inFailed) {
            victims.push_back({inRoot ? fds.root : fds.failed, name, inRoot ? "queue root" : ".failed"});
        } else if (ExistsAt(fds.scheduled, name) || ExistsAt(retryFd, name)) {
            std::cerr << "korvctl: " << Printable(name) << " is in " << (ExistsAt(fds.scheduled, name) ? ".scheduled" : ".retry")
                      << ", which the running daemon owns; it is not deleted\n";
            bad = true;
        } else {
            std::cerr << "korvctl: " << Printable(name) << " is neither in the queue root nor in .failed of "
                      << Printable(queue.directory) << "\n";
            bad = true;
        }
    }
    if (bad) return Fail("nothing deleted");
    if (!yes) {
        for (const Victim& v : victims) std::cerr << "  " << Printable(v.name) << " (" << v.where << ")\n";
        if (!Confirm("Delete " + std::to_string(victims.size()) + " task(s) from " + Printable(queue.directory) + "?"))
            return Fail("not confirmed; nothing deleted");
    }
    int rc = kExitOk;
    for (const Victim& v : victims) {
        if (unlinkat(v.dirFd, v.name.c_str(), 0) != 0) {
            std::cerr << "korvctl: cannot delete " << Printable(v.name) << ": " << strerror(errno) << "\n";
            rc = kExitFailed;
            continue;
        }
        std::cout << "deleted " << Printable(v.name) << " (" << v.where << ")\n";
    }
    return rc;
}

// ---- top ----------------------------------------------------------------------------------------

// The queues top watches: those named, or every configured one. Resolved once; a directory that
// vanishes later shows as unavailable instead of ending the view.
int TopQueues(Context& ctx, const std::vector<std::string>& names, std::vector<QueueConfig>& queues) {
    if (names.empty()) {
        if (int rc = LoadConfig(ctx)) return rc;
        queues = ctx.queues;
        return kExitOk;
    }
    for (const std::string& name : names) {
        QueueConfig queue;
        if (int rc = ResolveQueue(ctx, name, queue)) return rc;
        queues.push_back(queue);
    }
    return kExitOk;
}

// One frame. `journals` carries each queue's journal from frame to frame.
std::vector<TopQueue> CollectTop(const Context& ctx, const std::vector<QueueConfig>& queues,
                                 std::vector<std::unique_ptr<TopJournal>>& journals, int64_t nowMs) {
    // Read at every frame: the configuration may gain a journal while the view runs.
    std::string journalDir = ReadJournalDir(ctx.options.configPath, ctx.options.home);
    std::string note = journalDir.empty() ? "no outcome journal: " + ctx.options.configPath + " sets no JOURNAL_DIR" : "";
    journals.resize(queues.size());
    std::vector<TopQueue> frame;
    for (size_t i = 0; i < queues.size(); ++i) {
        std::string path = journalDir.empty() ? "" : JournalPathFor(journalDir, queues[i].directory);
        if (path.empty()) journals[i].reset();
        else if (!journals[i] || journals[i]->Path() != path) journals[i] = std::make_unique<TopJournal>(path);
        frame.push_back(CollectTopQueue(queues[i], journals[i].get(), note, nowMs));
    }
    return frame;
}

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Fifteen minutes in fifteen characters, each scaled to the row's busiest minute: an idle minute is
// a blank, any attempt at all at least a dot.
std::string Sparkline(const long (&perMinute)[kTopMinutes], long& busiest) {
    static const char kRamp[] = ".:-=+*#@";
    busiest = 0;
    for (long n : perMinute) busiest = std::max(busiest, n);
    std::string line;
    for (long n : perMinute) line += n == 0 ? ' ' : kRamp[(n * 8 - 1) / busiest];
    return line;
}

std::string ServedText(const TopQueue& q) {
    if (!q.present) return "unavailable: " + Printable(q.error);
    if (!q.served.known) return "served: unknown (/proc/locks cannot be read)";
    if (!q.served.served) return "not served by a daemon";
    return q.served.pid > 0 ? "served by a daemon (process " + std::to_string(q.served.pid) + ")"
                            : "served by a daemon";
}

// One frame as lines of plain text: the same for --once and for the screen.
std::vector<std::string> TopText(const std::vector<TopQueue>& frame, int64_t nowMs, const std::string& hint) {
    std::vector<std::string> lines;
    time_t now = static_cast<time_t>(nowMs / 1000);
    lines.push_back("korvctl top  " + LocalTime(now) + "  " + std::to_string(frame.size()) +
                    (frame.size() == 1 ? " queue" : " queues") + hint);
    char text[160];
    for (const TopQueue& q : frame) {
        lines.push_back("");
        lines.push_back(q.queue.name + "  " + Printable(q.queue.directory) + "  " + ServedText(q));
        if (!q.present) continue;
        for (int s = 0; s < 4; ++s) {
            const TopStateFigures& f = q.states[s];
            snprintf(text, sizeof text, "  %-11s %7ld", kTopStateNames[s], f.count);
            std::string line = text;
            if (f.any) line += "  oldest " + Duration(f.oldestAge);
            if (s == 2 && q.anyDue)
                line += q.nextDue <= now ? "  next overdue " + Duration(now - q.nextDue) : "  next due in " + Duration(q.nextDue - now);
            lines.push_back(line);
        }
        if (q.rejected > 0) {
            snprintf(text, sizeof text, "  %-11s %7ld  (korvctl list shows why)", "never taken", q.rejected);
            lines.push_back(text);
        }
        if (!q.journalNote.empty()) lines.push_back("  journal: " + Printable(q.journalNote));
        if (!q.journal) continue;
        lines.push_back("  attempts     last 15 minutes   total  busiest minute");
        static const char* const kRateNames[kRates] = {"done", "retried", "failed"};
        for (int r = 0; r < kRates; ++r) {
            long busiest;
            std::string spark = Sparkline(q.rates[r], busiest);
            snprintf(text, sizeof text, "  %-11s |%s| %6ld  %ld/min", kRateNames[r], spark.c_str(), q.totals[r], busiest);
            lines.push_back(text);
        }
        lines.push_back("  running     " + std::to_string(q.running.size()));
        for (const TopRunning& run : q.running) {
            snprintf(text, sizeof text, "    %8s  slot %-3s %-5s retry %-3s ", Duration(run.runningMs / 1000).c_str(),
                     run.slot.c_str(), run.kind.c_str(), run.retry.c_str());
            std::string line = text + Printable(run.file);
            if (!run.daemonAlive) line += "  (daemon " + std::to_string(run.pid) + " is gone)";
            lines.push_back(line);
        }
        lines.push_back(std::string("  last failures") + (q.failures.empty() ? "  none" : ""));
        for (const TopFailure& f : q.failures) {
            snprintf(text, sizeof text, "    %s  %-5s %-12s -> %-6s ", LocalTimeMs(f.timeMs).c_str(), f.kind.c_str(),
                     Printable(f.detail.empty() ? "-" : f.detail).c_str(), f.to.c_str());
            lines.push_back(text + Printable(f.file));
        }
    }
    return lines;
}

std::string JsonOrNull(bool have, const std::string& json) { return have ? json : "null"; }

std::string TopJson(const std::vector<TopQueue>& frame, int64_t nowMs) {
    time_t now = static_cast<time_t>(nowMs / 1000);
    std::string out = "{\"time\":" + JsonString(IsoLocalTime(now)) + ",\"epoch\":" + std::to_string(static_cast<long long>(now)) +
                      ",\"minutes\":" + std::to_string(kTopMinutes) + ",\"queues\":[";
    for (size_t i = 0; i < frame.size(); ++i) {
        const TopQueue& q = frame[i];
        if (i) out += ",";
        out += "{\"name\":" + JsonString(q.queue.name) + ",\"directory\":" + JsonString(q.queue.directory) +
               ",\"present\":" + (q.present ? "true" : "false") + ",\"error\":" + JsonOrNull(!q.present, JsonString(q.error)) +
               ",\"served\":" + JsonOrNull(q.present && q.served.known, q.served.served ? "true" : "false") +
               ",\"pid\":" + JsonOrNull(q.served.served && q.served.pid > 0, std::to_string(q.served.pid)) + ",\"states\":{";
        for (int s = 0; s < 4; ++s) {
            const TopStateFigures& f = q.states[s];
            out += std::string(s ? "," : "") + "\"" + kTopStateNames[s] + "\":{\"count\":" + std::to_string(f.count) +
                   ",\"oldest_age\":" + JsonOrNull(f.any, std::to_string(static_cast<long long>(f.oldestAge))) + "}";
        }
        out += "},\"rejected\":" + std::to_string(q.rejected) +
               ",\"next_due\":" + JsonOrNull(q.anyDue, std::to_string(static_cast<long long>(q.nextDue))) +
               ",\"journal\":" + (q.journal ? "true" : "false") +
               ",\"journal_note\":" + JsonOrNull(!q.journalNote.empty(), JsonString(q.journalNote)) + ",\"rates\":{";
        static const char* const kRateKeys[kRates] = {"done", "retry", "failed"};
        for (int r = 0; r < kRates; ++r) {
            out += std::string(r ? "," : "") + "\"" + kRateKeys[r] + "\":[";
            for (int m = 0; m < kTopMinutes; ++m) out += (m ? "," : "") + std::to_string(q.rates[r][m]);
            out += "]";
        }
        out += "},\"totals\":{";
        for (int r = 0; r < kRates; ++r)
            out += std::string(r ? "," : "") + "\"" + kRateKeys[r] + "\":" + std::to_string(q.totals[r]);
        out += "},\"running\":[";
        for (size_t k = 0; k < q.running.size(); ++k) {
            const TopRunning& run = q.running[k];
            out += std::string(k ? "," : "") + "{\"file\":" + JsonString(run.file) + ",\"kind\":" + JsonString(run.kind) +
                   ",\"slot\":" + JsonString(run.slot) + ",\"retry\":" + JsonString(run.retry) +
                   ",\"pid\":" + std::to_string(run.pid) + ",\"daemon_alive\":" + (run.daemonAlive ? "true" : "false") +
                   ",\"started\":" + std::to_string(static_cast<long long>(run.startedMs / 1000)) +
                   ",\"running_seconds\":" + std::to_string(static_cast<long long>(run.runningMs / 1000)) + "}";
        }
        out += "],\"failures\":[";
        for (size_t k = 0; k < q.failures.size(); ++k) {
            const TopFailure& f = q.failures[k];
            out += std::string(k ? "," : "") + "{\"time\":" + JsonString(IsoLocalTime(static_cast<time_t>(f.timeMs / 1000))) +
                   ",\"epoch\":" + std::to_string(static_cast<long long>(f.timeMs / 1000)) +
                   ",\"file\":" + JsonString(f.file) + ",\"kind\":" + JsonString(f.kind) + ",\"retry\":" + JsonString(f.retry) +
                   ",\"detail\":" + JsonString(f.detail) + ",\"result\":" + JsonString(f.result) +
                   ",\"exit\":" + JsonOrNull(f.hasExit, std::to_string(f.exitCode)) + ",\"to\":" + JsonString(f.to) + "}";
        }
        out += "]}";
    }
    return out + "]}";
}

// ---- top: the full screen -----------------------------------------------------------------------
// Plain ANSI sequences that every terminal emulator in use understands (alternate screen, cursor
// home, clear to end of line), the size from TIOCGWINSZ: the view needs nothing more.

int g_topSignalPipe = -1;

void TopSignal(int sig) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    if (write(g_topSignalPipe, &byte, 1) < 0) {
        // The pipe is full: a wake-up is already pending.
    }
    errno = saved;
}

bool WriteAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The terminal in the view's mode while it lives: keys unbuffered and not echoed, the alternate
// screen, no cursor; Leave (and the destructor) puts everything back as it was.
class TopTerminal {
public:
    bool Enter() {
        if (tcgetattr(STDIN_FILENO, &m_saved) != 0) return false;
        struct termios raw = m_saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
        m_active = true;
        WriteAll(STDOUT_FILENO, "\033[?1049h\033[?25l");
        return true;
    }
    void Leave() {
        if (!m_active) return;
        m_active = false;
        WriteAll(STDOUT_FILENO, "\033[?25h\033[?1049l");
        tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }
    ~TopTerminal() { Leave(); }

private:
    struct termios m_saved {};
    bool m_active = false;
};

// A line cut to `width` columns, counting a UTF-8 sequence as one column and never splitting it.
std::string FitWidth(const std::string& line, size_t width) {
    size_t columns = 0, i = 0;
    while (i < line.size()) {
        if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80) {
            if (columns == width) break;
            ++columns;
        }
        ++i;
    }
    return line.substr(0, i);
}

void DrawTop(const std::vector<std::string>& lines) {
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
        size.ws_row = 24;
        size.ws_col = 80;
    }
    size_t rows = size.ws_row, width = size.ws_col;
    std::string screen = "\033[H";
    for (size_t i = 0; i < rows && i < lines.size(); ++i) {
        std::string line = lines[i];
        if (i + 1 == rows && lines.size() > rows)
            line = "... " + std::to_string(lines.size() - rows + 1) + " more lines: enlarge the window or name fewer queues";
        screen += FitWidth(line, width) + "\033[K";
        if (i + 1 < rows && i + 1 < lines.size()) screen += "\r\n";   // no line feed on the last row: no scrolling
    }
    screen += "\033[J";
    WriteAll(STDOUT_FILENO, screen);
}

int TopScreen(Context& ctx, const std::vector<QueueConfig>& queues) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return Fail("top needs a terminal on standard input and output; use top --once or top --json");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(std::string("top: ") + strerror(errno));
    FdOwner readEnd(fds[0]), writeEnd(fds[1]);
    g_topSignalPipe = fds[1];
    const int kSignals[] = {SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};
    struct sigaction action {};
    action.sa_handler = TopSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) sigaction(sig, &action, nullptr);

    TopTerminal terminal;
    if (!terminal.Enter()) return Fail(std::string("top: cannot set up the terminal: ") + strerror(errno));
    std::vector<std::unique_ptr<TopJournal>> journals;
    auto draw = [&]() {
        int64_t now = NowMs();
        DrawTop(TopText(CollectTop(ctx, queues, journals, now), now, "  (q quits)"));
    };
    draw();
    int64_t next = NowMs() + 1000;
    for (;;) {
        struct pollfd polled[2] = {{STDIN_FILENO, POLLIN, 0}, {fds[0], POLLIN, 0}};
        int64_t wait = std::max<int64_t>(0, next - NowMs());
        int n = poll(polled, 2, static_cast<int>(std::min<int64_t>(wait, 1000)));
        if (n < 0 && errno != EINTR) break;
        bool redraw = false;
        if (n > 0 && (polled[1].revents & POLLIN)) {
            unsigned char sig;
            while (read(fds[0], &sig, 1) == 1) {
                if (sig == SIGWINCH || sig == SIGCONT) {
                    redraw = true;
                } else if (sig == SIGTSTP) {
                    // Suspend with the terminal as the shell expects it; come back into the view.
                    terminal.Leave();
                    signal(SIGTSTP, SIG_DFL);
                    raise(SIGTSTP);
                    sigaction(SIGTSTP, &action, nullptr);
                    if (!terminal.Enter()) return Fail("top: cannot set up the terminal again");
                    redraw = true;
                } else {
                    // Interrupted: the terminal first, then die of the signal, as the caller expects.
                    terminal.Leave();
                    signal(sig, SIG_DFL);
                    raise(sig);
                    return kExitFailed;
                }
            }
        }
        if (n > 0 && (polled[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char keys[64];
            ssize_t got = read(STDIN_FILENO, keys, sizeof keys);
            if (got <= 0 && !(got < 0 && (errno == EINTR || errno == EAGAIN))) break;   // the terminal is gone
            for (ssize_t k = 0; k < got; ++k) {
                if (keys[k] == 'q' || keys[k] == 'Q') return kExitOk;
                if (keys[k] == '\014') redraw = true;   // Ctrl-L
            }
        }
        if (NowMs() >= next) {
            redraw = true;
            next = NowMs() + 1000;
        }
        if (redraw) draw();
    }
    return kExitOk;
}

int Top(Context& ctx) {
    bool once = false, json = false;
    std::vector<std::string> names;
    for (const std::string& a : ctx.options.args) {
        if (a == "--once") once = true;
        else if (a == "--json") json = true;
        else if (!a.empty() && a[0] == '-') return UsageError("top: unknown option " + Printable(a));
        else names.push_back(a);
    }
    std::vector<QueueConfig> queues;
    if (int rc = TopQueues(ctx, names, queues)) return rc;
    // Every task name's time is local time. Without TZ the C library looks at /etc/localtime again
    // at each conversion, one stat per file of a large queue; naming the same file keeps it read once.
    if (!getenv("TZ")) setenv("TZ", ":/etc/localtime", 1);
    if (!once && !json) return TopScreen(ctx, queues);
    int64_t now = NowMs();
    std::vector<std::unique_ptr<TopJournal>> journals;
    std::vector<TopQueue> frame = CollectTop(ctx, queues, journals, now);
    if (json) {
        std::cout << TopJson(frame, now) << "\n";
    } else {
        for (const std::string& line : TopText(frame, now, "")) std::cout << line << "\n";
    }
    int rc = kExitOk;
    for (const TopQueue& q : frame)
        if (!q.present) {
            std::cerr << "korvctl: queue " << q.queue.name << ": " << Printable(q.error) << "\n";
            rc = kExitFailed;
        }
    std::cout << std::flush;
    return std::cout ? rc : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    installhome::LoadInstalledEnvironment();
    Context ctx;
    const char* config = getenv("KORVEND_CONFIG");
    ctx.options.configPath = config && *config ? config : "korvend.rc";
    const char* home = getenv("HOME");
    ctx.options.home = home ? home : "";

    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return kExitOk;
        }
        if ((a == "-c" || a == "-H") && i + 1 < argc) {
            (a == "-c" ? ctx.options.configPath : ctx.options.home) = argv[++i];
        } else if (a == "-c" || a == "-H") {
            return UsageError(a + " needs an argument");
        } else if (!a.empty() && a[0] == '-') {
            return UsageError("unknown option " + Printable(a));
        } else {
            break;
        }
    }
    if (i >= argc) return UsageError("which command?");
    ctx.options.command = argv[i];
    ctx.options.args.assign(argv + i + 1, argv + argc);

    const std::string& command = ctx.options.command;
    if (command == "status" || command == "metrics") {
        if (!ctx.options.args.empty()) return UsageError(command + " takes no arguments");
        return command == "status" ? Status(ctx) : Metrics(ctx);
    }
    if (command == "list") return List(ctx);
    if (command == "requeue") return Requeue(ctx);
    if (command == "purge") return Purge(ctx);
    if (command == "show") return Show(ctx);
    if (command == "history") return History(ctx);
    if (command == "delete") return Delete(ctx);
    if (command == "top") return Top(ctx);
    return UsageError("unknown command " + Printable(command));
}
