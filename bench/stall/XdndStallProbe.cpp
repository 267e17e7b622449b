/*
 * Finds a window by its title, sends it drag positions at a steady pace and turns the arrival
 * times of its replies into gap figures. The constructor does the lookups the loop depends on:
 * connection, target, atoms, reported position and the source window that replies go to. The loop
 * stamps replies in milliseconds from its own start and hands the list to the summary, which works
 * on plain numbers and needs no display. Sending and receiving share one thread and one
 * connection, so a late reply does not hold up the next position.
 */
#include "XdndStallProbe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <thread>

namespace stall
{
namespace
{
using Clock = std::chrono::steady_clock;

double millisecondsSince (Clock::time_point origin, Clock::time_point t)
{
    return std::chrono::duration<double, std::milli> (t - origin).count();
}

// The program may close its window while we still send to it; the BadWindow that follows is
// expected, and Xlib's default handler would end the whole process.
int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

// A title property of any 8-bit type: JUCE sets WM_NAME as UTF8_STRING, which XFetchName
// does not read.
std::string textProperty (Display* display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The length 1024 counts 32-bit units, so up to 4096 bytes of title are read. A missing
    // property also returns Success, but with format 0, and gives an empty string.
    if (XGetWindowProperty (display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after, &data) == Success
        && data != nullptr && format == 8)
        text.assign (reinterpret_cast<const char*> (data), count);
    // Outside the test above because Xlib may have allocated data in a format other than 8.
    if (data != nullptr)
        XFree (data);
    return text;
}

bool hasTitle (Display* display, Window window, const std::string& title, Atom netWmName)
{
    return textProperty (display, window, netWmName) == title || textProperty (display, window, XA_WM_NAME) == title;
}

bool isViewable (Display* display, Window window)
{
    // IsViewable means that the window and all its ancestors are mapped. A zero return, as for a
    // window that has just gone, counts as not viewable.
    XWindowAttributes attributes {};
    return XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// Depth-first below `parent`: top-level windows are children of the root without a window
// manager and grandchildren (inside a frame) with one.
Window findTitled (Display* display, Window parent, const std::string& title, Atom netWmName, int depth)
{
    Window root = 0, parentOfParent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree (display, parent, &root, &parentOfParent, &children, &count) == 0)
        return None;

    Window found = None;
    // All windows of this level are tried before descending, so a match here wins over one nested
    // inside a sibling.
    for (unsigned int i = 0; i < count && found == None; ++i)
        if (hasTitle (display, children[i], title, netWmName) && isViewable (display, children[i]))
            found = children[i];
    // A depth of 3 from the root covers its children, grandchildren and great-grandchildren.
    for (unsigned int i = 0; i < count && found == None && depth > 1; ++i)
        found = findTitled (display, children[i], title, netWmName, depth - 1);

    if (children != nullptr)
        XFree (children);
    return found;
}
} // namespace

// Answers at 0, 20, 320 and 340 with the end at 400 give gaps of 20, 300, 20 and 60: one stall of
// 300 ms starting at 20, an open gap of 60 and a maximum of 300. Without answers the figures stay
// zero.
StallFigures summarise (const std::vector<double>& answerTimesMs, double endMs)
{
    StallFigures figures;
    figures.answers = answerTimesMs.size();

    std::vector<double> gaps;
    const auto addGap = [&] (double from, double to) {
        gaps.push_back (to - from);
        if (gaps.back() > 250.0)
            figures.stallsOver250.push_back ({ from, gaps.back() });
    };
    for (size_t i = 1; i < answerTimesMs.size(); ++i)
        addGap (answerTimesMs[i - 1], answerTimesMs[i]);
    if (! answerTimesMs.empty() && endMs > answerTimesMs.back())
    {
        addGap (answerTimesMs.back(), endMs);
        // Has to be taken before the sort below, while the last gap is still at the back.
        figures.openGapMs = gaps.back();
    }
    if (gaps.empty())
        return figures;

    std::sort (gaps.begin(), gaps.end(), std::greater<double>());
    figures.maxGapMs = gaps.front();
    // Nearest rank: the gap that 99 % of the gaps do not exceed.
    const auto rank = size_t (std::ceil (0.99 * double (gaps.size())));
    // The order is descending, so the rank is counted from the back. For 250 gaps the rank is 248
    // and the index 2, the third longest; up to 99 gaps the index is 0 and p99 equals the maximum.
    figures.p99GapMs = gaps[gaps.size() - std::max<size_t> (rank, 1)];
    figures.gapsOver250 = figures.stallsOver250.size();
    figures.longestGapsMs.assign (gaps.begin(), gaps.begin() + long (std::min<size_t> (gaps.size(), 5)));
    return figures;
}

// Keeps the Xlib types, and the macros that come with them, out of the header.
struct XdndStallProbe::Impl
{
    Display* display = nullptr;
    Window root = None, target = None, source = None;
    Atom xdndEnter = None, xdndPosition = None, xdndStatus = None, xdndLeave = None, xdndActionCopy = None,
         probeType = None;
    long rootPosition = 0;

    void sendToTarget (Atom type, long l1, long l2, long l3, long l4)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.display = display;
        event.xclient.window = target;
        event.xclient.message_type = type;
        event.xclient.format = 32;
        // XDND puts the sender's window in the first slot, and the target addresses its XdndStatus
        // to it.
        event.xclient.data.l[0] = long (source);
        event.xclient.data.l[1] = l1;
        event.xclient.data.l[2] = l2;
        event.xclient.data.l[3] = l3;
        event.xclient.data.l[4] = l4;
        // With an empty event mask the server delivers the event to the client that created the
        // window. The call only queues the request; the caller has to flush.
        XSendEvent (display, target, False, NoEventMask, &event);
    }
};

