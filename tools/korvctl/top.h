// top.h - the two halves of korvctl top: a frame, collected and written as lines of text
// (topframe.cpp), and the full screen that redraws it every second (topscreen.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "context.h"
#include "topview.h"

// One frame of `queues` at `nowMs`. `journals` carries each queue's journal from frame to frame;
// null for a single frame, which reads only the end of each journal (RecentJournalRecords).
std::vector<TopQueue> CollectTop(const Context& ctx, const std::vector<QueueConfig>& queues,
                                 std::vector<std::unique_ptr<TopJournal>>* journals, int64_t nowMs);

// One frame as lines of plain text, the first line ending in `hint`.
std::vector<std::string> TopText(const std::vector<TopQueue>& frame, int64_t nowMs, const std::string& hint);

// The live view on the terminal until q; fails when standard input or output is no terminal.
int TopScreen(Context& ctx, const std::vector<QueueConfig>& queues);
