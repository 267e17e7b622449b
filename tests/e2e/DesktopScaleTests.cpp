// The window and the help window on a scaled desktop: as large as the desktop's scale asks,
// whichever way the desktop states it.
#include "Session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace e2e;

namespace
{
// One desktop to try: the two places a scale can be stated, and the factor the windows must then
// come out at. Both places may be set at once.
struct ScaleCase
{
    const char* name;
    int xftDpi;            // 0: none
    const char* gdkScale;  // nullptr: unset
    // Expected factor, applied to the unscaled sizes: 600 x 440 for the main window, 1000 x 570
    // for the help window.
    double scale;
};

class DesktopScaleTest : public testing::TestWithParam<ScaleCase>
{
protected:
    // The program is stopped before its log is read because LeakSanitizer reports only when the
    // process exits.
    void TearDown() override
    {
        session.stopProgram();
        const auto log = session.programLog();
        for (const char* report : { "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:" })
            EXPECT_EQ (log.find (report), std::string::npos) << report << " in the program's output:\n" << log;
    }

    // Room for the help window at twice its size.
    Session session { DisplaySettings { 2400, 1400, GetParam().xftDpi } };
};

// The size of a visible window with this title, as the X server has it.
std::pair<int, int> windowSize (Session& session, const std::string& title)
{
    const auto env = std::map<std::string, std::string> { { "DISPLAY", session.displayName() }, { "XAUTHORITY", "" } };
    const auto ids = run ({ "xdotool", "search", "--onlyvisible", "--name", title }, env);
    // xdotool prints one id per line and the first is taken; with no newline, find gives npos and
    // substr keeps the whole text.
    const auto id = ids.substr (0, ids.find ('\n'));
    // 0 x 0 matches no expected size, so a missing window fails the caller's comparisons.
    if (id.empty())
        return { 0, 0 };
    // "WIDTH=...\nHEIGHT=..." among the lines of --shell.
    std::istringstream lines (run ({ "xdotool", "getwindowgeometry", "--shell", id }, env));
    int width = 0, height = 0;
    for (std::string line; std::getline (lines, line);)
    {
        // rfind from position 0 matches only at the start of the line; "WIDTH=1500" gives 1500
        // after its six-character prefix.
        if (line.rfind ("WIDTH=", 0) == 0)
            width = std::atoi (line.c_str() + 6);
        if (line.rfind ("HEIGHT=", 0) == 0)
            height = std::atoi (line.c_str() + 7);
    }
    return { width, height };
}
} // namespace

TEST_P (DesktopScaleTest, TheWindowAndTheHelpWindowFollowTheDesktopsScale)
{
    const auto& c = GetParam();
    // Must come before startProgram: a running process keeps the environment it was started with.
    if (c.gdkScale != nullptr)
        session.setProgramEnvironment ("GDK_SCALE", c.gdkScale);
    session.startServer();
    session.startProgram ({ "--tarvo" });
    EXPECT_TRUE (session.waitForShown ("Tarvo Pro")) << session.screenLog();
    EXPECT_TRUE (session.waitForShown ("0.1.0.2")) << session.screenLog();

    const auto main = session.mainWindow();
    // At 1.5 this is 900 x 660.
    EXPECT_EQ (main.width, (int) std::lround (600 * c.scale));
    EXPECT_EQ (main.height, (int) std::lround (440 * c.scale));
    session.screenshot (std::string ("device-") + c.name);

    // The help button, where it is drawn at this scale.
    EXPECT_TRUE (session.clickUntilWindow ((int) (565 * c.scale), (int) (17 * c.scale), u8"使用帮助指引"));
    // EXPECT_TRUE does not end the test, so this also runs when the help window failed to open.
    const auto help = windowSize (session, u8"使用帮助指引");
    EXPECT_EQ (help.first, (int) std::lround (1000 * c.scale));
    EXPECT_EQ (help.second, (int) std::lround (570 * c.scale));
    session.screenshot (std::string ("help-") + c.name);
    EXPECT_TRUE (session.escapeWindow (u8"使用帮助指引"));
}

// 96 DPI counts as scale 1, so 192 gives 2.0 and 144 gives 1.5. In "xft-before-gdk" the two
// disagree and the DPI must win: 1.5, not 2.
INSTANTIATE_TEST_SUITE_P (Desktops, DesktopScaleTest,
                          testing::Values (ScaleCase { "2x", 192, nullptr, 2.0 },
                                           ScaleCase { "1.5x", 144, nullptr, 1.5 },
                                           ScaleCase { "gdk-2x", 0, "2", 2.0 },
                                           ScaleCase { "xft-before-gdk", 144, "2", 1.5 },
                                           ScaleCase { "1x", 0, nullptr, 1.0 }),
                          [] (const testing::TestParamInfo<ScaleCase>& testCase)
                          {
                              // GoogleTest names allow no dots or hyphens: "1.5x" becomes "1_5x".
                              // Names must stay distinct after this replacement.
                              std::string name = testCase.param.name;
                              for (auto& ch : name)
                                  if (! std::isalnum ((unsigned char) ch))
                                      ch = '_';
                              return name;
                          });
