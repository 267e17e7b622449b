// One end-to-end session: a private Xvfb display, the catalogue test server, and the built
// program started inside virtual-instrument, driven through xdotool as a person would drive it.
// What the program shows is read from its own log on stderr (one line per message it shows)
// and from screenshots of the display.
#pragma once

#include <chrono>
#include <map>
#include <optional>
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

// Makes the window-manager atoms through which a desktop closes windows (before the program starts).
void internWindowManagerAtoms (const std::string& display);

class Session
{
public:
    Session();
    ~Session();

    const std::string& dir() const { return tmp; }
    const std::string& displayName() const { return display; }
    std::string filesDir() const { return tmp + "/files"; }
    // The private display, ":N" (for measuring clients that talk to the X server themselves).

    // Catalogue test server; files in filesDir() are served as /files/<model>.bin.
    void startServer();
    void configureServer (const std::string& json);

    // virtual-instrument <instrumentArgs> --control FIFO -- TevraProgrammer. networkUp false
    // points the reachability probe at a closed port.
    void startProgram (const std::vector<std::string>& instrumentArgs, bool networkUp = true);
    int waitForProgramExit (std::chrono::milliseconds timeout) { return program.waitForExit (timeout); }
    bool programRunning() { return program.running(); }
    void stopProgram() { program.stop(); }

    // A line of the instrument control protocol (plug NAME, unplug-after NAME BYTES, ...).
    void control (const std::string& line);
    // Dumps an instrument's memory (a range of the "Plimo") and returns it.
    std::vector<uint8_t> dump (const std::string& name, const std::string& range = {});

    // Waits until the program's log holds text after everything matched before; true when it does.
    bool waitForShown (const std::string& text, std::chrono::milliseconds timeout = 60s);
    // Text the program has logged since start (for failure messages).
    std::string programLog() const;

    // Input through the X server, in coordinates of the main window.
    Point mainWindowOrigin();
    void click (int x, int y);
    void moveMouse (int x, int y);
    void key (const std::string& keyName);
    // The desktop's close button: WM_DELETE_WINDOW to the main window.
    void closeMainWindow();
    // Closes the open message box through its "确认" button (the Return key, given to the box);
    // true once the box has gone. A slow program (a sanitizer build) gets a few tries.
    bool confirmBox();
    // Ids of the visible top-level windows without a title (message boxes, an open list), the
    // root window left out.
    std::vector<std::string> untitledWindows();

    // Gives the window with this title the keyboard and presses Escape until it has gone.
    bool escapeWindow (const std::string& title);
    // Clicks until a window with this title is visible; true when one is.
    bool clickUntilWindow (int x, int y, const std::string& title);
    // Clicks until the program logs text (a slow program may miss a press); true when it did.
    bool clickUntilShown (int x, int y, const std::string& text);

    // Screenshot of the whole display into the screenshot folder; returns its path. The program
    // logs a message as it sets it, so the shot waits for the window to be painted first.
    std::string screenshot (const std::string& name, std::chrono::milliseconds settle = 700ms);

private:
    std::map<std::string, std::string> displayEnvironment() const;

    std::string tmp, display, screensDir, programPath, instrumentPath, serverScript;
    int port = 0;
    std::optional<Point> windowOrigin;
    size_t logCursor = 0;
    Child xvfb, server, program;
};
} // namespace e2e
