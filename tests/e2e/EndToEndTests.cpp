// Whole updates in the built program, as a person makes them: clicks and keys through the X
// server, the catalogue test server as the maker's service, instruments emulated through the
// real USB stack. Screenshots of every screen land in the build's e2e-screens folder.
#include "Session.h"

#include "Journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <optional>
#include <thread>

using namespace e2e;

namespace
{
const char* const confirmationText = u8"升级过程中请勿操作设备，请勿断开设备连接或关闭电源，";

// The texts the shared steps wait for, in the window's language.
struct Words
{
    std::string firmware, soundbank, fetchingFirmware, fetchingSoundbank;
    std::vector<std::string> fetchFailures;   // the beginnings of the download failures
    std::string confirmation, updating, succeeded, plimoCompletion;
};

const Words chinese {
    u8"固件", u8"音色", u8"请稍等，固件文件获取中...", u8"请稍等，音色包获取中...",
    { u8"升级文件", u8"文件下载失败", u8"无法连接升级服务器", u8"升级服务器", u8"没有找到可用的升级文件" },
    confirmationText, u8"升级过程中，请不要随意切换项目或者取消升级！", u8"升级成功！！！",
    u8"固件传输完成，请勿拨掉数据线并重启设备Plimo，",
};

const Words english {
    "Firmware", "Soundbank", "Please wait, fetching the firmware...", "Please wait, fetching the soundbank...",
    { "The catalogue", "The file" },
    "Do not touch the instrument, unplug it or switch it off during the update,",
    "Updating: do not change the target or cancel!", "Update succeeded!",
    "The firmware has been sent. Do not unplug the cable; restart the Plimo.",
};

const Words german {
    "Firmware", "Soundbank", "Bitte warten, die Firmware wird geladen...", "Bitte warten, die Soundbank wird geladen...",
    { "Katalogdienst", "Der Katalog", "Die Datei", "Die Adresse", "Die Antwort" },
    "Das Instrument während des Updates nicht bedienen,",
    "Update läuft: Ziel nicht wechseln, nicht abbrechen!", "Update erfolgreich!",
    "Die Firmware ist übertragen. Kabel nicht abziehen; den Plimo neu starten.",
};

// True when the text has a Chinese character or full-width punctuation in it (UTF-8).
bool hasChinese (const std::string& text)
{
    for (size_t i = 0; i + 2 < text.size(); ++i)
    {
        const auto lead = static_cast<unsigned char> (text[i]);
        if ((lead >= 0xe3 && lead <= 0xe9) || (lead == 0xef && static_cast<unsigned char> (text[i + 1]) >= 0xbc))
            return true;
    }
    return false;
}

// Window coordinates of the controls a person uses.
constexpr Point upgradeButton { 490, 312 };
constexpr Point usageHelpButton { 290, 382 };
constexpr Point helpButton { 565, 17 };

// How long something that stays on screen is watched.
constexpr auto aWhile = 3s;

class EndToEndTest : public testing::Test
{
protected:
    // Opens the list and clicks the item (0 "固件", 1 "音色") until the download starts.
    void chooseTarget (int index)
    {
        const auto& busy = index == 0 ? words->fetchingFirmware : words->fetchingSoundbank;
        // A fast download may end before its busy text is ever painted: its file name or its
        // failure message then says that it ran.
        std::vector<std::string> startedTexts { busy, "PX17", "KR5T" };
        startedTexts.insert (startedTexts.end(), words->fetchFailures.begin(), words->fetchFailures.end());
        if (! session.chooseListItem (index, { words->firmware, words->soundbank }, startedTexts))
            ADD_FAILURE() << "the download did not start\n" << session.screenLog();
    }

    // "升级", then "确认" in the box that warns about the running update.
    void upgradeAndConfirm()
    {
        ASSERT_TRUE (session.clickUntilShown (upgradeButton.x, upgradeButton.y, words->confirmation)) << session.screenLog();
        ASSERT_TRUE (session.confirmBox()) << "the box did not close";
        ASSERT_TRUE (session.waitForShown (words->updating, 30s)) << session.screenLog();
    }

    // One "Plimo" update: choose the target, wait for its file, upgrade, close the completion
    // box; the range then holds the image.
    void updatePlimo (int target, const std::string& shownFile, const std::string& shot,
                      const std::string& range, const std::vector<uint8_t>& image)
    {
        chooseTarget (target);
        expectShown (shownFile);
        upgradeAndConfirm();
        expectShown (words->succeeded);
        expectShown (words->plimoCompletion);
        session.screenshot (shot);
        // The box waits for the user; the outcome stays beside it.
        expectStillShown (words->plimoCompletion, aWhile);
        expectStillShown (words->succeeded, 0s);
        EXPECT_TRUE (session.confirmBox());
        EXPECT_TRUE (session.waitUntilGone (words->plimoCompletion, 10s));
        expectWrittenImage (session.dump ("plimo", range), image);
    }

    // A "Tarvo Pro" found at start and its firmware fetched from the catalogue.
    void readyTarvoUpdate (const std::vector<uint8_t>& image)
    {
        writeFile (session.filesDir() + "/PX17.bin", image);
        session.startServer();
        session.startProgram ({ "--tarvo" });
        expectShown ("Tarvo Pro");
        chooseTarget (0);
        expectShown ("PX17_2.1.bin");
    }

