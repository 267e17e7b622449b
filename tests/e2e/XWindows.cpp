// What the X server says about the program's windows: where the main window's client area
// really is, which message boxes are open, their geometry, stacking and focus. Read through
// Xlib, not from the program's own log, so that a box the window manager cut or moved shows.
#include "Session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <functional>
#include <stdexcept>
#include <thread>

namespace e2e
{
namespace
{
// One connection per query: the session's display outlives them all.
class Connection
{
public:
    explicit Connection (const std::string& name) : display (open (name))
    {
        if (display == nullptr)
            throw std::runtime_error ("cannot open display " + name);
    }
    ~Connection() { XCloseDisplay (display); }
    Connection (const Connection&) = delete;
    Connection& operator= (const Connection&) = delete;

    Display* const display;

private:
    static Display* open (const std::string& name)
    {
        tolerateVanishingWindows();
        return XOpenDisplay (name.c_str());
    }
};

std::vector<Window> children (Display* display, Window window)
{
    Window root = 0, parent = 0, *list = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (XQueryTree (display, window, &root, &parent, &list, &count) != 0 && list != nullptr)
    {
        result.assign (list, list + count);   // bottom to top
        XFree (list);
    }
    return result;
}

Window parentOf (Display* display, Window window)
{
    Window root = 0, parent = 0, *list = nullptr;
    unsigned int count = 0;
    if (XQueryTree (display, window, &root, &parent, &list, &count) == 0)
        return 0;
    if (list != nullptr)
        XFree (list);
    return parent;
}

void forEachWindow (Display* display, Window window, const std::function<void (Window)>& visit)
{
    for (auto child : children (display, window))
    {
        visit (child);
        forEachWindow (display, child, visit);
    }
}

std::optional<std::string> nameOf (Display* display, Window window)
{
    XTextProperty property {};
    if (XGetWMName (display, window, &property) == 0)
        return std::nullopt;
    std::string name (reinterpret_cast<const char*> (property.value), property.nitems);
    if (property.value != nullptr)
        XFree (property.value);
    return name;
}

long cardinal (Display* display, Window window, const char* atomName, long fallback = -1)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const auto atom = XInternAtom (display, atomName, True);
    long value = fallback;
    if (atom != None
        && XGetWindowProperty (display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success
        && data != nullptr)
    {
        if (count == 1 && format == 32)
            value = *reinterpret_cast<long*> (data);
        XFree (data);
    }
    return value;
}

WindowGeometry geometryOf (Display* display, Window window)
{
    WindowGeometry g;
    g.id = window;
    XWindowAttributes attributes {};
    if (XGetWindowAttributes (display, window, &attributes) == 0)
        return g;
    Window child = 0;
    // Translated from the window itself: with a reparenting window manager the window's own
    // x and y are relative to the frame.
    XTranslateCoordinates (display, window, DefaultRootWindow (display), 0, 0, &g.x, &g.y, &child);
    g.width = attributes.width;
    g.height = attributes.height;
    g.viewable = attributes.map_state == IsViewable;
    return g;
}

Window mainClient (Display* display)
{
    Window found = 0;
    forEachWindow (display, DefaultRootWindow (display), [&] (Window w)
    {
        if (found == 0 && nameOf (display, w) == std::optional<std::string> ("TEVRA-Prog-Demo") && geometryOf (display, w).viewable)
            found = w;
    });
    return found;
}

// The ancestor of the window that is a child of the root: the frame under a reparenting
// window manager, the window itself on a bare display.
Window topLevelOf (Display* display, Window window)
{
    const auto root = DefaultRootWindow (display);
    for (;;)
    {
        const auto parent = parentOf (display, window);
        if (parent == 0 || parent == root)
            return window;
        window = parent;
    }
}
int reportOtherErrors (Display* display, XErrorEvent* error)
{
    if (error->error_code != BadWindow && error->error_code != BadDrawable)
    {
        char text[256] = {};
        XGetErrorText (display, error->error_code, text, sizeof (text));
        std::fprintf (stderr, "X error %s (request %d)\n", text, error->request_code);
    }
    return 0;
}
} // namespace

void tolerateVanishingWindows()
{
    XSetErrorHandler (reportOtherErrors);
}

void setRootResources (const std::string& display, const std::string& resources)
{
    Connection c (display);
    XChangeProperty (c.display, DefaultRootWindow (c.display), XInternAtom (c.display, "RESOURCE_MANAGER", False),
                     XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*> (resources.c_str()),
                     int (resources.size()));
    XSync (c.display, False);
}

WindowGeometry Session::mainWindow()
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;)
    {
        {
            Connection c (display);
            if (const auto client = mainClient (c.display))
                return geometryOf (c.display, client);
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error ("the main window did not appear");
        std::this_thread::sleep_for (100ms);
    }
}

