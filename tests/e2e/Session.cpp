#include "Session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace e2e
{
namespace
{
// The build fills in the paths; the environment may point elsewhere (an installed program).
std::string setting (const char* name, const char* builtIn)
{
    const char* value = std::getenv (name);
    return value != nullptr && *value != 0 ? value : builtIn;
}

std::vector<std::string> mergedEnvironment (const std::map<std::string, std::string>& overrides)
{
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);
        const auto eq = entry.find ('=');
        if (eq != std::string::npos)
            all[entry.substr (0, eq)] = entry.substr (eq + 1);
    }
    for (const auto& [key, value] : overrides)
        all[key] = value;

    std::vector<std::string> result;
    for (const auto& [key, value] : all)
        result.push_back (key + "=" + value);
    return result;
}

std::vector<char*> pointers (std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (auto& s : strings)
        result.push_back (s.data());
    result.push_back (nullptr);
    return result;
}

std::string slurp (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void pause (std::chrono::milliseconds duration) { std::this_thread::sleep_for (duration); }
} // namespace

//==============================================================================
Child::Child (const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
              const std::string& logPath, int passFdAs3)
{
    auto args = argv;
    auto env = mergedEnvironment (environment);
    auto argp = pointers (args);
    auto envp = pointers (env);

    // Opened before the fork: the child of a threaded process only duplicates and executes.
    const int log = open (logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = open ("/dev/null", O_RDONLY | O_CLOEXEC);

    pid = fork();
    if (pid == 0)
    {
        setpgid (0, 0);
        if (log >= 0) { dup2 (log, 1); dup2 (log, 2); }
        if (null >= 0) dup2 (null, 0);
        if (passFdAs3 >= 0) dup2 (passFdAs3, 3);
        execvpe (argp[0], argp.data(), envp.data());
        _exit (127);
    }
    if (log >= 0)
        close (log);
    if (null >= 0)
        close (null);
    if (pid < 0)
        throw std::runtime_error ("fork failed");

    setpgid (pid, pid);
}

Child& Child::operator= (Child&& other) noexcept
{
    if (this != &other)
    {
        stop();
        pid = other.pid;
        status = other.status;
        other.pid = -1;
    }
    return *this;
}

bool Child::running()
{
    if (pid <= 0)
        return false;
    int s = 0;
    if (waitpid (pid, &s, WNOHANG) == pid)
    {
        status = WIFEXITED (s) ? WEXITSTATUS (s) : 128 + WTERMSIG (s);
        pid = -1;
        return false;
    }
    return true;
}

int Child::waitForExit (std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        pause (50ms);
    }
    return status;
}

void Child::stop()
{
    if (! running())
        return;
    kill (-pid, SIGTERM);
    if (waitForExit (10s) < 0 && pid > 0)
    {
        kill (-pid, SIGKILL);
        waitpid (pid, nullptr, 0);
        pid = -1;
    }
}

//==============================================================================
std::string run (const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                 int* exitCode)
{
    int pipeFds[2];
    if (pipe2 (pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error ("pipe failed");

    auto args = argv;
    auto env = mergedEnvironment (environment);
    auto argp = pointers (args);
    auto envp = pointers (env);

    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2 (pipeFds[1], 1);
        execvpe (argp[0], argp.data(), envp.data());
        _exit (127);
    }
    close (pipeFds[1]);

    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read (pipeFds[0], buffer, sizeof buffer)) > 0;)
        output.append (buffer, size_t (n));
    close (pipeFds[0]);

    int s = 0;
    waitpid (pid, &s, 0);
    if (exitCode != nullptr)
        *exitCode = WIFEXITED (s) ? WEXITSTATUS (s) : -1;
    return output;
}

std::vector<uint8_t> randomBytes (size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes (size);
    for (auto& b : bytes)
    {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t (seed >> 24);
    }
    return bytes;
}

std::vector<uint8_t> readFile (const std::string& path)
{
    const auto text = slurp (path);
    return std::vector<uint8_t> (text.begin(), text.end());
}

void writeFile (const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out (path, std::ios::binary);
    out.write (reinterpret_cast<const char*> (bytes.data()), std::streamsize (bytes.size()));
}

