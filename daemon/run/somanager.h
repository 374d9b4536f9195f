// somanager.h - the registry of loaded task plug-ins, and the wrapper of one loaded plug-in.
//
// A plug-in is loaded on the first task that names its path and stays loaded, with its one task
// object, until the process exits. The registry's mutex covers the list and every load; calls
// into the plug-ins are made without it, so one plug-in serves many worker threads at once.
// Paths are compared as exact strings: two texts for one file are two plug-ins.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "korvplugin.h"

// One loaded plug-in: its path, the dlopen handle, the two entry points and the task object.
class SoItem {
public:
    // Loads the plug-in at path and creates its task object with &param, which must outlive the
    // item. The four load messages go to standard output. A failed load leaves GetTask() null.
    SoItem(const char* path, const RETRY_PARAM& param);
    // Hands the task object back through destroyTask (when found) and closes the library.
    ~SoItem();
    SoItem(const SoItem&) = delete;
    SoItem& operator=(const SoItem&) = delete;

    bool IsLoaded() const { return m_pTask != nullptr; }
    const char* GetLibPath() const { return m_strLibPath.get(); }
    SoPluginTask* GetTask() const { return m_pTask; }

    // Direct forwarders; without a task object they return -1, nothing, nothing, -1 and null.
    // Run reports an exception from the plug-in on standard error and returns 1.
    int Run(int argc, char** argv, int retry);
    void Print(int argc, char** argv);
    void Cleanup(int argc, char** argv);
    int CalcRetrySec(int retry);
    Pelikon* GetPelikonMessage(int argc, char** argv, int retry, int result);

private:
    std::unique_ptr<char[]> m_strLibPath;
    void* m_hLib;
    PFN_INIT_TASK m_pfnInitTask;
    PFN_DESTROY_TASK m_pfnDestroyTask;
    SoPluginTask* m_pTask;
};

class SoManager {
public:
    SoManager();
    // Unloads every plug-in, oldest first. No task may be running any more.
    ~SoManager();
    SoManager(const SoManager&) = delete;
    SoManager& operator=(const SoManager&) = delete;

    // The loaded plug-in of path, loading it if needed; null when it cannot be loaded (a failed
    // load is not remembered). The item stays valid until the registry is destroyed.
    SoItem* getOrLoadSoItem(const char* path);

    // One attempt of a plug-in task; returns the task result. A positive answer of the plug-in's
    // Run (or an exception) is replaced by CalcRetrySec(retry); every result but a plain 0 from
    // Run is offered to GetPelikonMessage, whose alert is sent, destroyed and freed here.
    int Run(const char* path, int argc, char** argv, int retry);

    // Forward to the plug-in's Print or Cleanup; nothing when it cannot be loaded.
    void Print(const char* path, int argc, char** argv);
    void Cleanup(const char* path, int argc, char** argv);

    // Filled by the configuration reader before any task runs; plug-ins keep its address.
    RETRY_PARAM& GetRetryParam() { return m_retryParam; }

private:
    std::list<std::unique_ptr<SoItem>> m_items;   // load order, oldest first
    std::mutex m_itemsMutex;                      // guards m_items and every load
    RETRY_PARAM m_retryParam;
};

extern SoManager g_SoManager;
