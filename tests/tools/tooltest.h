// tooltest.h - running an operator tool as a process and looking at a directory tree.
//
// Run feeds the given text to standard input and collects both output streams; Snapshot lists a
// tree with every file's content, so a test can show that a refused command changed nothing.
#pragma once

#include <ftw.h>
#include <regex.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace tooltest {

struct Result {
    int code = -1;   // exit code, or -1 when the tool did not exit normally
    std::string out, err;
};

inline Result Run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& input = "", const std::string& cwd = "") {
    testutil::TempDir io;
    std::string in = io / "in", out = io / "out", err = io / "err";
    testutil::WriteFile(in, input);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fdIn = open(in.c_str(), O_RDONLY);
        int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fdErr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fdIn < 0 || fdOut < 0 || fdErr < 0) _exit(120);
        dup2(fdIn, 0);
        dup2(fdOut, 1);
        dup2(fdErr, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(121);
        execve(argv[0], argv.data(), envp.data());
        _exit(122);
    }
    Result result;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.code = WEXITSTATUS(status);
    result.out = testutil::ReadFile(out);
    result.err = testutil::ReadFile(err);
    return result;
}

// Every entry under `root` (relative path, type, and content for files), in a stable order.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
    static std::map<std::string, std::string>* current;
    static size_t prefix;
    std::map<std::string, std::string> tree;
    current = &tree;
    prefix = root.size();
    nftw(root.c_str(),
         [](const char* path, const struct stat* st, int, struct FTW*) {
             std::string rel = std::string(path).substr(prefix);
             if (S_ISREG(st->st_mode)) (*current)[rel] = "file:" + testutil::ReadFile(path);
             else if (S_ISDIR(st->st_mode)) (*current)[rel] = "dir";
             else if (S_ISLNK(st->st_mode)) (*current)[rel] = "link";
             else (*current)[rel] = "other";
             return 0;
         },
         16, FTW_PHYS);
    return tree;
}

// Whether an extended POSIX regular expression matches somewhere in `text`; "^" and "$" match at
// every line. (std::regex draws false maybe-uninitialized warnings from GCC 12 under ASan.)
inline bool Search(const std::string& text, const std::string& pattern) {
    regex_t re;
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB | REG_NEWLINE) != 0) return false;
    bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return found;
}

// "YYYYMMDDhhmmss" of a time in local time, as task names carry it.
inline std::string Stamp(time_t when) {
    struct tm tm;
    localtime_r(&when, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
    return text;
}

}  // namespace tooltest
