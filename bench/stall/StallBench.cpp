// The longest message-thread stalls of the built program, unchanged, in the situations where
// USB work could block it: each scenario runs the program inside virtual-instrument under a
// private Xvfb (the end-to-end session), and XdndStallProbe measures from outside while the
// instrument is plugged in, misbehaves or is updated. Prints one table.
//
//   stall_bench [--seconds S] [SCENARIO...]
//
// S: length of the scenarios that only wait (default 30); the updates take as long as they
// take, with 10 s on the device page before the target is chosen. Scenarios: idle
// tarvo-plugged tarvo-never-returns plimo-rpc-silent tarvo-update plimo-update (default: all,
// in this order).
#include "Session.h"
#include "XdndStallProbe.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using e2e::Point;
using e2e::Session;

const char* const mainWindowTitle = "TEVRA-Prog-Demo";

// Window coordinates of the controls a person uses (the dialog has a fixed layout).
constexpr Point targetList { 215, 132 };
constexpr Point firstListItem { 63, 157 };
constexpr int listItemHeight = 22;
constexpr Point upgradeButton { 490, 312 };

void pause (std::chrono::milliseconds duration) { std::this_thread::sleep_for (duration); }

// The probe on a thread of its own while the scenario drives the program.
class BackgroundProbe
{
public:
    explicit BackgroundProbe (const std::string& display)
        : probe (display, mainWindowTitle, 30s), worker ([this] { figures = probe.run (stop, 0ms); })
    {
    }
    ~BackgroundProbe() { finish(); }

    stall::StallFigures finish()
    {
        stop = true;
        if (worker.joinable())
            worker.join();
        return figures;
    }

private:
    stall::XdndStallProbe probe;
    std::atomic<bool> stop { false };
    stall::StallFigures figures;
    std::thread worker;
};

struct Run
{
    Session& session;
    std::chrono::seconds seconds;
    // What the scenario did and saw, in ms from the start of the measurement: the stalls are
    // printed among these steps.
    std::chrono::steady_clock::time_point origin {};
    std::vector<std::pair<double, std::string>> marks;

    void mark (const std::string& what)
    {
        marks.emplace_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - origin).count(), what);
    }

    void step (bool ok, const std::string& what)
    {
        if (! ok)
            throw std::runtime_error (what + "\n" + session.programLog());
    }

    void shown (const std::string& text, std::chrono::milliseconds timeout = 60s)
    {
        step (session.waitForShown (text, timeout), "not shown: " + text);
        mark ("shown: " + text);
    }

    void control (const std::string& line)
    {
        session.control (line);
        mark (line);
    }

    // The open list is a top-level window titled "menu" (JUCE's popup menu).
    bool listOpen (const char* waitSeconds)
    {
        return ! e2e::run ({ "timeout", waitSeconds, "xdotool", "search", "--sync", "--onlyvisible", "--name", "^menu$" },
                           { { "DISPLAY", session.displayName() }, { "XAUTHORITY", "" } })
                     .empty();
    }

    // Opens the list and picks an item (0 "固件", 1 "音色") until the download starts; a busy
    // program may miss a click.
    void chooseTarget (int index)
    {
        const char* busy = index == 0 ? u8"请稍等，固件文件获取中..." : u8"请稍等，音色包获取中...";
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            if (listOpen ("0.5"))
                session.key ("Escape");   // a list left open by a missed click
            mark ("click on the target list");
            session.click (targetList.x, targetList.y);
            if (! listOpen ("10"))
                continue;
            mark ("list open");
            pause (300ms);
            session.click (firstListItem.x, firstListItem.y + index * listItemHeight);
            session.moveMouse (300, 430);
            if (session.waitForShown (busy, 15s))
                return mark (std::string ("shown: ") + busy);
        }
        step (false, "the download did not start");
    }

    // A person looks at the device page for a while before choosing; the program keeps
    // checking the instrument meanwhile.
    void readThePage()
    {
        pause (10s);
        mark ("choosing");
    }

    // "升级", then "确认" in the warning box.
    void upgradeAndConfirm()
    {
        step (session.clickUntilShown (upgradeButton.x, upgradeButton.y, u8"升级过程中请勿操作设备，请勿断开设备连接或关闭电源，"),
              "no warning box after 升级");
        step (session.confirmBox(), "the warning box did not close");
        mark ("confirmed");
        shown (u8"升级过程中，请不要随意切换项目或者取消升级！", 30s);
    }
};

