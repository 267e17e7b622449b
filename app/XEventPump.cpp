// JUCE's X11 declarations (its window system and its Xlib bindings) are opted into here only.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include "app/XEventPump.h"

namespace tevra
{
namespace
{
// Well below what a hand notices between a click and its answer.
constexpr int intervalMs = 40;
} // namespace

XEventPump::XEventPump()
{
    startTimer (intervalMs);
}

XEventPump::~XEventPump()
{
    stopTimer();
}

bool XEventPump::dispatchQueuedEvents()
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

    if (display == nullptr)
        return false;

    auto* x = juce::X11Symbols::getInstance();
    int queued = 0;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        // Only what is in Xlib's queue already: no request to the server, no read.
        queued = x->xEventsQueued (display, QueuedAlready);
    }

    if (queued <= 0)
        return false;

    // JUCE's own reader for the connection, as if the socket had turned readable.
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (x->xConnectionNumber (display));
    return true;
}

void XEventPump::timerCallback()
{
    dispatchQueuedEvents();
}
} // namespace tevra
