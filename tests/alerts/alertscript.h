// alertscript.h - a scratch directory with a stand-in for the alert service's addmessage.sh.
//
// The stand-in records every call in <root>/calls: its argument vector ($0 first) in an
// args.NNN file and its environment in the matching env.NNN file, both NUL-separated. The
// directory also holds the flag directories for the levels TMP and VAR. Shared by the alert tests
// and the plug-in tests; header-only so each test program builds it in.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace alerttest {

namespace fs = std::filesystem;

struct Call {
    std::vector<std::string> args;   // $0, then the arguments
    std::vector<std::string> env;    // NAME=value entries
    bool HasEnv(const std::string& entry) const {
        return std::find(env.begin(), env.end(), entry) != env.end();
    }
};

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::vector<std::string> SplitNul(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// The recorder; with shebang false it has no "#!" line and relies on being run by a shell.
inline std::string RecorderScript(bool shebang) {
    std::string s = shebang ? "#!/bin/sh\n" : "";
    s += "d=\"$(dirname \"$0\")/../calls\"\n"
         "f=$(mktemp \"$d/args.XXXXXX\") || exit 1\n"
         "env -0 > \"$d/env.${f##*.}\"\n"
         "printf '%s\\0' \"$0\" \"$@\" > \"$f\"\n";
    return s;
}

class AlertSandbox {
public:
    AlertSandbox() {
        char pattern[] = "/tmp/korven-alerts.XXXXXX";
        root = mkdtemp(pattern);
        home = root / "pelikon";
        calls = root / "calls";
        tmpFlags = root / "tmp";
        varFlags = root / "var";
        for (const auto& dir : {home, calls, tmpFlags, varFlags}) fs::create_directory(dir);
        InstallScript(true);
    }
    ~AlertSandbox() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    AlertSandbox(const AlertSandbox&) = delete;
    AlertSandbox& operator=(const AlertSandbox&) = delete;

    void InstallScript(bool shebang) {
        WriteFile(Script(), RecorderScript(shebang));
        chmod(Script().c_str(), 0755);
    }
    fs::path Script() const { return home / "addmessage.sh"; }

    // Points PELIKON_HOME, TMP and PELIKON_FILES at this sandbox.
    void SetEnvironment() const {
        setenv("PELIKON_HOME", home.c_str(), 1);
        setenv("TMP", tmpFlags.c_str(), 1);
        setenv("PELIKON_FILES", varFlags.c_str(), 1);
    }
    static void ClearEnvironment() {
        unsetenv("PELIKON_HOME");
        unsetenv("TMP");
        unsetenv("PELIKON_FILES");
    }

    // Every recorded call, in the order the stand-in numbered them (not necessarily call order).
    std::vector<Call> Calls() const {
        std::vector<Call> result;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(calls)) {
            if (entry.path().filename().string().rfind("args.", 0) == 0) files.push_back(entry);
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            Call call;
            call.args = SplitNul(ReadFile(file));
            call.env = SplitNul(ReadFile(calls / ("env." + file.extension().string().substr(1))));
            result.push_back(call);
        }
        return result;
    }
    void ClearCalls() const {
        for (const auto& entry : fs::directory_iterator(calls)) fs::remove(entry);
    }

    fs::path root, home, calls, tmpFlags, varFlags;
};

}  // namespace alerttest
