// A seeded random lifecycle: the built program against both emulated instruments and the
// catalogue test server, driven through a random sequence of plugs and unplugs, target choices,
// "升级" confirmed or cancelled, "刷新连接" and idle waits, ended by the desktop's close.
//
// A small model of what the window must show drives the choice of each step; each step waits
// for what it must bring to the screen, or for any of the texts a race the model cannot see
// allows (an unplug during a download or a write). After every write, and at the end, each
// instrument's memory is dumped and checked: it holds only a prefix of an image of its own
// model and range laid over what it held before, and a shown success means the whole image.
//
// The seeds come from the table below; TEVRA_LIFECYCLE_SEEDS ("1 2 3" or "100-140") and
// TEVRA_LIFECYCLE_STEPS run others (scripts/lifecycle-nightly.sh). A failure prints its seed,
// the steps taken and the screen log.
#include "Session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace e2e;

namespace
{
// The seeds of the test run (tests/e2e/CMakeLists.txt lists them, one test each).
constexpr uint32_t ciSeeds[] = { TEVRA_LIFECYCLE_CI_SEEDS };
constexpr int ciSteps = 40;

// Window coordinates of the controls a person uses (as in EndToEndTests.cpp).
constexpr Point upgradeButton { 490, 312 };
constexpr Point refreshButton { 490, 62 };

const std::string confirmationText = u8"升级过程中请勿操作设备，请勿断开设备连接或关闭电源，";
const std::string upgradingText = u8"升级过程中，请不要随意切换项目或者取消升级！";
const std::string successText = u8"升级成功！！！";
const std::string failureText = u8"升级失败！！！";
const std::string plimoCompletionText = u8"固件传输完成，请勿拨掉数据线并重启设备Plimo，";
const std::string closeQuestionText = u8"正在升级设备，现在关闭将中断升级，设备需要重新升级才能正常使用。";
const std::string noDeviceText = u8"设备未连接";
// A write refused before it began: the instrument went, or changed, between the choice and "确认".
const std::vector<std::string> refusalTexts { u8"设备连接已断开，请重新连接设备后再升级", u8"升级文件与当前设备不符，请重新选择升级项目",
                                              u8"升级文件尚未获取，请重新选择升级项目", u8"上一次升级尚未结束，请稍后再试" };
const std::vector<std::string> fetchFailureTexts { u8"文件下载失败", u8"无法连接升级服务器", u8"升级服务器", u8"没有找到可用的升级文件" };

enum class Instrument { plimo, tarvo };
enum class Page { start, plimo, tarvo };

const char* controlName (Instrument i) { return i == Instrument::plimo ? "plimo" : "tarvo"; }
const char* pageName (Page p) { return p == Page::start ? "start screen" : p == Page::plimo ? "Plimo page" : "Tarvo Pro page"; }

// One memory that can be written: a range of the "Plimo", or the memory of the "Tarvo Pro".
struct Memory
{
    Instrument instrument;
    int target;                // 0 firmware, 1 soundbank; the "Tarvo Pro" has one memory for both
    std::string range;         // the "Plimo" range to dump
    std::vector<uint8_t> held; // as last dumped
};

// What a "Plimo" range or the "Tarvo Pro" memory may hold after a write of `image` that may have
// run, completely or in part, since it last held `before`.
//
// The emulated "Plimo" flash reads 0xFF where nothing was ever written and is programmed page by
// page (512 bytes) from the range's start, with 0xFF after the image's end in its last page; it
// is not erased first, and the dump runs to the end of the furthest page written. So it may hold
// the image (padded with 0xFF to its page's end) for its first N bytes, then what it held before
// from N on, and nothing beyond both. N = 0 is "nothing written".
// The emulated "Tarvo Pro" keeps the blocks of its last download: the first block of a new
// download replaces everything. It may hold the image's first N bytes, or what it held before.
//
// With `complete` (a success was shown) N covers the whole image. Returns what is wrong, or empty.
std::string checkMemory (Instrument instrument, const std::vector<uint8_t>& now, const std::vector<uint8_t>& before,
                         const std::vector<uint8_t>* image, bool complete)
{
    std::ostringstream problem;
    if (image == nullptr)
    {
        if (now != before)
            problem << "changed without a write: " << before.size() << " bytes before, " << now.size() << " now";
        return problem.str();
    }

    if (instrument == Instrument::tarvo)
    {
        const bool prefix = now.size() <= image->size() && std::equal (now.begin(), now.end(), image->begin());
        if (complete && now != *image)
            problem << "a success was shown, but the memory holds " << now.size() << " bytes, not the "
                    << image->size() << " of the image" << (prefix ? " (a prefix of it)" : "");
        else if (! prefix && now != before)
            problem << "holds " << now.size() << " bytes that are neither a prefix of the image written ("
                    << image->size() << " bytes) nor what it held before";
        return problem.str();
    }

    constexpr size_t page = 512;
    auto padded = *image;
    padded.resize ((image->size() + page - 1) / page * page, 0xFF);

    size_t n = 0;
    while (n < now.size() && n < padded.size() && now[n] == padded[n])
        ++n;

    if (complete && n < padded.size())
        problem << "a success was shown, but the range differs from the image at byte " << n << " of " << image->size();
    else if (now.size() < before.size())
        problem << "the written part shrank from " << before.size() << " to " << now.size() << " bytes";
    else
        for (size_t i = n; i < now.size(); ++i)
            if (i >= before.size() || now[i] != before[i])
            {
                problem << "byte " << i << " is neither the image's (which it matches up to byte " << n
                        << ") nor what the range held before";
                break;
            }
    return problem.str();
}

struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

class Lifecycle
{
public:
    Lifecycle (Session& s, uint32_t seedValue, int stepCount)
        : session (s), seed (seedValue), steps (stepCount), random (seedValue)
    {
        memories = { { Instrument::plimo, 0, "firmware", {} },
                     { Instrument::plimo, 1, "sound", {} },
                     { Instrument::tarvo, -1, "", {} } };
    }

