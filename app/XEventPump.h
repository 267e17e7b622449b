#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <vector>

namespace tevra
{
// Does, after each turn of the message loop in which JUCE's message queue or the X connection
// had something to read, what would otherwise need a timer polling all the time:
//
// - X events that Xlib holds already are handed on. JUCE reads X events only when the X
//   connection's socket turns readable. Any request that waits for the server's reply (a
//   repaint's sync, a pointer query from a menu's timer) also reads the events that arrived
//   meanwhile into Xlib's own queue; the socket is then empty and those events (a click, a
//   key) wait until the next byte from the server, which in an idle window may be never. Such
//   requests are made while the loop handles something, so the end of that turn finds them.
// - The windows are painted. JUCE 7.0.5 paints each window from a timer at the display's
//   refresh rate, 60 to 100 times a second whether or not anything has changed; that timer is
//   stopped here (a negative refresh rate stops it), and whatever a turn changed is painted at
//   its end instead, and sent to the server at once (one round trip for a turn that painted).
// - afterEvents runs (the screen log), after the painting, in the turns that may have changed
//   what the windows show: whatever changes a window's look or state sends the X server a
//   request (a repaint, a title, a window made, shown, hidden or minimised; JUCE asks for a
//   window's state when the window manager changes it), so a turn without any request since
//   the last call, and with the same windows, changed nothing that afterEvents could read.
//
// The turns are seen through copies of the loop's own descriptors, registered with the loop
// after the originals, so the loop calls them after JUCE's own readers in the same turn and no
// wake-up is added; and after each LoopTimer callback. Construct on the message thread before
// the first window.
class XEventPump
{
public:
    XEventPump();
    ~XEventPump();

    // Dispatches the events Xlib holds already; true when there were some. Message thread.
    static bool dispatchQueuedEvents();

    // Stops JUCE's refresh-rate timers of windows made from now on.
    static void stopRefreshTimers();

    // Runs at the end of each turn that may have changed what the windows show, after the
    // painting. Message thread.
    std::function<void()> afterEvents;

    // Whether X events have been handled since afterEvents last returned. Message thread.
    bool eventsSinceLastCall() const noexcept { return eventsHandled; }

private:
    void turnEnded();
    // The serial of the X connection's next request; 0 without a connection.
    static unsigned long nextRequest();
    // Sends what Xlib holds and waits until the server has handled it.
    static void syncWithServer();

    unsigned long requestsSeen = 0;   // nextRequest() once afterEvents last returned
    int windowsSeen = -1;             // the desktop's windows then
    bool eventsHandled = true;        // X events since then

    std::vector<int> copies;

    JUCE_DECLARE_NON_COPYABLE (XEventPump)
};
} // namespace tevra
