// configcheck.h - what in korvend.rc korvend reads otherwise than its writer most likely meant.
//
// The reader (configreader.h) takes every line as the daemon reads it; these checks only say,
// line by line, where a line is ignored, read in part or useless: an unknown key, blanks around
// "=", a number with a unit, a queue with 0 slots, a directory that cannot be created. The known
// keys are one table in configcheck.cpp. Checking looks at the file system (stat, access) and
// changes nothing.
#pragma once

#include <string>
#include <vector>

struct ConfigValues;

// One problem; line 0 stands for the file as a whole.
struct ConfigProblem {
    int line = 0;
    std::string text;
};

// The problems of one line (numbered from 1), cut at its first NUL as the line parsers read it.
// `queueLinesBefore` counts the queue lines above it, for the 256 the daemon builds.
void CheckConfigLine(const char* line, int number, int queueLinesBefore, std::vector<ConfigProblem>& problems);

// The problems of the directories that `values` names (queues and JOURNAL_DIR): one that is not
// absolute and has no HOME to be joined to, one that is not a directory or cannot be created as
// korvend creates it (its last component only), and a queue directory named by an earlier line.
void CheckConfigDirectories(const ConfigValues& values, const std::string& home, std::vector<ConfigProblem>& problems);

// The problems of the ON_FAILURE command: empty, relative without HOME, missing, not an
// executable file.
void CheckFailureCommand(const ConfigValues& values, std::vector<ConfigProblem>& problems);

// Every key of korvend.rc; a key that names something of one's own is given with "<name>" after
// its prefix (QUEUE_<name>).
std::vector<std::string> KnownConfigKeys();

// A TASK_TIME_LIMIT_<name> line for a name that no queue line gives.
void CheckQueueTimeLimits(const ConfigValues& values, std::vector<ConfigProblem>& problems);

// "<path>:<line>: <text>", or "<path>: <text>" for the file as a whole.
std::string ProblemLine(const std::string& path, const ConfigProblem& problem);

// The shell wrapper korvend runs every shell task through: <korvendHome>/runshellcmd.sh must be
// an executable file. Empty when it is; otherwise what is wrong.
std::string ShellWrapperProblem(const char* korvendHome);