struct Scenario
{
    std::string name, label;
    std::vector<std::string> instrumentArgs;
    std::function<void (Run&)> prepare;   // before the program starts (files for the server)
    std::function<void (Run&)> drive;     // while the probe measures
    std::function<void (Run&)> check;     // after the measurement
};

std::vector<uint8_t> tarvoImage() { return e2e::randomBytes (2 * 1024 * 1024, 21); }
std::vector<uint8_t> plimoImage() { return e2e::randomBytes (1000000, 22); }

std::vector<Scenario> scenarios()
{
    // Every instrument stays out until the scenario plugs it.
    const std::string never = "100000";
    const auto waitOut = [] (Run& r) { pause (r.seconds); };

    return {
        { "idle", "idle, no instrument", { "--tarvo", "--plug-after", never }, {}, waitOut, {} },
        { "tarvo-plugged", u8"\"Tarvo Pro\" plugged in", { "--tarvo", "--plug-after", never }, {},
          [] (Run& r) {
              const auto end = std::chrono::steady_clock::now() + r.seconds;
              r.control ("plug tarvo");
              r.shown ("Tarvo Pro");
              std::this_thread::sleep_until (end);
          },
          {} },
        { "tarvo-never-returns", u8"\"Tarvo Pro\" that never returns from its DFU switch",
          { "--tarvo", "--never-returns", "--plug-after", never }, {},
          [] (Run& r) { r.control ("plug tarvo"); pause (r.seconds); }, {} },
        { "plimo-rpc-silent", u8"\"Plimo\" whose RPC interface never answers",
          { "--plimo", "--rpc-silent", "--plug-after", never }, {},
          [] (Run& r) { r.control ("plug plimo"); pause (r.seconds); }, {} },
        { "tarvo-update", u8"full update, \"Tarvo Pro\" (2 MiB firmware)", { "--tarvo", "--plug-after", never },
          [] (Run& r) { e2e::writeFile (r.session.filesDir() + "/PX17.bin", tarvoImage()); },
          [] (Run& r) {
              r.control ("plug tarvo");
              r.shown ("Tarvo Pro");
              r.readThePage();
              r.chooseTarget (0);
              r.shown ("PX17_2.1.bin");
              r.upgradeAndConfirm();
              r.shown (u8"升级成功！！！", 180s);
              // The restarted instrument reports its new release; whether the page shows it or
              // not, the measurement covers the time the program takes to find it again.
              if (r.session.waitForShown (u8"0.1.0.3", 30s))
                  r.mark ("shown: 0.1.0.3");
              pause (3s);
          },
          [] (Run& r) { r.step (r.session.dump ("tarvo") == tarvoImage(), "the instrument does not hold the image"); } },
        { "plimo-update", u8"full update, \"Plimo\" (1,000,000 B firmware)", { "--plimo", "--plug-after", never },
          [] (Run& r) { e2e::writeFile (r.session.filesDir() + "/KR5T.bin", plimoImage()); },
          [] (Run& r) {
              r.control ("plug plimo");
              r.shown ("Plimo");
              r.readThePage();
              r.chooseTarget (0);
              r.shown ("KR5T_2.1.bin");
              r.upgradeAndConfirm();
              r.shown (u8"升级成功！！！", 180s);
              r.step (r.session.confirmBox(), "the completion box did not close");
              pause (5s);
          },
          [] (Run& r) {
              const auto image = plimoImage();
              const auto flash = r.session.dump ("plimo", "firmware");
              r.step (flash.size() >= image.size() && std::equal (image.begin(), image.end(), flash.begin()),
                      "the firmware range does not hold the image");
          } },
    };
}

struct Row
{
    std::string label;
    stall::StallFigures figures;
    std::string failure;
};

