// pelikon.cpp - the Pelikon alert message: escaping, the flag-file decision and the script call.
//
// The texts are stored escaped for a double-quoted shell word, as plug-ins that share this class
// expect. The script itself is started directly (RunScriptAndWait) with an argument vector, never
// through a shell: a message from a plug-in may hold $(...), backticks or $VAR. The arguments
// carry the bytes a shell would have made of the quoted, escaped text; nothing is expanded or run.
#include "pelikon.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include "runscript.h"

const char* const pelikonMessageTypes[3] = {"READY", "ERROR", "WARNING"};
const char* const pelikonMessageLevels[3] = {"NONE", "TMP", "VAR"};

namespace {

char* EscapeQuotes(const char* text) {
    if (text == nullptr) return nullptr;
    // First scan: the length. A backslash toggles the escape state; any other byte clears it.
    size_t length = 0;
    bool escaped = false;
    for (const char* p = text; *p; ++p) {
        if (*p == '\\') {
            escaped = !escaped;
        } else {
            if (*p == '"' && !escaped) ++length;
            escaped = false;
        }
        ++length;
    }
    char* out = new char[length + 1];
    char* q = out;
    escaped = false;
    for (const char* p = text; *p; ++p) {
        if (*p == '\\') {
            escaped = !escaped;
        } else {
            if (*p == '"' && !escaped) *q++ = '\\';
            escaped = false;
        }
        *q++ = *p;
    }
    *q = '\0';
    return out;
}

// What a POSIX shell makes of the text between double quotes: a backslash disappears before ",
// \, $ and a backtick (which it escapes), and together with a following line feed; every other
// byte stays. A backslash at the very end stays too: the text is a word of its own here, so it
// cannot swallow a closing quote as it would on a composed command line.
std::string ShellUnquote(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\\') {
            const char next = p[1];
            if (next == '"' || next == '\\' || next == '$' || next == '`') {
                out += next;
                ++p;
                continue;
            }
            if (next == '\n') {
                ++p;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

// The flag file is looked up inside the directory only: an identifier that is empty, "." or
// "..", or that holds a "/", names no file in it and counts as absent. O_NONBLOCK keeps a FIFO
// of that name from holding the worker thread (and with it the daemon's stop); O_NOFOLLOW makes a
// symbolic link count as absent, so that whoever may write the directory cannot raise or lower
// a flag with a link to a file elsewhere that it does not control.
bool FlagFilePresent(const char* dir, const char* id) {
    if (dir == nullptr) return false;
    if (*id == '\0' || strchr(id, '/') != nullptr || strcmp(id, ".") == 0 || strcmp(id, "..") == 0)
        return false;
    const std::string path = std::string(dir) + "/" + id;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The kernel takes at most 32 pages (MAX_ARG_STRLEN, 128 KiB with 4 KiB pages), NUL included, for
// one argument; a longer one fails the whole start and the alert would be lost. Such a text (the
// message or the identifier) is cut to fit, with `marker` at its end so that the reader knows
// there was more. The cut never splits a UTF-8 sequence.
constexpr size_t kMaxScriptArgument = 32 * 4096 - 1;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void CutToFit(std::string& text, const char* marker) {
    if (text.size() <= kMaxScriptArgument) return;
    const size_t cut = kMaxScriptArgument - strlen(marker);
    // text[cut] is the first byte dropped; when it continues a sequence, drop from that
    // sequence's lead byte (at most three bytes back). Bytes that are not UTF-8 are cut anywhere.
    size_t start = cut;
    while (start > 0 && cut - start < 3 && IsContinuationByte(text[start])) --start;
    if (IsContinuationByte(text[start])) start = cut;
    text.resize(start);
    text += marker;
}

void RunScript(const std::string& script, const char* id, const char* type, const char* level,
               const char* message) {
    std::string idArg = ShellUnquote(id);
    std::string messageArg = ShellUnquote(message);
    CutToFit(idArg, kAlertIdCutMarker);
    CutToFit(messageArg, kAlertCutMarker);
    std::string scriptArg = script;
    char opt_i[] = "-i", opt_t[] = "-t", opt_l[] = "-l";
    std::string typeArg = type, levelArg = level;
    char* argv[] = {&scriptArg[0], opt_i, &idArg[0], opt_t, &typeArg[0], opt_l, &levelArg[0],
                    &messageArg[0], nullptr};
    // The alert is sent or lost; the task's result does not depend on the script's.
    korven::RunScriptAndWait(argv);
}

}  // namespace

Pelikon::Pelikon(const char* message, const char* id, MESSAGE_TYPE type, MESSAGE_LEVEL level)
    : m_strMessage(nullptr), m_strId(nullptr), m_type(type), m_level(level) {
    // The layout is part of the plug-in interface: plug-ins built elsewhere hand these over.
    static_assert(offsetof(Pelikon, m_strMessage) == 0, "Pelikon layout");
    static_assert(offsetof(Pelikon, m_strId) == sizeof(void*), "Pelikon layout");
    static_assert(offsetof(Pelikon, m_type) == 2 * sizeof(void*), "Pelikon layout");
    static_assert(offsetof(Pelikon, m_level) == 2 * sizeof(void*) + 4, "Pelikon layout");
#if defined(__i386__)
    static_assert(sizeof(Pelikon) == 16, "Pelikon is four 32-bit words on i386");
#endif
    std::unique_ptr<char[]> escapedMessage(EscapeQuotes(message));
    m_strId = EscapeQuotes(id);
    m_strMessage = escapedMessage.release();
}

Pelikon::~Pelikon() {
    delete[] m_strMessage;
    delete[] m_strId;
}

const char* Pelikon::ReplaceQuotes(const char* text) { return EscapeQuotes(text); }

void Pelikon::CheckAndSend() const {
    if (m_strMessage == nullptr || m_strId == nullptr) return;
    // Values outside the tables have no text for the script: nothing to send.
    if (m_type < MSG_READY || m_type > MSG_WARNING) return;
    if (m_level < LEVEL_NONE || m_level > LEVEL_VAR) return;
    try {
        if (m_level != LEVEL_NONE) {
            const char* dir = getenv(m_level == LEVEL_TMP ? "TMP" : "PELIKON_FILES");
            const bool flag = FlagFilePresent(dir, m_strId);
            // A READY message reports the end of a condition that the flag file says is raised;
            // ERROR and WARNING report one that is not raised yet.
            const bool due = (m_type == MSG_READY) ? flag : !flag;
            if (!due) return;
        }
        const char* home = getenv("PELIKON_HOME");
        if (home == nullptr) return;
        RunScript(std::string(home) + "/addmessage.sh", m_strId, pelikonMessageTypes[m_type],
                  pelikonMessageLevels[m_level], m_strMessage);
    } catch (const std::bad_alloc&) {
        // Out of memory: the alert is lost, the task's result is not.
    }
}