std::vector<WindowGeometry> Session::messageBoxes()
{
    Connection c (display);
    std::vector<WindowGeometry> boxes;
    const auto client = mainClient (c.display);
    if (client == 0)
        return boxes;
    // The program's windows carry its process id; a box has an empty name (the main window,
    // the help window and the target list are named, a window manager's frames carry no id).
    const auto pid = cardinal (c.display, client, "_NET_WM_PID");
    forEachWindow (c.display, DefaultRootWindow (c.display), [&] (Window w)
    {
        if (cardinal (c.display, w, "_NET_WM_PID") != pid || nameOf (c.display, w) != std::optional<std::string> (""))
            return;
        const auto g = geometryOf (c.display, w);
        if (g.viewable && g.width > 1 && g.height > 1)
            boxes.push_back (g);
    });
    return boxes;
}

unsigned long Session::focusWindow()
{
    Connection c (display);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus (c.display, &focus, &revert);
    return focus;
}

bool Session::isAbove (unsigned long upper, unsigned long lower)
{
    Connection c (display);
    // A child is drawn over its parent.
    for (auto w = parentOf (c.display, upper); w != 0; w = parentOf (c.display, w))
        if (w == lower)
            return true;

    const auto upperTop = topLevelOf (c.display, upper), lowerTop = topLevelOf (c.display, lower);
    if (upperTop == lowerTop)
        return false;
    const auto stack = children (c.display, DefaultRootWindow (c.display));
    const auto position = [&] (Window w) { return std::find (stack.begin(), stack.end(), w) - stack.begin(); };
    return position (upperTop) > position (lowerTop);
}

std::vector<WindowGeometry> Session::frameButtons()
{
    Connection c (display);
    std::vector<WindowGeometry> buttons;
    const auto client = mainClient (c.display);
    const auto frame = client != 0 ? topLevelOf (c.display, client) : 0;
    if (frame == 0 || frame == client)
        return buttons;
    const auto clientGeometry = geometryOf (c.display, client);
    // The title bar's buttons: small windows of the frame above the client area.
    forEachWindow (c.display, frame, [&] (Window w)
    {
        const auto g = geometryOf (c.display, w);
        if (g.viewable && g.width >= 8 && g.width <= 24 && g.height >= 8 && g.height <= 24
            && g.y + g.height <= clientGeometry.y && g.x > clientGeometry.x + clientGeometry.width / 2)
            buttons.push_back (g);
    });
    std::sort (buttons.begin(), buttons.end(), [] (const auto& a, const auto& b) { return a.x < b.x; });
    return buttons;
}

std::vector<std::string> Session::windowStateAtoms (const char* property)
{
    Connection c (display);
    std::vector<std::string> names;
    const auto client = mainClient (c.display);
    const auto atom = XInternAtom (c.display, property, True);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (client == 0 || atom == None
        || XGetWindowProperty (c.display, client, atom, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) != Success
        || data == nullptr)
        return names;
    const auto* atoms = reinterpret_cast<Atom*> (data);
    for (unsigned long i = 0; i < count; ++i)
        if (char* name = XGetAtomName (c.display, atoms[i]))
        {
            names.emplace_back (name);
            XFree (name);
        }
    XFree (data);
    return names;
}

void Session::requestWindowState (bool add, const char* state1, const char* state2)
{
    Connection c (display);
    const auto client = mainClient (c.display);
    if (client == 0)
        throw std::runtime_error ("the main window is not there");
    // As a pager or a key binding asks the window manager.
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = client;
    event.xclient.message_type = XInternAtom (c.display, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = add ? 1 : 0;
    event.xclient.data.l[1] = static_cast<long> (XInternAtom (c.display, state1, False));
    event.xclient.data.l[2] = state2 != nullptr ? static_cast<long> (XInternAtom (c.display, state2, False)) : 0;
    event.xclient.data.l[3] = 1;
    XSendEvent (c.display, DefaultRootWindow (c.display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync (c.display, False);
}

bool Session::windowManagerRunning()
{
    Connection c (display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const auto atom = XInternAtom (c.display, "_NET_SUPPORTING_WM_CHECK", True);
    if (atom == None
        || XGetWindowProperty (c.display, DefaultRootWindow (c.display), atom, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) != Success)
        return false;
    const bool present = data != nullptr && count == 1;
    if (data != nullptr)
        XFree (data);
    return present;
}
} // namespace e2e
