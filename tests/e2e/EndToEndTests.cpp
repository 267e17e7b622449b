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

void pause (std::chrono::milliseconds duration) { std::this_thread::sleep_for (duration); }

// Window coordinates of the controls a person uses.
constexpr Point targetList { 215, 132 };
constexpr Point firstListItem { 63, 157 };
constexpr int listItemHeight = 22;
constexpr Point upgradeButton { 490, 312 };
constexpr Point usageHelpButton { 290, 382 };

class EndToEndTest : public testing::Test
{
protected:
    // Opens the list and clicks the item (0 "固件", 1 "音色") until the download starts: a slow
    // program may miss the first clicks.
    void chooseTarget (int index)
    {
        const char* busy = index == 0 ? u8"请稍等，固件文件获取中..." : u8"请稍等，音色包获取中...";
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            // A list left open by a missed click is closed first.
            if (! session.untitledWindows().empty())
                session.key ("Escape");
            session.click (targetList.x, targetList.y);
            for (int i = 0; i < 100 && session.untitledWindows().empty(); ++i)
                pause (100ms);
            pause (300ms);
            session.click (firstListItem.x, firstListItem.y + index * listItemHeight);
            session.moveMouse (300, 430);   // out of the way of the closing list
            if (session.waitForShown (busy, 15s))
                return;
        }
        ADD_FAILURE() << "the download did not start\n" << session.programLog();
    }

    // "升级", then "确认" in the box that warns about the running update.
    void upgradeAndConfirm()
    {
        ASSERT_TRUE (session.clickUntilShown (upgradeButton.x, upgradeButton.y, confirmationText)) << session.programLog();
        ASSERT_TRUE (session.confirmBox()) << "the box did not close";
        ASSERT_TRUE (session.waitForShown (u8"升级过程中，请不要随意切换项目或者取消升级！", 30s)) << session.programLog();
    }

    // One "Plimo" update: choose the target, wait for its file, upgrade, close the completion
    // box; the range then holds the image.
    void updatePlimo (int target, const std::string& shownFile, const std::string& shot,
                      const std::string& range, const std::vector<uint8_t>& image)
    {
        chooseTarget (target);
        expectShown (u8"文件名：" + shownFile);
        upgradeAndConfirm();
        expectShown (u8"升级成功！！！");
        expectShown (u8"固件传输完成，请勿拨掉数据线并重启设备Plimo，");
        session.screenshot (shot);
        EXPECT_TRUE (session.confirmBox());
        expectWrittenImage (session.dump ("plimo", range), image);
    }

    // A "Tarvo Pro" found at start, its firmware fetched from the catalogue, "升级" confirmed.
    void startTarvoUpdate (const std::vector<uint8_t>& image)
    {
        writeFile (session.filesDir() + "/PX17.bin", image);
        session.startServer();
        session.startProgram ({ "--tarvo" });
        expectShown ("Tarvo Pro");
        chooseTarget (0);
        expectShown ("PX17_2.1.bin");
        upgradeAndConfirm();
    }

    void expectShown (const std::string& text, std::chrono::milliseconds timeout = 60s)
    {
        EXPECT_TRUE (session.waitForShown (text, timeout)) << "not shown: " << text << "\n" << session.programLog();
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
    session.screenshot ("start");

    session.control ("plug tarvo");
    expectShown (u8"设备：Tarvo Pro  当前版本：0.1.0.2");
    session.screenshot ("device-page");

    // A slow answer keeps the busy indicator up long enough to be seen.
    session.configureServer (R"({"file": "slow", "slow_chunk": 262144, "slow_delay": 0.4})");
    chooseTarget (0);
    pause (1500ms);
    session.screenshot ("downloading");
    expectShown (u8"文件名：PX17_2.1.bin  最新版本：2.1");
    session.screenshot ("ready");

    upgradeAndConfirm();
    session.screenshot ("upgrading");
    expectShown (u8"升级成功！！！");
    // The instrument restarts at once and the page soon gives way to "设备未连接".
    session.screenshot ("success-tarvo", 100ms);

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
    expectShown (u8"设备：Plimo  当前版本：0.1.0.2");

    updatePlimo (0, u8"KR5T_2.1.bin  最新版本：2.1", "completion-plimo", "firmware", firmware);
    updatePlimo (1, u8"KR5T_V3Sound_Tarvo.bin", "success-plimo", "sound", sound);
}

TEST_F (EndToEndTest, UnpluggedDuringTheWriteFailsVisiblyAndAFreshUpdateSucceeds)
{
    const auto image = randomBytes (1024 * 1024 + 3, 11);
    writeFile (session.filesDir() + "/PX17.bin", image);
    session.startServer();
    session.startProgram ({ "--tarvo" });
    expectShown (u8"设备：Tarvo Pro");
    chooseTarget (0);
    expectShown ("PX17_2.1.bin");

    session.control ("unplug-after tarvo 300000");
    upgradeAndConfirm();
    expectShown (u8"升级失败！！！");
    session.screenshot ("failure", 100ms);   // the unplugged instrument's page goes soon

    // The instrument has gone: the page asks for it, the outcome and its cause stay readable, and
    // the program still answers.
    expectShown (u8"设备未连接", 20s);
    expectShown (u8"升级失败！！！  原因：设备在升级过程中被断开");
    session.screenshot ("outcome-after-unplug");
    EXPECT_TRUE (session.clickUntilWindow (usageHelpButton.x, usageHelpButton.y, u8"使用帮助指引"))
        << "the help window did not open";
    session.screenshot ("help");
    EXPECT_TRUE (session.escapeWindow (u8"使用帮助指引"));

    session.control ("clear tarvo");
    session.control ("plug tarvo");
    expectShown (u8"设备：Tarvo Pro");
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
    EXPECT_TRUE (session.confirmBox());
    EXPECT_EQ (session.waitForProgramExit (30s), 0) << session.programLog();
}