//==============================================================================
Session::Session (DisplaySettings settings)
{
    programPath = setting ("TEVRA_E2E_PROGRAM", TEVRA_E2E_PROGRAM);
    instrumentPath = setting ("TEVRA_E2E_INSTRUMENT", TEVRA_E2E_INSTRUMENT);
    serverScript = setting ("TEVRA_E2E_SERVER", TEVRA_E2E_SERVER);
    screensDir = setting ("TEVRA_E2E_SCREENS", TEVRA_E2E_SCREENS);
    mkdir (screensDir.c_str(), 0755);

    std::string pattern = std::string (std::getenv ("TMPDIR") != nullptr ? std::getenv ("TMPDIR") : "/tmp") + "/tevra-e2e-XXXXXX";
    if (mkdtemp (pattern.data()) == nullptr)
        throw std::runtime_error ("mkdtemp failed");
    tmp = pattern;
    for (auto* sub : { "/files", "/home", "/config" })
        mkdir ((tmp + sub).c_str(), 0700);

    // A display of our own: tests running side by side never click into each other's windows.
    // A number is free while neither its lock nor its socket exists; a start that loses a race
    // for it is retried with the next.
    for (int attempt = 0; attempt < 20 && display.empty(); ++attempt)
    {
        const int number = 100 + int ((getpid() + attempt * 7) % 800);
        const auto name = ":" + std::to_string (number);
        struct stat info {};
        if (stat (("/tmp/.X" + std::to_string (number) + "-lock").c_str(), &info) == 0
            || stat (("/tmp/.X11-unix/X" + std::to_string (number)).c_str(), &info) == 0)
            continue;

        const auto screen = std::to_string (settings.width) + "x" + std::to_string (settings.height) + "x24";
        xvfb = Child ({ "Xvfb", name, "-screen", "0", screen, "-nolisten", "tcp", "-noreset" }, {}, tmp + "/xvfb.log");

        for (int i = 0; i < 100 && xvfb.running(); ++i)
        {
            int code = -1;
            run ({ "sh", "-c", "exec xdpyinfo -display " + name + " > /dev/null 2>&1" }, {}, &code);
            // Another session's server may answer on a number our Xvfb lost to it: the lock
            // names the server that holds the number.
            if (code == 0 && std::atoi (slurp ("/tmp/.X" + std::to_string (number) + "-lock").c_str()) == xvfb.processId())
            {
                display = name;
                break;
            }
            pause (100ms);
        }
        if (display.empty())
            xvfb.stop();
    }
    if (display.empty())
        throw std::runtime_error ("Xvfb did not start: " + slurp (tmp + "/xvfb.log"));
    internWindowManagerAtoms (display);
    if (settings.xftDpi > 0)
        setRootResources (display, "Xft.dpi:\t" + std::to_string (settings.xftDpi) + "\n");

    const auto wm = setting ("TEVRA_E2E_WM", "");
    if (! wm.empty())
    {
        if (wm != "openbox")
            throw std::runtime_error ("TEVRA_E2E_WM names no window manager the session knows: " + wm);
        // Its own settings folder: nothing of the user's desktop leaks in.
        windowManager = Child ({ "openbox", "--sm-disable" },
                               { { "DISPLAY", display }, { "XAUTHORITY", "" }, { "HOME", tmp + "/home" },
                                 { "XDG_CONFIG_HOME", tmp + "/config" }, { "XDG_CACHE_HOME", tmp + "/home/.cache" } },
                               tmp + "/wm.log");
        for (int i = 0; i < 100 && windowManager.running() && ! windowManagerRunning(); ++i)
            pause (100ms);
        if (! windowManagerRunning())
            throw std::runtime_error ("openbox did not start (scripts/install-deps.sh --test): " + slurp (tmp + "/wm.log"));
        withWindowManager = true;
    }

    if (std::getenv ("TEVRA_E2E_KEEP") != nullptr)
        std::printf ("session folder %s, display %s\n", tmp.c_str(), display.c_str());
}

Session::~Session()
{
    program.stop();
    server.stop();
    windowManager.stop();
    xvfb.stop();
    if (std::getenv ("TEVRA_E2E_KEEP") == nullptr)
        run ({ "rm", "-rf", tmp }, {});
}

std::map<std::string, std::string> Session::displayEnvironment() const
{
    return { { "DISPLAY", display }, { "XAUTHORITY", "" } };
}

