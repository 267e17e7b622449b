// One end-to-end session: a private Xvfb display, the catalogue test server, and the built
// program started inside virtual-instrument, driven through xdotool as a person would drive it.
// What the program shows is read from its screen log on stderr ("TevraProgrammer: <text>" when
// a text has come on screen, "TevraProgrammer: gone: <text>" when it has left, written after the
// windows are painted) and from screenshots of the display, by their pixels or by OCR.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e
{
using namespace std::chrono_literals;

// A child process in its own process group, with stdout and stderr appended to a log file.
class Child
{
public:
    Child() = default;
    Child (const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
           const std::string& logPath, int passFdAs3 = -1);
    ~Child() { stop(); }

    Child (Child&& other) noexcept : pid (other.pid), status (other.status) { other.pid = -1; }
    Child& operator= (Child&& other) noexcept;

    bool running();
    pid_t processId() const { return pid; }
    // Waits for the exit; returns the exit code, or -1 when it is still running after the time.
    int waitForExit (std::chrono::milliseconds timeout);
    // SIGTERM to the group, then SIGKILL if it does not end within a few seconds.
    void stop();

private:
    pid_t pid = -1;
    int status = -1;
};

// Runs a short command to its end and returns its stdout; exit code in *exitCode when given.
std::string run (const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                 int* exitCode = nullptr);

std::vector<uint8_t> randomBytes (size_t size, uint32_t seed);
std::vector<uint8_t> readFile (const std::string& path);
void writeFile (const std::string& path, const std::vector<uint8_t>& bytes);

struct Point { int x = 0, y = 0; };

// A window as the X server has it: position on the root, size, and whether it is mapped and
// visible.
struct WindowGeometry
{
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

// Makes the window-manager atoms through which a desktop closes windows (before the program starts).
void internWindowManagerAtoms (const std::string& display);

// Sets the root window's X resources (RESOURCE_MANAGER), as xrdb does: "Xft.dpi:\t192\n".
void setRootResources (const std::string& display, const std::string& resources);

// The display a session runs on.
struct DisplaySettings
{
    int width = 1024, height = 768;
    // The desktop's Xft.dpi resource; none when 0.
    int xftDpi = 0;
};

// Xlib's default error handler ends the process. A window the tests look at may go between two
// requests (a box closing, the window manager's frames), so such requests fail quietly instead:
// each caller checks what it gets back. Call before opening a display.
void tolerateVanishingWindows();

class Session
{
public:
    // With TEVRA_E2E_WM=openbox in the environment the session runs openbox on its display,
    // started before the program, as on a user's desktop; without it the display is bare.
    explicit Session (DisplaySettings settings = {});
    ~Session();

    bool underWindowManager() const { return withWindowManager; }

    const std::string& dir() const { return tmp; }
    // The program's XDG_STATE_HOME: its write journal is TevraProgrammer/writes.jsonl in it.
    std::string stateDir() const { return tmp + "/state"; }
    const std::string& displayName() const { return display; }
    std::string filesDir() const { return tmp + "/files"; }
    // The private display, ":N" (for measuring clients that talk to the X server themselves).

    // Catalogue test server; files in filesDir() are served as /files/<model>.bin.
    void startServer();
    void configureServer (const std::string& json);
    // Waits until the program has asked the server's probe address this often.
    bool waitForNetworkProbes (int count, std::chrono::milliseconds timeout);

    // virtual-instrument <instrumentArgs> --control FIFO -- TevraProgrammer. networkUp false
    // points the reachability probe at a closed port.
    void startProgram (const std::vector<std::string>& instrumentArgs, bool networkUp = true);
    // The program's locale (LANG; LANGUAGE, LC_ALL and LC_MESSAGES are emptied), whatever the
    // test's own environment says: Chinese unless a test asks for another (before startProgram).
    void useLocale (const std::string& lang) { locale = lang; }
    // One more variable of the program's environment (before startProgram).
    void setProgramEnvironment (const std::string& name, const std::string& value) { extraEnvironment[name] = value; }
    int waitForProgramExit (std::chrono::milliseconds timeout) { return program.waitForExit (timeout); }
    bool programRunning() { return program.running(); }
    void stopProgram() { program.stop(); }

    // A line of the instrument control protocol (plug NAME, unplug-after NAME BYTES, ...).
    void control (const std::string& line);
    // Dumps an instrument's memory (a range of the "Plimo") and returns it.
    std::vector<uint8_t> dump (const std::string& name, const std::string& range = {});
    // The class and vendor requests an instrument has received so far, one a line as the
    // emulator's log writes them ("control 21 f2 0000 0002 0": the switch into DFU mode).
    std::vector<std::string> controlRequests (const std::string& name);
    // Runs another program beside the window, on the same emulated instruments (the program's own
    // testbed environment), to its end; returns its standard output, its exit code in *exitCode.
    std::string runBesideProgram (const std::vector<std::string>& argv, int* exitCode = nullptr);

    // A text is matched by any text on screen that begins with it ("请稍等，固件文件获取中..."
    // matches the whole two-line label). Only the screen log's lines count, never the
    // emulator's output.
    //
    // Waits until the text is on screen, or has come on screen (also briefly) after the screen
    // log line that an earlier wait matched; true when it has.
    bool waitForShown (const std::string& text, std::chrono::milliseconds timeout = 60s);
    // A point in the screen log; waitForShownSince looks only at lines after it.
    size_t screenMark();
    // Waits for a line of one of the texts after the mark, whatever is on screen.
    bool waitForShownSince (size_t mark, const std::vector<std::string>& texts, std::chrono::milliseconds timeout = 60s);
    // The point in the screen log where a matching text left the screen after the mark, if one has.
    std::optional<size_t> leftSince (size_t mark, const std::string& text);
    // Waits until no text on screen matches.
    bool waitUntilGone (const std::string& text, std::chrono::milliseconds timeout = 60s);
    // On screen now.
    bool isShowing (const std::string& text);
    // On screen now, and still on screen after the time without having left it in between.
    // Empty when it was; otherwise what went wrong.
    std::string checkStillShown (const std::string& text, std::chrono::milliseconds after);
    // The texts on screen now, one a line (for failure messages).
    std::string textsOnScreen();
    // The screen log's lines so far (for failure messages).
    std::string screenLog();
    // Waits for text in the whole output of the program and the emulator, after the last
    // text found this way (the emulator's answers to control lines).
    bool waitForOutput (const std::string& text, std::chrono::milliseconds timeout);

    // Everything the program and the emulator have written since start.
    std::string programLog() const;

    // Input through the X server, in coordinates of the main window's client area, whose root
    // position is asked of the server once (XTranslateCoordinates on the client: a reparenting
    // window manager puts the client inside its frame).
    Point mainWindowOrigin();
    // The window was moved: the next input asks for its position again.
    void forgetWindowOrigin() { windowOrigin.reset(); }
    // A press held for hold: a JUCE menu polls the button on a timer and needs to see it down.
    void click (int x, int y, std::chrono::milliseconds hold = 100ms);
    void moveMouse (int x, int y);
    // A click at a position on the root window (the window manager's frame, outside the window).
    void clickOnRoot (int x, int y);
    void key (const std::string& keyName);
    // Drops the file on the main window at x, y as a file manager does (XDND, text/uri-list);
    // true once the window has said it took the drop (tests/e2e/FileDrop.cpp).
    bool dropFile (const std::string& path, int x, int y);
    // The desktop's close button: a click on the close button of the window manager's frame,
    // or on a bare display the WM_DELETE_WINDOW message that button would send.
    void closeMainWindow();
    // Closes the open message box through its "确认" button (the Return key, given to the box;
    // under a window manager a click on the button); true once the box has gone. An answer the
    // program missed is given once more, and reported.
    bool confirmBox();
    // The same through its "取消" button (the Escape key, or a click).
    bool cancelBox();
    // Closes the open message box through its "确认" button where Return presses "取消" (the
    // close question during a write): a click on the button, bare or under a window manager.
    bool confirmBoxByClick();
    // The keyboard focus to the main window, as a desktop gives it to a new window (on a bare
    // display nothing does; under a window manager it has it already).
    void focusMainWindow();
    // What the X server says (tests/e2e/XWindows.cpp).
    // The main window's client area; waits for it.
    WindowGeometry mainWindow();
    // The program's open message boxes: its visible windows with an empty name.
    std::vector<WindowGeometry> messageBoxes();
    // The window that has the keyboard focus.
    unsigned long focusWindow();
    // True when the first window is drawn over the second: inside it, or its top-level window
    // above the other's in the root's stacking order.
    bool isAbove (unsigned long upper, unsigned long lower);
    // The buttons in the title bar of the main window's frame, left to right (none on a bare
    // display).
    std::vector<WindowGeometry> frameButtons();
    // The atoms of a list property of the main window (_NET_WM_STATE, _NET_WM_ALLOWED_ACTIONS).
    std::vector<std::string> windowStateAtoms (const char* property);
    // Asks the window manager to add or remove states of the main window, as a pager does.
    void requestWindowState (bool add, const char* state1, const char* state2 = nullptr);
    bool windowManagerRunning();
    // True while a list (a JUCE menu window, named "menu") is open.
    bool listOpen();

    // Gives the window with this title the keyboard and presses Escape until it has gone.
    bool escapeWindow (const std::string& title);
    // Clicks until a window with this title is visible; true when one is.
    bool clickUntilWindow (int x, int y, const std::string& title);
    // Clicks until the text is shown; true when it is.
    bool clickUntilShown (int x, int y, const std::string& text);
    // Chooses an item of the page's target list (0 the first) as a person does: opens the list,
    // waits for its items (itemTexts) to be painted, rests the pointer on the item and presses.
    // Done once one of startedTexts, what the choice starts, comes on screen. Returns the screen
    // mark from before the first choice, or nothing when no try started anything.
    std::optional<size_t> chooseListItem (int index, const std::vector<std::string>& itemTexts,
                                          const std::vector<std::string>& startedTexts);
    // Input that the program may miss (a slow sanitizer build, a lost click) is given a second
    // try, which is written to the test output ("[  RETRY   ] ..."); a second miss gives up.
    static constexpr int inputAttempts = 2;
    // Writes a line about a second try to the test output.
    static void reportRetry (const std::string& what);

    // Screenshot of the whole display into the screenshot folder; returns its path. The screen
    // log writes its lines after the windows are painted: no wait is needed before a shot.
    std::string screenshot (const std::string& name);
    // The text in an area of the main window read by OCR (tesseract, simplified Chinese and
    // English) from a fresh screenshot, without white space.
    std::string readScreen (int x, int y, int width, int height);
    // True when the pixels of an area of the main window are not all one colour.
    bool areaHasDetail (int x, int y, int width, int height);
    // The number of pixels of this colour ("#RRGGBB") in an area of the main window.
    int countColour (int x, int y, int width, int height, const std::string& colour);

private:
    std::map<std::string, std::string> displayEnvironment() const;

    std::string tmp, display, screensDir, programPath, instrumentPath, serverScript;
    std::string locale = "zh_CN.UTF-8";
    std::map<std::string, std::string> extraEnvironment;
    int port = 0;
    std::optional<Point> windowOrigin;
    // The screen log as read so far.
    struct ScreenEvent
    {
        bool shown;
        std::string text;
        double seenAt;  // seconds since the session began, when the test read it
    };
    // The test's own clicks and keys, told in the screen log between the texts they came
    // after: a failure then shows what the program was doing when it was asked.
    struct Action
    {
        size_t beforeEvent;
        std::string what;
        double at;
    };
    void note (const std::string& what);
    double secondsSinceStart() const;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    std::vector<Action> actions;
    void readScreenLog();
    bool answerBox (const std::string& keyName, bool byClick = false);
    std::optional<size_t> findShown (const std::string& text, size_t from) const;
    std::vector<ScreenEvent> screenEvents;
    std::set<std::string> onScreen;
    size_t screenLogBytes = 0;      // the program log up to here is read
    size_t screenCursor = 0;        // events before this were matched by an earlier wait
    size_t outputCursor = 0;
    int shots = 0;
    bool withWindowManager = false;
    Child xvfb, windowManager, server, program;
};
} // namespace e2e
