// documents.h - what korvctl's reading commands tell, built without printing: the JSON of status,
// list, show and history and the text of metrics. korvctl prints them; korvweb serves the same
// documents over HTTP, so that both tell the same from the same reading.
//
// Every function only reads (queue tree, journal, output files) and may be called from several
// threads at once. What would go to standard error is handed back (`problems`, `note`).
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "context.h"
#include "jsonout.h"
#include "queuetree.h"
#include "taskhandle.h"

// The document of status --json for the queues of `ctx` (loaded already). A queue whose directory
// cannot be read is told in `problems` ("queue MAIN: ...").
Json StatusDocument(const Context& ctx, std::vector<std::string>& problems);

// The Prometheus text of metrics; `failed` when a figure could not be taken (metrics exits 1).
std::string MetricsText(const Context& ctx, std::vector<std::string>& problems, bool& failed);

// The lines of list --json for the tasks of `scan` in `states`, in the order korvend works in;
// `offset` and `limit` take a page of them (`total`: how many there are in all). A journal that
// cannot be read is told in `problem`; the tasks are listed all the same.
std::vector<Json> ListDocuments(const Context& ctx, const QueueConfig& queue, const QueueScan& scan,
                                const std::set<TaskState>& states, size_t offset, size_t limit, size_t& total,
                                std::string& problem);

// The lines of history --json: the last `last` outcomes of the queue's journal, those of `result`
// only when it is given (where the attempt went, or its detail), oldest first. `note` tells why the
// journal tells nothing, or a read error.
std::vector<Json> HistoryDocuments(const Context& ctx, const QueueConfig& queue, const std::string& result,
                                   size_t last, std::string& note);

// The lines of show --json: one per task the handle stands for; none when it is neither in the
// queue nor in its journal.
std::vector<Json> ShowDocuments(const Context& ctx, const QueueConfig& queue, const TaskHandle& handle);