void Session::startServer()
{
    server = Child ({ "python3", serverScript, "--port", "0", "--files-dir", filesDir() }, {}, tmp + "/server.log");

    for (int i = 0; i < 200 && port == 0; ++i)
    {
        const auto log = slurp (tmp + "/server.log");
        const auto at = log.find ("PORT ");
        if (at != std::string::npos)
            port = std::atoi (log.c_str() + at + 5);
        else
            pause (50ms);
    }
    if (port == 0)
        throw std::runtime_error ("the catalogue test server did not start: " + slurp (tmp + "/server.log"));
}

void Session::configureServer (const std::string& json)
{
    note ("server settings " + json);
    run ({ "python3", "-c",
           "import sys, urllib.request; urllib.request.urlopen(urllib.request.Request(sys.argv[1], data=sys.argv[2].encode(), method='POST')).read()",
           "http://127.0.0.1:" + std::to_string (port) + "/__config", json },
         {});
}

bool Session::waitForNetworkProbes (int count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto probes = run ({ "python3", "-c",
                                   "import json, sys, urllib.request; "
                                   "print(sum(r['path'] == '/' for r in json.load(urllib.request.urlopen(sys.argv[1]))))",
                                   "http://127.0.0.1:" + std::to_string (port) + "/__requests" },
                                 {});
        if (std::atoi (probes.c_str()) >= count)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pause (200ms);
    }
}

