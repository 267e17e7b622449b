// Closing the main window the way a desktop does: a WM_DELETE_WINDOW message through the X server.
// A bare Xvfb has no window manager, so the atoms that announce the protocol are made first; the
// program looks them up once at start and then offers WM_DELETE_WINDOW on its windows.
#include "Session.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <stdexcept>

namespace e2e
{
void internWindowManagerAtoms (const std::string& display)
{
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
    const auto ids = run ({ "xdotool", "search", "--onlyvisible", "--name", "TEVRA-Prog-Demo" }, { { "DISPLAY", displayName() } });
    const auto window = std::strtoul (ids.c_str(), nullptr, 10);
    if (window == 0)
        throw std::runtime_error ("the main window is not there");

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
} // namespace e2e
