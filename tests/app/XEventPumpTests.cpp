// Input that Xlib has read off the socket during another request's wait reaches the window.
// GoogleTest before Xlib, whose macros (None, Bool) would break its templates.
#include <gtest/gtest.h>

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "JuceTestSupport.h"
#include "app/XEventPump.h"

namespace
{
struct PressedWindow : juce::Component
{
    PressedWindow()
    {
        setBounds (100, 100, 200, 100);
        addToDesktop (juce::ComponentPeer::windowHasDropShadow);
        setVisible (true);
    }
    void mouseDown (const juce::MouseEvent&) override { pressed = true; }
    bool pressed = false;
};

// A press of the left button inside the window, from a client of its own.
void sendPress (::Window window)
{
    auto* other = XOpenDisplay (nullptr);
    ASSERT_NE (other, nullptr);
    XEvent event {};
    event.xbutton.type = ButtonPress;
    event.xbutton.window = window;
    event.xbutton.root = DefaultRootWindow (other);
    event.xbutton.x = 20;
    event.xbutton.y = 20;
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    event.xbutton.time = CurrentTime;
    XSendEvent (other, window, False, ButtonPressMask, &event);
    // Once this returns, the server has passed the event on to the program's connection.
    XSync (other, False);
    XCloseDisplay (other);
}
} // namespace

TEST (XEventPump, HandsOnEventsThatARoundTripReadAhead)
{
    if (! haveDisplay())
        GTEST_SKIP() << "no X display";

    tevra::XEventPump pump;
    PressedWindow window;
    ASSERT_TRUE (pumpUntil ([&] { return window.getPeer() != nullptr && window.isShowing(); }));
    pumpMessages (200);

    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    auto* x = juce::X11Symbols::getInstance();

    sendPress ((::Window) window.getPeer()->getNativeHandle());
    bool queued = false;
    // A request that waits for its reply, made while the loop handles something, as a
    // repaint or a menu's pointer query is: Xlib reads the press into its queue, and the
    // socket is left with nothing to read.
    juce::MessageManager::callAsync ([&]
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        x->xSync (display, False);
        queued = x->xEventsQueued (display, QueuedAlready) > 0;
    });

    EXPECT_TRUE (pumpUntil ([&] { return window.pressed; }, 3000)) << "the press stayed in Xlib's queue";
    EXPECT_TRUE (queued) << "the press was not waiting in Xlib's queue";
}

namespace
{
struct CountingWindow : juce::Component
{
    CountingWindow()
    {
        setBounds (100, 100, 200, 100);
        addToDesktop (0);
        setVisible (true);
    }
    void paint (juce::Graphics& g) override
    {
        ++paints;
        g.fillAll (juce::Colours::grey);
    }
    int paints = 0;
};
} // namespace

TEST (XEventPump, PaintsWhatATurnChangedWithoutARefreshTimer)
{
    if (! haveDisplay())
        GTEST_SKIP() << "no X display";

    tevra::XEventPump pump;
    CountingWindow window;
    ASSERT_TRUE (pumpUntil ([&] { return window.isShowing() && window.paints > 0; }));
    pumpMessages (200);
    const auto settled = window.paints;

    // Nothing changes: nothing is painted, however long the loop runs.
    pumpMessages (300);
    EXPECT_EQ (window.paints, settled);

    juce::MessageManager::callAsync ([&] { window.repaint(); });
    EXPECT_TRUE (pumpUntil ([&] { return window.paints > settled; }, 3000)) << "the repaint was never painted";
}

TEST (XEventPump, LooksAfterTheTurnsThatChangedWhatTheWindowsShowOnly)
{
    if (! haveDisplay())
        GTEST_SKIP() << "no X display";

    tevra::XEventPump pump;
    int looks = 0, paintsAtLook = -1;
    CountingWindow window;
    pump.afterEvents = [&] { ++looks; paintsAtLook = window.paints; };
    ASSERT_TRUE (pumpUntil ([&] { return window.isShowing() && window.paints > 0 && looks > 0; }));
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();

    // Turns that handle something but change nothing on screen: no look. The window's first
    // exposures may still come in, and JUCE's focus check asks the server about the window
    // often at first (as the test's own isShowing above did), so rounds of such turns run
    // until one in which the program sent the server nothing; that one looks at nothing.
    const auto idleRound = [&]
    {
        for (int i = 0; i < 5; ++i)
        {
            bool handled = false;
            juce::MessageManager::callAsync ([&] { handled = true; });
            if (! pumpUntil ([&] { return handled; }))
                return false;
        }
        return true;
    };
    ASSERT_TRUE (idleRound());
    bool quietRound = false;
    for (int round = 0; round < 20 && ! quietRound; ++round)
    {
        const auto paints = window.paints, looksBefore = looks;
        const auto requests = NextRequest (display);
        ASSERT_TRUE (idleRound());
        if (window.paints == paints && NextRequest (display) == requests)
        {
            quietRound = true;
            EXPECT_EQ (looks, looksBefore) << "a turn that changed nothing was looked at";
        }
    }
    ASSERT_TRUE (quietRound) << "the window never stopped painting or asking";

    // A change that is painted is looked at, once painted.
    const auto paints = window.paints, looksBefore = looks;
    juce::MessageManager::callAsync ([&] { window.repaint(); });
    EXPECT_TRUE (pumpUntil ([&] { return looks > looksBefore; }, 3000)) << "the repaint was not looked at";
    EXPECT_GT (paintsAtLook, paints);

    // So is a window's new title, which is no repaint.
    const auto beforeTitle = looks;
    juce::MessageManager::callAsync ([&] { window.setName ("renamed"); });
    EXPECT_TRUE (pumpUntil ([&] { return looks > beforeTitle; }, 3000)) << "the new title was not looked at";
}
