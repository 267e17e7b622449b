#pragma once

#include <juce_events/juce_events.h>

namespace tevra
{
// JUCE reads X events only when the X connection's socket turns readable. Any request that
// waits for the server's reply (a repaint's sync, a pointer query from a menu's timer) also
// reads the events that arrived meanwhile into Xlib's own queue; the socket is then empty and
// those events (a click, a key) wait until the next byte from the server, which in an idle
// window may be never. This timer hands such waiting events on.
class XEventPump : private juce::Timer
{
public:
    XEventPump();
    ~XEventPump() override;

    // Dispatches the events Xlib holds already; true when there were some.
    static bool dispatchQueuedEvents();

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE (XEventPump)
};
} // namespace tevra
