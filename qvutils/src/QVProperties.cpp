// QVProperties.cpp - the properties-file reader.
//
// Lines are read in 1024-byte pieces, so a longer line yields several pieces, each parsed as a
// line of its own; that keeps memory bounded whatever the file holds. Argument checks report the
// fixed source locations that operators and tests know them by.
#include "QVProperties.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "QVException.h"
#include "closers.h"

namespace {
const char kSource[] = "qvutils/src/QVProperties";

inline void check(const void* p, const char* expression, long line) {
    if (!p) throw QVAssertionException(expression, line, kSource);
}
}  // namespace

// The name's copy sits in a unique_ptr until the value is copied too: if copying the value throws,
// the name is freed, since no destructor runs for a constructor that throws.
QVProperty::QVProperty(const char* n, const char* v) : name(nullptr), value(nullptr) {
    std::unique_ptr<char[]> nameCopy(copy(n));
    value = copy(v);
    name = nameCopy.release();
}

QVProperty::~QVProperty() {
    delete[] name;
    delete[] value;
}

void QVProperty::setValue(const char* v) {
    check(v, "value", 68);
    // The new copy is made before the old value goes, so a failed copy leaves the old value in
    // place.
    char* fresh = copy(v);
    delete[] value;
    value = fresh;
}

char* QVProperty::copy(const char* str) {
    check(str, "str", 78);
    size_t size = strlen(str) + 1;
    // A failed allocation gives null, which check() reports as a QVAssertionException rather than
    // std::bad_alloc.
    char* dest = new (std::nothrow) char[size];
    check(dest, "dest", 80);
    memcpy(dest, str, size);
    return dest;
}

QVProperties::QVProperties() {}

QVProperties::~QVProperties() {}

bool QVProperties::load(const char* filename) {
    check(filename, "filename", 97);
    FileOwner fp(fopen(filename, "r"));
    if (!fp) return false;

    char line[1024];
    // Each piece keeps its line feed when the line fits; trim() removes it with the other trailing
    // blanks.
    while (fgets(line, sizeof line, fp.get())) {
        char* start = skipWhiteSpaces(line);
        if (*start == '\0' || *start == '#') continue;
        // Only the first '=' splits the line: "a = b=c" gives name "a" and value "b=c".
        char* equals = strchr(start, '=');
        if (!equals) continue;
        *equals = '\0';
        char* name = trim(start);
        if (*name == '\0') continue;
        char* value = equals + 1;
        // Quotes become blanks, and trim() then drops any at the ends: ' "x y" ' gives x y, while
        // a quote inside the value stays as a blank.
        replace(value, '"', ' ');
        setProperty(name, trim(value));
    }
    return true;  // a read error ends the file like its end does
}

const char* QVProperties::getProperty(const char* name) const {
    check(name, "name", 133);
    for (const QVProperty& p : m_properties)
        if (strcmp(p.name, name) == 0) return p.value;
    return nullptr;
}

void QVProperties::setProperty(const char* name, const char* value) {
    check(name, "name", 148);
    check(value, "value", 149);
    // A name already stored keeps its position; only its value changes.
    for (QVProperty& p : m_properties) {
        if (strcmp(p.name, name) == 0) {
            p.setValue(value);
            return;
        }
    }
    m_properties.emplace_back(name, value);
}

void QVProperties::remove(const char* name) {
    check(name, "name", 165);
    for (auto it = m_properties.begin(); it != m_properties.end(); ++it) {
        if (strcmp(it->name, name) == 0) {
            // Erasing destroys the pair and frees its strings, so any pointer that getProperty
            // returned for it is then invalid.
            m_properties.erase(it);
            return;
        }
    }
}

void QVProperties::clear() { m_properties.clear(); }

char* QVProperties::skipWhiteSpaces(char* text) {
    while (*text && isspace(static_cast<unsigned char>(*text))) ++text;
    return text;
}

char* QVProperties::trim(char* text) {
    char* start = skipWhiteSpaces(text);
    char* end = start + strlen(start);
    while (end > start && isspace(static_cast<unsigned char>(end[-1]))) *--end = '\0';
    return start;
}

void QVProperties::replace(char* text, char from, char to) {
    for (; *text; ++text)
        if (*text == from) *text = to;
}

char* QVProperties::getNextValue(char*& cursor, char separator) {
    char* sep = strchr(cursor, separator);
    // A '\0' separator is refused: strchr would otherwise find the terminator and cut at the end
    // of the text.
    if (!sep || separator == '\0') return nullptr;
    *sep = '\0';
    char* item = cursor;
    cursor = sep + 1;
    return trim(item);
}
