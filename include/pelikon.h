// pelikon.h - one operator alert for the Pelikon alert service, and the decision to send it.
//
// A Pelikon object crosses between separately built modules: a task plug-in builds it with the
// global new, the daemon sends it, destroys it and frees it with the global delete. Its layout is
// therefore fixed: two pointers, then two 32-bit enumerations, and nothing else (no base, no
// virtual operations). Plug-ins link the object module pelikonmsg for the implementation.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Type of an alert; the values index pelikonMessageTypes. Only 0 to 2 are valid.
enum MESSAGE_TYPE : int32_t {
    MSG_READY = 0,
    MSG_ERROR = 1,
    MSG_WARNING = 2,
};

// Level of an alert: which directory holds the flag file named by the identifier (none, the
// directory in $TMP, the directory in $PELIKON_FILES). The values index pelikonMessageLevels.
enum MESSAGE_LEVEL : int32_t {
    LEVEL_NONE = 0,
    LEVEL_TMP = 1,
    LEVEL_VAR = 2,
};

// The texts handed to the alert script for each type and level: "READY", "ERROR", "WARNING" and
// "NONE", "TMP", "VAR".
extern const char* const pelikonMessageTypes[3];
extern const char* const pelikonMessageLevels[3];

// Ends a message text that was too long for one argument of the alert script (128 KiB) and was
// cut to fit; it is still sent.
constexpr char kAlertCutMarker[] = " [... alert text cut]";
// Ends an identifier cut for the same reason. The flag file is looked up under the whole
// identifier (a name that long exists in no directory), only the script receives the cut one.
constexpr char kAlertIdCutMarker[] = " [... alert identifier cut]";

class Pelikon {
public:
    // Stores escaped copies (see ReplaceQuotes) of message and id; a null text stays null.
    Pelikon(const char* message, const char* id, MESSAGE_TYPE type, MESSAGE_LEVEL level);
    ~Pelikon();
    Pelikon(const Pelikon&) = delete;
    Pelikon& operator=(const Pelikon&) = delete;

    // Returns a copy of text in which every double quote not yet escaped by an odd run of
    // backslashes gains one backslash; null for a null text. The caller frees it with delete[].
    static const char* ReplaceQuotes(const char* text);

    // Runs $PELIKON_HOME/addmessage.sh -i <id> -t <TYPE> -l <LEVEL> <message> when the message
    // is due: always at level NONE; otherwise a READY message is due when its flag file exists
    // and an ERROR or WARNING message when it does not. Waits for the script; its outcome is not
    // looked at. Never blocks on the flag file, and never follows a symbolic link to it (a link
    // counts as absent). A message too long for one argument is cut, ending in kAlertCutMarker;
    // an identifier too long is cut the same way, ending in kAlertIdCutMarker.
    // The object is unchanged and may be sent again.
    void CheckAndSend() const;

    const char* GetMessage() const { return m_strMessage; }   // escaped, may be null
    const char* GetId() const { return m_strId; }             // escaped, may be null
    MESSAGE_TYPE GetType() const { return m_type; }
    MESSAGE_LEVEL GetLevel() const { return m_level; }

private:
    char* m_strMessage;
    char* m_strId;
    MESSAGE_TYPE m_type;
    MESSAGE_LEVEL m_level;
};

static_assert(sizeof(MESSAGE_TYPE) == 4 && sizeof(MESSAGE_LEVEL) == 4,
              "alert enumerations are 32-bit words in the shared layout");
static_assert(sizeof(Pelikon) == 2 * sizeof(void*) + 8, "Pelikon layout is shared with plug-ins");
