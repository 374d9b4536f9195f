// somanager.cpp - loading task plug-ins and turning their answers into task results.
//
// The load messages and the exception message are written whatever the debug setting: they are
// the operator's only hint why a plug-in task failed. Nothing is flushed explicitly.
#include "somanager.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <cxxabi.h>
#include <new>

SoManager g_SoManager;

namespace {

void ReportException() { fputs("\nSoItem::Run() EXCEPTION\n", stderr); }

// The plug-in's Run; an exception from it counts as a request to try again.
int RunTask(SoPluginTask* task, int argc, char** argv, int retry) {
    try {
        return task->Run(argc, argv, retry);
    } catch (abi::__forced_unwind&) {
        throw;   // thread cancellation must unwind on
    } catch (...) {
        ReportException();
        return 1;
    }
}

}  // namespace

SoItem::SoItem(const char* path, const RETRY_PARAM& param)
    : m_hLib(nullptr), m_pfnInitTask(nullptr), m_pfnDestroyTask(nullptr), m_pTask(nullptr) {
    if (path == nullptr) return;
    const size_t length = strlen(path);
    m_strLibPath.reset(new char[length + 1]);
    memcpy(m_strLibPath.get(), path, length + 1);

    m_hLib = dlopen(path, RTLD_LAZY);
    if (m_hLib == nullptr) {
        printf("dlopen error: %s\n", dlerror());
        return;
    }
    dlerror();
    m_pfnInitTask = reinterpret_cast<PFN_INIT_TASK>(dlsym(m_hLib, "initTask"));
    if (const char* error = dlerror()) {
        printf("dlsym error initTask: %s\n", error);
        m_pfnInitTask = nullptr;
    }
    m_pfnDestroyTask = reinterpret_cast<PFN_DESTROY_TASK>(dlsym(m_hLib, "destroyTask"));
    if (const char* error = dlerror()) {
        printf("dlsym error destroyTask: %s\n", error);
        m_pfnDestroyTask = nullptr;
    }
    if (m_pfnInitTask == nullptr) return;
    m_pTask = m_pfnInitTask(&param);
    if (m_pTask == nullptr) printf("Task creation error!!\n");
}

SoItem::~SoItem() {
    if (m_hLib == nullptr) return;
    // A failed initTask still gets its destroyTask(null), so the plug-in can release what it
    // prepared.
    if (m_pfnDestroyTask != nullptr) m_pfnDestroyTask(m_pTask);
    m_pTask = nullptr;
    dlclose(m_hLib);
}

int SoItem::Run(int argc, char** argv, int retry) {
    if (m_pTask == nullptr) return -1;
    return RunTask(m_pTask, argc, argv, retry);
}

void SoItem::Print(int argc, char** argv) {
    if (m_pTask != nullptr) m_pTask->Print(argc, argv);
}

void SoItem::Cleanup(int argc, char** argv) {
    if (m_pTask != nullptr) m_pTask->Cleanup(argc, argv);
}

int SoItem::CalcRetrySec(int retry) {
    return m_pTask != nullptr ? m_pTask->CalcRetrySec(retry) : -1;
}

Pelikon* SoItem::GetPelikonMessage(int argc, char** argv, int retry, int result) {
    return m_pTask != nullptr ? m_pTask->GetPelikonMessage(argc, argv, retry, result) : nullptr;
}

SoManager::SoManager() : m_retryParam{-1, 7200, 120, 600, 5, 59} {}

SoManager::~SoManager() {
    std::lock_guard<std::mutex> lock(m_itemsMutex);
    while (!m_items.empty()) m_items.pop_front();   // oldest first; each item unloads itself
}

SoItem* SoManager::getOrLoadSoItem(const char* path) {
    if (path == nullptr) return nullptr;
    // Held across dlopen and initTask: a second thread asking for a plug-in that is being
    // loaded waits and then finds it, so every path is loaded once.
    std::lock_guard<std::mutex> lock(m_itemsMutex);
    for (const auto& item : m_items) {
        if (strcmp(item->GetLibPath(), path) == 0) return item.get();
    }
    try {
        std::unique_ptr<SoItem> item(new SoItem(path, m_retryParam));
        if (!item->IsLoaded()) return nullptr;   // unloaded again here; the next task retries
        m_items.push_back(std::move(item));
        return m_items.back().get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int SoManager::Run(const char* path, int argc, char** argv, int retry) {
    SoItem* item = getOrLoadSoItem(path);
    if (item == nullptr || item->GetTask() == nullptr) return -1;
    SoPluginTask* task = item->GetTask();

    int result = RunTask(task, argc, argv, retry);
    if (result == 0) return 0;
    // The plug-in chooses the delay, or turns the retry into a final outcome.
    if (result > 0) result = task->CalcRetrySec(retry);

    if (Pelikon* message = task->GetPelikonMessage(argc, argv, retry, result)) {
        message->CheckAndSend();
        delete message;
    }
    return result;
}

void SoManager::Print(const char* path, int argc, char** argv) {
    if (SoItem* item = getOrLoadSoItem(path)) item->Print(argc, argv);
}

void SoManager::Cleanup(const char* path, int argc, char** argv) {
    if (SoItem* item = getOrLoadSoItem(path)) item->Cleanup(argc, argv);
}
