// sampleplugin.cpp - a task plug-in for korvend to copy from.
//
// A task file with the extension "so" holds one command line; its first word is the path of this
// shared object, and the whole line arrives as argc/argv:
//
//     /opt/plugins/sampleplugin.so [-r <result>] [-i <alert id>] [-l none|tmp|var] [text ...]
//
// Run answers <result> (default 0: done). A positive answer asks for a retry, whose delay comes
// from CalcRetrySec and the daemon's retry settings; a negative one fails the task for good.
// Every outcome but a plain success raises an alert: ERROR when the task failed, WARNING when it
// will be retried, READY when CalcRetrySec ended it. The alert service decides, through its flag
// file named by the alert id, whether the operator sees it.
//
// One object serves every task of this path, from several threads at once: it keeps no state
// beyond the read-only settings, and parses its arguments without getopt (which is not
// thread-safe). Build it apart from korvend with the Makefile beside this file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "korvplugin.h"

namespace {

struct Options {
    int result = 0;
    const char* alertId = "korvend-sample";
    MESSAGE_LEVEL level = LEVEL_VAR;
    std::string text;
    bool valid = true;
};

Options ParseOptions(int argc, char** argv) {
    Options o;
    int i = 1;   // argv[0] is the plug-in path
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        if (arg[0] != '-' || arg[1] == '\0') break;
        if (i + 1 >= argc) {
            o.valid = false;
            return o;
        }
        const char* value = argv[++i];
        if (strcmp(arg, "-r") == 0) {
            char* end;
            o.result = static_cast<int>(strtol(value, &end, 10));
            if (*value == '\0' || *end != '\0') o.valid = false;
        } else if (strcmp(arg, "-i") == 0) {
            o.alertId = value;
        } else if (strcmp(arg, "-l") == 0) {
            if (strcmp(value, "none") == 0) o.level = LEVEL_NONE;
            else if (strcmp(value, "tmp") == 0) o.level = LEVEL_TMP;
            else if (strcmp(value, "var") == 0) o.level = LEVEL_VAR;
            else o.valid = false;
        } else {
            o.valid = false;
        }
    }
    for (; i < argc; ++i) {
        if (!o.text.empty()) o.text += ' ';
        o.text += argv[i];
    }
    return o;
}

class SampleTask : public SoPluginTask {
public:
    explicit SampleTask(const RETRY_PARAM* params) : m_params(params) {}

    int Run(int argc, char** argv, int retry) override {
        const Options o = ParseOptions(argc, argv);
        if (!o.valid) return -1;   // a bad command line will not get better by retrying
        printf("sampleplugin: retry %d: %s -> %d\n", retry, o.text.c_str(), o.result);
        return o.result;
    }

    void Print(int argc, char** argv) override {
        const Options o = ParseOptions(argc, argv);
        printf("sampleplugin: result %d, alert id %s, text \"%s\"\n", o.result, o.alertId,
               o.text.c_str());
    }

    void Cleanup(int, char**) override {}

    // The first retry waits nFirstDelaySec; every nIncreaseDelayStep retries the delay grows by
    // nIncreaseDelaySec, up to nMaxDelaySec. A non-negative nMaxRetryNum limits the retries.
    int CalcRetrySec(int retry) override {
        const RETRY_PARAM& p = *m_params;
        if (p.nMaxRetryNum >= 0 && retry >= p.nMaxRetryNum) return -1;
        if (retry >= p.nMaxDelayRetryNum) return p.nMaxDelaySec;
        const int step = p.nIncreaseDelayStep > 0 ? p.nIncreaseDelayStep : 1;
        const long long delay =
            p.nFirstDelaySec + static_cast<long long>(retry / step) * p.nIncreaseDelaySec;
        return delay < p.nMaxDelaySec ? static_cast<int>(delay) : p.nMaxDelaySec;
    }

    Pelikon* GetPelikonMessage(int argc, char** argv, int retry, int result) override {
        try {
            return Compose(ParseOptions(argc, argv), retry, result);
        } catch (...) {
            return nullptr;   // out of memory: no alert rather than an exception into the daemon
        }
    }

private:
    static Pelikon* Compose(const Options& o, int retry, int result) {
        char head[96];
        MESSAGE_TYPE type;
        if (result < 0) {
            type = MSG_ERROR;
            snprintf(head, sizeof head, "sample task failed (retry %d): ", retry);
        } else if (result > 0) {
            type = MSG_WARNING;
            snprintf(head, sizeof head, "sample task retried in %d s (retry %d): ", result, retry);
        } else {
            type = MSG_READY;
            snprintf(head, sizeof head, "sample task ended (retry %d): ", retry);
        }
        // The daemon takes the object over and frees it with delete.
        return new Pelikon((head + o.text).c_str(), o.alertId, type, o.level);
    }

    const RETRY_PARAM* m_params;   // the daemon's settings, valid while the plug-in is loaded
};

}  // namespace

extern "C" SoPluginTask* initTask(const RETRY_PARAM* params) {
    if (params == nullptr) return nullptr;
    return new (std::nothrow) SampleTask(params);
}

extern "C" void destroyTask(SoPluginTask* task) { delete task; }
