// Task-file names: what Parse accepts, the fields it reads, and the canonical names composed back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <sys/stat.h>

#include "fileparser.h"
#include "taskname.h"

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

// The grammar's split, step by step as the rules give it, for names of every shape: the usual
// shape is split in one pass, any other one the long way, and both must agree with the rules.
TEST(FileParser, SplitFollowsTheGrammarForNamesOfEveryShape) {
    auto byTheRules = [](const std::string& text, korven::TaskNameParts& parts) {
        parts = korven::TaskNameParts();
        const size_t dot = text.find('.');
        if (dot == std::string::npos) return false;
        parts.priority = std::string_view(text).substr(0, dot);
        std::string_view middle = std::string_view(text).substr(dot + 1), rest;
        const size_t next = middle.find('.');
        const bool hasRest = next != std::string_view::npos;
        if (hasRest) {
            rest = middle.substr(next + 1);
            middle = middle.substr(0, next);
        }
        const size_t underscore = middle.find('_');
        if (underscore != std::string_view::npos) {
            parts.hasRetry = true;
            parts.retry = middle.substr(underscore + 1);
            middle = middle.substr(0, underscore);
        }
        parts.stamp = middle;
        if (!hasRest) return true;
        const size_t last = rest.rfind('.');
        const std::string_view extension = last == std::string_view::npos ? rest : rest.substr(last + 1);
        const char* kExtensions[] = {"sh", "so", "class"};
        for (int type = 0; type < 3; ++type) {
            if (extension != kExtensions[type]) continue;
            parts.type = type;
            parts.hasName = last != std::string_view::npos;
            parts.name = parts.hasName ? rest.substr(0, last) : std::string_view();
            return true;
        }
        parts.hasName = true;
        parts.name = rest;
        return true;
    };
    std::mt19937 random(36);
    const std::string kPieces[] = {"0", "7", "0005", ".", "_", "_12", "20240101120000", "2024010112000", "a", "sh",
                                   "so", "class", ".sh", "x"};
    for (int i = 0; i < 20000; ++i) {
        std::string name;
        for (int n = static_cast<int>(random() % 7); n >= 0; --n) name += kPieces[random() % 14];
        SCOPED_TRACE(name);
        korven::TaskNameParts got, expected;
        ASSERT_EQ(korven::SplitTaskName(name.c_str(), got), byTheRules(name, expected));
        EXPECT_EQ(got.priority, expected.priority);
        EXPECT_EQ(got.stamp, expected.stamp);
        EXPECT_EQ(got.hasRetry, expected.hasRetry);
        EXPECT_EQ(got.retry, expected.retry);
        EXPECT_EQ(got.hasName, expected.hasName);
        EXPECT_EQ(got.name, expected.name);
        EXPECT_EQ(got.type, expected.type);
    }
}

TEST(FileParser, YearBeyond9999CannotBeComposed) {
    FileParser p(1, static_cast<time_t>(253402300800LL) /* year 10000 */, TASK_SH, 0, "x");
    EXPECT_EQ(p.CreateFileName(), nullptr);
}

