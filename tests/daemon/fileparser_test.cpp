// Task-file names: what Parse accepts, the fields it reads, and the canonical names composed back.
#include <gtest/gtest.h>

#include <memory>

#include "fileparser.h"

namespace {

struct NameCase {
    const char* in;
    bool valid;
    int priority;
    int retry;
    const char* name;   // null: no name
    TaskType type;
    const char* canonical;
};

const NameCase kNames[] = {
    {"0005.20240101120000.job.sh", true, 5, 0, "job", TASK_SH, "0005.20240101120000_0.job.sh"},
    {"12345.20240101120000_3.x.so", true, 9999, 3, "x", TASK_SO, "9999.20240101120000_3.x.so"},
    {"0001.20240101120000.sh", true, 1, 0, nullptr, TASK_SH, "0001.20240101120000_0.sh"},
    {"0001.20240101120000", true, 1, 0, nullptr, TASK_SH, "0001.20240101120000_0.sh"},
    {"0001.20240101120000.report.txt", true, 1, 0, "report.txt", TASK_SH, "0001.20240101120000_0.report.txt.sh"},
    {"0002.20241301120000.a.b.class", true, 2, 0, "a.b", TASK_CLASS, "0002.20250101120000_0.a.b.class"},
    {"5.20240101120000.x.sh", true, 5, 0, "x", TASK_SH, "0005.20240101120000_0.x.sh"},
    {"0001.20240101120000_007.x.sh", true, 1, 7, "x", TASK_SH, "0001.20240101120000_7.x.sh"},
    {"0001.20240101120000.x.SH", true, 1, 0, "x.SH", TASK_SH, "0001.20240101120000_0.x.SH.sh"},
    {"99999999999999999999999.20240101120000.x.so", true, 9999, 0, "x", TASK_SO, "9999.20240101120000_0.x.so"},
    {"0010.20240101120000.class", true, 10, 0, nullptr, TASK_CLASS, "0010.20240101120000_0.class"},
    {"0010.20240101120000.so", true, 10, 0, nullptr, TASK_SO, "0010.20240101120000_0.so"},
    {"0003.20240101120000.a b;$(x).sh", true, 3, 0, "a b;$(x)", TASK_SH, "0003.20240101120000_0.a b;$(x).sh"},
    // Rejected names keep the failure values.
    {"abc.20240101120000.x.sh", false, 9999, 0, nullptr, TASK_SH, nullptr},
    {"0001.2024010112000.x.sh", false, 1, 0, nullptr, TASK_SH, nullptr},
    {"0001.18991231235959.x.sh", false, 1, 0, nullptr, TASK_SH, nullptr},
    {"0001.20240101120000_.x.sh", false, 1, 0, nullptr, TASK_SH, nullptr},
    {"0001.20240101120000_x1.x.sh", false, 1, 0, nullptr, TASK_SH, nullptr},
    {"0001.", false, 1, 0, nullptr, TASK_SH, nullptr},
    {"notes", false, 9999, 0, nullptr, TASK_SH, nullptr},
    {"", false, 9999, 0, nullptr, TASK_SH, nullptr},
    {".0001.20240101120000.x.sh", false, 9999, 0, nullptr, TASK_SH, nullptr},
    {"-001.20240101120000.x.sh", false, 9999, 0, nullptr, TASK_SH, nullptr},
    {"0001.20240101120000_99999999999.x.sh", false, 1, 0, nullptr, TASK_SH, nullptr},
    {"0001.2024010112000a.x.sh", false, 1, 0, nullptr, TASK_SH, nullptr},
    {"0001.19000100000000.x.sh", false, 1, 0, nullptr, TASK_SH, nullptr},   // normalises into 1899
    {"0001.19000101000000.x.sh", true, 1, 0, "x", TASK_SH, "0001.19000101000000_0.x.sh"},
};

TEST(FileParser, ParsesAndComposesNames) {
    for (const auto& c : kNames) {
        SCOPED_TRACE(c.in);
        FileParser p(c.in);
        EXPECT_EQ(p.m_bValid, c.valid);
        EXPECT_EQ(p.m_nPriority, c.priority);
        EXPECT_EQ(p.m_nRetry, c.retry);
        EXPECT_EQ(p.m_eType, c.type);
        if (c.name)
            EXPECT_STREQ(p.m_strName, c.name);
        else
            EXPECT_EQ(p.m_strName, nullptr);
        if (!c.valid) continue;
        std::unique_ptr<char[]> canonical(p.CreateFileName());
        ASSERT_NE(canonical, nullptr);
        EXPECT_STREQ(canonical.get(), c.canonical);
        // A canonical name reads back to itself.
        FileParser again(canonical.get());
        std::unique_ptr<char[]> twice(again.CreateFileName());
        EXPECT_STREQ(twice.get(), c.canonical);
    }
}

TEST(FileParser, NullNameIsRejected) {
    FileParser p(nullptr);
    EXPECT_FALSE(p.m_bValid);
    EXPECT_EQ(p.m_tTime, -1);
}

TEST(FileParser, ReparseReplacesEveryField) {
    FileParser p("0005.20240101120000_2.job.so");
    ASSERT_TRUE(p.m_bValid);
    p.Parse("garbage");
    EXPECT_FALSE(p.m_bValid);
    EXPECT_EQ(p.m_nRetry, 0);
    EXPECT_EQ(p.m_eType, TASK_SH);
    EXPECT_EQ(p.m_strName, nullptr);
}

TEST(FileParser, ConvertDateTimeThrowsCodes) {
    FileParser p("x");
    EXPECT_THROW(p.ConvertDateTime("2024010112000"), int);
    try {
        p.ConvertDateTime("18991231235959");
        FAIL();
    } catch (int code) {
        EXPECT_EQ(code, 4);
    }
    try {
        p.ConvertDateTime("2024-101120000");
        FAIL();
    } catch (int code) {
        EXPECT_EQ(code, 3);
    }
}

TEST(FileParser, FieldsConstructorClampsPriorityAndCopiesName) {
    char name[] = "abc";
    FileParser p(12000, 0, TASK_CLASS, 4, name);
    name[0] = 'x';
    EXPECT_EQ(p.m_nPriority, 9999);
    EXPECT_STREQ(p.m_strName, "abc");
    FileParser fromName("0001.20240101120000.a.sh");
    FileParser built(7, fromName.m_tTime, TASK_SO, 12, "job");
    std::unique_ptr<char[]> composed(built.CreateFileName());
    EXPECT_STREQ(composed.get(), "0007.20240101120000_12.job.so");
}

TEST(FileParser, YearBeyond9999CannotBeComposed) {
    FileParser p(1, static_cast<time_t>(253402300800LL) /* year 10000 */, TASK_SH, 0, "x");
    EXPECT_EQ(p.CreateFileName(), nullptr);
}

}  // namespace
