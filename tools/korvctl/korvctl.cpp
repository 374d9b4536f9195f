// korvctl.cpp - inspection and repair of korvend's queues, from the queue directories alone: the
// table of commands, the usage text made from it, and main.
//
// Works whether or not the daemon runs: status, metrics, list, show, history, wait and top only read (the
// last four also the outcome journal, see journalreader.h); requeue, purge and delete change the
// queue root and .failed only, and only through the queue's own directory descriptors
// (repair.cpp), or, for operators and producers, through a request the daemon decides
// (daemonrequest.h). Each command's options are written once, in its entry below: the scanner
// (args.h) reads the command line by them, and the entry's synopsis shows them.
//
// Exit codes: 0 done; 1 refused or failed (a missing queue, a bad name, a failed rename, no
// confirmation, a problem found by check); 2 a command line that cannot be understood, told in
// one line and a pointer to the command's --help. metrics reports a queue directory that does not
// exist through its korvend_queue_up gauge and still exits 0; one that exists but cannot be read,
// or an unreadable journal, ends it with 1. wait exits with the outcome of the tasks it waited
// for (taskwait.h: 10 to 14).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "context.h"
#include "ctlutil.h"
#include "installhome.h"

namespace {

const char kCommandPrefix[] = "  korvctl [-c <config file>] [-H <home>] ";

// The words of the synopses, explained once below them.
struct Term {
    const char* word;   // an option, or a placeholder such as "<queue>"
    const char* text;
};
const Term kTerms[] = {
    {"-c", "  -c <config file>  korvend's configuration (default $KORVEND_CONFIG, else korvend.rc)\n"},
    {"-H", "  -H <home>         the daemon's HOME, for relative queue directories (default $HOME)\n"},
    {"<queue>", "  <queue>           a queue name of the configuration (MAIN for QUEUE_MAIN) or a directory\n"
                "                    path containing '/' (./q for a relative one)\n"},
    {"<age>", "  <age>             a number with s, m, h, d or w (seconds when without a unit)\n"},
    {"<task>", "  <task>            a task file's name in any state, with or without the _N the daemon adds,\n"
               "                    or a job identifier as korvsubmit prints it (J17, node7-J17): every\n"
               "                    task of that job\n"},
};

// What the commands do, one paragraph per family.
const char kListNotes[] =
    "list shows every state unless told otherwise (a task the daemon runs as running, with its slot\n"
    "and how long it has run); --json prints one JSON object per line.\n"
    "--json (status, list, show, history, top): one set of field names and types for every command,\n"
    "numbers as numbers (korvctl(8) lists them); texts that are not UTF-8 get a <key>_b64 field\n"
    "beside them with their exact bytes in base64.\n";
const char kJournalNotes[] =
    "show tells one task's state (running: slot and time; done, retried or failed once finished),\n"
    "command, outcomes from the journal and the end of its output; --follow prints the output of\n"
    "the attempt that runs (or of the next, for a task not yet started) as it is written, then the\n"
    "attempt's result on standard error; a task waiting for a retry, failed or finished shows its\n"
    "last attempt (Ctrl-C stops);\n"
    "history lists the last <n> (20) outcomes of the journal, --result done, retry, failed or a\n"
    "detail such as exit=3 or noreply selecting some.\n";
const char kWaitNotes[] =
    "wait follows tasks through their retries until each is finished for good and exits with the\n"
    "worst outcome: 0 done, 10 failed, 11 cancelled, 12 stopped at its time limit, 13 no such task\n"
    "(or gone without an outcome), 14 --timeout passed first, 130 Ctrl-C; 1 when it cannot wait (no\n"
    "journal). It prints a line per task; --follow (one task) prints each attempt's output as it\n"
    "is written and its result on standard error, retries included; --quiet prints nothing.\n";
const char kRepairNotes[] =
    "requeue moves failed tasks back into the queue root under their names (--reset-retry: with\n"
    "retry number 0); purge deletes failed tasks that failed at least <age> ago; delete removes\n"
    "tasks from the queue root or .failed by name. They ask unless given --yes and read the answer\n"
    "from standard input (nothing to read: not confirmed, exit 1); a <task> that means several\n"
    "tasks needs --yes when there is no terminal to ask on. Root, the daemon's user and\n"
    "OPERATOR_GROUP may requeue, purge and delete any task; a producer may requeue only their\n"
    "own, through the daemon, which reports it done only once it has taken the request.\n";
const char kControlNotes[] =
    "hold stops the daemon from starting tasks of the queue (new files are still taken, retries\n"
    "still fall due, running tasks finish) until release; the hold outlives a restart (root, the\n"
    "daemon's user and OPERATOR_GROUP only; a producer may cancel only their own tasks). cancel\n"
    "files tasks in .failed wherever they are: a running shell task's process group gets SIGTERM,\n"
    "then SIGKILL after KILL_GRACE_SEC, and its output file ends with a line naming who cancelled\n"
    "it; a running plug-in or Java task is failed when it returns.\n"
    "A <task> that means several tasks is asked about first, unless given --yes (needed without a\n"
    "terminal). retry-now makes tasks waiting in .retry (--all: every one) due at once; the daemon\n"
    "moves them back to .scheduled under their names, so they keep their retry number.\n";
const char kTopNotes[] =
    "top watches the queues (all, or those named) on the full screen, refreshed every second;\n"
    "q quits. --once prints one frame as plain text, --json as one JSON object.\n";
const char kCheckNotes[] =
    "check reads the configuration (-c: this file) as korvend does and prints one line per problem\n"
    "(file:line: what korvend makes of it; a number with a unit is an error), exit 1; a clean file\n"
    "gets one line saying so, exit 0.\n";

// How every command line is read (args.h).
const char kSyntaxNotes[] =
    "A long option's value may also follow an '=' (--older-than=2d); -- ends the options.\n";
const char kHelpNotes[] =
    "-h or --help prints this text; <command> --help only that command's part; --version the version.\n";

// What history --result selects by: where the attempt went, or its detail as the journal writes it.
bool KnownResult(const std::string& value) {
    for (const char* word : {"done", "retry", "failed", "cancelled", "noreply", "timeout"})
        if (value == word) return true;
    size_t equals = value.find('=');
    if (equals == std::string::npos || equals + 1 == value.size()) return false;
    const std::string key = value.substr(0, equals), rest = value.substr(equals + 1);
    if (key == "reply" || key == "error") return true;
    if (key != "exit" && key != "signal" && key != "plugin") return false;
    size_t digits = rest[0] == '-' ? 1 : 0;
    return digits < rest.size() && rest.find_first_not_of("0123456789", digits) == std::string::npos;
}
const char kResultRefusal[] =
    "--result takes done, retry, failed, cancelled, or a detail: exit=<n>, signal=<n>, plugin=<n>, reply=<text>, "
    "error=<word>, noreply, timeout";

OptionSpec Flag(const char* name, const char* alias = nullptr) { return {name, alias, false}; }
OptionSpec Valued(const char* name, const char* alias = nullptr) { return {name, alias, true}; }
const OptionSpec kYes = Flag("--yes", "-y");

ArgRules Rules(std::vector<OptionSpec> options, size_t maxOperands = kAnyNumber, const char* tooMany = nullptr) {
    ArgRules rules;
    rules.options = std::move(options);
    rules.maxOperands = maxOperands;
    rules.tooMany = tooMany;
    return rules;
}

struct Command {
    const char* name;
    const char* synopsis;   // what follows the name in the usage
    ArgRules rules;
    const char* notes;      // the family's paragraph; nullptr: none
    int (*run)(Context& ctx, const ScannedArgs& args);
};

// In the order of the usage text.
const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"status", "[--json]", Rules({Flag("--json")}, 0), nullptr, Status},
        {"metrics", "", Rules({}, 0), nullptr, Metrics},
        {"list", "<queue> [--new|--scheduled|--retry|--failed|--all] [--json]",
         Rules({Flag("--new"), Flag("--scheduled"), Flag("--retry"), Flag("--failed"), Flag("--all"), Flag("--json")},
               1, "one queue only"),
         kListNotes, List},
        {"show", "<queue> <task> [--json|-f|--follow]", Rules({Flag("--json"), Flag("--follow", "-f")}), kJournalNotes,
         Show},
        {"history", "<queue> [--result <r>] [-n|--last <n>] [--json]",
         Rules({{"--result", nullptr, true, KnownResult, kResultRefusal},
                {"--last", "-n", true, PositiveCount, "--last needs a positive number"}, Flag("--json")},
               1,
               "one queue only"),
         kJournalNotes, History},
        {"requeue", "<queue> (<task>...|--all) [--reset-retry] [-y|--yes]",
         Rules({Flag("--all"), Flag("--reset-retry"), kYes}), kRepairNotes, Requeue},
        {"purge", "<queue> --older-than <age> [-y|--yes]", Rules({Valued("--older-than"), kYes}, 1),
         kRepairNotes, Purge},
        {"delete", "<queue> <task>... [-y|--yes]", Rules({kYes}), kRepairNotes, Delete},
        {"hold", "<queue>", Rules({}, 1, "one queue only"), kControlNotes, Hold},
        {"release", "<queue>", Rules({}, 1, "one queue only"), kControlNotes, Release},
        {"cancel", "<queue> <task>... [-y|--yes]", Rules({kYes}), kControlNotes, Cancel},
        {"retry-now", "<queue> (<task>...|--all) [-y|--yes]", Rules({Flag("--all"), kYes}), kControlNotes, RetryNow},
        {"wait", "<queue> <task>... [--timeout <seconds>] [-f|--follow] [-q|--quiet]",
         Rules({{"--timeout", nullptr, true, WaitSeconds, "--timeout needs a number of seconds (0 or more)"},
                Flag("--follow", "-f"), Flag("--quiet", "-q")}),
         kWaitNotes, Wait},
        {"top", "[<queue>...] [--once|--json]", Rules({Flag("--once"), Flag("--json")}), kTopNotes, Top},
        {"check", "[-c <config file>]", Rules({Valued("-c")}, 0), kCheckNotes, Check},
    };
    return commands;
}

