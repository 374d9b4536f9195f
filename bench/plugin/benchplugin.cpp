// benchplugin.cpp - a plug-in whose every task is done at once, so that the benchmark measures
// the daemon's own cost per plug-in task.
#include "korvplugin.h"

namespace {

class DoneTask : public SoPluginTask {
public:
    int Run(int, char**, int) override { return 0; }
    void Print(int, char**) override {}
    void Cleanup(int, char**) override {}
    int CalcRetrySec(int) override { return 0; }
    Pelikon* GetPelikonMessage(int, char**, int, int) override { return nullptr; }
};

}  // namespace

extern "C" SoPluginTask* initTask(const RETRY_PARAM*) { return new DoneTask; }
extern "C" void destroyTask(SoPluginTask* task) { delete task; }