    void run()
    {
        session.startServer();
        session.startProgram ({ "--plimo", "--tarvo", "--plug-after", "100000" });
        waitForShown ({ noDeviceText }, 0, 60s, "the start screen");
        // An instrument plugged in during the program's first search can be missed (see the
        // end-to-end tests): the first plug waits for two timer ticks.
        if (! session.waitForNetworkProbes (2, 60s))
            fail ("the program did not ask for the network twice");

        for (int i = 0; i < steps; ++i)
            takeStep (i);
        closeAtTheEnd();
    }

    // The steps taken, one a line, with what each saw.
    std::string stepList() const
    {
        std::string result;
        for (const auto& line : taken)
            result += "  " + line + "\n";
        return result;
    }

    // Outcomes seen, by kind, for the figures of a long run.
    const std::map<std::string, int>& outcomes() const { return seen; }

private:
    //==============================================================================
    // The model: what is plugged, what the window shows, what runs.
    bool plugged[2] = { false, false };
    Page page = Page::start;
    std::optional<int> chosenTarget;  // the target chosen on this page
    bool downloading = false;         // its download started and has not shown its end
    size_t downloadMark = 0;
    bool ready = false;               // its file is shown: "升级" is enabled
    std::vector<uint8_t> fetchedImage;

    struct Write
    {
        Instrument instrument;
        int target;
        std::vector<uint8_t> image;
        size_t mark;                  // the screen log before "确认"
        bool writingInstrumentLeft = false;
        bool otherInstrumentChanged = false;
    };
    std::optional<Write> write;

    bool isPlugged (Instrument i) const { return plugged[int (i)]; }

    Page expectedPage() const
    {
        if (isPlugged (Instrument::plimo))
            return Page::plimo;
        if (isPlugged (Instrument::tarvo))
            return Page::tarvo;
        return Page::start;
    }

    static std::optional<Instrument> instrumentOf (Page p)
    {
        if (p == Page::plimo)
            return Instrument::plimo;
        if (p == Page::tarvo)
            return Instrument::tarvo;
        return std::nullopt;
    }

