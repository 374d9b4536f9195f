// installhome.h - how the operator tools (korvctl, korvsubmit, korvsem) find their installation.
//
// The tools take their settings from the environment (KORVEND_CONFIG, KORVEND_HOME, VAR, TMP, the
// IPC keys, ...), which the installation's korvend.env describes. Started with neither
// KORVEND_HOME nor KORVEND_CONFIG set, a tool reads the korvend.env of the installation it was
// started from: <prefix>/etc/korvend.env in a home, where <prefix> is the directory above the
// program's bin/ (./home/bin/korvctl reads ./home/etc/korvend.env), and /etc/korvend/korvend.env
// for the programs installed under /usr. A name already set in the environment keeps its value,
// so an environment that names an installation always wins over the file.
// Header-only: each tool compiles it into itself, and nothing is exported.
#pragma once

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace installhome {

// The korvend.env that belongs to the program at `program` (an absolute path); empty when the
// program is not inside an installation.
inline std::string EnvFileOf(const std::string& program) {
    size_t bin = program.rfind('/');
    if (bin == std::string::npos || bin == 0) return "";
    size_t prefixEnd = program.rfind('/', bin - 1);
    if (prefixEnd == std::string::npos || program.compare(prefixEnd + 1, bin - prefixEnd - 1, "bin") != 0) return "";
    const std::string prefix = program.substr(0, prefixEnd);
    const std::string home = prefix + "/etc/korvend.env";
    if (access(home.c_str(), F_OK) == 0) return home;
    if (prefix == "/usr") return "/etc/korvend/korvend.env";
    return "";
}

// The name and value of one line NAME=value of korvend.env; false for comments, blank lines and
// lines that are not an assignment to a plain name.
inline bool EnvLine(const std::string& line, std::string& name, std::string& value) {
    size_t equals = line.find('=');
    if (equals == 0 || equals == std::string::npos) return false;
    for (size_t i = 0; i < equals; ++i) {
        char c = line[i];
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    name = line.substr(0, equals);
    value = line.substr(equals + 1);
    return true;
}

// Sets every NAME=value of `file` that the environment does not have yet.
inline void LoadEnvFile(const std::string& file) {
    std::ifstream in(file);
    std::string line, name, value;
    while (std::getline(in, line))
        if (EnvLine(line, name, value)) setenv(name.c_str(), value.c_str(), 0);
}

// Call first in main, before any thread starts: the environment of the installation this program
// belongs to, unless the environment already names one.
inline void LoadInstalledEnvironment() {
    const char* home = getenv("KORVEND_HOME");
    const char* config = getenv("KORVEND_CONFIG");
    if ((home && *home) || (config && *config)) return;
    char program[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0) return;
    program[length] = '\0';
    std::string file = EnvFileOf(program);
    if (!file.empty()) LoadEnvFile(file);
}

}  // namespace installhome
