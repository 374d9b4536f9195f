// queuejournal.cpp - where the outcome journal of a queue is (see queuejournal.h).
#include "queuejournal.h"

#include "journalreader.h"

std::string QueueJournalFile(const Context& ctx, const QueueConfig& queue, std::string& note) {
    std::string dir = ReadJournalDir(ctx.configPath, ctx.home);
    if (dir.empty()) {
        note = "no outcome journal: " + ctx.configPath + " sets no JOURNAL_DIR";
        return "";
    }
    // The context's queues are used first; the file is read only when there are none, and its
    // error is ignored, so an unreadable file leaves `configured` empty.
    std::vector<QueueConfig> configured = ctx.queues;
    std::string ignored;
    if (configured.empty()) ReadQueueConfig(ctx.configPath, ctx.home, configured, ignored);
    std::string path = QueueJournalPath(dir, queue, configured);
    std::string distrust = JournalReadDistrust(path, queue.directory);
    // When JournalReadDistrust gives a reason, the path is dropped and the caller gets "" with
    // that reason in `note`.
    if (!distrust.empty()) {
        note = distrust;
        return "";
    }
    return path;
}