    //==============================================================================
    void takeStep (int index)
    {
        enum Kind { plug, unplug, choose, chooseSlow, upgrade, upgradeUnplugging, cancelUpgrade, refresh, idle, awaitEnd };
        std::vector<std::pair<Kind, int>> choices;   // kind and weight

        for (auto i : { Instrument::plimo, Instrument::tarvo })
        {
            // The writing instrument comes back only after the write's outcome.
            const bool writing = write && write->instrument == i;
            if (! isPlugged (i) && ! writing)
                choices.push_back ({ plug, 6 });
            if (isPlugged (i))
                choices.push_back ({ unplug, write ? 4 : 3 });
        }

        const bool onDevicePage = page != Page::start;
        if (write)
            choices.push_back ({ awaitEnd, 10 });
        else if (downloading)
            choices.push_back ({ awaitEnd, 8 });
        else if (onDevicePage)
        {
            choices.push_back ({ choose, ready ? 3 : 9 });
            choices.push_back ({ chooseSlow, 2 });
            if (ready)
            {
                choices.push_back ({ upgrade, 10 });
                choices.push_back ({ upgradeUnplugging, 3 });
                choices.push_back ({ cancelUpgrade, 2 });
            }
        }
        if (! write && canRefresh())
            choices.push_back ({ refresh, downloading ? 1 : 2 });
        choices.push_back ({ idle, 2 });

        int total = 0;
        for (auto& c : choices)
            total += c.second;
        int pick = std::uniform_int_distribution<int> (0, total - 1) (random);
        Kind kind = idle;
        for (auto& c : choices)
            if ((pick -= c.second) < 0)
            {
                kind = c.first;
                break;
            }

        stepNumber = index + 1;
        switch (kind)
        {
            case plug:
            case unplug:
            {
                std::vector<Instrument> candidates;
                for (auto i : { Instrument::plimo, Instrument::tarvo })
                    if (kind == unplug ? isPlugged (i) : (! isPlugged (i) && ! (write && write->instrument == i)))
                        candidates.push_back (i);
                const auto which = candidates[std::uniform_int_distribution<size_t> (0, candidates.size() - 1) (random)];
                kind == plug ? plugIn (which) : unplugIt (which);
                break;
            }
            case choose:
            case chooseSlow:
            {
                // Choosing the item the list shows already changes nothing: the other one is chosen.
                const auto selected = selectedTarget();
                const int target = selected ? 1 - *selected : std::uniform_int_distribution<int> (0, 1) (random);
                chooseTarget (target, kind == chooseSlow);
                break;
            }
            case upgrade:
                startUpgrade (false);
                break;
            case upgradeUnplugging:
                startUpgrade (true);
                break;
            case cancelUpgrade:
                cancelTheUpgrade();
                break;
            case refresh:
                refreshConnection();
                break;
            case idle:
            {
                const auto pause = std::chrono::milliseconds (std::uniform_int_distribution<int> (300, 3000) (random));
                record ("idle " + std::to_string (pause.count()) + " ms");
                std::this_thread::sleep_for (pause);
                break;
            }
            case awaitEnd:
                record (write ? "wait for the write's outcome" : "wait for the download");
                if (write)
                    awaitWriteOutcome();
                else
                    awaitDownload();
                break;
        }
        checkStillRunning();
    }

    //==============================================================================
    void plugIn (Instrument which)
    {
        record (std::string ("plug ") + controlName (which));
        // A fault armed for a write that never came is not left for the next one.
        session.control (std::string ("clear ") + controlName (which));
        session.control (std::string ("plug ") + controlName (which));
        plugged[int (which)] = true;

        if (write)
        {
            write->otherInstrumentChanged = true;   // the page changes once the write has ended
            return;
        }
        settle();
    }

    void unplugIt (Instrument which)
    {
        record (std::string ("unplug ") + controlName (which));
        session.control (std::string ("unplug ") + controlName (which));
        plugged[int (which)] = false;

        if (write)
        {
            if (write->instrument == which)
                write->writingInstrumentLeft = true;
            else
                write->otherInstrumentChanged = true;
            return;
        }
        settle();
    }

    // Waits for the page the plugged instruments bring; what was fetched for another page goes.
    void settle()
    {
        const auto wanted = expectedPage();
        if (wanted != page)
        {
            waitForPage (wanted);
            forgetFetch();
        }
        // An instrument that is not shown changes nothing on the page.
    }

    void forgetFetch()
    {
        chosenTarget.reset();
        downloading = false;
        ready = false;
    }

    // Waits until the window shows the page.
    void waitForPage (Page wanted, std::chrono::milliseconds timeout = 90s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            const bool plimo = session.isShowing ("Plimo");
            const bool tarvo = session.isShowing ("Tarvo Pro");
            const bool start = session.isShowing (noDeviceText);
            const bool there = wanted == Page::plimo ? plimo
                             : wanted == Page::tarvo ? tarvo && ! plimo
                                                     : start && ! plimo && ! tarvo;
            if (there)
                break;
            checkStillRunning();
            if (std::chrono::steady_clock::now() > deadline)
                fail (std::string ("the ") + pageName (wanted) + " was not shown");
            std::this_thread::sleep_for (50ms);
        }
        page = wanted;
    }