void Session::startProgram (const std::vector<std::string>& instrumentArgs, bool networkUp)
{
    const auto fifo = tmp + "/control";
    mkfifo (fifo.c_str(), 0600);

    std::vector<std::string> argv { instrumentPath, "-v" };
    argv.insert (argv.end(), instrumentArgs.begin(), instrumentArgs.end());
    argv.insert (argv.end(), { "--control", fifo, "--", programPath });

    const auto base = "http://127.0.0.1:" + std::to_string (port);
    auto environment = displayEnvironment();
    environment["HOME"] = tmp + "/home";
    environment["XDG_CONFIG_HOME"] = tmp + "/config";
    environment["XDG_CACHE_HOME"] = tmp + "/home/.cache";
    environment["XDG_STATE_HOME"] = tmp + "/state";
    environment["TEVRA_CATALOGUE_URL"] = base;
    // Port 1 on the loopback refuses at once: the network looks down.
    environment["TEVRA_PROBE_URL"] = networkUp ? base + "/" : "http://127.0.0.1:1/";
    // The preload comes before the sanitizer runtime; the X libraries' caches are not our leaks.
    environment["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    for (const char* name : { "LANGUAGE", "LC_ALL", "LC_MESSAGES" })
        environment[name] = "";
    environment["LANG"] = locale;
    for (const auto& [name, value] : extraEnvironment)
        environment[name] = value;

    program = Child (argv, environment, tmp + "/program.log");
}

void Session::control (const std::string& line)
{
    const auto fifo = tmp + "/control";
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i)
        if ((fd = open (fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
            pause (50ms);
    if (fd < 0)
        throw std::runtime_error ("virtual-instrument does not read its control FIFO");
    const auto text = line + "\n";
    const auto written = write (fd, text.data(), text.size());
    close (fd);
    if (written != ssize_t (text.size()))
        throw std::runtime_error ("short write to the control FIFO");
}

std::vector<uint8_t> Session::dump (const std::string& name, const std::string& range)
{
    static int serial = 0;
    const auto path = tmp + "/dump-" + name + "-" + std::to_string (++serial) + ".bin";
    control ("dump " + name + " " + path + (range.empty() ? "" : " " + range));
    if (! waitForOutput (" to " + path, 20s))
        throw std::runtime_error ("no dump of " + name);
    return readFile (path);
}

std::vector<std::string> Session::controlRequests (const std::string& name)
{
    static int serial = 0;
    const auto path = tmp + "/log-" + name + "-" + std::to_string (++serial) + ".txt";
    control ("log " + name + " " + path);
    if (! waitForOutput ("done: log " + name + " " + path, 20s))
        throw std::runtime_error ("no log of " + name);

    std::vector<std::string> requests;
    std::istringstream lines (slurp (path));
    for (std::string line; std::getline (lines, line);)
        // Standard requests (type bits 00) are every client's enumeration.
        if (line.rfind ("control ", 0) == 0 && (std::stoul (line.substr (8, 2), nullptr, 16) & 0x60) != 0)
            requests.push_back (line);
    return requests;
}

std::string Session::runBesideProgram (const std::vector<std::string>& argv, int* exitCode)
{
    // virtual-instrument runs the window as its child, in the testbed's environment.
    const auto instrument = program.processId();
    std::istringstream children (slurp ("/proc/" + std::to_string (instrument) + "/task/" + std::to_string (instrument) + "/children"));
    pid_t window = -1;
    if (! (children >> window))
        throw std::runtime_error ("the program is not running");

    std::map<std::string, std::string> environment;
    const auto variables = slurp ("/proc/" + std::to_string (window) + "/environ");
    for (size_t at = 0; at < variables.size();)
    {
        const auto end = std::min (variables.find ('\0', at), variables.size());
        const auto entry = variables.substr (at, end - at);
        if (const auto equals = entry.find ('='); equals != std::string::npos)
            environment[entry.substr (0, equals)] = entry.substr (equals + 1);
        at = end + 1;
    }
    return run (argv, environment, exitCode);
}

//==============================================================================
namespace
{
const std::string shownPrefix = "TevraProgrammer: ";
const std::string gonePrefix = "TevraProgrammer: gone: ";

bool matches (const std::string& onScreen, const std::string& text) { return onScreen.rfind (text, 0) == 0; }
} // namespace

void Session::readScreenLog()
{
    const auto log = slurp (tmp + "/program.log");
    // Whole lines only: the rest is read once its line is complete.
    const auto end = log.rfind ('\n');
    if (end == std::string::npos || end + 1 <= screenLogBytes)
        return;

    std::istringstream lines (log.substr (screenLogBytes, end + 1 - screenLogBytes));
    screenLogBytes = end + 1;
    for (std::string line; std::getline (lines, line);)
    {
        if (line.rfind (gonePrefix, 0) == 0)
        {
            const auto text = line.substr (gonePrefix.size());
            screenEvents.push_back ({ false, text, secondsSinceStart() });
            onScreen.erase (text);
        }
        else if (line.rfind (shownPrefix, 0) == 0)
        {
            const auto text = line.substr (shownPrefix.size());
            screenEvents.push_back ({ true, text, secondsSinceStart() });
            onScreen.insert (text);
        }
    }
}

std::optional<size_t> Session::findShown (const std::string& text, size_t from) const
{
    for (size_t i = from; i < screenEvents.size(); ++i)
        if (screenEvents[i].shown && matches (screenEvents[i].text, text))
            return i;
    return std::nullopt;
}

bool Session::isShowing (const std::string& text)
{
    readScreenLog();
    return std::any_of (onScreen.begin(), onScreen.end(), [&] (const std::string& s) { return matches (s, text); });
}

bool Session::waitForShown (const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        readScreenLog();
        if (const auto at = findShown (text, screenCursor))
        {
            screenCursor = *at + 1;
            return true;
        }
        if (isShowing (text))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pause (50ms);
    }
}

size_t Session::screenMark()
{
    readScreenLog();
    return screenEvents.size();
}

bool Session::waitForShownSince (size_t from, const std::vector<std::string>& texts, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        readScreenLog();
        for (const auto& text : texts)
            if (const auto at = findShown (text, from))
            {
                screenCursor = std::max (screenCursor, *at + 1);
                return true;
            }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pause (50ms);
    }
}

std::optional<size_t> Session::leftSince (size_t mark, const std::string& text)
{
    readScreenLog();
    for (size_t i = mark; i < screenEvents.size(); ++i)
        if (! screenEvents[i].shown && matches (screenEvents[i].text, text))
            return i + 1;
    return std::nullopt;
}

bool Session::waitUntilGone (const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (isShowing (text))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pause (50ms);
    }
    return true;
}

std::string Session::checkStillShown (const std::string& text, std::chrono::milliseconds after)
{
    if (! isShowing (text))
        return "not on screen to begin with";
    const auto from = screenEvents.size();
    // The time on screen is what is checked here.
    pause (after);
    readScreenLog();
    for (size_t i = from; i < screenEvents.size(); ++i)
        if (! screenEvents[i].shown && matches (screenEvents[i].text, text))
            return "left the screen in between (\"" + screenEvents[i].text + "\")";
    return isShowing (text) ? std::string() : "no longer on screen";
}

std::string Session::textsOnScreen()
{
    readScreenLog();
    std::string result;
    for (const auto& text : onScreen)
        result += "  " + text + "\n";
    return result;
}

