// QVException.h - the exception family of the utility library.
//
// A tree of its own, deliberately not derived from std::exception, so that a handler for standard
// exceptions never swallows a lock or properties failure by accident. Thrown by value, caught by
// reference to QVException. `message` and `code` are public: callers log `message` directly.
#ifndef QVEXCEPTION_H
#define QVEXCEPTION_H

#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <string>

class QVException {
public:
    QVException();
    explicit QVException(int code);
    // printf-style; the rendered text is cut at 1023 characters.
    explicit QVException(const char* format, ...) __attribute__((format(printf, 2, 3)));
    QVException(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    QVException(int code, const std::string& message);
    virtual ~QVException();

    // Replaces `out` with the text form of the dynamic class.
    virtual void toString(std::string& out) const;
    // The same text as a new[] array; the caller releases it with delete[].
    char* toString() const;
    // The text, a newline, then a flush.
    void print(std::ostream& os) const;
    // The text and a newline ("%s\n").
    void print(FILE* fp) const;

    std::string message;
    int code;

protected:
    void setFormatted(const char* format, va_list ap);
};

class QVIOException : public QVException {
public:
    QVIOException(int code, const std::string& message);
    ~QVIOException() override;
    using QVException::toString;
    void toString(std::string& out) const override;
};

class QVTimeoutException : public QVException {
public:
    QVTimeoutException(int code, const std::string& message);
    ~QVTimeoutException() override;
    using QVException::toString;
    void toString(std::string& out) const override;
};

class QVAssertionException : public QVException {
public:
    // message = "ASSERT (<expression>) in <file> at line <line>."
    QVAssertionException(const char* expression, long line, const char* file);
    // message = the formatted detail; the ASSERT line is prepended by toString.
    QVAssertionException(const char* expression, long line, const char* file, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    ~QVAssertionException() override;
    using QVException::toString;
    void toString(std::string& out) const override;

    std::string expression;
    std::string file;
    long line;
    bool hasDetail;

private:
    std::string assertLine() const;
};

#endif