    //==============================================================================
    // Serves a fresh image of the page's model and target (its size and bytes from the seed),
    // then picks the target from the list.
    void chooseTarget (int target, bool slow)
    {
        const auto instrument = *instrumentOf (page);
        const bool plimo = instrument == Instrument::plimo;
        const size_t size = plimo ? (target == 0 ? pickSize (20000, 400000) : pickSize (50000, 900000))
                                  : pickSize (50000, 1500000);
        fetchedImage = randomBytes (size, std::uniform_int_distribution<uint32_t>() (random));
        const std::string file = plimo ? (target == 0 ? "KR5T" : "KR5T_Sound") : (target == 0 ? "PX17" : "PX17_Sound");
        // Whole or not at all: a download cancelled a moment ago may still be reading the old one.
        writeFile (session.filesDir() + "/" + file + ".tmp", fetchedImage);
        std::rename ((session.filesDir() + "/" + file + ".tmp").c_str(), (session.filesDir() + "/" + file + ".bin").c_str());

        const bool changesServer = slow != slowServer;
        if (changesServer)
        {
            session.configureServer (slow ? R"({"file": "slow", "slow_chunk": 131072, "slow_delay": 0.3})" : R"({"file": "normal"})");
            slowServer = slow;
        }

        record (std::string ("choose ") + (target == 0 ? "firmware" : "soundbank") + (slow ? " (slow download)" : "")
                + ", image of " + std::to_string (size) + " bytes");

        const std::string busy = target == 0 ? u8"请稍等，固件文件获取中..." : u8"请稍等，音色包获取中...";
        std::vector<std::string> startedTexts { busy, fileName (instrument, target) };
        startedTexts.insert (startedTexts.end(), fetchFailureTexts.begin(), fetchFailureTexts.end());
        const auto firstChoice = session.chooseListItem (target, { u8"固件", u8"音色" }, startedTexts);
        if (! firstChoice)
            fail ("the download did not start");

        chosenTarget = target;
        ready = false;
        downloading = true;
        downloadMark = *firstChoice;
        if (! slow)
            awaitDownload();
    }

    // The item the target list shows as chosen, read from the screen (the list is closed).
    std::optional<int> selectedTarget()
    {
        if (session.isShowing (u8"固件"))
            return 0;
        if (session.isShowing (u8"音色"))
            return 1;
        return std::nullopt;
    }

    size_t pickSize (size_t low, size_t high) { return std::uniform_int_distribution<size_t> (low, high) (random); }

    static std::string fileName (Instrument instrument, int target)
    {
        if (instrument == Instrument::plimo)
            return target == 0 ? "KR5T_2.1.bin" : "KR5T_V3Sound_Tarvo.bin";
        return target == 0 ? "PX17_2.1.bin" : "PX17_V22_withSoundband.bin";
    }

    void awaitDownload()
    {
        const auto instrument = *instrumentOf (page);
        auto texts = fetchFailureTexts;
        texts.insert (texts.begin(), fileName (instrument, *chosenTarget));
        const auto which = waitForShown (texts, downloadMark, 120s, "the end of the download");
        downloading = false;
        ready = which == 0;
        record (ready ? "  file shown" : "  download failed: " + texts[size_t (which)]);
        if (! ready)
            fail ("the download from the test server failed");   // it serves every file
    }

    //==============================================================================
    void startUpgrade (bool unplugging)
    {
        const auto instrument = *instrumentOf (page);
        const auto target = *chosenTarget;
        std::string what = std::string ("upgrade ") + controlName (instrument) + (target == 0 ? " firmware" : " soundbank");
        if (unplugging)
        {
            // The instrument goes after a random part of the image has been sent.
            const auto bytes = pickSize (4096, fetchedImage.size() - 1);
            what += ", unplugged after " + std::to_string (bytes) + " bytes";
            session.control (std::string ("unplug-after ") + controlName (instrument) + " " + std::to_string (bytes));
        }
        record (what);

        openUpgradeBox();
        const auto mark = session.screenMark();
        if (! session.confirmBox())
            fail ("the upgrade box did not close on 确认");
        write = Write { instrument, target, fetchedImage, mark };
        if (unplugging)
        {
            plugged[int (instrument)] = false;
            write->writingInstrumentLeft = true;
        }
        ready = false;

        auto texts = std::vector<std::string> { upgradingText, successText, failureText };
        texts.insert (texts.end(), refusalTexts.begin(), refusalTexts.end());
        waitForShown (texts, mark, 60s, "the write's start");
    }

