// A file dropped on the main window as a file manager drops it: the XDND protocol from a
// source window of the test's own, offering the file as text/uri-list.
#include "Session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <poll.h>
#include <string>

namespace e2e
{
namespace
{
// Xlib takes format 32 client data as five longs, even where a long has 64 bits. The flush sends
// the message at once instead of leaving it in Xlib's output buffer.
void sendClient (Display* display, Window to, Atom type, const long (&data)[5])
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = to;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    for (int i = 0; i < 5; ++i)
        event.xclient.data.l[i] = data[i];
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    XSendEvent (display, to, False, NoEventMask, &event);
    XFlush (display);
}
} // namespace

// x and y count from the main window's origin. Returns true once XdndFinished arrives, false if
// the display cannot be opened or 30 seconds pass without it.
bool Session::dropFile (const std::string& path, int x, int y)
{
    const auto target = mainWindow();
    const auto origin = mainWindowOrigin();
    note ("drop " + path + " at " + std::to_string (x) + "," + std::to_string (y));

    Display* display = XOpenDisplay (displayName().c_str());
    if (display == nullptr)
        return false;

    // Never mapped: the window only gives the drag a source id, owns the selection and receives
    // the replies.
    const Window source = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1, 1, 0, 0, 0);
    const auto atom = [display] (const char* name) { return XInternAtom (display, name, False); };
    const Atom selection = atom ("XdndSelection"), uriList = atom ("text/uri-list");
    // Ownership comes before the messages, because the target's requests for the data go to the
    // selection's owner.
    XSetSelectionOwner (display, selection, source, CurrentTime);

    // XDND packs root coordinates into one long, x in the high 16 bits: origin (100, 50) and drop
    // point (20, 30) give 120 << 16 | 80 = 7864400.
    const long position = (long (origin.x + x) << 16) | long (origin.y + y);
    const auto window = static_cast<Window> (target.id);
    // The top byte of the second value is the protocol version, 3. Its lowest bit is clear, so the
    // types offered are those in the message itself.
    sendClient (display, window, atom ("XdndEnter"), { long (source), 3L << 24, long (uriList), 0, 0 });
    sendClient (display, window, atom ("XdndPosition"), { long (source), 0, position, CurrentTime, long (atom ("XdndActionCopy")) });
    sendClient (display, window, atom ("XdndDrop"), { long (source), 0, CurrentTime, 0, 0 });

    // The window asks for the data (once or twice) and says when it has taken the drop.
    const std::string data = "file://" + path + "\r\n";
    const Atom finished = atom ("XdndFinished");
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (! done && std::chrono::steady_clock::now() < deadline)
    {
        // poll sees only the socket, not events Xlib has already queued, so it runs only when the
        // queue is empty. Its 100 ms limit lets the loop recheck the deadline.
        if (XPending (display) == 0)
        {
            pollfd wait { ConnectionNumber (display), POLLIN, 0 };
            poll (&wait, 1, 100);
            continue;
        }

        XEvent event {};
        XNextEvent (display, &event);
        if (event.type == SelectionRequest)
        {
            const auto& request = event.xselectionrequest;
            XEvent reply {};
            reply.xselection.type = SelectionNotify;
            reply.xselection.display = display;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.time = request.time;
            // None tells the requestor that the conversion was refused; it stays so for any target
            // but text/uri-list.
            reply.xselection.property = None;
            if (request.target == uriList)
            {
                // The data must be in the property before the notify below tells the requestor to
                // read it.
                XChangeProperty (display, request.requestor, request.property, uriList, 8, PropModeReplace,
                                 reinterpret_cast<const unsigned char*> (data.data()), static_cast<int> (data.size()));
                reply.xselection.property = request.property;
            }
            XSendEvent (display, request.requestor, True, NoEventMask, &reply);
            XFlush (display);
        }
        else if (event.type == ClientMessage && event.xclient.message_type == finished)
        {
            done = true;
        }
    }

    XDestroyWindow (display, source);
    XCloseDisplay (display);
    return done;
}
} // namespace e2e
