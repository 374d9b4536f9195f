// qvproperties_test.cpp - the properties-file syntax, the store and the text helpers.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "QVException.h"
#include "QVProperties.h"
#include "qvtest_support.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Loads `content` from a file and returns what the store then holds for `names`.
Pairs loadPairs(const std::string& content, const std::vector<std::string>& names) {
    // Names the store does not hold are skipped, so `expected` lists only the pairs that exist; an
    // empty Pairs means nothing was stored for any of them.
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "p.cfg", content);
    QVProperties props;
    EXPECT_TRUE(props.load((dir / "p.cfg").c_str()));
    Pairs out;
    for (const auto& n : names) {
        const char* v = props.getProperty(n.c_str());
        if (v) out.emplace_back(n, v);
    }
    return out;
}

struct LineCase {
    const char* label;
    const char* content;
    std::vector<std::string> names;  // names to look up
    Pairs expected;
};

// Taken together, the cases show the following. '#' starts a comment only as a line's first
// non-blank character. Only the first '=' splits a line. Each quote becomes a blank before name
// and value are trimmed, so " padded " loses its blanks. A line with no name stores nothing. A
// trailing "\r" is cut, and so is a final line with no newline.
TEST(QVProperties, FileLinesAndThePairsTheyYield) {
    const LineCase cases[] = {
        {"plain pair", "a=1\n", {"a"}, {{"a", "1"}}},
        {"comment line", "#a=1\n  # b=2\n", {"a", "#a", "b", "# b"}, {}},
        {"hash later is text", "a=1#2\nb#=3\n", {"a", "b#"}, {{"a", "1#2"}, {"b#", "3"}}},
        {"blank lines", "\n   \n\t\n", {""}, {}},
        {"no equals", "just words\n", {"just words"}, {}},
        {"blanks cut around name and value", "  name  =   some value  \n", {"name"}, {{"name", "some value"}}},
        {"inner blanks in name", "two words = v\n", {"two words"}, {{"two words", "v"}}},
        {"quoted value loses quotes", "q=\"quoted\"\n", {"q"}, {{"q", "quoted"}}},
        {"quote inside becomes blank", "q=a\"b\n", {"q"}, {{"q", "a b"}}},
        {"quoted blanks are cut too", "q=\" padded \"\n", {"q"}, {{"q", "padded"}}},
        {"empty value", "e=\n", {"e"}, {{"e", ""}}},
        {"empty name ignored", "  =v\n", {"", "v"}, {}},
        {"only first equals splits", "k=a=b==c\n", {"k"}, {{"k", "a=b==c"}}},
        {"second occurrence wins", "d=1\nd=2\n", {"d"}, {{"d", "2"}}},
        {"case sensitive", "Name=1\n", {"name", "Name"}, {{"Name", "1"}}},
        {"no final newline", "a=1\nlast=x", {"a", "last"}, {{"a", "1"}, {"last", "x"}}},
        {"carriage return cut", "a=1\r\n", {"a"}, {{"a", "1"}}},
        {"tab separated", "\tt\t=\tv\t\n", {"t"}, {{"t", "v"}}},
    };
    // SCOPED_TRACE ties each mismatch to its case label.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(loadPairs(c.content, c.names), c.expected);
    }
}

// The later "a=3" replaces the value but does not append a second entry.
TEST(QVProperties, DuplicateKeepsFirstPositionAndSecondValue) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "p.cfg", "a=1\nb=2\na=3\n");
    QVProperties props;
    ASSERT_TRUE(props.load((dir / "p.cfg").c_str()));
    EXPECT_STREQ(props.getProperty("a"), "3");
    // Removing the front entry shows whether "a" kept its place before "b": nothing else moves.
    props.remove("a");
    EXPECT_EQ(props.getProperty("a"), nullptr);
    EXPECT_STREQ(props.getProperty("b"), "2");
}