    void openUpgradeBox()
    {
        if (! session.clickUntilShown (upgradeButton.x, upgradeButton.y, confirmationText))
            fail ("升级 opened no box");
    }

    void cancelTheUpgrade()
    {
        record ("upgrade, then 取消");
        openUpgradeBox();
        const auto mark = session.screenMark();
        if (! session.cancelBox())
            fail ("the upgrade box did not close on 取消");
        // Nothing starts: the file stays ready for the next "升级".
        if (session.waitForShownSince (mark, { upgradingText, successText, failureText }, 0s))
            fail ("取消 started a write");
    }

    // Waits for the outcome of the write (or its refusal), checks the memories, and the page
    // the plugged instruments bring afterwards.
    void awaitWriteOutcome()
    {
        auto& w = *write;
        auto texts = std::vector<std::string> { successText, failureText };
        texts.insert (texts.end(), refusalTexts.begin(), refusalTexts.end());
        const auto which = size_t (waitForShown (texts, w.mark, 180s, "the write's outcome"));
        const bool success = which == 0;
        const std::string shown = which == 0 ? "success" : which == 1 ? "failure" : "refused: " + texts[which];
        record ("  outcome: " + shown);
        ++seen[std::string (controlName (w.instrument)) + " " + (which >= 2 ? "refused" : shown)];

        // A refusal is right only when the instrument left or another came between the choice and
        // the start; an untouched write ends in its outcome.
        if (which >= 2 && ! w.writingInstrumentLeft && ! w.otherInstrumentChanged && texts[which] != refusalTexts.back())
            fail ("a write nobody disturbed was refused");
        if (which == 1 && ! w.writingInstrumentLeft)
            fail ("a write failed although its instrument stayed");

        if (success && w.instrument == Instrument::plimo)
        {
            // The completion box waits for the user.
            waitForShown ({ plimoCompletionText }, w.mark, 30s, "the Plimo completion box");
            if (! session.confirmBox())
                fail ("the completion box did not close");
        }

        checkMemories (&w, success);

        const auto instrument = w.instrument;
        const auto writeMark = w.mark;
        const auto writtenTarget = w.target;
        const bool quietTarvo = instrument == Instrument::tarvo && success && ! w.writingInstrumentLeft;
        write.reset();
        forgetFetch();

        // An updated "Tarvo Pro" restarts in normal mode, where it is left; once it is back, its
        // page is scanned again, which lists the targets anew with none chosen.
        if (quietTarvo && ! isPlugged (Instrument::plimo))
        {
            const std::string item = writtenTarget == 0 ? u8"固件" : u8"音色";
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (! session.leftSince (writeMark, item))
            {
                checkStillRunning();
                if (std::chrono::steady_clock::now() > deadline)
                    fail ("the updated Tarvo Pro's page was not scanned again");
                std::this_thread::sleep_for (50ms);
            }
            waitForPage (Page::tarvo);
            return;
        }
        // The page the instruments bring; the page of the write, if it is still the one, stays.
        const auto wanted = expectedPage();
        if (wanted != page || instrumentOf (page) != std::optional<Instrument> (instrument))
            waitForPage (wanted);
    }

    // Dumps every memory and checks it against what it held and the write that may have run.
    void checkMemories (const Write* w, bool complete)
    {
        for (auto& m : memories)
        {
            const auto now = session.dump (controlName (m.instrument), m.range);
            checkDumped (m, now, w, complete);
        }
    }

    void checkDumped (Memory& m, const std::vector<uint8_t>& now, const Write* w, bool complete)
    {
        const bool written = w != nullptr && w->instrument == m.instrument && (m.instrument == Instrument::tarvo || w->target == m.target);
        const auto problem = checkMemory (m.instrument, now, m.held, written ? &w->image : nullptr, written && complete);
        if (! problem.empty())
            fail (std::string (controlName (m.instrument)) + (m.range.empty() ? "" : " " + m.range) + ": " + problem);
        m.held = now;
    }