// The options before the command.
ArgRules GlobalRules() {
    ArgRules rules = Rules({Valued("-c"), Valued("-H"), Flag("--version")});
    rules.stopAtOperand = true;
    rules.help = {"-h", "--help"};
    return rules;
}

std::string SynopsisLine(const Command& command) {
    return kCommandPrefix + std::string(command.name) + (*command.synopsis ? " " : "") + command.synopsis + "\n";
}

std::string FullUsage() {
    std::string usage = "Usage:\n";
    for (const Command& command : Commands()) usage += SynopsisLine(command);
    usage += "\n";
    for (const Term& term : kTerms) usage += term.text;
    usage += "\n";
    const char* previous = nullptr;
    for (const Command& command : Commands()) {
        if (command.notes && command.notes != previous) usage += command.notes;
        previous = command.notes;
    }
    return usage + kSyntaxNotes + kHelpNotes;
}

// One command's part of the usage: its synopsis, the words it uses, its family's paragraph.
std::string CommandUsage(const Command& command) {
    std::string usage = "Usage:\n" + SynopsisLine(command) + "\n";
    for (const Term& term : kTerms)
        if (term.word[0] == '-' || strstr(command.synopsis, term.word)) usage += term.text;
    usage += "\n";
    if (command.notes) usage += command.notes;
    return usage + kSyntaxNotes;
}

