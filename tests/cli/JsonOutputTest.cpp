// The JSON lines of tevra-flash carry every character exactly, with only the escapes JSON knows.

#include "cli/Output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace
{
using namespace tevra::cli;

// Sends the text through the real printLine as the value of a member "v" and returns what reached
// standard output, so each expected string has that wrapper and the closing newline. GoogleTest
// allows one stdout capture at a time, so don't call this while another is open.
std::string printed (const std::string& text)
{
    testing::internal::CaptureStdout();
    printLine (json::object ({ { "v", json::text (text) } }));
    return testing::internal::GetCapturedStdout();
}

TEST (CliJsonLine, EveryControlCharacterIsAJsonEscape)
{
    for (unsigned c = 0; c < 0xa0; ++c)
    {
        SCOPED_TRACE (c);
        std::string text;
        if (c < 0x80)
            text = std::string (1, static_cast<char> (c));
        else
            text = { static_cast<char> (0xc0 | (c >> 6)), static_cast<char> (0x80 | (c & 0x3f)) };

        char escape[8];
        std::snprintf (escape, sizeof (escape), "\\u%04x", c);
        // Quote and backslash are tested first because they also lie in the printable range, which
        // would expect them unescaped.
        const std::string expected = c == '"'  ? "\\\""
                                   : c == '\\' ? "\\\\"
                                   : c == '\b' ? "\\b"
                                   : c == '\t' ? "\\t"
                                   : c == '\n' ? "\\n"
                                   : c == '\f' ? "\\f"
                                   : c == '\r' ? "\\r"
                                   : c >= 0x20 && c < 0x7f ? text
                                                           : std::string (escape);
        EXPECT_EQ (printed (text), "{\"v\": \"" + expected + "\"}\n");
    }
}

TEST (CliJsonLine, TextAroundANulStaysWholeAndSurrogatesArePairs)
{
    // The length is given because a plain C string would end at the first NUL.
    EXPECT_EQ (printed (std::string ("a\0b\0", 4)), "{\"v\": \"a\\u0000b\\u0000\"}\n");
    EXPECT_EQ (printed ("\a\\a \\udfff"), "{\"v\": \"\\u0007\\\\a \\\\udfff\"}\n");
    // U+1F3B9 needs the pair d83c dfb9. The last three bytes encode a lone surrogate, which UTF-8
    // forbids, so each becomes its own U+FFFD.
    EXPECT_EQ (printed ("\xe2\x80\xae\xf0\x9f\x8e\xb9\xed\xbf\xbf"), "{\"v\": \"\\u202e\\ud83c\\udfb9\\ufffd\\ufffd\\ufffd\"}\n");
}

// A device's text need not be UTF-8: what is not becomes U+FFFD (a sequence cut short, one for
// all of it), and printing never fails.
TEST (CliJsonLine, BytesThatAreNotUtf8BecomeReplacementCharacters)
{
    // Literals are split before A and B because a \x escape would take those letters as further
    // hex digits.
    const struct Case
    {
        std::string text, printed;
    } cases[] = {
        { "A\xff" "B", "A\\ufffdB" },
        { "\xe5\x9b", "\\ufffd" },                                  // cut short at the end
        { "\xe5\x9b" "A\xe5\x9b\xba", "\\ufffdA\\u56fa" },
        { "\xc0\xaf", "\\ufffd\\ufffd" },                          // overlong
        { "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd" },  // beyond U+10FFFF
        { "\x80\xbf\xfe", "\\ufffd\\ufffd\\ufffd" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (printed (c.text), "{\"v\": \"" + c.printed + "\"}\n") << c.printed;
}

TEST (CliJsonLine, MembersAndItemsAreSpacedAsAlways)
{
    testing::internal::CaptureStdout();
    // Seconds are rounded to three decimals and keep a fraction even when whole: 12.3456 gives
    // 12.346, 3 gives 3.0.
    printLine (json::object ({ { "a", json::array ({ 1, json::text ("x") }) },
                               { "b", json::object ({ { "c", json::Value() }, { "d", true } }) },
                               { "e", json::array ({}) },
                               { "f", json::object ({}) },
                               { "g", json::integer (-4) },
                               { "h", json::seconds (12.3456) },
                               { "i", json::seconds (3) } }));
    EXPECT_EQ (testing::internal::GetCapturedStdout(),
               "{\"a\": [1, \"x\"], \"b\": {\"c\": null, \"d\": true}, \"e\": [], \"f\": {}, \"g\": -4, \"h\": 12.346, \"i\": 3.0}\n");
}
} // namespace

// Durations come from the journal too, which anyone may have written.
TEST (CliDurationText, OddFiguresStayReadable)
{
    // Negative and NaN durations count as zero, and huge or infinite ones stop at 1,000,000,000 s,
    // which is 16666666 min 40 s.
    const struct { double seconds; const char* text; } cases[] = {
        { 0.0, "0 s" }, { 59.4, "59 s" }, { 61.0, "1 min 01 s" }, { -5.0, "0 s" },
        { std::nan (""), "0 s" }, { 1e300, "16666666 min 40 s" }, { HUGE_VAL, "16666666 min 40 s" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (tevra::cli::durationText (c.seconds), c.text) << c.seconds;
}