std::string Session::screenLog()
{
    readScreenLog();
    std::string result;
    char stamp[32];
    size_t nextAction = 0;
    const auto addActionsBefore = [&] (size_t event)
    {
        for (; nextAction < actions.size() && actions[nextAction].beforeEvent <= event; ++nextAction)
        {
            std::snprintf (stamp, sizeof (stamp), "[%7.2f s] ", actions[nextAction].at);
            result += stamp + ("test: " + actions[nextAction].what) + "\n";
        }
    };
    for (size_t i = 0; i < screenEvents.size(); ++i)
    {
        addActionsBefore (i);
        std::snprintf (stamp, sizeof (stamp), "[%7.2f s] ", screenEvents[i].seenAt);
        result += stamp + (screenEvents[i].shown ? shownPrefix : gonePrefix) + screenEvents[i].text + "\n";
    }
    addActionsBefore (screenEvents.size());
    return result;
}

double Session::secondsSinceStart() const
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - began).count();
}

void Session::note (const std::string& what)
{
    readScreenLog();
    actions.push_back ({ screenEvents.size(), what, secondsSinceStart() });
}

bool Session::waitForOutput (const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto log = slurp (tmp + "/program.log");
        const auto at = log.find (text, outputCursor);
        if (at != std::string::npos)
        {
            outputCursor = at + text.size();
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pause (100ms);
    }
}

std::string Session::programLog() const { return slurp (tmp + "/program.log"); }

void Session::reportRetry (const std::string& what)
{
    std::printf ("[  RETRY   ] %s\n", what.c_str());
    std::fflush (stdout);
}

Point Session::mainWindowOrigin()
{
    // The window stays where it first appeared unless a test moves it.
    if (! windowOrigin)
    {
        const auto client = mainWindow();
        windowOrigin = Point { client.x, client.y };
    }
    return *windowOrigin;
}

void Session::click (int x, int y, std::chrono::milliseconds hold)
{
    const auto origin = mainWindowOrigin();
    const auto env = displayEnvironment();
    note ("click " + std::to_string (x) + "," + std::to_string (y));
    run ({ "xdotool", "mousemove", std::to_string (origin.x + x), std::to_string (origin.y + y) }, env);
    pause (100ms);
    // A press and a release apart, as a hand makes them: JUCE's buttons act on the release.
    run ({ "xdotool", "mousedown", "1" }, env);
    pause (hold);
    run ({ "xdotool", "mouseup", "1" }, env);
    pause (200ms);
}

void Session::moveMouse (int x, int y)
{
    const auto origin = mainWindowOrigin();
    run ({ "xdotool", "mousemove", std::to_string (origin.x + x), std::to_string (origin.y + y) }, displayEnvironment());
}

std::optional<size_t> Session::chooseListItem (int index, const std::vector<std::string>& itemTexts,
                                               const std::vector<std::string>& startedTexts)
{
    // Where the list and its items are in the window.
    constexpr Point targetList { 215, 132 };
    constexpr Point firstListItem { 63, 157 };
    constexpr int listItemHeight = 22;
    // JUCE's menus ignore a release in their first 250 ms and follow the pointer and the button
    // on a timer; all with a margin for a sanitizer build.
    constexpr auto menuClickGuard = 350ms;
    constexpr auto menuHoverTime = 300ms;
    constexpr auto menuPressTime = 400ms;

    const Point itemPoint { firstListItem.x, firstListItem.y + index * listItemHeight };
    std::optional<size_t> firstChoice;
    for (int attempt = 0; attempt < inputAttempts; ++attempt)
    {
        if (attempt > 0)
        {
            // On a starved machine the first choice may have started after the wait gave up:
            // choosing the same item again would change nothing.
            if (waitForShownSince (*firstChoice, startedTexts, 0s))
                return firstChoice;
            reportRetry ("choosing " + itemTexts.at (size_t (index)) + " started nothing within 30 s; choosing it again");
            // A list left open is closed first.
            if (listOpen())
                key ("Escape");
        }
        // The choice counts from the list's opening: a starved program may take the opening
        // click's release only once the pointer is already on the item, and choose it then,
        // before the item's own click.
        const auto beforeClick = screenMark();
        if (! firstChoice)
            firstChoice = beforeClick;
        click (targetList.x, targetList.y);
        // The open list's items come on the screen log once they are painted; one of them may
        // be the list's own text already.
        if (! waitForShownSince (beforeClick, itemTexts, 30s))
            continue;
        // The pointer rests on the item before the press, for the menu's timer to mark it.
        std::this_thread::sleep_for (menuClickGuard);
        moveMouse (itemPoint.x, itemPoint.y);
        std::this_thread::sleep_for (menuHoverTime);
        // The menu reads the pointer when it sees the release: it stays on the item.
        click (itemPoint.x, itemPoint.y, menuPressTime);
        // What the choice starts may end before its first text is painted: startedTexts hold
        // its later texts too.
        const bool started = waitForShownSince (beforeClick, startedTexts, 30s);
        moveMouse (300, 430);   // no hover marks in the screenshots
        if (started)
            return firstChoice;
    }
    return std::nullopt;
}

