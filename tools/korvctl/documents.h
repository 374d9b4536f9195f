// documents.h - what korvctl's reading commands tell, built without printing: the JSON of status,
// list, show and history and the text of metrics. korvctl prints them; korvweb serves the same
// documents over HTTP, so that both tell the same from the same reading.
//
// Every function only reads (queue tree, journal, output files) and may be called from several
// threads at once. What would go to standard error is handed back (`problems`, `note`).
#pragma once

#include <cstddef>
#include <functional>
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

// Which page of list --json to give: the tasks of `states` that `keep` takes (every one without
// it), only the attempts running among them when `runningOnly`, `limit` of them from `offset` on
// in the order korvend works in.
struct ListPage {
    std::set<TaskState> states;
    std::function<bool(const char* file)> keep;
    bool runningOnly = false;
    size_t offset = 0;
    size_t limit = static_cast<size_t>(-1);
};

// The lines of list --json for `page` of the queue's tasks (`total`: how many the page is taken
// from). The queue is read into small entries and only the page is made in full. False with
// `error` when the queue directory cannot be read; a journal that cannot be read is told in
// `problem`, and the tasks are listed all the same.
bool ListDocuments(const Context& ctx, const QueueConfig& queue, const ListPage& page, std::vector<Json>& lines,
                   size_t& total, std::string& problem, std::string& error);

// The lines of history --json: the last `last` outcomes of the queue's journal, those of `result`
// only when it is given (where the attempt went, or its detail), oldest first. `note` tells why the
// journal tells nothing, or a read error.
std::vector<Json> HistoryDocuments(const Context& ctx, const QueueConfig& queue, const std::string& result,
                                   size_t last, std::string& note);

// The lines of show --json: one per task the handle stands for; none when it is neither in the
// queue nor in its journal.
std::vector<Json> ShowDocuments(const Context& ctx, const QueueConfig& queue, const TaskHandle& handle);