    // The same, then "升级" confirmed.
    void startTarvoUpdate (const std::vector<uint8_t>& image)
    {
        readyTarvoUpdate (image);
        upgradeAndConfirm();
    }

    void expectShown (const std::string& text, std::chrono::milliseconds timeout = 60s)
    {
        EXPECT_TRUE (session.waitForShown (text, timeout)) << "not shown: " << text << "\n" << session.screenLog();
    }

    // The text is on screen, and still there after a while.
    void expectStillShown (const std::string& text, std::chrono::milliseconds after)
    {
        const auto problem = session.checkStillShown (text, after);
        EXPECT_TRUE (problem.empty()) << text << ": " << problem << "\non screen now:\n" << session.textsOnScreen()
                                     << "\n" << session.screenLog();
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

    // The open message box, as the X server has it: mapped, its own whole size (the buttons
    // are inside), centred over the main window's client area, above it, with the keyboard
    // focus; and still so once it has the focus, after its first paints (JUCE sends a window's
    // geometry again on its first paint, which is where a wrong size used to become final).
    void expectBoxWholeOverTheWindow (int width, int height)
    {
        std::vector<WindowGeometry> boxes;
        for (int i = 0; i < 100 && (boxes = session.messageBoxes()).empty(); ++i)
            std::this_thread::sleep_for (100ms);
        ASSERT_EQ (boxes.size(), 1u) << "open boxes";
        const auto id = boxes.front().id;

        const auto check = [&] (const char* when)
        {
            SCOPED_TRACE (when);
            const auto now = session.messageBoxes();
            ASSERT_EQ (now.size(), 1u);
            const auto& box = now.front();
            EXPECT_EQ (box.id, id) << "another box";
            EXPECT_TRUE (box.viewable);
            EXPECT_EQ (box.width, width);
            EXPECT_EQ (box.height, height);
            const auto main = session.mainWindow();
            EXPECT_NEAR (box.x + box.width / 2.0, main.x + main.width / 2.0, 2.0) << "box at " << box.x << ", " << box.y;
            EXPECT_NEAR (box.y + box.height / 2.0, main.y + main.height / 2.0, 2.0) << "box at " << box.x << ", " << box.y;
            EXPECT_TRUE (session.isAbove (box.id, main.id)) << "the box is below the window";
        };

        check ("as it comes up");
        // Focus follows the map; it is given once.
        unsigned long focus = 0;
        for (int i = 0; i < 50 && (focus = session.focusWindow()) != id; ++i)
            std::this_thread::sleep_for (100ms);
        EXPECT_EQ (focus, id) << "the box has no keyboard focus";
        check ("after its first paints");
    }

    // Waits until no box is open.
    bool waitForNoBox()
    {
        for (int i = 0; i < 100; ++i)
        {
            if (session.messageBoxes().empty())
                return true;
            std::this_thread::sleep_for (100ms);
        }
        return false;
    }

    // The switch requests (0xF2) that have reached an instrument.
    size_t switchRequests (const std::string& name)
    {
        const auto requests = session.controlRequests (name);
        return size_t (std::count_if (requests.begin(), requests.end(),
                                      [] (const std::string& line) { return line.rfind ("control 21 f2 ", 0) == 0; }));
    }

    // The program's write journal, oldest first; a line that is not a record fails the test.
    std::vector<tevra::JournalRecord> journal()
    {
        return tevra::readJournal ([] (tevra::LogChannel, const std::string& line) { ADD_FAILURE() << line; },
                                   session.stateDir() + "/TevraProgrammer");
    }

    // The SHA-256 of a served file, as sha256sum has it.
    std::string sha256Of (const std::string& name)
    {
        const auto sum = run ({ "sha256sum", session.filesDir() + "/" + name }, {});
        return sum.substr (0, sum.find (' '));
    }

    // The program is built with the sanitizers of the test build; their reports fail the test.
    void TearDown() override
    {
        session.stopProgram();
        const auto log = session.programLog();
        for (const char* report : { "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:" })
            EXPECT_EQ (log.find (report), std::string::npos) << report << " in the program's output:\n" << log;
    }

    // The program runs in this language from the next start on.
    void speak (const Words& language, const std::string& locale)
    {
        words = &language;
        session.useLocale (locale);
    }

    void updatePlimoSpeaking (const Words& language, const char* locale, size_t size, uint32_t seed,
                              std::initializer_list<const char*> labels, const std::string& screen);

    Session session;
    const Words* words = &chinese;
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

    // Each write is in the journal: which instrument, which file, and that it was written.
    const auto records = journal();
    ASSERT_EQ (records.size(), 2u);
    const struct
    {
        const char* target;
        const char* file;
        size_t size;
    } expected[] = { { "firmware", "KR5T.bin", firmware.size() }, { "soundbank", "KR5T_Sound.bin", sound.size() } };
    for (size_t i = 0; i < 2; ++i)
    {
        const auto& r = records[i];
        SCOPED_TRACE (expected[i].target);
        EXPECT_EQ (r.frontEnd, "window");
        EXPECT_EQ (r.model, "Plimo");
        EXPECT_EQ (r.serial, "PL1A87000042");
        EXPECT_EQ (r.busPath.rfind ("1-", 0), 0u) << r.busPath;
        EXPECT_EQ (r.target, expected[i].target);
        EXPECT_EQ (r.releaseBefore, "0.1.0.2");
        EXPECT_EQ (r.fileName, expected[i].file);
        EXPECT_EQ (r.size, expected[i].size);
        EXPECT_EQ (r.sha256, sha256Of (expected[i].file));
        EXPECT_EQ (r.catalogueVersion, "2.1");
        EXPECT_EQ (r.outcome, "written");
        EXPECT_EQ (r.cause, "");
    }
}

// A "Plimo" updated under a locale: the page's labels read in its language, and nothing on
// screen is Chinese.
void EndToEndTest::updatePlimoSpeaking (const Words& language, const char* locale, size_t size, uint32_t seed,
                                        std::initializer_list<const char*> labels, const std::string& screen)
{
    const auto firmware = randomBytes (size, seed);
    writeFile (session.filesDir() + "/KR5T.bin", firmware);
    session.startServer();
    speak (language, locale);
    session.startProgram ({ "--plimo" });
    expectShown ("Plimo");
    for (const char* text : labels)
        expectShown (text);

    updatePlimo (0, "KR5T_2.1.bin", screen, "firmware", firmware);
    const auto log = session.screenLog();
    EXPECT_FALSE (hasChinese (log)) << log;
}

TEST_F (EndToEndTest, InEnglishAPlimoIsUpdatedAndTheWindowSpeaksEnglish)
{
    updatePlimoSpeaking (english, "en_US.UTF-8", 150001, 43,
                         { "Instrument:", "Target:", "File:", "Current:", "Latest:", "Reconnect", "Update" }, "english-plimo");
}

// German is one more file of the catalogue: under a German locale the main path reads in German.
TEST_F (EndToEndTest, InGermanAPlimoIsUpdatedAndTheWindowSpeaksGerman)
{
    updatePlimoSpeaking (german, "de_DE.UTF-8", 150003, 45,
                         { "Gerät:", "Ziel:", "Datei:", "Aktuell:", "Neueste:", "Neu verbinden", "Update" }, "german-plimo");
}

TEST_F (EndToEndTest, UnpluggedDuringTheWriteFailsVisiblyAndAFreshUpdateSucceeds)
{
    const auto image = randomBytes (1024 * 1024 + 3, 11);
    readyTarvoUpdate (image);

    session.control ("unplug-after tarvo 300000");
    upgradeAndConfirm();
    expectShown (u8"升级失败！！！");
    session.screenshot ("failure");   // the unplugged instrument's page goes soon

    // What is shown has been journaled, with its cause.
    const auto records = journal();
    ASSERT_EQ (records.size(), 1u);
    EXPECT_EQ (records[0].model, "Tarvo Pro");
    EXPECT_EQ (records[0].outcome, "failed");
    EXPECT_EQ (records[0].cause, "unplugged");
    EXPECT_FALSE (records[0].detail.empty());

    // The instrument has gone: the page asks for it and keeps asking, the outcome and its cause
    // stay readable, and the program still answers.
    expectShown (u8"设备未连接", 20s);
    expectStillShown (u8"设备未连接", aWhile);
    expectStillShown (u8"升级失败！！！  原因：设备在升级过程中被断开，请重新连接设备后再次升级", aWhile);
    session.screenshot ("outcome-after-unplug");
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

// A device with the RPC interface but not the "Plimo"'s ids gets no page: the window stays on its
// start screen with it attached, and shows the "Tarvo Pro" plugged in beside it; "Plimo" is never
// on screen.
TEST_F (EndToEndTest, AnotherDeviceWithTheRpcInterfaceIsNoPlimo)
{
    session.startServer();
    session.startProgram ({ "--plimo", "--vid", "0x1234", "--pid", "0x5678", "--tarvo", "--plug-after", "100000" });
    const auto start = session.screenMark();
    expectShown (u8"设备未连接", 30s);

    session.control ("plug plimo");
    session.control ("plug tarvo");
    expectShown ("Tarvo Pro");
    EXPECT_FALSE (session.waitForShownSince (start, { "Plimo" }, 0ms)) << session.screenLog();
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

    // Until well after the download would have ended (about 5 s), the file it fetched is never
    // shown, the disabled "升级" opens no box, and the "Tarvo Pro" holds nothing.
    EXPECT_FALSE (session.waitForShown ("KR5T_V3Sound_Tarvo.bin", 8s)) << session.screenLog();
    session.click (upgradeButton.x, upgradeButton.y);
    EXPECT_FALSE (session.waitForShown (confirmationText, 3s)) << "the disabled upgrade button opened a box";
    EXPECT_TRUE (session.dump ("tarvo").empty());
}

TEST_F (EndToEndTest, AnUpdatedTarvoStaysInNormalModeWithItsOutcomeShown)
{
    const auto image = randomBytes (300000, 17);
    startTarvoUpdate (image);
    expectShown (u8"升级成功！！！");

    // The instrument restarts: the outcome stays on screen throughout, and its page comes back
    // with the new release, the instrument left in normal mode.
    expectStillShown (u8"升级成功！！！", 2 * aWhile);
    expectShown ("0.1.0.3", 30s);
    expectStillShown (u8"升级成功！！！", aWhile);
    session.screenshot ("updated-tarvo");
    EXPECT_EQ (session.dump ("tarvo"), image);
    EXPECT_EQ (switchRequests ("tarvo"), 1u) << "the write's own switch only";
}

// The page of a normal-mode "Tarvo Pro" leaves it a MIDI instrument: no switch request reaches it
// while the page is shown, its file fetched, the confirmation answered "取消"; only "确认" switches it.
TEST_F (EndToEndTest, TheTarvoPageLeavesItInNormalModeUntilTheUpgradeIsConfirmed)
{
    const auto image = randomBytes (50000, 41);
    readyTarvoUpdate (image);
    expectShown ("0.1.0.2");
    EXPECT_TRUE (session.controlRequests ("tarvo").empty());

    ASSERT_TRUE (session.clickUntilShown (upgradeButton.x, upgradeButton.y, words->confirmation)) << session.screenLog();
    ASSERT_TRUE (session.cancelBox());
    expectStillShown ("PX17_2.1.bin", aWhile);
    EXPECT_TRUE (session.controlRequests ("tarvo").empty()) << "switched before 升级 was confirmed";

    upgradeAndConfirm();
    expectShown (words->succeeded);
    EXPECT_EQ (session.dump ("tarvo"), image);
    EXPECT_EQ (switchRequests ("tarvo"), 1u);
}

// tevra-flash writes the "Tarvo Pro" whose page the window shows: the window follows it through
// the write and its restart and switches nothing itself; the page shows the new release.
TEST_F (EndToEndTest, AWriteByTevraFlashIsNotUndoneByTheWindow)
{
    session.startServer();
    session.startProgram ({ "--tarvo" });
    expectShown ("Tarvo Pro");
    expectShown ("0.1.0.2");

    const auto image = randomBytes (120000, 43);
    const auto file = session.dir() + "/by-tevra-flash.bin";
    writeFile (file, image);
    int exitCode = -1;
    const auto output = session.runBesideProgram ({ TEVRA_E2E_FLASH, "write", "--yes", "--device", "TP1AA5000017", file }, &exitCode);
    ASSERT_EQ (exitCode, 0) << output;
    EXPECT_EQ (session.dump ("tarvo"), image);

    // Back in normal mode with its new release, on the page, and left there.
    expectShown ("0.1.0.3", 30s);
    expectShown ("Tarvo Pro");
    expectStillShown ("0.1.0.3", 2 * aWhile);
    EXPECT_EQ (switchRequests ("tarvo"), 1u) << "the window switched it after tevra-flash's write";
    session.screenshot ("written-by-tevra-flash");
}

// Two "Tarvo Pro"s attached: the page names the one it shows, and the write switches that one only.
TEST_F (EndToEndTest, TwoTarvosOnlyTheOneWrittenIsSwitched)
{
    const auto image = randomBytes (60000, 47);
    writeFile (session.filesDir() + "/PX17.bin", image);
    session.startServer();
    session.startProgram ({ "--tarvo", "2" });
    const std::string named = u8"Tarvo Pro（序列号 TP1AA5000017，共 2 台）";
    expectShown (named);
    session.screenshot ("two-tarvos");
    chooseTarget (0);
    expectShown ("PX17_2.1.bin");
    EXPECT_TRUE (session.controlRequests ("tarvo").empty());
    EXPECT_TRUE (session.controlRequests ("tarvo2").empty());

    upgradeAndConfirm();
    expectShown (words->succeeded);
    EXPECT_EQ (session.dump ("tarvo"), image);
    EXPECT_TRUE (session.dump ("tarvo2").empty());
    EXPECT_EQ (switchRequests ("tarvo"), 1u);
    EXPECT_TRUE (session.controlRequests ("tarvo2").empty()) << "the other Tarvo Pro was asked something";
}

TEST_F (EndToEndTest, ClosingDuringAWriteAsksAndStopsTheWrite)
{
    const auto image = randomBytes (8 * 1024 * 1024, 19);
    startTarvoUpdate (image);
    std::this_thread::sleep_for (1500ms);   // well into the write of 8 MiB, which takes several seconds

    // The program and the emulator end together: what was written is dumped at the end.
    const auto dumpPath = session.dir() + "/tarvo-at-exit.bin";
    session.control ("at-exit dump tarvo " + dumpPath);
    session.closeMainWindow();
    expectShown (u8"正在升级设备，现在关闭将中断升级，设备需要重新升级才能正常使用。", 30s);
    session.screenshot ("close-during-write");
    // Return would keep the write going: stopping it is a click on "确认".
    EXPECT_TRUE (session.confirmBoxByClick());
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
    EXPECT_FALSE (session.waitForShown (confirmationText, 3s)) << "the upgrade button opened a box";
    EXPECT_TRUE (session.dump ("tarvo").empty());
}

// A whole update without the mouse, as a user who cannot use one makes it: Tab to the target
// list, the arrow keys to "固件", Return; Tab to "升级", Return, and Return again to confirm. The
// focus is drawn where the keys are. Closing the window during the write asks, and Return there
// keeps the write going.
TEST_F (EndToEndTest, AWholeUpdateByKeyboardAloneAndReturnKeepsTheWriteWhenClosing)
{
    const auto image = randomBytes (16 * 1024 * 1024 + 5, 47);
    writeFile (session.filesDir() + "/PX17.bin", image);
    session.startServer();
    session.startProgram ({ "--tarvo" });
    expectShown ("Tarvo Pro");
    session.focusMainWindow();

    // The focus ring, in the program's cyan, inside a control's bounds.
    const auto ringOn = [&] (int x, int y, int width, int height)
    {
        for (int i = 0; i < 50; ++i)
        {
            if (session.countColour (x, y, width, height, "#00EAFF") > 20)
                return true;
            std::this_thread::sleep_for (100ms);
        }
        return false;
    };
    // A window that has only been looked at shows no ring.
    EXPECT_EQ (session.countColour (0, 0, 600, 440, "#00EAFF"), 0);

    session.key ("Tab");
    EXPECT_TRUE (ringOn (32, 120, 366, 24)) << "no focus on the target list\n" << session.screenLog();

    // Shift+Tab goes back round to "帮助" ("升级" is not enabled yet); Return opens the help
    // window, Escape closes it, and Tab goes on from "帮助" to the list again.
    session.key ("shift+Tab");
    EXPECT_TRUE (ringOn (540, 5, 50, 24)) << "no focus on the help button\n" << session.screenLog();
    session.key ("Return");
    EXPECT_TRUE (session.waitForShown (u8"使用帮助指引", 30s)) << session.screenLog();
    session.key ("Escape");
    EXPECT_TRUE (session.waitUntilGone (u8"使用帮助指引", 30s)) << session.screenLog();
    // A desktop gives the focus back to the window when the help window closes.
    session.focusMainWindow();
    session.key ("Tab");
    EXPECT_TRUE (ringOn (32, 120, 366, 24)) << "no focus on the target list after the help\n" << session.screenLog();

    // Down opens the list; in it Down goes to the first item and Return chooses it.
    const auto beforeList = session.screenMark();
    session.key ("Down");
    ASSERT_TRUE (session.waitForShownSince (beforeList, { words->firmware, words->soundbank }, 30s)) << session.screenLog();
    EXPECT_TRUE (session.listOpen());
    session.key ("Down");
    session.key ("Return");
    expectShown ("PX17_2.1.bin");
    EXPECT_FALSE (session.listOpen());

    // The focus is back on the list after its download: one Tab to "升级".
    session.key ("Tab");
    EXPECT_TRUE (ringOn (416, 300, 150, 24)) << "no focus on the upgrade button\n" << session.screenLog();
    session.screenshot ("keyboard-ready");
    session.key ("Return");
    expectShown (words->confirmation);
    session.key ("Return");
    expectShown (words->updating, 30s);
    EXPECT_TRUE (waitForNoBox());

    // Return in the close question keeps writing.
    const char* question = u8"正在升级设备，现在关闭将中断升级，设备需要重新升级才能正常使用。";
    session.closeMainWindow();
    ASSERT_TRUE (session.waitForShown (question, 30s)) << session.screenLog();
    ASSERT_EQ (session.messageBoxes().size(), 1u);
    const auto box = session.messageBoxes().front().id;
    for (int i = 0; i < 50 && session.focusWindow() != box; ++i)
        std::this_thread::sleep_for (100ms);
    EXPECT_FALSE (session.isShowing (u8"升级成功！！！")) << "the write ended before the question";
    session.key ("Return");
    EXPECT_TRUE (waitForNoBox());
    EXPECT_TRUE (session.programRunning());
    expectShown (u8"升级成功！！！", 120s);
    EXPECT_EQ (session.dump ("tarvo"), image);
}

// Each of the program's boxes comes up whole, centred over the window, above it and focused,
// every time: on a bare display and under a window manager, which once cut the upgrade warning
// to its text or put it into the screen's corner.
namespace
{
struct BoxSize { int width, height; };
// The sizes the boxes lay themselves out at (their text and two buttons).
constexpr BoxSize upgradeWarningSize { 457, 230 };
constexpr BoxSize closeQuestionSize { 523, 230 };
constexpr BoxSize completionSize { 421, 230 };
constexpr BoxSize noNetworkSize { 400, 198 };
constexpr int timesInARow = 3;
} // namespace

// A file dropped on the page, as a file manager drops it, is what 升级 writes: a file too large
// for the target is refused with the command line's words and leaves nothing to write; one that
// fits replaces the downloaded file, the confirmation names it, the range gets it and the
// journal keeps it as a local file.
TEST_F (EndToEndTest, ADroppedFileIsWhatTheUpgradeWritesOnceItFits)
{
    writeFile (session.filesDir() + "/KR5T.bin", randomBytes (60001, 37));
    session.startServer();
    session.startProgram ({ "--plimo" });
    expectShown ("Plimo");
    chooseTarget (0);
    expectShown ("KR5T_2.1.bin");
    // The download is kept for what it is: the "Plimo" firmware 2.1, fetched by the window.
    const auto records = readFile (session.stateDir() + "/TevraProgrammer/files.tsv");
    const std::string recorded (records.begin(), records.end());
    EXPECT_EQ (recorded.rfind ("1\t" + sha256Of ("KR5T.bin") + "\t", 0), 0u) << recorded;
    EXPECT_NE (recorded.find ("\tPlimo\tfirmware\t2.1\twindow\tKR5T.bin\t60001\n"), std::string::npos) << recorded;

    const auto tooLarge = session.dir() + "/large.bin";
    writeFile (tooLarge, std::vector<uint8_t> (1048577, 0x5A));
    ASSERT_TRUE (session.dropFile (tooLarge, 300, 250)) << session.screenLog();
    expectShown (u8"升级文件（1048577 字节）大于设备存储区（1048576 字节），无法升级；未写入任何内容。");
    session.screenshot ("dropped-file-refused");

    const auto dropped = session.dir() + "/mine.bin";
    const auto image = randomBytes (30001, 91);
    writeFile (dropped, image);
    ASSERT_TRUE (session.dropFile (dropped, 300, 250)) << session.screenLog();
    expectShown (dropped);

    ASSERT_TRUE (session.clickUntilShown (upgradeButton.x, upgradeButton.y, words->confirmation)) << session.screenLog();
    EXPECT_NE (session.screenLog().find (u8"本地文件：" + dropped), std::string::npos) << session.screenLog();
    session.screenshot ("dropped-file-confirmation");
    ASSERT_TRUE (session.confirmBox());
    expectShown (words->succeeded);
    expectShown (words->plimoCompletion);
    EXPECT_TRUE (session.confirmBox());
    EXPECT_TRUE (session.waitUntilGone (words->plimoCompletion, 10s));
    expectWrittenImage (session.dump ("plimo", "firmware"), image);

    const auto written = journal();
    ASSERT_EQ (written.size(), 1u);
    EXPECT_EQ (written[0].fileName, dropped);
    EXPECT_EQ (written[0].size, image.size());
    EXPECT_EQ (written[0].catalogueVersion, "");
    EXPECT_EQ (written[0].outcome, "written");
}

TEST_F (EndToEndTest, TheUpgradeWarningAndTheCloseQuestionAreWholeOverTheWindowEveryTime)
{
    // Long enough to close the window a few times during its write.
    const auto image = randomBytes (32 * 1024 * 1024, 31);
    readyTarvoUpdate (image);

    for (int i = 0; i < timesInARow; ++i)
    {
        SCOPED_TRACE ("warning " + std::to_string (i + 1));
        ASSERT_TRUE (session.clickUntilShown (upgradeButton.x, upgradeButton.y, confirmationText)) << session.screenLog();
        expectBoxWholeOverTheWindow (upgradeWarningSize.width, upgradeWarningSize.height);
        if (i == 0)
            session.screenshot ("upgrade-warning");
        ASSERT_TRUE (session.cancelBox());
    }
    upgradeAndConfirm();

    const char* question = u8"正在升级设备，现在关闭将中断升级，设备需要重新升级才能正常使用。";
    for (int i = 0; i < timesInARow; ++i)
    {
        SCOPED_TRACE ("question " + std::to_string (i + 1));
        const auto mark = session.screenMark();
        session.closeMainWindow();
        ASSERT_TRUE (session.waitForShownSince (mark, { question }, 30s)) << session.screenLog();
        expectBoxWholeOverTheWindow (closeQuestionSize.width, closeQuestionSize.height);
        if (i + 1 < timesInARow)
        {
            ASSERT_TRUE (session.cancelBox());   // the write goes on
            ASSERT_TRUE (session.programRunning());
        }
    }
    EXPECT_FALSE (session.isShowing (u8"升级成功！！！")) << "the write ended before the last question";
    EXPECT_TRUE (session.confirmBoxByClick());
    EXPECT_EQ (session.waitForProgramExit (30s), 0) << session.programLog();
}

TEST_F (EndToEndTest, ThePlimoCompletionBoxIsWholeOverTheWindowEveryTime)
{
    writeFile (session.filesDir() + "/KR5T.bin", randomBytes (60001, 37));
    writeFile (session.filesDir() + "/KR5T_Sound.bin", randomBytes (70001, 41));
    session.startServer();
    session.startProgram ({ "--plimo" });
    expectShown ("Plimo");

    for (int i = 0; i < timesInARow; ++i)
    {
        SCOPED_TRACE ("update " + std::to_string (i + 1));
        // Firmware and soundbank by turns: choosing the chosen item again changes nothing.
        const int target = i % 2;
        chooseTarget (target);
        expectShown (target == 0 ? "KR5T_2.1.bin" : "KR5T_V3Sound_Tarvo.bin");
        upgradeAndConfirm();
        expectShown (u8"固件传输完成，请勿拨掉数据线并重启设备Plimo，");
        expectBoxWholeOverTheWindow (completionSize.width, completionSize.height);
        EXPECT_TRUE (session.confirmBox());
        ASSERT_TRUE (waitForNoBox());
    }
}

TEST_F (EndToEndTest, TheNoNetworkBoxIsWholeOverTheWindowEveryTime)
{
    session.startServer();
    for (int i = 0; i < timesInARow; ++i)
    {
        SCOPED_TRACE ("start " + std::to_string (i + 1));
        const auto mark = session.screenMark();
        session.startProgram ({ "--tarvo", "--plug-after", "100000" }, false);
        session.forgetWindowOrigin();
        ASSERT_TRUE (session.waitForShownSince (mark, { u8"网络没有连接，请进行连接！！！" }, 30s)) << session.screenLog();
        expectBoxWholeOverTheWindow (noNetworkSize.width, noNetworkSize.height);
        EXPECT_TRUE (session.confirmBox());
        EXPECT_EQ (session.waitForProgramExit (30s), 0) << session.programLog();
    }
}

// The window manager's buttons: no maximise for the fixed page (nor does a maximise request from
// elsewhere change it), and the close button ends an idle program at once.
TEST_F (EndToEndTest, UnderAWindowManagerThePageKeepsItsSizeAndTheCloseButtonWorks)
{
    if (! session.underWindowManager())
        GTEST_SKIP() << "a bare display has no title bar (run with TEVRA_E2E_WM=openbox)";

    session.startServer();
    session.startProgram ({ "--tarvo" });
    expectShown ("Tarvo Pro");
    const auto before = session.mainWindow();
    EXPECT_EQ (before.width, 600);
    EXPECT_EQ (before.height, 440);

    // The window manager reads the window's functions when it maps it.
    const auto actions = session.windowStateAtoms ("_NET_WM_ALLOWED_ACTIONS");
    EXPECT_NE (std::find (actions.begin(), actions.end(), "_NET_WM_ACTION_CLOSE"), actions.end());
    for (const char* refused : { "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE" })
        EXPECT_EQ (std::find (actions.begin(), actions.end(), refused), actions.end()) << refused;
    session.screenshot ("device-page");

    // openbox draws a maximise button all the same (minimise, maximise, close): pressed, it
    // does nothing. A maximise request from elsewhere, as a pager sends it, neither.
    const auto buttons = session.frameButtons();
    ASSERT_GE (buttons.size(), 2u);
    if (buttons.size() >= 3)
    {
        const auto& maximise = buttons[buttons.size() - 2];
        session.clickOnRoot (maximise.x + maximise.width / 2, maximise.y + maximise.height / 2);
    }
    session.requestWindowState (true, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    for (const auto& state : session.windowStateAtoms ("_NET_WM_STATE"))
        EXPECT_EQ (state.find ("MAXIMIZED"), std::string::npos) << state;
    // The page is still usable where it was: the help button opens the help window.
    EXPECT_TRUE (session.clickUntilWindow (helpButton.x, helpButton.y, u8"使用帮助指引"));
    expectShown (u8"使用帮助指引");
    session.screenshot ("help");
    const auto after = session.mainWindow();
    EXPECT_EQ (after.width, 600);
    EXPECT_EQ (after.height, 440);
    EXPECT_EQ (after.x, before.x);
    EXPECT_EQ (after.y, before.y);
    EXPECT_TRUE (session.escapeWindow (u8"使用帮助指引"));

    session.closeMainWindow();
    EXPECT_EQ (session.waitForProgramExit (30s), 0) << session.programLog();
}

// Every screen in English and in German, saved as "en-*" and "de-*" shots for the documentation
// (docs/screens). Not tests that CTest runs: e2e_tests --gtest_filter='*TranslatedScreens.*'
struct ScreenTexts
{
    const char* name;
    const Words* words;
    const char* locale;
    std::string shot;   // the prefix of the screenshots
    const char* noInstrument;
    const char* restarted;
    const char* helpTitle;
    const char* failed;
    const char* failedWithCause;
    const char* refusedFile;
    const char* checksumFailed;
    const char* closeQuestion;
    const char* noNetwork;
};

const ScreenTexts screenLanguages[] = {
    { "English", &english, "en_US.UTF-8", "en-", "No instrument attached", "Restarted with version 0.1.0.3", "How to Update",
      "Update failed!", "Update failed!  Cause:", "The file's address is not safe", "The file does not match its size or checksum",
      "The instrument is being updated. Closing now stops the update", "No network connection." },
    { "German", &german, "de_DE.UTF-8", "de-", "Kein Instrument angeschlossen", "Neu gestartet mit Version 0.1.0.3",
      "Anleitung zum Update", "Update fehlgeschlagen!", "Update fehlgeschlagen!  Ursache:", "Die Adresse der Datei ist nicht sicher",
      "Die Datei passt nicht zu Größe oder Prüfsumme", "Das Instrument wird aktualisiert. Schließen bricht das Update ab",
      "Keine Netzwerkverbindung." },
};

class TranslatedScreens : public EndToEndTest, public testing::WithParamInterface<ScreenTexts>
{
protected:
    void SetUp() override { speak (*GetParam().words, GetParam().locale); }

    void TearDown() override
    {
        const auto log = session.screenLog();
        EXPECT_FALSE (hasChinese (log)) << log;
        EndToEndTest::TearDown();
    }

    void shot (const std::string& name) { session.screenshot (GetParam().shot + name); }

    const ScreenTexts& texts = GetParam();
};

TEST_P (TranslatedScreens, TarvoFromStartToItsRestart)
{
    const auto image = randomBytes (3 * 1024 * 1024, 47);
    writeFile (session.filesDir() + "/PX17.bin", image);
    session.startServer();
    session.startProgram ({ "--tarvo", "--plug-after", "100000" });
    expectShown (texts.noInstrument, 30s);
    shot ("start");
    ASSERT_TRUE (session.waitForNetworkProbes (2, 30s));
    session.control ("plug tarvo");
    expectShown ("Tarvo Pro");
    expectShown ("0.1.0.2");
    shot ("device-page-tarvo");

    session.configureServer (R"({"file": "slow", "slow_chunk": 262144, "slow_delay": 0.4})");
    chooseTarget (0);
    shot ("downloading");
    expectShown ("PX17_2.1.bin");
    shot ("ready");

    ASSERT_TRUE (session.clickUntilShown (upgradeButton.x, upgradeButton.y, words->confirmation)) << session.screenLog();
    shot ("upgrade-confirmation");
    ASSERT_TRUE (session.confirmBox());
    expectShown (words->updating, 30s);
    shot ("upgrading");
    expectShown (words->succeeded);
    shot ("success-tarvo");
    expectShown (texts.restarted, 30s);
    shot ("updated-tarvo");

    EXPECT_TRUE (session.clickUntilWindow (helpButton.x, helpButton.y, texts.helpTitle));
    expectShown (texts.helpTitle);
    shot ("help");
    EXPECT_TRUE (session.escapeWindow (texts.helpTitle));
}

TEST_P (TranslatedScreens, PlimoPageSoundbankAndCompletion)
{
    writeFile (session.filesDir() + "/KR5T_Sound.bin", randomBytes (700003, 53));
    session.startServer();
    session.startProgram ({ "--plimo" });
    expectShown ("Plimo");
    expectShown ("0.1.0.2");
    shot ("device-page-plimo");
    session.configureServer (R"({"file": "slow", "slow_chunk": 131072, "slow_delay": 0.5})");
    chooseTarget (1);
    shot ("downloading-soundbank");
    expectShown ("KR5T_V3Sound_Tarvo.bin");
    upgradeAndConfirm();
    expectShown (words->plimoCompletion);
    shot ("completion-plimo");
    EXPECT_TRUE (session.confirmBox());
}

TEST_P (TranslatedScreens, FailureRefusalsAndTheCloseQuestion)
{
    const auto image = randomBytes (8 * 1024 * 1024, 59);
    writeFile (session.filesDir() + "/PX17_Sound.bin", randomBytes (70000, 61));
    readyTarvoUpdate (image);

    session.control ("unplug-after tarvo 300000");
    upgradeAndConfirm();
    expectShown (texts.failed);
    shot ("failure");
    expectShown (texts.noInstrument, 20s);
    expectShown (texts.failedWithCause);
    shot ("outcome-after-unplug");

    session.control ("clear tarvo");
    session.control ("plug tarvo");
    expectShown ("Tarvo Pro");
    struct Case { int target; const char* settings; const char* message; const char* shot; };
    const Case cases[] = {
        { 0, R"({"file_redirect": "http://127.0.0.2:{port}/files/{model}.bin?direct=1"})", texts.refusedFile, "refused-file" },
        { 1, R"({"file_redirect": "", "integrity": ["sha256"], "integrity_wrong": ["sha256"]})", texts.checksumFailed,
          "checksum-failed" },
    };
    for (const auto& c : cases)
    {
        session.configureServer (c.settings);
        chooseTarget (c.target);
        expectShown (c.message);
        shot (c.shot);
    }

    session.configureServer (R"({"file_redirect": "", "integrity": [], "integrity_wrong": []})");
    chooseTarget (0);
    expectShown ("PX17_2.1.bin");
    upgradeAndConfirm();
    std::this_thread::sleep_for (1500ms);   // into the write of 8 MiB
    session.closeMainWindow();
    expectShown (texts.closeQuestion, 30s);
    shot ("close-during-write");
    EXPECT_TRUE (session.confirmBoxByClick());
    EXPECT_EQ (session.waitForProgramExit (30s), 0);
}

TEST_P (TranslatedScreens, NoNetwork)
{
    session.startServer();
    session.startProgram ({ "--tarvo", "--plug-after", "100000" }, false);
    expectShown (texts.noNetwork, 30s);
    shot ("no-network");
    EXPECT_TRUE (session.confirmBox());
}

INSTANTIATE_TEST_SUITE_P (Languages, TranslatedScreens, testing::ValuesIn (screenLanguages),
                          [] (const testing::TestParamInfo<ScreenTexts>& info) { return std::string (info.param.name); });

// Another program holding the journal's lock costs the write its record, never its outcome: the
// page leaves its writing screen and shows what happened to the instrument, and standard error
// says the write was not recorded.
TEST_F (EndToEndTest, AJournalHeldByAnotherProgramNeverHoldsUpTheOutcome)
{
    const auto image = randomBytes (300001, 61);
    const auto folder = session.stateDir() + "/TevraProgrammer";
    ASSERT_EQ (std::system (("mkdir -p '" + folder + "'").c_str()), 0);
    // This process is another program to the window's.
    const int lock = open ((folder + "/writes.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE (lock, 0);
    ASSERT_EQ (flock (lock, LOCK_EX), 0);

    startTarvoUpdate (image);
    expectShown (u8"升级成功！！！");
    EXPECT_TRUE (session.waitForOutput ("TevraProgrammer journal: the write was not recorded (" + folder
                                            + "/writes.lock: held by another program",
                                        30s))
        << session.programLog();
    close (lock);

    EXPECT_EQ (session.dump ("tarvo"), image);
    EXPECT_TRUE (journal().empty());
}
