// fileparser.h - the task-file name grammar: PRIORITY "." STAMP [ "_" RETRY ] [ "." REST ].
//
// FileParser reads a name into its fields and composes the canonical name back from them.
// Every file in .scheduled, .retry and .failed carries a canonical name, so a task's file can
// always be found again from its parsed fields.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

enum TaskType { TASK_SH = 0, TASK_SO = 1, TASK_CLASS = 2 };

// Every queue's priority threshold: below it a task is urgent and may take any free slot; running
// tasks above it count toward the queue's cap on ordinary tasks.
constexpr int kOrdinaryPriority = 20;

// "sh", "so", "class" and a terminating null, indexed by TaskType.
extern const char* const TaskTypeExtensions[];

class FileParser {
public:
    explicit FileParser(const char* fileName);
    // From fields; a priority above 9999 is stored as 9999, the name is copied. Times are
    // time_t rather than long, so 32-bit builds keep stamps after 2038.
    FileParser(int priority, time_t time, TaskType type, int retry, const char* name);
    ~FileParser();
    FileParser(const FileParser&) = delete;
    FileParser& operator=(const FileParser&) = delete;

    // Sets every field from `fileName`; m_bValid tells whether it was accepted. Never throws.
    void Parse(const char* fileName);
    // The 14-digit local-time stamp as a time; throws an int code on bad input.
    time_t ConvertDateTime(const char* stamp);
    // The canonical name as a new array (caller frees with delete[]), or null. Never throws.
    char* CreateFileName();

    int m_nPriority;
    int m_nRetry;
    time_t m_tTime;
    char* m_strName;   // owned, may be null
    TaskType m_eType;
    bool m_bValid;

private:
    void Reset();
};

// The canonical name of `parser`'s fields (CreateFileName) as a string; empty without a parser or
// when no name can be composed.
std::string FileNameOf(FileParser* parser);
inline std::string FileNameOf(FileParser& parser) { return FileNameOf(&parser); }

// The fields of a task-file name, read as FileParser::Parse reads them but without allocating:
// the free name is a part of the name read. After a rejection the fields hold what Parse would
// leave in a parser.
struct TaskNameFields {
    int priority = 9999;
    int retry = 0;
    time_t time = -1;
    TaskType type = TASK_SH;
    bool hasName = false;
    std::string_view name;
};

// Reads `fileName` (up to its NUL); false when the name is rejected.
bool ReadTaskName(const char* fileName, TaskNameFields& fields);
// The same for a name of known length, which holds no NUL.
bool ReadTaskName(std::string_view fileName, TaskNameFields& fields);

// While one lives, stamps read in its thread take the time zone as it stood when it was made,
// instead of looking at the clock and TZ for every name: a scan reads thousands of names in a
// few milliseconds. Batches do not nest.
class StampBatch {
public:
    StampBatch();
    ~StampBatch();
    StampBatch(const StampBatch&) = delete;
    StampBatch& operator=(const StampBatch&) = delete;
};
