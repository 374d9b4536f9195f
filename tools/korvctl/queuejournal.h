// queuejournal.h - where the outcome journal of a queue is, for the commands that read it.
#pragma once

#include <string>

#include "context.h"

// The journal file of `queue` (journalreader.h: QueueJournalPath), or empty when the configuration
// keeps no journal; `note` then says so. Reads the configuration quietly: a queue given by its
// directory is found by its name when the configuration has it.
std::string QueueJournalFile(const Context& ctx, const QueueConfig& queue, std::string& note);
