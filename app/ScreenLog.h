// Writes to stderr what the program's windows show, as a person reads them: a line
// "TevraProgrammer: <text>" for each text that has come on screen and "TevraProgrammer: gone:
// <text>" for each that has left it. Users who start the program from a terminal, support
// reading the journal and the end-to-end tests read the window through these lines. A text
// that holds what a terminal would obey (controls, bidirectional marks) has those shown escaped
// (terminalText); all else, Chinese included, is written as the window shows it.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>

namespace tevra
{
// The readable texts of a component and its visible children, top-down: label, editor and
// read-only field texts, the selected item of a list, button captions, the items of an open
// menu, the title of a window and a text left under shownTextProperty (a message box's
// message). Texts that are transparent or lie outside their parents are left out; line
// breaks become spaces and each text is trimmed. The component itself is taken as visible.
juce::StringArray readableTexts (juce::Component& component);

// The readable texts of every window on the desktop that is showing now.
juce::StringArray readableTextsOnScreen();

// Looks at the screen when asked (the application asks after each turn of the message loop
// that may have changed what the windows show, once they are painted: app/XEventPump), so it
// costs nothing while nothing changes.
class ScreenLog
{
public:
    ScreenLog() = default;

    // Paints what is waiting to be painted, reads the screen and writes the changes; returns
    // the lines written. Message thread. Whether a window is minimised is the X server's to
    // say; it is asked again only when statesMayHaveChanged (X events have come in since the
    // last update: the window manager says so with one) or for a window not seen before.
    juce::String update (bool statesMayHaveChanged = true);

    static constexpr const char* prefix = "TevraProgrammer: ";
    static constexpr const char* gonePrefix = "TevraProgrammer: gone: ";

private:
    juce::StringArray showing;   // sorted, each text once
    std::map<void*, bool> minimised;   // by native window, as last asked

    JUCE_DECLARE_NON_COPYABLE (ScreenLog)
};
} // namespace tevra
