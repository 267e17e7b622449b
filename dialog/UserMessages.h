// What the window tells the user is also written to stderr, one line each, so that a user who
// started the program from a terminal (or support reading the journal) sees the same messages.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace tevra
{
// Writes "TevraProgrammer: <text>" to stderr; line breaks in the text become spaces.
void logShown (const juce::String& text);

// The program's warning box: no title, the buttons "确认" (result 1) and "取消" (result 0).
// Logged when it opens. Call on the message thread.
void openWarningBox (const juce::String& text, std::function<void (int)> onResult);
} // namespace tevra