const Command* FindCommand(const std::string& name) {
    for (const Command& command : Commands())
        if (name == command.name) return &command;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    installhome::LoadInstalledEnvironment();
    Context ctx;
    const char* config = getenv("KORVEND_CONFIG");
    ctx.configPath = config && *config ? config : "korvend.rc";
    const char* home = getenv("HOME");
    ctx.home = home ? home : "";

    const std::vector<std::string> args(argv + 1, argv + argc);
    const ArgRules globalRules = GlobalRules();
    ScannedArgs global = ScanArgs(args, globalRules);
    if (global.problem == ScanProblem::Help) {
        std::cout << FullUsage();
        return kExitOk;
    }
    if (global.problem != ScanProblem::None) return UsageError(ctx, ScanProblemText("", globalRules, global));
    if (global.Has("--version")) {
        std::cout << "korvctl (korven) " KORVEN_VERSION "\n";
        return kExitOk;
    }
    ctx.configPath = global.Value("-c", ctx.configPath);
    ctx.home = global.Value("-H", ctx.home);
    if (global.next >= args.size()) return UsageError(ctx, "which command?");

    const Command* command = FindCommand(args[global.next]);
    if (!command) return UsageError(ctx, "unknown command " + Printable(args[global.next]));
    ctx.command = command->name;
    const std::vector<std::string> commandArgs(args.begin() + static_cast<long>(global.next) + 1, args.end());
    ScannedArgs scanned = ScanArgs(commandArgs, command->rules);
    if (scanned.problem == ScanProblem::Help) {
        std::cout << CommandUsage(*command);
        return kExitOk;
    }
    if (scanned.problem != ScanProblem::None)
        return UsageError(ctx, ScanProblemText(command->name, command->rules, scanned));
    return command->run(ctx, scanned);
}