    // The scan of "刷新连接" empties the page and fills it in again, often between two looks of
    // the screen log. What it empties for good tells that a look came after the click: the chosen
    // item (the list is filled in again with none chosen).
    bool canRefresh()
    {
        return page != Page::start && selectedTarget();
    }

    void refreshConnection()
    {
        const auto shownPage = page;
        const std::string name = page == Page::plimo ? "Plimo" : "Tarvo Pro";
        const auto selected = selectedTarget();
        record ("刷新连接 on the " + std::string (pageName (page)));
        const auto mark = session.screenMark();
        session.click (refreshButton.x, refreshButton.y);

        const auto deadline = std::chrono::steady_clock::now() + 90s;
        const auto waitFor = [&] (const std::function<bool()>& done, const std::string& what)
        {
            while (! done())
            {
                checkStillRunning();
                if (std::chrono::steady_clock::now() > deadline)
                    fail (what);
                std::this_thread::sleep_for (50ms);
            }
        };
        if (selected)
        {
            // Once the chosen item has gone, the page's name on screen is the scan's.
            waitFor ([&] { return session.leftSince (mark, *selected == 0 ? u8"固件" : u8"音色").has_value(); },
                     "the chosen item stayed after 刷新连接");
            waitFor ([&] { return session.isShowing (name); }, "the page did not come back after 刷新连接");
        }
        else
        {
            std::optional<size_t> left;
            waitFor ([&] { return (left = session.leftSince (mark, name)).has_value(); }, "the page stayed after 刷新连接");
            waitFor ([&] { return session.waitForShownSince (*left, { name }, 0s); }, "the page did not come back after 刷新连接");
        }
        forgetFetch();
        waitForPage (shownPage);
    }

    //==============================================================================
    void closeAtTheEnd()
    {
        // What the instruments hold once the program and the emulator have ended.
        std::vector<std::string> paths;
        for (size_t i = 0; i < memories.size(); ++i)
        {
            paths.push_back (session.dir() + "/at-exit-" + std::to_string (i) + ".bin");
            session.control ("at-exit dump " + std::string (controlName (memories[i].instrument)) + " " + paths.back()
                             + (memories[i].range.empty() ? "" : " " + memories[i].range));
        }

        const auto mark = session.screenMark();
        if (write)
        {
            // A write may end on its own meanwhile: then there is nothing to ask.
            const bool cancelFirst = std::uniform_int_distribution<int> (0, 1) (random) == 1;
            record (std::string ("close during the write") + (cancelFirst ? ", 取消 once, then 确认" : ", 确认"));
            session.closeMainWindow();
            bool asked = waitForQuestionOrExit (mark);
            if (asked && cancelFirst)
            {
                if (! session.cancelBox())
                    fail ("the close question did not close on 取消");
                if (! session.programRunning())
                    fail ("取消 in the close question ended the program");
                const auto again = session.screenMark();
                session.closeMainWindow();
                asked = waitForQuestionOrExit (again);
            }
            // Return there keeps the write going: 确认 is clicked.
            if (asked && ! session.confirmBoxByClick())
                fail ("the close question did not close on 确认");
        }
        else
        {
            record ("close");
            session.closeMainWindow();
            if (session.waitForShownSince (mark, { closeQuestionText }, 0s))
                fail ("the close asked although nothing was written");
        }
        const int code = session.waitForProgramExit (60s);
        if (code != 0)
            fail ("the program did not end with 0 after the close (" + std::to_string (code) + ")");
        if (session.waitForShownSince (mark, { closeQuestionText }, 0s) && ! write)
            fail ("the close asked although nothing was written");

        for (size_t i = 0; i < memories.size(); ++i)
        {
            const auto now = readFile (paths[i]);
            checkDumped (memories[i], now, write ? &*write : nullptr, false);
        }
        ++seen[write ? "close during a write" : "close"];
        write.reset();
    }

