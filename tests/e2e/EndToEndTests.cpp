// Whole updates in the built program, as a person makes them: clicks and keys through the X
// server, the catalogue test server as the maker's service, instruments emulated through the
// real USB stack. Screenshots of every screen land in the build's e2e-screens folder.
#include "Session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace e2e;

namespace
{
const char* const confirmationText = u8"升级过程中请勿操作设备，请勿断开设备连接或关闭电源，";

// Window coordinates of the controls a person uses.
constexpr Point targetList { 215, 132 };
constexpr Point firstListItem { 63, 157 };
constexpr int listItemHeight = 22;
constexpr Point upgradeButton { 490, 312 };
constexpr Point usageHelpButton { 290, 382 };

// JUCE's menus ignore a release in their first 250 ms and follow the pointer and the button on
// a timer; all with a margin for a sanitizer build.
constexpr auto menuClickGuard = 350ms;
constexpr auto menuHoverTime = 300ms;
constexpr auto menuPressTime = 400ms;

// How long something that stays on screen is watched.
constexpr auto aWhile = 3s;

class EndToEndTest : public testing::Test
{
protected:
    // Opens the list and clicks the item (0 "固件", 1 "音色") until the download starts.
    void chooseTarget (int index)
    {
        const std::string item = index == 0 ? u8"固件" : u8"音色";
        const char* busy = index == 0 ? u8"请稍等，固件文件获取中..." : u8"请稍等，音色包获取中...";
        const Point itemPoint { firstListItem.x, firstListItem.y + index * listItemHeight };
        for (int attempt = 0; attempt < Session::inputAttempts; ++attempt)
        {
            if (attempt > 0)
            {
                Session::reportRetry ("the download of " + item + " did not start within 30 s; choosing it again");
                // A list left open is closed first.
                if (session.listOpen())
                    session.key ("Escape");
            }
            const auto beforeClick = session.screenMark();
            session.click (targetList.x, targetList.y);
            // The open list's items come on the screen log once they are painted; one of
            // them may be the list's own text already.
            if (! session.waitForShownSince (beforeClick, { u8"固件", u8"音色" }, 30s))
                continue;
            // A JUCE menu takes no release in its first 250 ms, and marks the item under the
            // pointer on its own timer: the pointer rests on the item before the press.
            std::this_thread::sleep_for (menuClickGuard);
            session.moveMouse (itemPoint.x, itemPoint.y);
            std::this_thread::sleep_for (menuHoverTime);
            // The menu reads the pointer when it sees the release: it stays on the item.
            session.click (itemPoint.x, itemPoint.y, menuPressTime);
            const bool started = session.waitForShown (busy, 30s);
            session.moveMouse (300, 430);   // no hover marks in the screenshots
            if (started)
                return;
        }
        ADD_FAILURE() << "the download did not start\n" << session.screenLog();
    }

    // "升级", then "确认" in the box that warns about the running update.
    void upgradeAndConfirm()
    {
        ASSERT_TRUE (session.clickUntilShown (upgradeButton.x, upgradeButton.y, confirmationText)) << session.screenLog();
        ASSERT_TRUE (session.confirmBox()) << "the box did not close";
        ASSERT_TRUE (session.waitForShown (u8"升级过程中，请不要随意切换项目或者取消升级！", 30s)) << session.screenLog();
    }

    // One "Plimo" update: choose the target, wait for its file, upgrade, close the completion
    // box; the range then holds the image.
    void updatePlimo (int target, const std::string& shownFile, const std::string& shot,
                      const std::string& range, const std::vector<uint8_t>& image)
    {
        chooseTarget (target);
        expectShown (shownFile);
        upgradeAndConfirm();
        expectShown (u8"升级成功！！！");
        expectShown (u8"固件传输完成，请勿拨掉数据线并重启设备Plimo，");
        session.screenshot (shot);
        // The box waits for the user; the outcome stays beside it.
        expectStillShown (u8"固件传输完成，请勿拨掉数据线并重启设备Plimo，", aWhile);
        expectStillShown (u8"升级成功！！！", 0s);
        EXPECT_TRUE (session.confirmBox());
        EXPECT_TRUE (session.waitUntilGone (u8"固件传输完成，请勿拨掉数据线并重启设备Plimo，", 10s));
        expectWrittenImage (session.dump ("plimo", range), image);
    }

    void expectShown (const std::string& text, std::chrono::milliseconds timeout = 60s)
    {
        EXPECT_TRUE (session.waitForShown (text, timeout)) << "not shown: " << text << "\n" << session.screenLog();
    }

    // The text is on screen, and still there after a while.
    void expectStillShown (const std::string& text, std::chrono::milliseconds after)
    {
        const auto problem = session.checkStillShown (text, after);
        EXPECT_TRUE (problem.empty()) << text << ": " << problem << "\non screen now:\n" << session.textsOnScreen();
    }

    // The screen shows the text: read from its pixels by OCR, not from the program's log.
    void expectReadOnScreen (const std::string& text, int x, int y, int width, int height)
    {
        auto wanted = text;
        wanted.erase (std::remove (wanted.begin(), wanted.end(), ' '), wanted.end());
        const auto read = session.readScreen (x, y, width, height);
        EXPECT_NE (read.find (wanted), std::string::npos) << "OCR read \"" << read << "\" where \"" << text << "\" is shown";
    }

    // A written range holds the image, then erased bytes to the end of its last page.
    static void expectWrittenImage (const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image)
    {
        ASSERT_GE (flash.size(), image.size());
        EXPECT_TRUE (std::equal (image.begin(), image.end(), flash.begin())) << "the range differs from the image";
        EXPECT_TRUE (std::all_of (flash.begin() + long (image.size()), flash.end(), [] (uint8_t b) { return b == 0xFF; }));
    }

