// startup.h - the queues built from korvend.rc at start (readConfigFile, korvend.h), and what
// that reading leaves for the main loop and the stop.
#pragma once

// Queues the last readConfigFile left to another korvend, and those it could not lock.
int QueuesServedElsewhere();
int QueuesUnlocked();
// SCAN_ON_CHANGE="1": a file arriving in a queue root wakes that queue's scan.
bool ScanOnChangeWanted();
// The number status lines give the queue at place `index` of the table: its place among the
// queue lines, which a line left out keeps.
int QueueNumberAt(int index);
// Settings with which every shell task fails, told once at start.
void WarnAboutSetup();
