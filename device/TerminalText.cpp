/*
 * Turns text into a form that a terminal prints without acting on it. terminalText walks the
 * string through nextCodePoint, which checks and decodes one sequence at a time, and copies the
 * original bytes or writes an escape in their place. A bad byte moves the position by one, so the
 * walk ends and reading resumes at the very next byte.
 */
#include "TerminalText.h"

#include <cstdio>

namespace tevra
{
int32_t nextCodePoint (const std::string& text, size_t& at)
{
    const auto lead = static_cast<unsigned char> (text[at]);
    const int length = lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : (lead & 0xf8) == 0xf0 ? 4 : 0;

    if (length == 0 || at + static_cast<size_t> (length) > text.size())
        return ++at, notUtf8;

    // Keeps the payload bits of the lead byte: the mask is 0x1f, 0x0f and 0x07 for lengths 2, 3
    // and 4.
    int32_t codePoint = length == 1 ? lead : lead & (0x3f >> (length - 1));
    for (int i = 1; i < length; ++i)
    {
        const auto next = static_cast<unsigned char> (text[at + static_cast<size_t> (i)]);
        if ((next & 0xc0) != 0x80)
            return ++at, notUtf8;
        codePoint = (codePoint << 6) | (next & 0x3f);
    }

    // Indexed by length; C0 80 decodes to 0, below 0x80, and is refused as overlong.
    static const int32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (codePoint < smallest[length] || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
        return ++at, notUtf8;

    at += static_cast<size_t> (length);
    return codePoint;
}

namespace
{
bool shownEscaped (int32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f)
        || c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}
} // namespace

std::string terminalText (const std::string& text)
{
    std::string shown;
    shown.reserve (text.size());

    for (size_t at = 0; at < text.size();)
    {
        const size_t start = at;
        const int32_t c = nextCodePoint (text, at);

        if (c != notUtf8 && ! shownEscaped (c))
        {
            shown.append (text, start, at - start);
            continue;
        }

        char escape[16];
        if (c == notUtf8 || c < 0x80)
            std::snprintf (escape, sizeof (escape), "\\x%02x", static_cast<unsigned char> (text[start]));
        else
            std::snprintf (escape, sizeof (escape), "\\u%04x", static_cast<unsigned> (c));
        shown += escape;
    }

    return shown;
}
} // namespace tevra