XdndStallProbe::XdndStallProbe (const std::string& displayName, const std::string& title,
                                std::chrono::milliseconds findTimeout)
    : impl (std::make_unique<Impl>())
{
    auto& d = *impl;
    // The handler applies to the whole process, not just to this connection.
    XSetErrorHandler (ignoreXErrors);
    d.display = XOpenDisplay (displayName.empty() ? nullptr : displayName.c_str());
    if (d.display == nullptr)
        throw std::runtime_error ("cannot open display '" + displayName + "'");

    d.root = DefaultRootWindow (d.display);
    const Atom netWmName = XInternAtom (d.display, "_NET_WM_NAME", False);
    const auto deadline = Clock::now() + findTimeout;
    // The search comes before the deadline check, so even a zero timeout looks once.
    while ((d.target = findTitled (d.display, d.root, title, netWmName, 3)) == None)
    {
        if (Clock::now() > deadline)
            throw std::runtime_error ("no viewable window titled '" + title + "'");
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    d.xdndEnter = XInternAtom (d.display, "XdndEnter", False);
    d.xdndPosition = XInternAtom (d.display, "XdndPosition", False);
    d.xdndStatus = XInternAtom (d.display, "XdndStatus", False);
    d.xdndLeave = XInternAtom (d.display, "XdndLeave", False);
    d.xdndActionCopy = XInternAtom (d.display, "XdndActionCopy", False);
    // A type no program accepts: the target answers positions but never asks for the data.
    d.probeType = XInternAtom (d.display, "application/x-tevra-stall-probe", False);

    // The pointer position we report: the middle of the window, in root coordinates.
    XWindowAttributes attributes {};
    XGetWindowAttributes (d.display, d.target, &attributes);
    int x = 0, y = 0;
    Window child = None;
    XTranslateCoordinates (d.display, d.target, d.root, attributes.width / 2, attributes.height / 2, &x, &y, &child);
    // XDND packs x into the upper and y into the lower 16 bits: x 700 and y 400 give 45875600. The
    // mask stops a negative y from overwriting x. The value is computed once and is not updated if
    // the window moves.
    d.rootPosition = long (x) << 16 | long (y & 0xffff);

    // The drag's source: never mapped, it only receives the answers.
    d.source = XCreateSimpleWindow (d.display, d.root, 0, 0, 1, 1, 0, 0, 0);
    XSync (d.display, False);
}

XdndStallProbe::~XdndStallProbe()
{
    if (impl->display != nullptr)
    {
        // The window goes first, since destroying it needs the open connection.
        if (impl->source != None)
            XDestroyWindow (impl->display, impl->source);
        XCloseDisplay (impl->display);
    }
}

StallFigures XdndStallProbe::run (const std::atomic<bool>& stop, std::chrono::milliseconds limit)
{
    auto& d = *impl;
    const int fd = ConnectionNumber (d.display);
    std::vector<double> answers;
    size_t sent = 0;

    const auto start = Clock::now();
    // The start counts as an answer: a program that is already blocked shows its block.
    answers.push_back (0.0);
    // The top byte carries protocol version 3. Bit 0 is clear, which says the types are listed in
    // the message itself; the two unused slots are 0.
    d.sendToTarget (d.xdndEnter, 3L << 24, long (d.probeType), 0, 0);
    auto next = start;

    for (;;)
    {
        auto now = Clock::now();
        if (stop.load() || (limit.count() > 0 && now - start >= limit))
            break;

        if (now >= next)
        {
            d.sendToTarget (d.xdndPosition, 0, d.rootPosition, CurrentTime, long (d.xdndActionCopy));
            XFlush (d.display);
            ++sent;
            // Keep the pace without a burst of catch-up sends after we were descheduled.
            next += interval;
            if (next <= now)
                next = now + interval;
        }

        // The cast truncates, so 1 is added: with 19.6 ms left poll waits 20 ms instead of waking
        // early and spinning until the send is due.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds> (next - now).count() + 1;
        pollfd p { fd, POLLIN, 0 };
        // The result is not needed: after a reply, a timeout or a signal the loop drains the
        // events and checks stop again.
        poll (&p, 1, int (std::clamp<long long> (wait, 0, 1000)));

        // Emptied on each turn because Xlib may already hold events in its own queue, which poll
        // on the socket would not report.
        while (XPending (d.display) > 0)
        {
            XEvent event {};
            XNextEvent (d.display, &event);
            if (event.type == ClientMessage && event.xclient.message_type == d.xdndStatus)
                answers.push_back (millisecondsSince (start, Clock::now()));
        }
    }

    // Taken before the leave message, so that the XSync round trip does not lengthen the open gap.
    const auto end = Clock::now();
    d.sendToTarget (d.xdndLeave, 0, 0, 0, 0);
    XSync (d.display, False);

    auto figures = summarise (answers, millisecondsSince (start, end));
    // Takes out the artificial answer at 0.0, which summarise counted: three statuses make four
    // entries.
    figures.answers = answers.size() - 1;
    figures.sent = sent;
    figures.seconds = millisecondsSince (start, end) / 1000.0;
    return figures;
}
} // namespace stall
