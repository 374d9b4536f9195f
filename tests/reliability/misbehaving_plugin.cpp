// misbehaving_plugin.cpp - a task plug-in that misbehaves as its command line asks, for the
// reliability tests. Words after the path:
//   ok FILE TAG      appends "ok TAG" to FILE and returns 0
//   tid FILE         appends the number of the thread it runs in to FILE and returns 0
//   throw | throwint Run throws a std::runtime_error, or an int
//   return N         Run returns N as it stands (any int, garbage included)
//   wait FILE        Run takes long: it returns 0 only once FILE exists (at most 120 s)
//   look FILE DIR TAG appends "TAG 1" to FILE when DIR holds a name not beginning with a dot,
//                    else "TAG 0", and returns 0
//   term             Run asks the daemon to stop and returns 0: it raises SIGTERM in its own
//                    thread, so the daemon's handler has run before Run returns
//   alert ID         Run returns -1 and the alert hook returns an ERROR alert of level NONE for ID
//   badalert         Run returns -1 and the alert hook returns an alert with type 9 and level 7
//   abort | segv | stack | exit | exit0 [FILE]   Run takes the daemon down: abort(), a write
//                    through a null pointer, a stack overflow, exit(3) or exit(0); with FILE only
//                    once FILE exists (at most 120 s)
// CalcRetrySec answers 600 for every retry.
#include <chrono>
#include <dirent.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include "korvplugin.h"

namespace {

std::string Word(int argc, char** argv, int i) { return i < argc ? argv[i] : ""; }

// Recurses until the stack is gone; the volatile frame keeps the compiler from looping instead.
int Overflow(int depth) {
    if (depth == (1 << 30)) return 0;   // never reached: the stack ends long before
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return Overflow(depth + 1) + frame[0];
}

void WaitForFile(const std::string& path) {
    for (int i = 0; i < 120000 && access(path.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class Misbehaving : public SoPluginTask {
public:
    int Run(int argc, char** argv, int) override {
        const std::string mode = Word(argc, argv, 1), arg = Word(argc, argv, 2);
        if (mode == "ok") {
            std::ofstream(arg, std::ios::app) << "ok " << Word(argc, argv, 3) << "\n";
            return 0;
        }
        if (mode == "tid") {
            std::ofstream(arg, std::ios::app) << gettid() << "\n";
            return 0;
        }
        if (mode == "look") {
            bool any = false;
            if (DIR* dir = opendir(Word(argc, argv, 3).c_str())) {
                while (struct dirent* entry = readdir(dir)) {
                    if (entry->d_name[0] != '.') {
                        any = true;
                        break;
                    }
                }
                closedir(dir);
            }
            std::ofstream(arg, std::ios::app) << Word(argc, argv, 4) << (any ? " 1\n" : " 0\n");
            return 0;
        }
        if (mode == "term") {
            raise(SIGTERM);
            return 0;
        }
        if (mode == "throw") throw std::runtime_error("plug-in failure");
        if (mode == "throwint") throw 42;
        if (mode == "return") return static_cast<int>(strtol(arg.c_str(), nullptr, 10));
        const bool crash = mode == "abort" || mode == "segv" || mode == "stack" || mode == "exit" || mode == "exit0";
        if (crash && !arg.empty()) WaitForFile(arg);
        if (mode == "exit0") exit(0);
        if (mode == "abort") abort();
        if (mode == "segv") {
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        }
        if (mode == "stack") return Overflow(0);
        if (mode == "exit") exit(3);
        if (mode == "wait") {
            WaitForFile(arg);
            return 0;
        }
        return -1;   // alert, badalert and anything unknown
    }
    void Print(int, char**) override {}
    void Cleanup(int, char**) override {}
    int CalcRetrySec(int) override { return 600; }
    Pelikon* GetPelikonMessage(int argc, char** argv, int, int) override {
        const std::string mode = Word(argc, argv, 1);
        if (mode == "alert")
            return new Pelikon("disk \"full\" $(touch INJECTED) `id`", Word(argc, argv, 2).c_str(), MSG_ERROR,
                               LEVEL_NONE);
        if (mode == "badalert")
            return new Pelikon("garbage", "bad", static_cast<MESSAGE_TYPE>(9), static_cast<MESSAGE_LEVEL>(7));
        return nullptr;
    }
};

}  // namespace

extern "C" SoPluginTask* initTask(const RETRY_PARAM*) { return new Misbehaving; }
extern "C" void destroyTask(SoPluginTask* task) { delete task; }
