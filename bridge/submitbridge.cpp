// submitbridge.cpp - the JNI methods of quelvar.util.CreateTaskFile, served by the loader functions.
//
// Texts cross as the VM's modified UTF-8, unchanged in both directions. No C++ exception may
// reach the VM, so every call into the loader (and so into parvex) runs inside a catch-all;
// failures reach Java only as results. Only GetStringUTFChars, ReleaseStringUTFChars and
// NewStringUTF are used.
#include <jni.h>

#include "createtasklog.h"
#include "submitloader.h"

namespace {

const int kTextCount = 7;

// The native texts of createTaskFileNative's string arguments. Each obtained text is released,
// in argument order, when the method returns, whatever path it takes; so log entries made
// before the return may still show them.
class UtfTexts {
public:
    UtfTexts(JNIEnv* env, const jstring (&strings)[kTextCount]) : m_pEnv(env), m_pStrings(strings) {}
    ~UtfTexts() {
        for (int i = 0; i < kTextCount; ++i) {
            if (m_texts[i]) m_pEnv->ReleaseStringUTFChars(m_pStrings[i], m_texts[i]);
        }
    }
    UtfTexts(const UtfTexts&) = delete;
    UtfTexts& operator=(const UtfTexts&) = delete;

    // Obtains every text; a null Java string stays a null text. False when the VM could not
    // give one (it then has an OutOfMemoryError pending); what was obtained is still released.
    bool obtain() {
        for (int i = 0; i < kTextCount; ++i) {
            if (!m_pStrings[i]) continue;
            jboolean isCopy = JNI_FALSE;
            m_texts[i] = m_pEnv->GetStringUTFChars(m_pStrings[i], &isCopy);
            if (!m_texts[i]) return false;
        }
        return true;
    }
    const char* operator[](int i) const { return m_texts[i]; }

private:
    JNIEnv* m_pEnv;
    const jstring (&m_pStrings)[kTextCount];
    const char* m_texts[kTextCount] = {};
};

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_quelvar_util_CreateTaskFile_generateJobIDNative(JNIEnv* env, jobject) {
    char* id = nullptr;
    try {
        id = generateJobID();
        logCreateTaskFile(LOG_DEBUG, "Job ID generated:%s", textOrNull(id));
    } catch (...) {
        logCreateTaskFile(LOG_ERR, "An exception was caught in generateJobID");
        delete[] id;
        return nullptr;
    }
    if (!id) {
        logCreateTaskFile(LOG_ERR, "generateJobID() returned NUL");
        return nullptr;
    }
    // On an out-of-memory VM this is null with the VM's own error pending; Java sees that error.
    jstring result = env->NewStringUTF(id);
    delete[] id;
    logCreateTaskFile(LOG_DEBUG, "jnistring made");
    return result;
}

JNIEXPORT jint JNICALL Java_quelvar_util_CreateTaskFile_createTaskFileNative(
    JNIEnv* env, jobject, jstring priority, jstring command, jstring taskType, jstring deltaPriority,
    jstring jobId, jstring step, jstring jobInfo, jint rNumber) {
    const jstring strings[kTextCount] = {priority, command, taskType, deltaPriority, jobId, step, jobInfo};
    UtfTexts texts(env, strings);
    if (!texts.obtain()) {
        logCreateTaskFile(LOG_ERR, "createTaskFileNative: a string argument could not be read (out of memory)");
        return -1;
    }
    try {
        return createTaskFile(texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6], rNumber);
    } catch (...) {
        logCreateTaskFile(LOG_ERR, "An exception was caught in createTaskFile(%s, %s)", textOrNull(texts[0]),
                          textOrNull(texts[1]));
        return -1;
    }
}

JNIEXPORT jint JNICALL Java_quelvar_util_CreateTaskFile_closeCreateTaskFileNative(JNIEnv*, jobject) {
    try {
        return closeCreateTaskFile();
    } catch (...) {
        logCreateTaskFile(LOG_ERR, "An exception was caught in closeCreateTaskFile");
        return -1;
    }
}

}  // extern "C"
