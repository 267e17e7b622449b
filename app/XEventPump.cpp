// JUCE's X11 declarations (its window system and its Xlib bindings) and the internals of its
// Linux event loop are opted into here only: they pin JUCE 7.0.5 (Debian's juce-modules-source).
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include "app/XEventPump.h"
#include "ui/LoopTimer.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace tevra
{
void XEventPump::stopRefreshTimers()
{
    // A window's peer starts its repaint timer at each display's verticalFrequencyHz when it
    // is made and when it moves; startTimerHz stops a timer for a rate of 0 or less, and the
    // rate is read from nowhere else. JUCE reads the displays again only when the scale
    // changes; each turn sets them back (a window that moved meanwhile keeps its timer until
    // its next move).
    auto& displays = const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays());
    for (auto& display : displays.displays)
        display.verticalFrequencyHz = -1.0;
}

XEventPump::XEventPump()
{
    JUCE_ASSERT_MESSAGE_THREAD

    // Opens the X connection, whose reader JUCE then registers with the loop.
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    stopRefreshTimers();

    const int xConnection = display != nullptr ? juce::X11Symbols::getInstance()->xConnectionNumber (display) : -1;
    const auto fds = juce::LinuxEventLoopInternal::getRegisteredFds();
    const int above = fds.empty() ? 0 : *std::max_element (fds.begin(), fds.end()) + 1;

    for (auto fd : fds)
    {
        // A higher number: the loop calls its readers in the order of their descriptors.
        const int copy = ::fcntl (fd, F_DUPFD_CLOEXEC, above);
        if (copy < 0)
            continue;
        copies.push_back (copy);
        const bool x = fd == xConnection;
        juce::LinuxEventLoop::registerFdCallback (copy, [this, x] (int)
        {
            eventsHandled = eventsHandled || x;
            turnEnded();
        });
    }

    // The loop's timers (LoopTimer) have descriptors of their own.
    LoopTimer::setTurnEndedHandler ([this] { turnEnded(); });
}

XEventPump::~XEventPump()
{
    JUCE_ASSERT_MESSAGE_THREAD

    LoopTimer::setTurnEndedHandler ({});
    for (auto copy : copies)
    {
        juce::LinuxEventLoop::unregisterFdCallback (copy);
        ::close (copy);
    }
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

void XEventPump::turnEnded()
{
    // Several copies may be ready in one turn: the work below is cheap when nothing is left.
    stopRefreshTimers();

    // Painting makes requests too, which may read events ahead; those events may change what
    // is to be painted. It settles at once, but is bounded all the same.
    auto& desktop = juce::Desktop::getInstance();
    for (int rounds = 0;; ++rounds)
    {
        const auto beforePainting = nextRequest();
        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* window = desktop.getComponent (i))
                if (auto* peer = window->getPeer())
                    peer->performAnyPendingRepaintsNow();

        // What was painted may still wait in Xlib's buffer, and nothing else may send it soon:
        // sent, and taken in by the server, before anyone reads what the windows show. The
        // events read meanwhile (the paint's completion) are handed on below.
        if (nextRequest() != beforePainting)
            syncWithServer();

        if (! dispatchQueuedEvents())
            break;
        eventsHandled = true;
        if (rounds == 15)
            break;
    }

    if (! afterEvents)
        return;

    // Whatever afterEvents asks of the server itself is left out of the next comparison.
    const int windows = desktop.getNumComponents();
    if (nextRequest() == requestsSeen && windows == windowsSeen)
        return;

    afterEvents();
    requestsSeen = nextRequest();
    windowsSeen = desktop.getNumComponents();
    eventsHandled = false;
}

void XEventPump::syncWithServer()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr)
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        juce::X11Symbols::getInstance()->xSync (display, False);
    }
}

unsigned long XEventPump::nextRequest()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return 0;

    // Xlib's own counter: no request, no read.
    juce::XWindowSystemUtilities::ScopedXLock lock;
    return NextRequest (display);
}
} // namespace tevra
