// qvexception_test.cpp - text forms and construction rules of the exception family.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "QVException.h"

namespace {

// toString() gives the caller a heap buffer. unique_ptr<char[]> frees it with delete[] after it
// has been copied into the returned string.
std::string text(const QVException& e) {
    std::unique_ptr<char[]> t(e.toString());
    return t.get();
}

// Each case builds its exception inside `render`, so a constructor that throws or misformats fails
// only its own traced case.
struct TextCase {
    const char* label;
    std::function<std::string()> render;
    const char* expected;
};

// Each form is "<kind> Exception: [code] message", with kind chosen by type; code defaults to 1
// and message to "Unknown exception". Assertions use their own "ASSERT (expr) in file at line N."
// form, followed by a newline and the detail when there is one. The std::string constructor copies
// "100% plain" rather than formatting it.
TEST(QVException, TextForms) {
    const TextCase cases[] = {
        {"default", [] { return text(QVException()); }, "Unknown Exception: [1] Unknown exception"},
        {"code only keeps default message", [] { return text(QVException(7)); },
         "Unknown Exception: [7] Unknown exception"},
        {"format", [] { return text(QVException("a %s b %d", "x", 3)); }, "Unknown Exception: [1] a x b 3"},
        {"code and format", [] { return text(QVException(5, "n=%d", 9)); }, "Unknown Exception: [5] n=9"},
        {"code and string", [] { return text(QVException(4, std::string("100% plain"))); },
         "Unknown Exception: [4] 100% plain"},
        {"io", [] { return text(QVIOException(13, "x")); }, "IO Exception: [13] x"},
        {"io negative code", [] { return text(QVIOException(-2, "y")); }, "IO Exception: [-2] y"},
        {"timeout", [] { return text(QVTimeoutException(1, "Semaphore timed out")); },
         "Timeout Exception: [1] Semaphore timed out"},
        {"assertion", [] { return text(QVAssertionException("name", 133, "qvutils/src/QVProperties")); },
         "ASSERT (name) in qvutils/src/QVProperties at line 133."},
        {"assertion with detail",
         [] { return text(QVAssertionException("p != 0", 12, "f.cpp", "detail %d", 42)); },
         "ASSERT (p != 0) in f.cpp at line 12.\ndetail 42"},
    };
    // SCOPED_TRACE labels each failure with its case, since all cases share one EXPECT.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.render(), c.expected);
    }
}

// Without a detail, `message` holds the whole ASSERT sentence. With one, `message` is only the
// formatted detail and hasDetail is true; TextForms shows toString then joining the two.
TEST(QVException, FieldsOfEachConstructor) {
    QVAssertionException plain("name", 133, "qvutils/src/QVProperties");
    EXPECT_EQ(plain.code, 1);
    EXPECT_FALSE(plain.hasDetail);
    EXPECT_EQ(plain.message, "ASSERT (name) in qvutils/src/QVProperties at line 133.");
    EXPECT_EQ(plain.expression, "name");
    EXPECT_EQ(plain.file, "qvutils/src/QVProperties");
    EXPECT_EQ(plain.line, 133);

    QVAssertionException detailed("e", 5, "f", "why %s", "so");
    EXPECT_EQ(detailed.code, 1);
    EXPECT_TRUE(detailed.hasDetail);
    EXPECT_EQ(detailed.message, "why so");

    QVIOException io(EACCES, "m");
    EXPECT_EQ(io.code, EACCES);
    EXPECT_EQ(io.message, "m");
}

// Every formatting constructor keeps at most 1023 characters. In "%s!" the text already fills the
// limit, so the "!" is lost as well.
TEST(QVException, LongFormattedMessagesAreCutAt1023) {
    std::string longText(5000, 'z');
    QVException e("%s", longText.c_str());
    EXPECT_EQ(e.message, std::string(1023, 'z'));
    EXPECT_EQ(e.code, 1);

    QVException withCode(3, "%s!", longText.c_str());
    EXPECT_EQ(withCode.message.size(), 1023u);
    EXPECT_EQ(withCode.code, 3);

    QVAssertionException detailed("x", 1, "f", "%s", longText.c_str());
    EXPECT_EQ(detailed.message.size(), 1023u);

    // The string form is a copy, not a format: it is not cut.
    QVIOException io(1, longText);
    EXPECT_EQ(io.message.size(), 5000u);
}

// toString is reached through a base reference yet prints the timeout form. The string overload
// replaces the old content rather than appending to it.
TEST(QVException, DispatchesThroughBaseReference) {
    QVTimeoutException timeout(1, "Semaphore timed out");
    const QVException& base = timeout;
    EXPECT_EQ(text(base), "Timeout Exception: [1] Semaphore timed out");
    std::string out = "old content";
    base.toString(out);
    EXPECT_EQ(out, "Timeout Exception: [1] Semaphore timed out");
}

// Both print overloads write the toString text followed by one newline.
TEST(QVException, PrintWritesTextAndNewline) {
    QVIOException e(13, "x");
    std::ostringstream os;
    e.print(os);
    EXPECT_EQ(os.str(), "IO Exception: [13] x\n");

    // The zeroed buffer keeps the result NUL-terminated. fclose flushes the stream into buf before
    // it is compared.
    char buf[128] = {};
    FILE* fp = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(fp, nullptr);
    QVAssertionException("a", 1, "b", "d").print(fp);
    fclose(fp);
    EXPECT_STREQ(buf, "ASSERT (a) in b at line 1.\nd\n");
}

// throwsPastStd returns true only if the inner catch of std::exception lets the exception pass and
// the outer QVException handler takes it. This shows that none of the four types derives from
// std::exception.
TEST(QVException, StandardHandlersDoNotCatchTheFamily) {
    auto throwsPastStd = [](const std::function<void()>& thrower) {
        try {
            try {
                thrower();
            } catch (const std::exception&) {
                return false;
            }
        } catch (const QVException&) {
            return true;
        }
        return false;
    };
    EXPECT_TRUE(throwsPastStd([] { throw QVException(); }));
    EXPECT_TRUE(throwsPastStd([] { throw QVIOException(1, "x"); }));
    EXPECT_TRUE(throwsPastStd([] { throw QVTimeoutException(1, "x"); }));
    EXPECT_TRUE(throwsPastStd([] { throw QVAssertionException("x", 1, "f"); }));
}

}  // namespace