    // The program is built with the sanitizers of the test build; their reports fail the test.
    void TearDown() override
    {
        session.stopProgram();
        const auto log = session.programLog();
        for (const char* report : { "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:" })
            EXPECT_EQ (log.find (report), std::string::npos) << report << " in the program's output:\n" << log;
    }

    Session session;
};
} // namespace

TEST_F (EndToEndTest, TarvoPluggedInAfterStartIsUpdatedFromTheCatalogue)
{
    const auto image = randomBytes (2 * 1024 * 1024 + 77, 3);
    writeFile (session.filesDir() + "/PX17.bin", image);
    session.startServer();
    // Plugged only when the test says so.
    session.startProgram ({ "--tarvo", "--plug-after", "100000" });
    session.mainWindowOrigin();
    expectShown (u8"设备未连接", 30s);
    expectReadOnScreen (u8"设备未连接", 150, 312, 300, 40);
    session.screenshot ("start");
    // The start screen is up before the program looks for instruments, and one plugged in
    // during its first search can be missed for good (a fault of its own). The instrument
    // comes once the program has asked for the network twice: two timer ticks have run.
    ASSERT_TRUE (session.waitForNetworkProbes (2, 30s));

    session.control ("plug tarvo");
    expectShown ("Tarvo Pro");
    expectShown ("0.1.0.2");
    expectReadOnScreen ("Tarvo Pro", 32, 50, 200, 24);
    session.screenshot ("device-page");

    // A slow answer keeps the busy indicator up long enough to be seen.
    session.configureServer (R"({"file": "slow", "slow_chunk": 262144, "slow_delay": 0.4})");
    chooseTarget (0);
    // The indicator turns in the middle of the dialog, below the file name.
    bool spinning = false;
    for (int i = 0; i < 100 && ! (spinning = session.areaHasDetail (280, 218, 40, 25)); ++i)
        std::this_thread::sleep_for (100ms);
    EXPECT_TRUE (spinning) << "no busy indicator";
    session.screenshot ("downloading");
    expectShown ("PX17_2.1.bin");
    expectShown ("2.1");
    session.screenshot ("ready");

    upgradeAndConfirm();
    session.screenshot ("upgrading");
    expectShown (u8"升级成功！！！");
    // The instrument restarts at once and the page soon gives way to "设备未连接".
    session.screenshot ("success-tarvo");

    EXPECT_EQ (session.dump ("tarvo"), image);
}

TEST_F (EndToEndTest, PlimoFirmwareAndSoundbankAreEachWrittenByteForByte)
{
    const auto firmware = randomBytes (200001, 5);
    const auto sound = randomBytes (700003, 7);
    writeFile (session.filesDir() + "/KR5T.bin", firmware);
    writeFile (session.filesDir() + "/KR5T_Sound.bin", sound);
    session.startServer();
    session.startProgram ({ "--plimo" });
    expectShown ("Plimo");
    expectShown ("0.1.0.2");

    updatePlimo (0, "KR5T_2.1.bin", "completion-plimo", "firmware", firmware);
    updatePlimo (1, "KR5T_V3Sound_Tarvo.bin", "success-plimo", "sound", sound);
}

TEST_F (EndToEndTest, UnpluggedDuringTheWriteFailsVisiblyAndAFreshUpdateSucceeds)
{
    const auto image = randomBytes (1024 * 1024 + 3, 11);
    writeFile (session.filesDir() + "/PX17.bin", image);
    session.startServer();
    session.startProgram ({ "--tarvo" });
    expectShown ("Tarvo Pro");
    chooseTarget (0);
    expectShown ("PX17_2.1.bin");

    session.control ("unplug-after tarvo 300000");
    upgradeAndConfirm();
    expectShown (u8"升级失败！！！");
    session.screenshot ("failure");   // the unplugged instrument's page goes soon

    // The instrument has gone: the page asks for it and keeps asking, and the program still
    // answers.
    expectShown (u8"设备未连接", 20s);
    expectStillShown (u8"设备未连接", aWhile);
    EXPECT_TRUE (session.clickUntilWindow (usageHelpButton.x, usageHelpButton.y, u8"使用帮助指引"))
        << "the help window did not open";
    expectShown (u8"使用帮助指引");
    session.screenshot ("help");
    EXPECT_TRUE (session.escapeWindow (u8"使用帮助指引"));
    EXPECT_TRUE (session.waitUntilGone (u8"使用帮助指引", 10s));

    session.control ("clear tarvo");
    session.control ("plug tarvo");
    expectShown ("Tarvo Pro");
    chooseTarget (0);
    expectShown ("PX17_2.1.bin");
    upgradeAndConfirm();
    expectShown (u8"升级成功！！！");
    EXPECT_EQ (session.dump ("tarvo"), image);
}

TEST_F (EndToEndTest, WithoutNetworkTheWarningBoxAndItsConfirmationEndTheProgram)
{
    session.startServer();
    session.startProgram ({ "--tarvo", "--plug-after", "100000" }, false);
    expectShown (u8"网络没有连接，请进行连接！！！", 30s);
    session.screenshot ("no-network");
    // The box waits for the user.
    expectStillShown (u8"网络没有连接，请进行连接！！！", aWhile);
    EXPECT_TRUE (session.confirmBox());
    EXPECT_EQ (session.waitForProgramExit (30s), 0) << session.programLog();
}
