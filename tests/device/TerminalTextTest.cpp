// Text from outside as a terminal is given it: whatever the terminal would obey, or whatever would
// turn the line around, is shown as a visible escape; every other valid character passes as it is.

#include "TerminalText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{
using tevra::terminalText;

// Feeds terminalText strings with known results and compares its output byte for byte. The first
// test walks a table of whole strings: plain text, control sequences, direction marks and broken
// UTF-8. The second builds each code point below U+00A0 by itself and derives the expected escape
// from its number. The hex helper serves the table test, adding the bytes really returned to a
// failure message.
std::string hex (const std::string& text)
{
    std::string out;
    // Two hex digits, a space and the terminating zero fill it exactly.
    char digits[4];
    // The byte must be unsigned: a signed char holding 0x9b would be widened to a negative int and
    // print as more than two digits.
    for (unsigned char byte : text)
        std::snprintf (digits, sizeof (digits), "%02x ", byte), out += digits;
    return out;
}

TEST (TerminalText, ShowsWhatATerminalWouldObeyEscapedAndPassesTheRest)
{
    struct Case
    {
        const char* what;
        std::string sent;
        std::string shown;
    };

    const Case cases[] = {
        { "plain", "PL1A87000042 2.1", "PL1A87000042 2.1" },
        { "empty", "", "" },
        { "printable ASCII", " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~" },
        { "Chinese", u8"固件 音色 升级成功！", u8"固件 音色 升级成功！" },
        { "four bytes", "\xf0\x9f\x8e\xb9 \xf4\x8f\xbf\xbf", "\xf0\x9f\x8e\xb9 \xf4\x8f\xbf\xbf" },
        { "OSC title", "2.1\x1b]0;X\a", "2.1\\x1b]0;X\\x07" },
        { "CSI", "\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred" },
        { "NUL", std::string ("a\0b", 3), "a\\x00b" },
        { "line breaks and tabs", "a\nb\rc\td", "a\\x0ab\\x0dc\\x09d" },
        { "backspace, form feed, vertical tab", "\b\f\v", "\\x08\\x0c\\x0b" },
        { "last C0 and DEL", "\x1f\x7f", "\\x1f\\x7f" },
        { "C1: first, CSI, OSC, last", "\xc2\x80\xc2\x9b\xc2\x9d\xc2\x9f", "\\u0080\\u009b\\u009d\\u009f" },
        { "after C1", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9" },
        { "embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
          "\\u202a\\u202b\\u202c\\u202d\\u202e" },
        { "right-to-left override in a name", "\xe2\x80\xae" "nib.exe", "\\u202enib.exe" },
        { "isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069" },
        { "marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c" },
        { "line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029" },
        { "neighbours of the marks pass", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b",
          "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b" },
        { "bytes that are not UTF-8", "\x80\xbf\xfe\xff", "\\x80\\xbf\\xfe\\xff" },
        { "a lone C1 byte", "\x9b" "2J", "\\x9b2J" },
        { "cut short at the end", "ok\xe5\x9b", "ok\\xe5\\x9b" },
        { "cut short before ASCII", "\xe5\x9b" "A", "\\xe5\\x9bA" },
        { "overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf" },
        { "surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80" },
        { "beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80" },
        { "a backslash stays one", "C:\\x1b", "C:\\x1b" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (terminalText (c.sent), c.shown) << hex (terminalText (c.sent));
    }
}

// Every code point below U+00A0 but the printable ASCII ones is shown escaped, each alone.
TEST (TerminalText, EveryControlIsShownAsItsOwnEscape)
{
    for (unsigned c = 0; c < 0xa0; ++c)
    {
        SCOPED_TRACE (c);
        std::string sent;
        // The count constructor keeps the zero byte for c = 0, where a C string would come out
        // empty.
        if (c < 0x80)
            sent = std::string (1, static_cast<char> (c));
        else
            sent = { static_cast<char> (0xc0 | (c >> 6)), static_cast<char> (0x80 | (c & 0x3f)) };

        char escape[8];
        std::snprintf (escape, sizeof (escape), c < 0x80 ? "\\x%02x" : "\\u%04x", c);
        // DEL, 0x7f, lies just past the printable range and must be escaped.
        const bool printable = c >= 0x20 && c < 0x7f;
        EXPECT_EQ (terminalText (sent), printable ? sent : std::string (escape));
    }
}
} // namespace
