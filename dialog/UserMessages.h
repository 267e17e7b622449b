// The program's message boxes, and what the window tells the user on stderr. The lines on
// stderr come from the screen log (app/ScreenLog.h), which reads the windows after they are
// painted, so that a user who started the program from a terminal (or support reading the
// journal) sees what the window shows.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace tevra
{
// A component that paints its own text (a message box paints its message) carries the text
// under this property, for the screen log to read.
inline constexpr const char* shownTextProperty = "tevraShownText";

// Which button of a box Return presses and which has the focus when it opens. Escape always
// presses "取消".
enum class BoxDefault { confirm, cancel };

// The program's warning box: no title, the buttons "确认" (result 1) and "取消" (result 0).
// The box carries its message under shownTextProperty. Call on the message thread. By keyboard:
// Return presses the default button (or the one Tab has moved to), Space the focused one.
//
// With `over` in a window, the box is a child window of that window, centred in it: it is
// then whole, over the window and focused under any window manager (see the .cpp for why).
// Without one it is a window of its own, centred on the screen.
void openWarningBox (const juce::String& text, std::function<void (int)> onResult, juce::Component* over = nullptr,
                     BoxDefault defaultButton = BoxDefault::confirm);
} // namespace tevra