// Stamps in time zones with offset changes (daylight saving, half-hour steps, a change at
// midnight): every stamp must read as mktime reads it and every time be composed as localtime_r
// shows it, also next to and inside a change, and a change of TZ takes effect at once.
class LocalStamps : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        m_hadTz = tz != nullptr;
        if (tz) m_tz = tz;
    }
    void TearDown() override {
        if (m_hadTz)
            setenv("TZ", m_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void UseZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    static time_t Mktime(const char* stamp) {
        int year, month, day, hour, minute, second;
        sscanf(stamp, "%4d%2d%2d%2d%2d%2d", &year, &month, &day, &hour, &minute, &second);
        struct tm broken = {};
        broken.tm_year = year - 1900;
        broken.tm_mon = month - 1;
        broken.tm_mday = day;
        broken.tm_hour = hour;
        broken.tm_min = minute;
        broken.tm_sec = second;
        broken.tm_isdst = -1;
        return mktime(&broken);
    }
    // Every 7 minutes and 13 seconds from `from` (a time) for `hours`, each stamp as mktime reads it.
    static void Sweep(const char* zone, time_t from, int hours) {
        UseZone(zone);
        FileParser parser("x");
        for (time_t t = from; t < from + hours * 3600; t += 7 * 60 + 13) {
            struct tm local;
            ASSERT_NE(localtime_r(&t, &local), nullptr);
            char stamp[32];
            snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
            // Composed, the time shows the stamp localtime_r gives, next to a change as well.
            std::unique_ptr<char[]> name(FileParser(1, t, TASK_SH, 0, "x").CreateFileName());
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(std::string(name.get() + 5, 14), stamp) << zone << " " << t;
            // Also other hours and half hours of the same day, some in gaps or repeated hours.
            for (int shift : {0, 1, 2}) {
                std::string shifted = stamp;
                if (shift == 1) shifted[8] = static_cast<char>('0' + (shifted[8] == '2' ? 0 : 1)), shifted[9] = '0';
                if (shift == 2) shifted[10] = '3';
                time_t before = Mktime(shifted.c_str());
                time_t read = parser.ConvertDateTime(shifted.c_str());
                time_t after = Mktime(shifted.c_str());
                // A stamp that shows twice (or in a gap) may read either way, as mktime's may.
                EXPECT_TRUE(read == before || read == after) << zone << " " << shifted << ": " << read << " vs " << before;
            }
        }
    }

private:
    bool m_hadTz = false;
    std::string m_tz;
};

TEST_F(LocalStamps, ReadAsMktimeAcrossOffsetChanges) {
    struct Zone {
        const char* tz;
        bool file;   // names a zone file, skipped where the zone data is not installed
    };
    const Zone zones[] = {
        {"UTC0", false},
        {"CET-1CEST,M3.5.0,M10.5.0/3", false},
        {"Europe/Berlin", true},
        {"Australia/Lord_Howe", true},   // half-hour daylight saving
        {"America/Sao_Paulo", true},     // changes at midnight in 2018
        {"America/New_York", true},
    };
    // Around the changes of 2024 and 2018 and across whole weeks.
    const time_t starts[] = {1711670400 /* 2024-03-29 */, 1712361600 /* 2024-04-06 */, 1727740800 /* 2024-10-01 */,
                             1729814400 /* 2024-10-25 */, 1541203200 /* 2018-11-03 */, 1550880000 /* 2019-02-23 */};
    for (const Zone& zone : zones) {
        struct stat st;
        if (zone.file && stat(("/usr/share/zoneinfo/" + std::string(zone.tz)).c_str(), &st) != 0) continue;
        for (time_t start : starts) Sweep(zone.tz, start, 4 * 24);
    }
}

TEST_F(LocalStamps, DaylightSavingMovesTheOffset) {
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    const struct {
        const char* stamp;
        time_t utc;
    } cases[] = {
        {"20240331015959", 1711846799},   // 00:59:59 UTC, the last second of winter time
        {"20240331030000", 1711846800},   // the next second, in summer time
        {"20240701120000", 1719828000},   // 10:00 UTC
        {"20241027015959", 1729987199},   // 23:59:59 UTC, summer time
        {"20241027040000", 1729998000},   // 03:00 UTC, winter time again
        {"20241201120000", 1733050800},   // 11:00 UTC
    };
    FileParser parser("x");
    for (const auto& c : cases) EXPECT_EQ(parser.ConvertDateTime(c.stamp), c.utc) << c.stamp;
}

TEST_F(LocalStamps, ANewZoneTakesEffectAtOnce) {
    FileParser parser("x");
    UseZone("UTC0");
    EXPECT_EQ(parser.ConvertDateTime("20240701120000"), 1719835200);
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(parser.ConvertDateTime("20240701120000"), 1719828000);
    UseZone("UTC0");
    EXPECT_EQ(parser.ConvertDateTime("20240701120000"), 1719835200);
    // A time composed again within the same second shows the new zone's stamp.
    for (const auto& [zone, stamp] : {std::pair<const char*, const char*>{"UTC0", "20240701120000"},
                                      {"CET-1CEST,M3.5.0,M10.5.0/3", "20240701140000"},
                                      {"UTC0", "20240701120000"}}) {
        UseZone(zone);
        std::unique_ptr<char[]> name(FileParser(1, 1719835200, TASK_SH, 0, nullptr).CreateFileName());
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name.get() + 5, 14), stamp) << zone;
    }
    // A name read and composed again keeps its stamp in either zone.
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        UseZone(zone);
        FileParser p("0001.20241027023000.x.sh");
        std::unique_ptr<char[]> name(p.CreateFileName());
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name.get(), "0001.20241027023000_0.x.sh") << zone;
    }
}

}  // namespace
