// Text from outside (an instrument's descriptors, the catalogue, the journal, what a window
// shows) as it may be given to a terminal, and the UTF-8 reading it rests on.
#pragma once

#include <cstdint>
#include <string>

namespace tevra
{
constexpr int32_t notUtf8 = -1;

// The code point that starts at text[at], moving at past it; notUtf8 for a byte that does not
// start a valid sequence (an overlong form, a surrogate, beyond U+10FFFF, cut short), and at
// then moves past that byte alone.
int32_t nextCodePoint (const std::string& text, size_t& at);

// The text with everything a terminal would obey, or that would turn the line around, made
// visible: C0 controls (line breaks and tabs too: the text is one field of a line), DEL and
// bytes that are not valid UTF-8 as \xNN; C1 controls, bidirectional controls and the line and
// paragraph separators as \uNNNN. Every other valid character, Chinese included, stays as it is.
std::string terminalText (const std::string& text);
} // namespace tevra