// The first line is 2 + 1021 = 1023 characters, exactly one piece. The lookup of "vtail" shows
// that the split falls right before "tail" and takes no character from either side.
TEST(QVProperties, LongLinesAreReadInPieces) {
    // 1023 characters fill the first piece; the rest is parsed as a line of its own.
    std::string first = "k=" + std::string(1021, 'v');
    std::string content = first + "tail=yes\n";
    auto pairs = loadPairs(content, {"k", "vtail", "tail"});
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], std::make_pair(std::string("k"), std::string(1021, 'v')));
    EXPECT_EQ(pairs[1], std::make_pair(std::string("tail"), std::string("yes")));

    // Exactly 1023 characters and a newline: the newline forms an empty piece.
    auto exact = loadPairs("x=" + std::string(1021, 'y') + "\nz=1\n", {"x", "z"});
    EXPECT_EQ(exact, (Pairs{{"x", std::string(1021, 'y')}, {"z", "1"}}));
}

// Both files must load, and the ordinary line that follows the odd content must still be parsed.
TEST(QVProperties, SurvivesHugeAndBinaryContent) {
    qvtest::TempDir dir;
    std::string huge(1 << 20, 'a');
    huge += "=1\nafter=2";  // a 1 MB line, then a final line without newline
    qvtest::writeFile(dir / "huge.cfg", huge);
    QVProperties props;
    EXPECT_TRUE(props.load((dir / "huge.cfg").c_str()));
    EXPECT_STREQ(props.getProperty("after"), "2");

    std::string binary;
    // Since 37 is odd, (i * 37) & 0xff runs through all 256 byte values, each 16 times in 4096
    // bytes, NUL and newline included.
    for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 37) & 0xff));
    binary += "\nok=1\n";
    qvtest::writeFile(dir / "bin.cfg", binary);
    QVProperties bin;
    EXPECT_TRUE(bin.load((dir / "bin.cfg").c_str()));
    EXPECT_STREQ(bin.getProperty("ok"), "1");
}

// A second load merges into the store: keys found only in the first file stay, and shared keys
// take the second file's value.
TEST(QVProperties, LoadingSecondFileOverridesShared) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "1.cfg", "only1=a\nboth=first\n");
    qvtest::writeFile(dir / "2.cfg", "only2=b\nboth=second\n");
    QVProperties props;
    ASSERT_TRUE(props.load((dir / "1.cfg").c_str()));
    ASSERT_TRUE(props.load((dir / "2.cfg").c_str()));
    EXPECT_STREQ(props.getProperty("only1"), "a");
    EXPECT_STREQ(props.getProperty("only2"), "b");
    EXPECT_STREQ(props.getProperty("both"), "second");
}

TEST(QVProperties, MissingFileLeavesStoreUnchanged) {
    qvtest::TempDir dir;
    QVProperties props;
    props.setProperty("keep", "1");
    // A file that cannot be opened makes load return false and adds nothing to the store.
    EXPECT_FALSE(props.load((dir / "absent.cfg").c_str()));
    // A directory opens but cannot be read: the read error ends the file, which still counts as read.
    EXPECT_TRUE(props.load(dir.path().c_str()));
    EXPECT_STREQ(props.getProperty("keep"), "1");
}

// setProperty replaces the value of an existing name. Removing an absent name does nothing, and
// clear empties the store.
TEST(QVProperties, StoreOperations) {
    QVProperties props;
    EXPECT_EQ(props.getProperty("a"), nullptr);
    props.setProperty("a", "1");
    props.setProperty("b", "2");
    props.setProperty("a", "3");
    EXPECT_STREQ(props.getProperty("a"), "3");
    props.remove("absent");
    props.remove("a");
    EXPECT_EQ(props.getProperty("a"), nullptr);
    EXPECT_STREQ(props.getProperty("b"), "2");
    props.clear();
    EXPECT_EQ(props.getProperty("b"), nullptr);

    // Changing the caller's buffer after setProperty leaves the stored text as it was, so the
    // value is stored as a copy.
    char value[] = "copied";
    props.setProperty("c", value);
    value[0] = 'X';
    EXPECT_STREQ(props.getProperty("c"), "copied");
}

