// culprit.cpp - the per-thread culprit slot, the fault handlers and the exit() guard.
#include "culprit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "attemptrecord.h"
#include "operlog.h"

namespace korven {
namespace {

// ArmTaskThread refuses a path of this length or more, so the copy with its NUL always fits.
constexpr size_t kMaxPath = 4096;
// A record of exactly 1024 bytes fits: it is kept by length, with no NUL.
constexpr size_t kMaxRecord = 1024;
// Task and plug-in names are cut to 255 characters plus NUL by CopyCut.
constexpr size_t kMaxLabel = 256;
constexpr size_t kAltStackBytes = 64 * 1024;

// Everything the handlers need, fixed size and filled before the attempt starts.
struct CulpritSlot {
    // Cleared first and set last by ArmTaskThread, so a signal arriving while the slot is filled
    // finds it disarmed rather than half-written.
    bool armed = false;
    // Makes RecordCulprit append at most once per arming, even when ExitGuard and a fault handler
    // both reach it.
    bool recorded = false;
    char file[kMaxPath] = "";
    char record[kMaxRecord];
    size_t recordLength = 0;
    char task[kMaxLabel] = "";
    char plugin[kMaxLabel] = "";
};
// One slot per thread: a handler runs on the faulting thread, so it reads that thread's task.
thread_local CulpritSlot t_slot;

// The worker's alternate signal stack, taken down before its memory goes with the thread.
struct AltStack {
    std::unique_ptr<char[]> memory;
    ~AltStack() { Release(); }
    void Release() {
        if (!memory) return;
        stack_t none = {};
        none.ss_flags = SS_DISABLE;
        sigaltstack(&none, nullptr);
        memory.reset();
    }
};
thread_local AltStack t_altStack;

// Filled before the handlers are installed and never changed after.
std::vector<std::string> g_attemptFiles;
const int kFaultNumbers[] = {SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Copies at most size - 1 bytes and always terminates; a 300-character name into 256 bytes keeps
// 255.
void CopyCut(char* to, size_t size, const char* from) {
    size_t n = strnlen(from, size - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

void AppendTo(const char* path, const char* data, size_t length) {
    // Never waits for a FIFO's reader: the handler must finish.
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    ssize_t n;
    do {
        n = write(fd, data, length);
    } while (n < 0 && errno == EINTR);
    close(fd);
}

// Set up once per thread; if sigaltstack fails the memory is dropped, so a later call tries again.
void EnsureAltStack() {
    if (t_altStack.memory) return;
    t_altStack.memory.reset(new char[kAltStackBytes]);
    stack_t stack = {};
    stack.ss_sp = t_altStack.memory.get();
    stack.ss_size = kAltStackBytes;
    if (sigaltstack(&stack, nullptr) != 0) t_altStack.memory.reset();
}

// A signal sent by another process charges no task. The signal stays blocked while the handler
// runs, so the raise waits until return and then takes the default action just set.
void FaultHandler(int signalNumber, siginfo_t* info, void*) {
    if (SelfInflicted(info)) RecordCulprit();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// atexit handlers run on the thread that called exit(), so t_slot is that thread's; _exit skips
// the remaining handlers and destructors.
void ExitGuard() {
    if (!t_slot.armed) return;   // the end of main, or an exit of a thread that runs no task
    RecordCulprit();
    const char* plugin = t_slot.plugin[0] ? t_slot.plugin : "(unknown)";
    errorLog("Plug-in %s called exit() while running task %s; korvend ends with status %d", plugin, t_slot.task,
             kExitInTaskStatus);
    fprintf(stderr, "korvend: plug-in %s called exit() while running task %s; ending with status %d\n", plugin,
            t_slot.task, kExitInTaskStatus);
    _exit(kExitInTaskStatus);
}

}  // namespace

void RegisterAttemptFile(const std::string& path) { g_attemptFiles.push_back(path); }

void ArmTaskThread(const std::string& attemptFile, const std::string& record, const char* taskName) {
    EnsureAltStack();
    CulpritSlot& slot = t_slot;
    slot.armed = false;
    if (attemptFile.size() >= kMaxPath || record.size() > kMaxRecord) return;   // unrecorded: counts as unknown
    memcpy(slot.file, attemptFile.c_str(), attemptFile.size() + 1);
    memcpy(slot.record, record.data(), record.size());
    slot.recordLength = record.size();
    CopyCut(slot.task, sizeof slot.task, taskName ? taskName : "");
    slot.plugin[0] = '\0';
    slot.recorded = false;
    slot.armed = true;
}

void SetTaskPlugin(const char* name) { CopyCut(t_slot.plugin, sizeof t_slot.plugin, name ? name : ""); }

void DisarmTaskThread() { t_slot.armed = false; }

void ReleaseThreadAltStack() { t_altStack.Release(); }

// A positive si_code is a kernel-generated fault; abort() and raise() carry this process's own
// pid.
bool SelfInflicted(const siginfo_t* info) {
    return info && (info->si_code > 0 || info->si_pid == getpid());
}

// Own record first, then a "K" into each other registered file, skipping the one whose path
// matches this slot's.
void RecordCulprit() {
    CulpritSlot& slot = t_slot;
    if (!slot.armed || slot.recorded) return;
    slot.recorded = true;
    AppendTo(slot.file, slot.record, slot.recordLength);
    static const char kKnown[] = {'K', '\0'};
    for (const std::string& other : g_attemptFiles)
        if (strcmp(other.c_str(), slot.file) != 0) AppendTo(other.c_str(), kKnown, sizeof kKnown);
}

void InstallFaultHandlers() {
    for (int signalNumber : kFaultNumbers) {
        struct sigaction action = {};
        action.sa_sigaction = FaultHandler;
        // SA_ONSTACK uses the stack from EnsureAltStack; a thread without one runs the handler on
        // its normal stack.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, nullptr);
    }
}

void GuardExitFromTasks() { atexit(ExitGuard); }

}  // namespace korven
