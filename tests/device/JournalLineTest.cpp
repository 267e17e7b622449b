// One journal line as JSON and back: lines of every odd shape are records of ours or not, texts
// come back byte for byte, numbers beyond any range count as absent.

#include "Journal.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using tevra::JournalRecord;

const std::string head = R"({"time":"2026-03-02T10:15:30.123Z","frontEnd":"tevra-flash","outcome":"written")";

JournalRecord record (const std::string& serial)
{
    JournalRecord r;
    r.time = "2026-03-02T10:15:30.123Z";
    r.frontEnd = "window";
    r.model = "Plimo";
    r.serial = serial;
    r.outcome = "written";
    return r;
}

TEST (JournalLine, OddLinesAreRecordsOrNot)
{
    const struct Case
    {
        std::string line;
        bool record;
        std::string serial = {};  // of a record
    } cases[] = {
        { head + "}", true },
        { "  \t" + head + " } \r", true },                                       // blanks around
        { head + R"(,"serial":"A","serial":"B"})", true, "B" },                   // the last of a key
        { head + R"(,"serial":5,"extra":[1]})", false },                          // an array
        { "[" + head + "}]", false },
        { head + R"(,"replyStatus":{"value":{}}})", false },                      // an object too deep
        { head + R"(,"serial":"A\u0000B\/\u00e9\ud83c\udfb9"})", true, std::string ("A\0B/\xc3\xa9\xf0\x9f\x8e\xb9", 10) },
        { head + R"(,"serial":"\ud83c"})", false },                               // a lone surrogate
        { head + R"(,"serial":"\udfb9"})", false },
        { head + R"(,"serial":"\x41"})", false },                                 // an unknown escape
        { head + ",\"serial\":\"a\tb\"}", false },                                // a raw control
        { head + ",\"serial\":\"a\x7f\xc2\x85\"}", true, "a\x7f\xc2\x85" },       // DEL and C1 stay
        { head + R"(,"size":01})", false },                                       // not JSON numbers
        { head + R"(,"size":+1})", false },
        { head + R"(,"size":Infinity})", false },
        { head + R"(,"size":1}x)", false },                                       // after the object
        { head + R"(,"size":1,})", false },
        { head + R"(,"size":1 // note)" "\n}", false },                           // no comments
        { "\xef\xbb\xbf" + head + "}", false },                                   // a byte order mark
        { head, false },                                                          // torn
        { R"({"time":"t","frontEnd":"window"})", false },                         // no outcome
        { R"({"time":"","frontEnd":"window","outcome":"written"})", false },
        { R"({"time":1,"frontEnd":"window","outcome":"written"})", false },
        { R"("just a string")", false },
        { "", false },
    };

    for (const auto& c : cases)
    {
        const auto parsed = tevra::parseJournalLine (c.line);
        EXPECT_EQ (parsed.has_value(), c.record) << c.line;
        if (parsed && c.record)
        {
            EXPECT_EQ (parsed->serial, c.serial) << c.line;
        }
    }
}

// Raw bytes that are not UTF-8 in a line of someone else's are read as they stand; one that also
// holds the code points standing in for them has them as U+FFFD.
TEST (JournalLine, BytesThatAreNotUtf8AreReadAsTheyStand)
{
    const struct Case
    {
        std::string serial;  // as it stands in the line
        std::string read;
    } cases[] = {
        { "bad\xff\xfe\x80.bin", "bad\xff\xfe\x80.bin" },
        { "\xe5\x9b", "\xe5\x9b" },                                 // cut short
        { "\xc0\xaf\xed\xa0\x80", "\xc0\xaf\xed\xa0\x80" },         // overlong, a surrogate
        { "\xf4\x8f\xbe\x80\xff", "\xf4\x8f\xbe\x80\xef\xbf\xbd" },  // U+10FF80 itself
        { "\\udbff\\udf80\xff", "\xf4\x8f\xbe\x80\xef\xbf\xbd" },
        { "\\uDBFF\\uDFFF\xff", "\xf4\x8f\xbf\xbf\xef\xbf\xbd" },
    };

    for (const auto& c : cases)
    {
        const auto line = head + ",\"serial\":\"" + c.serial + "\"}";
        const auto parsed = tevra::parseJournalLine (line);
        ASSERT_TRUE (parsed.has_value()) << line;
        EXPECT_EQ (parsed->serial, c.read) << line;
    }

    // Outside a string such a byte is no JSON.
    EXPECT_FALSE (tevra::parseJournalLine (head + ",\xff\"serial\":\"A\"}").has_value());
}

// However large a number, it counts as absent; a line with more of them than any record of ours
// has numbers is not one.
TEST (JournalLine, NumbersBeyondADoubleAreAbsent)
{
    const auto parsed = tevra::parseJournalLine (head + R"(,"size":1e5000,"serial":"S","code":-1e99999,"seconds":2e308,)"
                                                        R"("replyStatus":{"value":3,"pages":1,"of":1e400,"commands":0}})");
    ASSERT_TRUE (parsed.has_value());
    EXPECT_EQ (parsed->serial, "S");
    EXPECT_EQ (parsed->size, 0u);
    EXPECT_EQ (parsed->code, 0);
    EXPECT_EQ (parsed->seconds, 0);
    EXPECT_EQ (parsed->replyStatus.value, 0);

    std::string many = head;
    for (int i = 0; i < 16; ++i)
        many += ",\"n" + std::to_string (i) + "\":1e999";
    EXPECT_TRUE (tevra::parseJournalLine (many + "}").has_value());
    EXPECT_FALSE (tevra::parseJournalLine (many + ",\"more\":1e999}").has_value());
}

// What the writer makes: the keys in their order, controls escaped, the rest of UTF-8 as it is,
// bytes that are not UTF-8 as U+FFFD, seconds to the millisecond.
TEST (JournalLine, TheWrittenLine)
{
    auto r = record (std::string ("a\0\x01\x1f\"\\\n", 7) + "\xe5\x9b\xba\xff");
    r.size = 4096;
    r.code = -4;
    r.seconds = 1.23456;
    const auto line = tevra::journalLine (r);
    EXPECT_EQ (line, R"({"time":"2026-03-02T10:15:30.123Z","frontEnd":"window","model":"Plimo",)"
                     R"("serial":"a\u0000\u0001\u001f\"\\\n)" "\xe5\x9b\xba\xef\xbf\xbd"
                     R"(","busPath":"","target":"","releaseBefore":null,"releaseAfter":null,"afterRestart":null,)"
                     R"("file":"","size":4096,)"
                     R"("sha256":"","source":"local file","catalogueVersion":null,"outcome":"written","cause":"",)"
                     R"("detail":"","code":-4,"seconds":1.235})" "\n");

    const auto back = tevra::parseJournalLine (line.substr (0, line.size() - 1));
    ASSERT_TRUE (back.has_value());
    EXPECT_EQ (back->serial, std::string ("a\0\x01\x1f\"\\\n", 7) + "\xe5\x9b\xba\xef\xbf\xbd");
    EXPECT_DOUBLE_EQ (back->seconds, 1.235);
}
} // namespace
