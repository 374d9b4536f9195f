// queuefiles.h - the files and directories of one queue tree: the four directory kinds, the
// paths of task files in them, and the moves between them.
//
// A full path is always the queue directory, the kind's suffix and a file name. Moves never
// replace a file: two tasks of one name would otherwise share one file.
#pragma once

#include <dirent.h>

#include <string>

class FileParser;

enum DirType { DIR_ROOT = 0, DIR_SCHEDULED = 1, DIR_RETRY = 2, DIR_FAILED = 3 };

// "/", "/.scheduled/", "/.retry/", "/.failed/", indexed by DirType, and their lengths.
extern const char* const DirTypeName[];
extern const int DirTypeNameLength[];

// NAME_MAX of the usual file systems: a longer name cannot be a task file's.
constexpr size_t kMaxFileName = 255;

// The full path of `fileName` in directory `dir` of the queue at `queue` (`queueLength` bytes),
// as a new array (the caller frees it with delete[]); null without a name or queue, or for a
// kind that does not exist.
char* QueueFilePath(const char* queue, size_t queueLength, const char* fileName, DirType dir);
// The path of the subdirectory `dir` itself, without the final "/".
std::string SubdirectoryPath(const char* queue, DirType dir);
// The last component of a path.
const char* BaseName(const std::string& path);

// Opens a directory stream (the caller closes it), creating the directory (mode 0755, last
// component only) when it does not exist. Returns null both after a failure and after creating
// it (a new directory has nothing to read); a directory that can be neither opened nor created
// is reported to the operator unless `report` is false. One of the daemon's own directories
// (`ownState`) is made 0755 whatever the umask.
DIR* OpenOrCreate(const std::string& path, bool report = true, bool ownState = false);

// Only regular files are tasks; links, FIFOs and directories in a queue are left alone.
bool IsRegularFile(const std::string& directory, const struct dirent* entry);

// Moves a task's file `from` of the directory open as `fromDir` into `dir` (.retry or .failed,
// open as `toDir`) under the parser's name, moving the name's stamp on a second at a time while
// that name is taken. Returns 0 or the errno value of the failure.
int FileInto(int fromDir, const char* from, int toDir, FileParser* parser, DirType dir);
