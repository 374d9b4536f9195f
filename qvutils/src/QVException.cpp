// QVException.cpp - constructors and text forms of the exception family.
//
// Formatted messages go through a 1024-byte bounded buffer, so an over-long message is cut at 1023
// characters rather than refused: an exception must always be constructible.
#include "QVException.h"

#include <cstdarg>
#include <cstring>

namespace {
// The text every constructor starts with, and the one kept when a formatting constructor is given
// a null format.
const char kDefaultMessage[] = "Unknown exception";

// For example, code -5 gives "[-5]"; 64 bytes hold any int.
std::string bracketedCode(int code) {
    char buf[64];
    snprintf(buf, sizeof buf, "[%d]", code);
    return buf;
}

// A null pointer becomes an empty string, since constructing std::string from a null pointer is
// undefined.
std::string orEmpty(const char* s) { return s ? s : ""; }
}  // namespace

QVException::QVException() : message(kDefaultMessage), code(1) {}

QVException::QVException(int c) : message(kDefaultMessage), code(c) {}

// Without an explicit code the code is 1, as in the default constructor.
QVException::QVException(const char* format, ...) : message(kDefaultMessage), code(1) {
    va_list ap;
    va_start(ap, format);
    setFormatted(format, ap);
    va_end(ap);
}

QVException::QVException(int c, const char* format, ...) : message(kDefaultMessage), code(c) {
    va_list ap;
    va_start(ap, format);
    setFormatted(format, ap);
    va_end(ap);
}

QVException::QVException(int c, const std::string& m) : message(m), code(c) {}

QVException::~QVException() {}

// The caller owns `ap` and ends it after this call. vsnprintf writes at most 1023 characters and a
// terminator, so a longer text is cut rather than overflowing.
void QVException::setFormatted(const char* format, va_list ap) {
    if (!format) return;  // keep the default message rather than format from nothing
    char buf[1024];
    vsnprintf(buf, sizeof buf, format, ap);
    message = buf;
}

// For example, code 3 and message "disk full" give "Unknown Exception: [3] disk full".
void QVException::toString(std::string& out) const {
    out = "Unknown Exception: " + bracketedCode(code) + " " + message;
}

// Goes through the virtual toString, so a subclass's text is returned; the caller must release it
// with delete[].
char* QVException::toString() const {
    std::string text;
    toString(text);
    char* copy = new char[text.size() + 1];
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void QVException::print(std::ostream& os) const {
    std::string text;
    toString(text);
    os << text << '\n';
    os.flush();
}

void QVException::print(FILE* fp) const {
    std::string text;
    toString(text);
    fprintf(fp, "%s\n", text.c_str());
}

QVIOException::QVIOException(int c, const std::string& m) : QVException(c, m) {}
QVIOException::~QVIOException() {}
void QVIOException::toString(std::string& out) const {
    out = "IO Exception: " + bracketedCode(code) + " " + message;
}

QVTimeoutException::QVTimeoutException(int c, const std::string& m) : QVException(c, m) {}
QVTimeoutException::~QVTimeoutException() {}
void QVTimeoutException::toString(std::string& out) const {
    out = "Timeout Exception: " + bracketedCode(code) + " " + message;
}

// The message is built in the body because assertLine reads expression, file and line, which must
// already be set. With hasDetail false, toString returns this message alone.
QVAssertionException::QVAssertionException(const char* expr, long ln, const char* src)
    : QVException(1), expression(orEmpty(expr)), file(orEmpty(src)), line(ln), hasDetail(false) {
    message = assertLine();
}

// The message holds only the formatted detail; a null format leaves it at the default text.
QVAssertionException::QVAssertionException(const char* expr, long ln, const char* src,
                                           const char* format, ...)
    : QVException(1), expression(orEmpty(expr)), file(orEmpty(src)), line(ln), hasDetail(true) {
    va_list ap;
    va_start(ap, format);
    setFormatted(format, ap);
    va_end(ap);
}

QVAssertionException::~QVAssertionException() {}

std::string QVAssertionException::assertLine() const {
    char buf[64];
    snprintf(buf, sizeof buf, "%ld", line);
    return "ASSERT (" + expression + ") in " + file + " at line " + buf + ".";
}

void QVAssertionException::toString(std::string& out) const {
    out = hasDetail ? assertLine() + "\n" + message : message;
}