bool Session::listOpen()
{
    return ! run ({ "xdotool", "search", "--onlyvisible", "--name", "^menu$" }, displayEnvironment()).empty();
}

bool Session::confirmBox() { return answerBox ("Return"); }

bool Session::cancelBox() { return answerBox ("Escape"); }

bool Session::confirmBoxByClick() { return answerBox ("Return", true); }

void Session::focusMainWindow()
{
    if (withWindowManager)
        return;
    note ("focus to the main window");
    run ({ "xdotool", "windowfocus", "--sync", std::to_string (mainWindow().id) }, displayEnvironment());
}

bool Session::answerBox (const std::string& keyName, bool byClick)
{
    const auto env = displayEnvironment();
    std::string box;
    for (int i = 0; i < 100 && box.empty(); ++i)
    {
        const auto boxes = messageBoxes();
        if (! boxes.empty())
            box = std::to_string (boxes.front().id);
        else
            pause (100ms);
    }
    if (box.empty())
        return false;

    for (int attempt = 0; attempt < inputAttempts; ++attempt)
    {
        if (attempt > 0)
            reportRetry ("the box stayed open 10 s after " + keyName + "; answering again");
        if (withWindowManager || byClick)
        {
            // With the mouse, as most users of a desktop answer: the buttons sit side by side,
            // centred at the bottom (JUCE's AlertWindow: 95 % of the height, 16 px apart),
            // both as wide as their two-character captions. Keys sent right after a click on
            // the frame were seen lost under openbox.
            const auto boxes = messageBoxes();
            const auto it = std::find_if (boxes.begin(), boxes.end(), [&] (const auto& b) { return std::to_string (b.id) == box; });
            if (it == boxes.end())
                return true;
            constexpr int buttonWidth = 62, buttonGap = 16, buttonCentreAboveBottomLine = 27;
            const int left = it->x + (it->width - (2 * buttonWidth + buttonGap)) / 2;
            const int x = keyName == "Return" ? left + buttonWidth / 2 : left + buttonWidth + buttonGap + buttonWidth / 2;
            clickOnRoot (x, it->y + int (float (it->height) * 0.95f) - buttonCentreAboveBottomLine);
        }
        else
        {
            run ({ "xdotool", "windowfocus", "--sync", box }, env);
            key (keyName);
        }
        for (int i = 0; i < 100; ++i)
        {
            const auto boxes = messageBoxes();
            if (std::none_of (boxes.begin(), boxes.end(), [&] (const auto& b) { return std::to_string (b.id) == box; }))
                return true;
            pause (100ms);
        }
    }
    return false;
}

bool Session::escapeWindow (const std::string& title)
{
    const auto env = displayEnvironment();
    for (int attempt = 0; attempt < inputAttempts; ++attempt)
    {
        const auto ids = run ({ "xdotool", "search", "--onlyvisible", "--name", title }, env);
        const auto id = ids.substr (0, ids.find ('\n'));
        if (id.empty())
            return true;
        if (attempt > 0)
            reportRetry ("\"" + title + "\" stayed open 5 s after Escape; pressing Escape again");
        run ({ "xdotool", "windowfocus", "--sync", id }, env);
        key ("Escape");
        for (int i = 0; i < 50; ++i)
        {
            if (run ({ "xdotool", "search", "--onlyvisible", "--name", title }, env).empty())
                return true;
            pause (100ms);
        }
    }
    return false;
}