TEST_F (EndToEndTest, ATarvoPluggedInAfterAPlimoIsFoundAndAnIdleWindowClosesAtOnce)
{
    session.startServer();
    session.startProgram ({ "--plimo", "--tarvo", "--plug-after", "100000" });
    expectShown (u8"设备未连接", 30s);

    session.control ("plug plimo");
    expectShown ("Plimo");
    session.control ("unplug plimo");
    expectShown (u8"设备未连接");
    session.control ("plug tarvo");
    expectShown ("Tarvo Pro");
    session.screenshot ("tarvo-after-plimo");

    // Nothing is being written: the desktop's close button ends the program without a question.
    session.closeMainWindow();
    EXPECT_EQ (session.waitForProgramExit (30s), 0) << session.programLog();
}

TEST_F (EndToEndTest, AnInstrumentSwappedDuringADownloadGetsNothingOfIt)
{
    writeFile (session.filesDir() + "/KR5T_Sound.bin", randomBytes (600000, 13));
    session.startServer();
    session.startProgram ({ "--plimo", "--tarvo", "--plug-after", "100000" });
    expectShown (u8"设备未连接", 30s);
    session.control ("plug plimo");
    expectShown ("Plimo");

    // The soundbank trickles in; meanwhile the "Plimo" is swapped for a "Tarvo Pro".
    session.configureServer (R"({"file": "slow", "slow_chunk": 65536, "slow_delay": 0.5})");
    chooseTarget (1);
    session.control ("unplug plimo");
    session.control ("plug tarvo");
    expectShown ("Tarvo Pro");
    session.screenshot ("swapped-during-download");

    // Long after the download would have ended, the file it fetched is neither shown nor
    // offered, and the "Tarvo Pro" holds nothing.
    pause (6s);
    EXPECT_EQ (session.programLog().find ("KR5T_V3Sound_Tarvo.bin"), std::string::npos) << session.programLog();
    session.click (upgradeButton.x, upgradeButton.y);
    pause (1s);
    EXPECT_TRUE (session.untitledWindows().empty()) << "the disabled upgrade button opened a box";
    EXPECT_TRUE (session.dump ("tarvo").empty());
}

TEST_F (EndToEndTest, AnUpdatedTarvoStaysInNormalModeWithItsOutcomeShown)
{
    const auto image = randomBytes (300000, 17);
    startTarvoUpdate (image);
    expectShown (u8"升级成功！！！");

    // The instrument restarts: its page comes back with the new release and keeps the outcome.
    expectShown (u8"设备已重启，当前版本 0.1.0.3", 30s);
    session.screenshot ("updated-tarvo");
    EXPECT_EQ (session.dump ("tarvo"), image);
}

TEST_F (EndToEndTest, ClosingDuringAWriteAsksAndStopsTheWrite)
{
    const auto image = randomBytes (8 * 1024 * 1024, 19);
    startTarvoUpdate (image);
    pause (1500ms);   // well into the write of 8 MiB

    // The program and the emulator end together: what was written is dumped at the end.
    const auto dumpPath = session.dir() + "/tarvo-at-exit.bin";
    session.control ("at-exit dump tarvo " + dumpPath);
    session.closeMainWindow();
    expectShown (u8"正在升级设备，现在关闭将中断升级，设备需要重新升级才能正常使用。", 30s);
    session.screenshot ("close-during-write");
    EXPECT_TRUE (session.confirmBox());
    EXPECT_EQ (session.waitForProgramExit (30s), 0) << session.programLog();

    const auto written = readFile (dumpPath);
    EXPECT_FALSE (written.empty());
    EXPECT_LT (written.size(), image.size()) << "the write was not stopped";
}

TEST_F (EndToEndTest, ARefusedFileIsNamedAndNeverOfferedForWriting)
{
    writeFile (session.filesDir() + "/PX17.bin", randomBytes (50000, 23));
    writeFile (session.filesDir() + "/PX17_Sound.bin", randomBytes (70000, 29));
    session.startServer();
    session.startProgram ({ "--tarvo" });
    expectShown ("Tarvo Pro");

    struct Case { int target; const char* settings; const char* message; };
    const Case cases[] = {
        // A loopback file address that redirects to another host.
        { 0, R"({"file_redirect": "http://127.0.0.2:{port}/files/{model}.bin?direct=1"})", u8"升级文件地址不安全，已拒绝下载" },
        // A digest in the entry that the file does not match.
        { 1, R"({"file_redirect": "", "integrity": ["sha256"], "integrity_wrong": ["sha256"]})", u8"升级文件校验失败" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.message);
        session.configureServer (c.settings);
        chooseTarget (c.target);
        expectShown (c.message);
        session.screenshot (std::string ("refused-") + std::to_string (c.target));
    }

    // Nothing to confirm, nothing written.
    session.click (upgradeButton.x, upgradeButton.y);
    pause (1s);
    EXPECT_TRUE (session.untitledWindows().empty()) << "the upgrade button opened a box";
    EXPECT_TRUE (session.dump ("tarvo").empty());
}
