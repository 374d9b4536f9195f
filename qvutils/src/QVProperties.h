// QVProperties.h - name=value files read into an ordered in-memory store.
//
// Several files may be loaded into one store; a later value for a name replaces the earlier one in
// place. Null arguments are interface misuse and throw QVAssertionException; a file that cannot be
// opened is an ordinary outcome (load returns false). A store is not safe for concurrent use.
#ifndef QVPROPERTIES_H
#define QVPROPERTIES_H

#include <list>

class QVProperty {
public:
    QVProperty(const char* name, const char* value);
    ~QVProperty();
    QVProperty(const QVProperty&) = delete;
    QVProperty& operator=(const QVProperty&) = delete;

    // A new[] copy of `str`; the caller releases it with delete[].
    static char* copy(const char* str);
    void setValue(const char* value);

    char* name;
    char* value;
};

class QVProperties {
public:
    QVProperties();
    ~QVProperties();
    QVProperties(const QVProperties&) = delete;
    QVProperties& operator=(const QVProperties&) = delete;

    // False when the file cannot be opened (the store is then unchanged).
    bool load(const char* filename);
    // The stored value, owned by the store: valid until that pair changes or goes away.
    const char* getProperty(const char* name) const;
    void setProperty(const char* name, const char* value);
    void remove(const char* name);
    void clear();

    // In-place helpers on a caller-owned buffer; they never touch the store.
    static char* trim(char* text);
    static char* skipWhiteSpaces(char* text);
    static void replace(char* text, char from, char to);
    // Cuts `cursor` at the next `separator` and returns the trimmed text before it, advancing the
    // cursor past it; null (cursor unchanged) when no separator is left.
    static char* getNextValue(char*& cursor, char separator);

private:
    std::list<QVProperty> m_properties;  // insertion order, names unique
};

#endif