struct NullCase {
    const char* label;
    std::function<void()> call;
    const char* message;
};

// Each null argument throws an assertion with code 1, no detail, and a message naming the checked
// expression.
TEST(QVProperties, NullArgumentsThrowAssertions) {
    QVProperties props;
    QVProperty prop("n", "v");
    const NullCase cases[] = {
        {"setValue", [&] { prop.setValue(nullptr); }, "ASSERT (value) in qvutils/src/QVProperties at line 68."},
        {"copy", [] { QVProperty::copy(nullptr); }, "ASSERT (str) in qvutils/src/QVProperties at line 78."},
        {"property name", [] { QVProperty p(nullptr, "v"); }, "ASSERT (str) in qvutils/src/QVProperties at line 78."},
        {"load", [&] { props.load(nullptr); }, "ASSERT (filename) in qvutils/src/QVProperties at line 97."},
        {"getProperty", [&] { props.getProperty(nullptr); }, "ASSERT (name) in qvutils/src/QVProperties at line 133."},
        {"setProperty name", [&] { props.setProperty(nullptr, "v"); },
         "ASSERT (name) in qvutils/src/QVProperties at line 148."},
        {"setProperty value", [&] { props.setProperty("n", nullptr); },
         "ASSERT (value) in qvutils/src/QVProperties at line 149."},
        {"remove", [&] { props.remove(nullptr); }, "ASSERT (name) in qvutils/src/QVProperties at line 165."},
    };
    // "n" is set before the failing calls so the test can check afterwards that none of them
    // changed it; prop.value is checked the same way.
    props.setProperty("n", "kept");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const QVAssertionException& e) {
            EXPECT_EQ(e.message, c.message);
            EXPECT_EQ(e.code, 1);
            EXPECT_FALSE(e.hasDetail);
        }
    }
    EXPECT_STREQ(props.getProperty("n"), "kept");
    EXPECT_STREQ(prop.value, "v");
}

// trim cuts blanks, tabs, "\r" and "\n" at both ends and returns a pointer into the same buffer.
// An all-blank buffer gives an empty string, and an empty one comes back as the same pointer.
// skipWhiteSpaces moves past leading blanks only, and replace changes every occurrence in place.
TEST(QVProperties, TextHelpers) {
    char blank[] = " \t\n ";
    char* t = QVProperties::trim(blank);
    EXPECT_EQ(*t, '\0');
    char empty[] = "";
    EXPECT_EQ(QVProperties::trim(empty), empty);
    char padded[] = "  a b \r\n";
    EXPECT_STREQ(QVProperties::trim(padded), "a b");
    char lead[] = " \tx ";
    EXPECT_STREQ(QVProperties::skipWhiteSpaces(lead), "x ");
    char quotes[] = "\"a\"b\"";
    QVProperties::replace(quotes, '"', ' ');
    EXPECT_STREQ(quotes, " a b ");
}

// Each call returns the next item with its blanks trimmed and moves the cursor past the separator.
// Once no separator remains, it returns null and leaves the cursor where it was, so the last item
// "three " has to be read through the cursor itself.
TEST(QVProperties, GetNextValueWalksSeparatedItems) {
    char list[] = " one , two ,three ";
    char* cursor = list;
    char* first = QVProperties::getNextValue(cursor, ',');
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "one");
    char* second = QVProperties::getNextValue(cursor, ',');
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second, "two");
    char* before = cursor;
    EXPECT_EQ(QVProperties::getNextValue(cursor, ','), nullptr);
    EXPECT_EQ(cursor, before);
    EXPECT_STREQ(cursor, "three ");

    // Two adjacent separators each yield an empty item, not a skipped one.
    char adjacent[] = ",,x";
    cursor = adjacent;
    EXPECT_STREQ(QVProperties::getNextValue(cursor, ','), "");
    EXPECT_STREQ(QVProperties::getNextValue(cursor, ','), "");
    EXPECT_STREQ(cursor, "x");
}

}  // namespace
