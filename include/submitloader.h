// submitloader.h - the loader functions through which producers reach parvex without linking it.
//
// The first call that needs parvex loads KORVEND_HOME + "/lib/parvex.so" with dlopen and binds its
// plain-named entry points "generateJobID" and "createFile" in that handle alone; the binding stays
// until closeCreateTaskFile or the end of the process. These are ordinary C++ functions (decorated
// names), so they never collide with parvex's own plain-named entry points.
//
// KORVEND_HOME must be an absolute path that leaves room for "/lib/parvex.so" in 1024 bytes;
// otherwise nothing is loaded and the call fails as a failed load does.
//
// Caller's obligations:
// - The functions take no lock. A process that calls them from several threads serialises the
//   calls, and never calls closeCreateTaskFile while another thread is inside parvex.
// - Texts are only read during the call; any of them may be null (parvex decides what null means).
// - An exception thrown inside parvex reaches the caller unchanged.
// Every log entry goes to syslog as "CreateTaskFile", LOG_PID, LOG_LOCAL3, with its own open and close.
#pragma once

// Exported even from a library built with hidden visibility (submitbridge exports these four).
#define SUBMITLOADER_API __attribute__((visibility("default")))

// A new job identifier, or null on any failure. The array was allocated by parvex with new[];
// the caller owns it and releases it with delete[].
SUBMITLOADER_API char* generateJobID();

// Creates one task file through parvex's createFile. Returns 0 when the file is in the queue,
// 1 when parvex cannot be loaded or createFile cannot be bound, otherwise createFile's non-zero
// result unchanged.
SUBMITLOADER_API int createTaskFile(const char* priority, const char* command, const char* taskType,
                                    const char* deltaPriority, const char* jobId, const char* step,
                                    const char* jobInfo, int rNumber);

// createTaskFile for a child of the task whose step text is parentStep: the leading number of
// parentStep (up to its first '_') is increased by one, the rest after it is kept, and
// "_" + childName is appended when childName is not null ("3_a" with "b" gives "4_a_b").
// A null parentStep passes a null step and ignores childName.
SUBMITLOADER_API int createChildTask(const char* priority, const char* command, const char* taskType,
                                     const char* deltaPriority, const char* jobId, const char* parentStep,
                                     const char* childName, const char* jobInfo, int rNumber);

// Unloads parvex. Returns dlclose's result (0 on success) when it was loaded, 1 when it was not.
// The binding is forgotten in either case; the next call loads afresh.
SUBMITLOADER_API int closeCreateTaskFile();
