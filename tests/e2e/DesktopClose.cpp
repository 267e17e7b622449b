// Closing the main window the way a desktop does: the window manager's close button, or on a bare
// Xvfb the WM_DELETE_WINDOW message that button sends. A bare Xvfb has no window manager, so the
// atoms that announce the protocol are made first; the program looks them up once at start and
// then offers WM_DELETE_WINDOW on its windows.
#include "Session.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <stdexcept>

namespace e2e
{
void internWindowManagerAtoms (const std::string& display)
{
    tolerateVanishingWindows();
    auto* connection = XOpenDisplay (display.c_str());
    if (connection == nullptr)
        throw std::runtime_error ("cannot open display " + display);

    for (const char* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW" })
        XInternAtom (connection, name, False);

    XSync (connection, False);
    XCloseDisplay (connection);
}

void Session::closeMainWindow()
{
    mainWindowOrigin();   // waits for the window

    if (underWindowManager())
    {
        // The frame's close button is the rightmost of its title bar; the window manager
        // sends WM_DELETE_WINDOW itself.
        const auto buttons = frameButtons();
        if (buttons.empty())
            throw std::runtime_error ("the window manager's frame has no buttons");
        const auto& close = buttons.back();
        clickOnRoot (close.x + close.width / 2, close.y + close.height / 2);
        return;
    }

    const auto ids = run ({ "xdotool", "search", "--onlyvisible", "--name", "TEVRA-Prog-Demo" }, { { "DISPLAY", displayName() } });
    const auto window = std::strtoul (ids.c_str(), nullptr, 10);
    if (window == 0)
        throw std::runtime_error ("the main window is not there");

    tolerateVanishingWindows();
    auto* connection = XOpenDisplay (displayName().c_str());
    if (connection == nullptr)
        throw std::runtime_error ("cannot open display " + displayName());

    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long> (XInternAtom (connection, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent (connection, window, False, NoEventMask, &event);
    XSync (connection, False);
    XCloseDisplay (connection);
}
void Session::clickOnRoot (int x, int y)
{
    const auto env = displayEnvironment();
    run ({ "xdotool", "mousemove", std::to_string (x), std::to_string (y) }, env);
    run ({ "xdotool", "click", "1" }, env);
}
} // namespace e2e
