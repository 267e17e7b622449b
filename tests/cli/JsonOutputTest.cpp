// The JSON lines of tevra-flash carry every character exactly, with only the escapes JSON knows.

#include "cli/Output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{
using namespace tevra::cli;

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
    EXPECT_EQ (printed (std::string ("a\0b\0", 4)), "{\"v\": \"a\\u0000b\\u0000\"}\n");
    EXPECT_EQ (printed ("\a\\a \\udfff"), "{\"v\": \"\\u0007\\\\a \\\\udfff\"}\n");
    EXPECT_EQ (printed ("\xe2\x80\xae\xf0\x9f\x8e\xb9\xed\xbf\xbf"), "{\"v\": \"\\u202e\\ud83c\\udfb9\\ufffd\\ufffd\\ufffd\"}\n");
}
} // namespace