Row measure (const Scenario& scenario, std::chrono::seconds seconds)
{
    Row row { scenario.label, {}, {} };
    std::vector<std::pair<double, std::string>> timeline;
    std::fprintf (stderr, "== %s\n", scenario.name.c_str());
    try
    {
        Session session;
        Run run { session, seconds };
        session.startServer();
        if (scenario.prepare)
            scenario.prepare (run);
        session.startProgram (scenario.instrumentArgs);
        run.shown (u8"设备未连接");
        pause (1s);   // past the start-up

        {
            BackgroundProbe probe (session.displayName());
            run.origin = std::chrono::steady_clock::now();
            run.marks.clear();
            try
            {
                scenario.drive (run);
            }
            catch (...)
            {
                row.figures = probe.finish();
                throw;
            }
            row.figures = probe.finish();
        }
        if (scenario.check)
            scenario.check (run);
        timeline = run.marks;
    }
    catch (const std::exception& e)
    {
        row.failure = e.what();
        std::fprintf (stderr, "%s: FAILED: %s\n", scenario.name.c_str(), e.what());
    }

    const auto& f = row.figures;
    std::fprintf (stderr, "%s: %.1f s, %zu answers to %zu positions, longest gaps (ms):", scenario.name.c_str(),
                  f.seconds, f.answers, f.sent);
    for (const auto gap : f.longestGapsMs)
        std::fprintf (stderr, " %.0f", gap);
    std::fprintf (stderr, "\n");
    for (const auto& stallOver : f.stallsOver250)
        timeline.emplace_back (stallOver.startMs, "stall of " + std::to_string (long (stallOver.lengthMs)) + " ms begins");
    std::stable_sort (timeline.begin(), timeline.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [at, what] : timeline)
        std::fprintf (stderr, "  %8.1f s  %s\n", at / 1000.0, what.c_str());
    return row;
}
} // namespace

int main (int argc, char** argv)
{
    std::chrono::seconds seconds (30);
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::chrono::seconds (std::atol (argv[++i]));
        else if (a == "-h" || a == "--help" || a.rfind ("-", 0) == 0)
        {
            std::fputs ("usage: stall_bench [--seconds S] [idle|tarvo-plugged|tarvo-never-returns|plimo-rpc-silent|"
                        "tarvo-update|plimo-update ...]\n",
                        a == "-h" || a == "--help" ? stdout : stderr);
            return a == "-h" || a == "--help" ? 0 : 2;
        }
        else
            wanted.push_back (a);
    }

    std::vector<Row> rows;
    for (const auto& scenario : scenarios())
    {
        if (! wanted.empty() && std::find (wanted.begin(), wanted.end(), scenario.name) == wanted.end())
            continue;
        rows.push_back (measure (scenario, seconds));
    }
    if (rows.empty())
    {
        std::fprintf (stderr, "stall_bench: no such scenario\n");
        return 2;
    }

    bool allDone = true;
    std::printf ("| scenario | duration | max gap | p99 | gaps > 250 ms |\n|---|---|---|---|---|\n");
    for (const auto& row : rows)
    {
        const auto& f = row.figures;
        allDone = allDone && row.failure.empty() && f.answers > 0;
        // A program still blocked when the time was up blocks for at least that long.
        const bool blockedAtEnd = f.openGapMs > 250.0, longestIsOpen = blockedAtEnd && f.openGapMs >= f.maxGapMs;
        char note[96] = "";
        if (longestIsOpen)
            std::snprintf (note, sizeof note, " (still blocked at the end)");
        else if (blockedAtEnd)
            std::snprintf (note, sizeof note, " (blocked again at the end, %.0f ms so far)", f.openGapMs);
        std::printf ("| %s%s | %.1f s | %s%.0f ms%s | %.0f ms | %zu |\n", row.label.c_str(),
                     row.failure.empty() ? "" : " (FAILED)", f.seconds, longestIsOpen ? u8"≥ " : "", f.maxGapMs, note,
                     f.p99GapMs, f.gapsOver250);
    }
    return allDone ? 0 : 1;
}