bool Session::clickUntilWindow (int x, int y, const std::string& title)
{
    for (int attempt = 0; attempt < inputAttempts; ++attempt)
    {
        if (attempt > 0)
            reportRetry ("no window \"" + title + "\" 15 s after the click at (" + std::to_string (x) + ", "
                         + std::to_string (y) + "); clicking again");
        click (x, y);
        if (! run ({ "timeout", "15", "xdotool", "search", "--sync", "--onlyvisible", "--name", title }, displayEnvironment()).empty())
            return true;
    }
    return false;
}

bool Session::clickUntilShown (int x, int y, const std::string& text)
{
    for (int attempt = 0; attempt < inputAttempts; ++attempt)
    {
        if (attempt > 0)
            reportRetry ("\"" + text + "\" not shown 15 s after the click at (" + std::to_string (x) + ", "
                         + std::to_string (y) + "); clicking again");
        click (x, y);
        if (waitForShown (text, 15s))
            return true;
    }
    return false;
}

void Session::key (const std::string& keyName)
{
    note ("key " + keyName);
    run ({ "xdotool", "key", keyName }, displayEnvironment());
    pause (200ms);
}

std::string Session::screenshot (const std::string& name)
{
    // The shots of a session under a window manager are kept apart from the bare display's.
    const auto path = screensDir + "/" + (withWindowManager ? "openbox-" : "") + name + ".png";
    run ({ "import", "-display", display, "-window", "root", path }, {});
    return path;
}

std::string Session::readScreen (int x, int y, int width, int height)
{
    const auto origin = mainWindowOrigin();
    const auto shot = tmp + "/ocr-" + std::to_string (++shots) + ".png";
    const auto prepared = tmp + "/ocr-" + std::to_string (shots) + "-prepared.png";
    run ({ "import", "-display", display, "-window", "root", shot }, {});
    // Light text on a dark window: cut out, made dark on white and enlarged, tesseract reads
    // the dialog's small glyphs reliably.
    const auto geometry = std::to_string (width) + "x" + std::to_string (height) + "+" + std::to_string (origin.x + x)
                        + "+" + std::to_string (origin.y + y);
    run ({ "convert", shot, "-crop", geometry, "+repage", "-colorspace", "Gray", "-negate", "-resize", "400%",
           "-threshold", "50%", prepared }, {});
    int code = -1;
    // Its notes on stray specks go nowhere.
    auto text = run ({ "sh", "-c", "exec tesseract \"$0\" - -l chi_sim+eng --psm 7 2>/dev/null", prepared }, {}, &code);
    if (code != 0)
        throw std::runtime_error ("tesseract with simplified Chinese is needed (scripts/install-deps.sh --test)");
    text.erase (std::remove_if (text.begin(), text.end(), [] (char c) { return std::isspace ((unsigned char) c) != 0; }),
                text.end());
    return text;
}

int Session::countColour (int x, int y, int width, int height, const std::string& colour)
{
    const auto origin = mainWindowOrigin();
    const auto shot = tmp + "/pixels-" + std::to_string (++shots) + ".png";
    run ({ "import", "-display", display, "-window", "root", shot }, {});
    const auto geometry = std::to_string (width) + "x" + std::to_string (height) + "+" + std::to_string (origin.x + x)
                        + "+" + std::to_string (origin.y + y);
    // One line per colour: "    COUNT: (R,G,B) #RRGGBB srgb(...)".
    const auto histogram = run ({ "convert", shot, "-crop", geometry, "+repage", "-format", "%c", "histogram:info:-" }, {});
    std::istringstream lines (histogram);
    int count = 0;
    for (std::string line; std::getline (lines, line);)
        if (line.find (colour + " ") != std::string::npos)
            count += std::atoi (line.c_str());
    return count;
}

bool Session::areaHasDetail (int x, int y, int width, int height)
{
    const auto origin = mainWindowOrigin();
    const auto shot = tmp + "/pixels-" + std::to_string (++shots) + ".png";
    run ({ "import", "-display", display, "-window", "root", shot }, {});
    const auto geometry = std::to_string (width) + "x" + std::to_string (height) + "+" + std::to_string (origin.x + x)
                        + "+" + std::to_string (origin.y + y);
    // The number of distinct colours in the area.
    const auto colours = run ({ "convert", shot, "-crop", geometry, "+repage", "-format", "%k", "info:" }, {});
    return std::atoi (colours.c_str()) > 1;
}
} // namespace e2e