    // True when the question came, false when the program ended without one.
    bool waitForQuestionOrExit (size_t mark)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;)
        {
            if (session.waitForShownSince (mark, { closeQuestionText }, 200ms))
                return true;
            if (! session.programRunning())
                return false;
            if (std::chrono::steady_clock::now() > deadline)
                fail ("the close neither asked nor ended the program");
        }
    }

    //==============================================================================
    // Waits for any of the texts to come on screen after the mark; returns which. Gives up at once
    // when the program has ended.
    int waitForShown (const std::vector<std::string>& texts, size_t mark, std::chrono::milliseconds timeout, const std::string& what)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            for (size_t i = 0; i < texts.size(); ++i)
                if (session.waitForShownSince (mark, { texts[i] }, 0s))
                    return int (i);
            checkStillRunning();
            if (std::chrono::steady_clock::now() > deadline)
                fail ("not shown: " + what);
            std::this_thread::sleep_for (100ms);
        }
    }

    void checkStillRunning()
    {
        if (! session.programRunning())
            fail ("the program has ended");
    }

    void record (const std::string& line)
    {
        char stamp[48];
        std::snprintf (stamp, sizeof stamp, "%2d ", stepNumber);
        taken.push_back ((line.rfind ("  ", 0) == 0 ? std::string ("   ") : std::string (stamp)) + line);
    }

    void note (const std::string& line) { record ("  (" + line + ")"); }

    [[noreturn]] void fail (const std::string& what)
    {
        throw Failure ("step " + std::to_string (stepNumber) + ": " + what);
    }

    Session& session;
    uint32_t seed;
    int steps;
    std::mt19937 random;
    int stepNumber = 0;
    bool slowServer = false;
    std::vector<Memory> memories;
    std::vector<std::string> taken;
    std::map<std::string, int> seen;
};

//==============================================================================
// "1 2 3", "1,2,3" or "100-120" (or a mix).
std::vector<uint32_t> seedsToRun()
{
    const char* text = std::getenv ("TEVRA_LIFECYCLE_SEEDS");
    if (text == nullptr || *text == 0)
        return { std::begin (ciSeeds), std::end (ciSeeds) };

    std::vector<uint32_t> seeds;
    std::string list (text);
    std::replace (list.begin(), list.end(), ',', ' ');
    std::istringstream in (list);
    for (std::string word; in >> word;)
    {
        const auto dash = word.find ('-');
        const auto first = uint32_t (std::stoul (word.substr (0, dash)));
        const auto last = dash == std::string::npos ? first : uint32_t (std::stoul (word.substr (dash + 1)));
        for (auto s = first; s <= last; ++s)
            seeds.push_back (s);
    }
    return seeds;
}

int stepsToRun()
{
    const char* text = std::getenv ("TEVRA_LIFECYCLE_STEPS");
    return text != nullptr && *text != 0 ? std::atoi (text) : ciSteps;
}

class RandomLifecycle : public testing::TestWithParam<uint32_t>
{
};

TEST_P (RandomLifecycle, KeepsEveryInstrumentWholeOrAPrefixOfItsOwnImage)
{
    const auto seed = GetParam();
    const auto steps = stepsToRun();
    std::printf ("[ LIFECYCLE] seed %u, %d steps\n", seed, steps);
    std::fflush (stdout);

    const auto began = std::chrono::steady_clock::now();
    Session session;
    Lifecycle lifecycle (session, seed, steps);
    std::string failure;
    try
    {
        lifecycle.run();
    }
    catch (const std::exception& e)
    {
        failure = e.what();
    }
    if (! failure.empty())
        session.stopProgram();

    const auto log = session.programLog();
    for (const char* report : { "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:" })
        if (log.find (report) != std::string::npos && failure.empty())
            failure = std::string (report) + " in the program's output";

    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - began).count();
    std::string outcomes;
    for (const auto& [kind, count] : lifecycle.outcomes())
        outcomes += " " + kind + ": " + std::to_string (count) + ";";
    std::printf ("%s", lifecycle.stepList().c_str());
    std::printf ("[ LIFECYCLE] seed %u: %s after %.0f s; outcomes:%s\n", seed, failure.empty() ? "passed" : "FAILED", seconds,
                 outcomes.c_str());
    std::fflush (stdout);

    if (! failure.empty())
        ADD_FAILURE() << "seed " << seed << " (TEVRA_LIFECYCLE_SEEDS=" << seed << " TEVRA_LIFECYCLE_STEPS=" << steps
                      << "): " << failure << "\nsteps:\n" << lifecycle.stepList() << "screen log:\n" << session.screenLog()
                      << (log.find ("Sanitizer") != std::string::npos || log.find ("runtime error:") != std::string::npos
                              ? "\nprogram output:\n" + log : std::string());
}

INSTANTIATE_TEST_SUITE_P (Seeds, RandomLifecycle, testing::ValuesIn (seedsToRun()),
                          [] (const testing::TestParamInfo<uint32_t>& param) { return "seed_" + std::to_string (param.param); });
} // namespace
