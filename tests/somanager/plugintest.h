// plugintest.h - helpers shared by the plug-in registry tests: argument vectors, and a view of
// a test plug-in's probe that keeps the plug-in mapped while the test reads it.
#pragma once

#include <dlfcn.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe.h"

namespace plugintest {

// A command line as SoTask hands it over: argc words and a null entry after them.
class Args {
public:
    Args(std::initializer_list<std::string> words) : m_words(words) { Point(); }
    explicit Args(std::vector<std::string> words) : m_words(std::move(words)) { Point(); }
    Args(const Args& other) : m_words(other.m_words) { Point(); }
    int argc() const { return static_cast<int>(m_words.size()); }
    char** argv() { return m_ptrs.data(); }
    const char* path() const { return m_words[0].c_str(); }
    const std::vector<std::string>& words() const { return m_words; }

private:
    void Point() {
        for (auto& w : m_words) m_ptrs.push_back(&w[0]);
        m_ptrs.push_back(nullptr);
    }
    std::vector<std::string> m_words;
    std::vector<char*> m_ptrs;
};

// Opens the plug-in itself (the registry's dlopen then shares the same image) so that the probe
// outlives the registry's dlclose.
class ProbeHandle {
public:
    explicit ProbeHandle(const char* path) : m_handle(dlopen(path, RTLD_NOW)) {
        if (m_handle == nullptr) ADD_FAILURE() << dlerror();
        auto fn = m_handle ? reinterpret_cast<PFN_PROBE>(dlsym(m_handle, "korvenTestProbe")) : nullptr;
        m_probe = fn ? fn() : nullptr;
    }
    ~ProbeHandle() {
        if (m_handle) dlclose(m_handle);
    }
    ProbeHandle(const ProbeHandle&) = delete;
    ProbeHandle& operator=(const ProbeHandle&) = delete;
    PluginProbe* operator->() const { return m_probe; }
    PluginProbe& operator*() const { return *m_probe; }
    explicit operator bool() const { return m_probe != nullptr; }

private:
    void* m_handle;
    PluginProbe* m_probe = nullptr;
};

}  // namespace plugintest
