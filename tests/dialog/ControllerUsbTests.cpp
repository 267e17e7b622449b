// The dialog's controller driven through its timer with a pumped message loop, against
// emulated instruments reached through the real libusb.
#include "HeldInterface.h"
#include "DialogUsbFixture.h"
#include "WithoutFileAccessOverride.h"
#include "ui/AnimatedGIF.h"

#include <vusb/Plimo.h>
#include <vusb/TarvoPro.h>

#include <sys/stat.h>

namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

std::vector<uint8_t> makeImage (size_t size, uint32_t seed)
{
    std::vector<uint8_t> image (size);
    for (auto& b : image)
    {
        seed = seed * 1103515245u + 12345u;
        b = (uint8_t) (seed >> 16);
    }
    return image;
}

bool pressAlertButton (const juce::String& text)
{
    if (auto* alert = openAlert())
        for (auto* child : alert->getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                if (button->getButtonText() == text)
                {
                    button->triggerClick();
                    return true;
                }
    return false;
}

class ControllerTest : public DialogUsbFixture
{
protected:
    void startDialog (std::optional<bool> network = true)
    {
        dialog = std::make_unique<ProgramDialog> (&properties);
        inside (dialog).networkStatus = [network] { return network; };
    }

    // Waits for the first tick's background scan, then lets the timer run.
    bool waitForDevicePage()
    {
        return pumpUntil ([this] { return inside (dialog).deviceEditor->isVisible(); }, 15000);
    }

    // What a finished download leaves: the image, bound to the page's instrument and the target.
    void giveImage (const std::vector<uint8_t>& image, int targetId = 1)
    {
        inside (dialog).programTargetComboBox->setSelectedId (targetId, juce::dontSendNotification);
        inside (dialog).imageData.replaceAll (image.data(), image.size());
        inside (dialog).imageBinding = ProgramDialogTestAccess::ImageBinding { inside (dialog).pageModel, targetId, inside (dialog).pageAttachment };
    }

    int visibleChildren() const
    {
        int n = 0;
        for (auto* child : dialog->getChildren())
            n += child->isVisible() ? 1 : 0;
        return n;
    }
};
} // namespace

TEST_F (ControllerTest, WithoutNetworkTheFirstTickOpensTheWarningBox)
{
    if (! haveDisplay())
        GTEST_SKIP() << "message boxes need a display";
    startDialog (false);
    ASSERT_TRUE (pumpUntil ([] { return openAlert() != nullptr; }));

    EXPECT_FALSE (inside (dialog).connectImage.isVisible());
    EXPECT_FALSE (inside (dialog).statusLabel->isVisible());
    EXPECT_FALSE (inside (dialog).usageHelpButton->isVisible());

    EXPECT_TRUE (pressAlertButton (utf8 (u8"确认")));   // quits the application (none in a test)
    pumpMessages (50);
    EXPECT_EQ (openAlert(), nullptr);
}

TEST_F (ControllerTest, TheFirstDecisionWaitsForTheFirstProbeAnswer)
{
    std::optional<bool> answer;
    int ticks = 0;
    dialog = std::make_unique<ProgramDialog> (&properties);
    inside (dialog).networkStatus = [&answer, &ticks] { ++ticks; return answer; };

    ASSERT_TRUE (pumpUntil ([&ticks] { return ticks >= 2; }));   // two ticks without an answer
    EXPECT_TRUE (inside (dialog).firstTick);
    EXPECT_EQ (inside (dialog).refreshThread, nullptr);

    answer = true;
    ASSERT_TRUE (pumpUntil ([this] { return ! inside (dialog).firstTick; }));
    EXPECT_NE (inside (dialog).refreshThread, nullptr);
    EXPECT_NE (inside (dialog).updaterThread, nullptr);
}

TEST_F (ControllerTest, PlimoPluggedLaterGetsExactlyOneScanAndItsDevicePage)
{
    startDialog();
    int ticks = 0;
    inside (dialog).networkStatus = [&ticks] { ++ticks; return std::optional<bool> (true); };
    ASSERT_TRUE (pumpUntil ([&ticks] { return ticks >= 3; }));   // first tick and two "no device" ticks
    EXPECT_EQ (visibleChildren(), 3);
    EXPECT_TRUE (inside (dialog).rescanWhenPresent);

    auto& plimo = addPlimo();
    ASSERT_TRUE (waitForDevicePage());

    EXPECT_EQ (inside (dialog).lastReport.kind, tevra::DeviceKind::rpc);
    EXPECT_EQ (inside (dialog).pageModel, &tevra::plimo());
    EXPECT_EQ (inside (dialog).deviceEditor->getText(), "Plimo");
    EXPECT_EQ (inside (dialog).currentVersionValue->getText(), "0.1.0.2");
    ASSERT_EQ (inside (dialog).programTargetComboBox->getNumItems(), 2);
    EXPECT_TRUE (inside (dialog).programTargetComboBox->getItemText (0).startsWith (utf8 (u8"固件：")));
    EXPECT_TRUE (inside (dialog).programTargetComboBox->getItemText (1).startsWith (utf8 (u8"音色：")));
    EXPECT_TRUE (inside (dialog).progressBar->isVisible());
    EXPECT_FALSE (inside (dialog).dfuProgressBar->isVisible());
    EXPECT_FALSE (inside (dialog).connectImage.isVisible());
    EXPECT_FALSE (inside (dialog).upgradeButton->isEnabled());

    // Later ticks with the instrument present change nothing: no second scan, also after the
    // tick's own presence check (sooner here than the minute it waits on a "Plimo" page).
    inside (dialog).presenceLookTicks.onRpcPage = inside (dialog).presenceLookTicks.onPage;
    const auto commands = plimo.commandLog().size();
    inside (dialog).programTargetComboBox->setSelectedId (1, juce::dontSendNotification);
    ASSERT_TRUE (pumpUntil ([&] { return plimo.commandLog().size() > commands; }, 30000));   // the check talks to it
    const int ticksAfterCheck = ticks;
    ASSERT_TRUE (pumpUntil ([&] { return ticks >= ticksAfterCheck + 2; }));
    EXPECT_EQ (inside (dialog).programTargetComboBox->getSelectedId(), 1);
    EXPECT_FALSE (inside (dialog).rescanWhenPresent);

    plimo.unplug();
    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).connectImage.isVisible(); }));
    EXPECT_EQ (visibleChildren(), 3);
    EXPECT_TRUE (inside (dialog).rescanWhenPresent);
    EXPECT_FALSE (inside (dialog).upgradeButton->isEnabled());
}

TEST_F (ControllerTest, InstrumentClosedToTheUserGetsAPermissionHintUntilItOpens)
{
    auto& plimo = addPlimo();
    const auto node = testbed().root() + plimo.devNode();
    ASSERT_EQ (chmod (node.c_str(), 0), 0);

    WithoutFileAccessOverride asUser;
    startDialog();
    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).permissionHintLabel->isVisible(); }, 15000));
    EXPECT_EQ (inside (dialog).statusLabel->getText(), utf8 (u8"设备已连接，但没有访问权限"));
    // The rule by the path udev reads it from, and where the commands are.
    EXPECT_EQ (inside (dialog).permissionHintLabel->getText(),
               utf8 (u8"请安装 udev 规则 /usr/lib/udev/rules.d/70-tevra-instruments.rules\n然后重新插拔设备（所需命令见 tevra-flash list）"));
    EXPECT_TRUE (inside (dialog).statusLabel->isVisible());
    EXPECT_TRUE (inside (dialog).usageHelpButton->isVisible());
    EXPECT_FALSE (inside (dialog).deviceEditor->isVisible());

    // The rule installed and the instrument plugged again: the device page, without the hint.
    ASSERT_EQ (chmod (node.c_str(), 0666), 0);
    ASSERT_TRUE (waitForDevicePage());
    EXPECT_FALSE (inside (dialog).permissionHintLabel->isVisible());
    EXPECT_EQ (inside (dialog).pageModel, &tevra::plimo());

    plimo.unplug();
    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).statusLabel->isVisible(); }, 15000));
    EXPECT_EQ (inside (dialog).statusLabel->getText(), utf8 (u8"设备未连接"));
    EXPECT_FALSE (inside (dialog).permissionHintLabel->isVisible());
}

TEST_F (ControllerTest, TarvoIsShownInNormalModeWithoutASwitch)
{
    auto& tarvo = addTarvo();
    startDialog();
    ASSERT_TRUE (waitForDevicePage());

    EXPECT_EQ (tarvo.switchCount(), 0u);
    EXPECT_EQ (tarvo.mode(), vusb::TarvoMode::Normal);
    EXPECT_EQ (inside (dialog).lastReport.kind, tevra::DeviceKind::normal);
    EXPECT_EQ (inside (dialog).pageModel, &tevra::tarvoPro());
    EXPECT_EQ (inside (dialog).pageKind, tevra::DeviceKind::normal);
    EXPECT_EQ (inside (dialog).currentVersionValue->getText(), "0.1.0.2");
    ASSERT_EQ (inside (dialog).programTargetComboBox->getNumItems(), 2);
    EXPECT_EQ (inside (dialog).programTargetComboBox->getItemText (0), utf8 (u8"固件"));
    EXPECT_EQ (inside (dialog).programTargetComboBox->getItemText (1), utf8 (u8"音色"));
    EXPECT_TRUE (inside (dialog).dfuProgressBar->isVisible());
    EXPECT_FALSE (inside (dialog).progressBar->isVisible());

    // Refresh rescans (on the watcher's thread), and still switches nothing; each target is
    // listed once.
    inside (dialog).refreshButton->triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).resultLabel->getText() == utf8 (u8"请等待文件名显示再点击升级！！"); }, 15000));
    EXPECT_EQ (inside (dialog).programTargetComboBox->getNumItems(), 2);
    EXPECT_EQ (inside (dialog).pageModel, &tevra::tarvoPro());
    EXPECT_EQ (tarvo.switchCount(), 0u);
    EXPECT_TRUE (tarvo.controlLog (false).empty());
}

TEST_F (ControllerTest, CancellingTheUpgradeBoxChangesNothing)
{
    if (! haveDisplay())
        GTEST_SKIP() << "message boxes need a display";
    addTarvo();
    startDialog();
    ASSERT_TRUE (waitForDevicePage());
    inside (dialog).upgradeButton->setEnabled (true);

    inside (dialog).upgradeButton->triggerClick();
    ASSERT_TRUE (pumpUntil ([] { return openAlert() != nullptr; }));
    EXPECT_TRUE (pressAlertButton (utf8 (u8"取消")));
    pumpMessages (100);
    EXPECT_TRUE (inside (dialog).upgradeButton->isEnabled());
    EXPECT_TRUE (inside (dialog).resultLabel->getText().isEmpty());
}

TEST_F (ControllerTest, TarvoUpgradeWritesTheImageAndReportsSuccess)
{
    auto& tarvo = addTarvo();
    startDialog();
    ASSERT_TRUE (waitForDevicePage());

    const auto image = makeImage (5000, 7);
    giveImage (image);
    inside (dialog).startUpgrade (1);
    EXPECT_FALSE (inside (dialog).upgradeButton->isEnabled());

    const auto success = utf8 (u8"升级成功！！！");
    ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).resultLabel->getText() == success && ! inside (dialog).isWriting(); }, 30000));
    EXPECT_EQ (tarvo.memory(), image);
    EXPECT_EQ (inside (dialog).progress.dfu, 1.0);

    // The write has seen it back in normal mode; its page follows, with the outcome and the new
    // release. 升级 waits for a file fetched for the instrument as it is attached now.
    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).currentVersionValue->getText() == "0.1.0.3" && inside (dialog).deviceEditor->isVisible(); }, 15000));
    EXPECT_EQ (inside (dialog).resultLabel->getText(), success);
    EXPECT_EQ (inside (dialog).resultLabel->getBounds(), juce::Rectangle<int> (230, 380, 200, 24));
    EXPECT_TRUE (inside (dialog).refreshButton->isEnabled());
    EXPECT_TRUE (inside (dialog).programTargetComboBox->isEnabled());
    EXPECT_FALSE (inside (dialog).upgradeButton->isEnabled());
    EXPECT_EQ (tarvo.mode(), vusb::TarvoMode::Normal);
    EXPECT_EQ (tarvo.switchCount(), 1u);   // the write's own switch, once confirmed
}

TEST_F (ControllerTest, TarvoStatusErrorEndsInAVisibleFailure)
{
    auto& tarvo = addTarvo();
    startDialog();
    ASSERT_TRUE (waitForDevicePage());
    tarvo.injectDfuStatusError (vusb::dfu::errWRITE, 1);

    const auto image = makeImage (3 * 2060, 9);
    giveImage (image);
    inside (dialog).startUpgrade (1);

    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).resultLabel->getText() == utf8 (u8"升级失败！！！"); }, 20000));
    EXPECT_TRUE (inside (dialog).refreshButton->isEnabled());
    EXPECT_TRUE (inside (dialog).programTargetComboBox->isEnabled());

    // Its write switched it: it waits in DFU mode, and its page says so with the outcome kept;
    // the image is fetched again for this attachment before the next 升级.
    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).pageKind == tevra::DeviceKind::dfu && inside (dialog).deviceEditor->isVisible(); }, 20000));
    EXPECT_EQ (inside (dialog).resultLabel->getText(), utf8 (u8"升级失败！！！"));
    EXPECT_TRUE (inside (dialog).programTargetComboBox->isEnabled());
    EXPECT_EQ (tarvo.switchCount(), 1u);
}

TEST_F (ControllerTest, PlimoUpgradeWritesTheChosenRangeAndShowsTheCompletionBox)
{
    if (! haveDisplay())
        GTEST_SKIP() << "message boxes need a display";
    auto& plimo = addPlimo();
    startDialog();
    ASSERT_TRUE (waitForDevicePage());

    const auto image = makeImage (10 * 1024 + 1, 3);   // odd size: the last byte is padded
    giveImage (image);
    inside (dialog).upgradeButton->setButtonText (utf8 (u8"启动程序"));   // as a press during a run leaves it
    inside (dialog).startUpgrade (1);
    EXPECT_FALSE (inside (dialog).isTicking());

    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).resultLabel->getText() == utf8 (u8"升级成功！！！"); }, 20000));
    EXPECT_NE (openAlert(), nullptr);   // the completion box
    EXPECT_EQ (plimo.flash (plimo.config().ranges[0].startByte(), image.size()), image);
    EXPECT_TRUE (inside (dialog).isTicking());
    EXPECT_EQ (inside (dialog).progress.rpc, 1.0);
    // The worker's closing message gives the button its caption back.
    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).upgradeButton->getButtonText() == utf8 (u8"升级"); }));
}

TEST_F (ControllerTest, PlimoImageLargerThanTheRangeIsRefusedBeforeWriting)
{
    auto& plimo = addPlimo();
    startDialog();
    ASSERT_TRUE (waitForDevicePage());

    const size_t rangeBytes = (plimo.config().ranges[0].endWord() - plimo.config().ranges[0].startWord()) * 2;
    giveImage (std::vector<uint8_t> (rangeBytes + 2));
    const auto commands = plimo.commandLog().size();
    inside (dialog).startUpgrade (1);

    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).resultLabel->getText() == utf8 (u8"升级文件大于设备存储区，无法升级"); }));
    EXPECT_TRUE (inside (dialog).programTargetComboBox->isEnabled());
    EXPECT_TRUE (inside (dialog).refreshButton->isEnabled());
    EXPECT_TRUE (inside (dialog).isTicking());
    pumpMessages (100);
    for (size_t i = commands; i < plimo.commandLog().size(); ++i)
        EXPECT_NE (plimo.commandLog()[i].command, 0x1003);   // no page was written
}

TEST_F (ControllerTest, EveryPlugSequenceOfTheTwoModelsLeadsToTheRightPage)
{
    startDialog();
    const auto showsPage = [this] (const char* model)
    {
        return pumpUntil ([this, model] { return inside (dialog).deviceEditor->isVisible() && inside (dialog).pageModel == tevra::modelNamed (model); }, 15000);
    };
    const auto showsNoDevice = [this] { return pumpUntil ([this] { return inside (dialog).connectImage.isVisible(); }, 15000); };

    auto& plimo = addPlimo();
    ASSERT_TRUE (showsPage ("Plimo"));
    plimo.unplug();
    ASSERT_TRUE (showsNoDevice());

    // A "Tarvo Pro" after a "Plimo" is found without a restart of the program.
    auto& tarvo = addTarvo();
    ASSERT_TRUE (showsPage ("Tarvo Pro"));

    // Both attached: the "Plimo" is preferred; once it goes, the "Tarvo Pro" comes back.
    plimo.plug();
    ASSERT_TRUE (showsPage ("Plimo"));
    plimo.unplug();
    ASSERT_TRUE (showsPage ("Tarvo Pro"));

    tarvo.unplug();
    ASSERT_TRUE (showsNoDevice());
    plimo.plug();
    ASSERT_TRUE (showsPage ("Plimo"));
    EXPECT_EQ (inside (dialog).lastReport.kind, tevra::DeviceKind::rpc);
}

TEST_F (ControllerTest, AnImageIsWrittenOnlyIntoTheInstrumentItWasFetchedFor)
{
    auto& plimo = addPlimo();
    startDialog();
    ASSERT_TRUE (waitForDevicePage());
    const auto image = makeImage (4000, 5);
    giveImage (image);
    const auto plimoPage = inside (dialog).pageAttachment;

    // Swapped for a "Tarvo Pro": the "Plimo"'s image goes with the "Plimo".
    plimo.unplug();
    auto& tarvo = addTarvo();
    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).pageModel == &tevra::tarvoPro() && inside (dialog).deviceEditor->isVisible(); }, 15000));
    EXPECT_TRUE (inside (dialog).imageData.isEmpty());
    EXPECT_FALSE (inside (dialog).imageBinding.has_value());
    EXPECT_FALSE (inside (dialog).upgradeButton->isEnabled());

    inside (dialog).startUpgrade (1);
    EXPECT_EQ (inside (dialog).resultLabel->getText(), utf8 (u8"升级文件尚未获取，请重新选择升级项目"));

    // An image that names another instrument, model or target is refused before anything is sent.
    struct Case { const char* name; std::function<void (ProgramDialogTestAccess::ImageBinding&)> change; };
    const Case cases[] = {
        { "another instrument", [&] (auto& b) { b.attachment = plimoPage; } },
        { "another attachment of it", [] (auto& b) { b.attachment.address += 1; } },
        { "another model", [] (auto& b) { b.model = &tevra::plimo(); } },
        { "another target", [] (auto& b) { b.targetId = 2; } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        giveImage (image);
        c.change (*inside (dialog).imageBinding);
        inside (dialog).startUpgrade (1);
        EXPECT_EQ (inside (dialog).resultLabel->getText(), utf8 (u8"升级文件与当前设备不符，请重新选择升级项目"));
        EXPECT_TRUE (inside (dialog).refreshButton->isEnabled());
        EXPECT_FALSE (inside (dialog).isWriting());
    }
    pumpMessages (300);
    EXPECT_TRUE (tarvo.downloadBlocks().empty());
}

TEST_F (ControllerTest, AnUnpluggedWriteLeavesItsOutcomeAndCauseReadable)
{
    auto& tarvo = addTarvo();
    startDialog();
    ASSERT_TRUE (waitForDevicePage());
    giveImage (makeImage (2060 * 200, 4));
    tarvo.unplugAfterBytes (30000);
    inside (dialog).startUpgrade (1);

    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).connectImage.isVisible(); }, 20000));
    // Still there a few ticks later, under the status line.
    pumpMessages (2500);
    EXPECT_TRUE (inside (dialog).connectImage.isVisible());
    EXPECT_TRUE (inside (dialog).outcomeLabel->isVisible());
    EXPECT_EQ (inside (dialog).outcomeLabel->getText(), utf8 (u8"升级失败！！！  原因：设备在升级过程中被断开，请重新连接设备后再次升级"));
    EXPECT_FALSE (inside (dialog).resultLabel->isVisible());

    // Starting something new (here: a target on the next page) clears it.
    tarvo.plug();
    ASSERT_TRUE (waitForDevicePage());
    inside (dialog).programTargetComboBox->setSelectedId (1, juce::sendNotificationSync);
    EXPECT_FALSE (inside (dialog).lastOutcome.has_value());
    EXPECT_FALSE (inside (dialog).causeLabel->isVisible());
}

TEST_F (ControllerTest, AnUpdatedTarvoIsLeftInNormalModeWithItsNewRelease)
{
    auto& tarvo = addTarvo();
    startDialog();
    ASSERT_TRUE (waitForDevicePage());
    giveImage (makeImage (5000, 8));
    inside (dialog).startUpgrade (1);

    // The instrument restarts; its page comes back with the new release and the outcome.
    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).currentVersionValue->getText() == "0.1.0.3"
                                            && inside (dialog).deviceEditor->isVisible(); }, 20000));
    pumpMessages (1500);
    EXPECT_EQ (tarvo.mode(), vusb::TarvoMode::Normal);
    EXPECT_EQ (tarvo.switchCount(), 1u);
    EXPECT_EQ (inside (dialog).pageKind, tevra::DeviceKind::normal);
    EXPECT_EQ (inside (dialog).resultLabel->getText(), utf8 (u8"升级成功！！！"));
    // Another update is chosen from the list as the first one was; nothing is switched before.
    EXPECT_TRUE (inside (dialog).programTargetComboBox->isEnabled());
    EXPECT_FALSE (inside (dialog).upgradeButton->isEnabled());

    // 刷新连接 starts something new: the outcome goes, and still nothing is switched.
    inside (dialog).refreshButton->triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).pageModel == &tevra::tarvoPro() && ! inside (dialog).lastOutcome.has_value()
                                            && inside (dialog).deviceEditor->isVisible(); }, 15000));
    pumpMessages (500);
    EXPECT_EQ (tarvo.switchCount(), 1u);
    EXPECT_EQ (tarvo.mode(), vusb::TarvoMode::Normal);
}

// Whether the instrument is back at once or only after a while, its outcome stays readable
// all through the restart: on its page, or under the status line of the page without an
// instrument.
class RestartTimeTest : public ControllerTest, public testing::WithParamInterface<int>
{
};

TEST_P (RestartTimeTest, TheOutcomeOfAnUpdatedTarvoStaysReadableThroughItsRestart)
{
    auto& tarvo = addTarvo();
    tarvo.setSwitchDelay (std::chrono::milliseconds (GetParam()));
    startDialog();
    ASSERT_TRUE (waitForDevicePage());
    giveImage (makeImage (5000, 8));
    inside (dialog).startUpgrade (1);

    const auto success = utf8 (u8"升级成功！！！");
    ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).resultLabel->isVisible() && inside (dialog).resultLabel->getText() == success; }, 20000));

    const auto outcomeReadable = [&]
    {
        return (inside (dialog).resultLabel->isVisible() && inside (dialog).resultLabel->getText() == success)
            || (inside (dialog).outcomeLabel->isVisible() && inside (dialog).outcomeLabel->getText().startsWith (success));
    };
    // Looked at after every few messages, until the page is back and a second after.
    const auto now = [] { return juce::Time::getMillisecondCounter(); };
    const auto start = now();
    std::optional<juce::uint32> pageBackAt;
    int unreadable = 0;
    while (now() - start < 20000 && ! (pageBackAt && now() - *pageBackAt > 1000))
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        unreadable += outcomeReadable() ? 0 : 1;
        if (! pageBackAt && inside (dialog).currentVersionValue->getText() == "0.1.0.3" && inside (dialog).deviceEditor->isVisible())
            pageBackAt = now();
    }
    EXPECT_TRUE (pageBackAt.has_value());
    EXPECT_EQ (unreadable, 0);
    EXPECT_EQ (tarvo.restartCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P (SwitchDelays, RestartTimeTest, testing::Values (0, 1500),
                          [] (const testing::TestParamInfo<int>& delay) { return std::to_string (delay.param) + "ms"; });

TEST_F (ControllerTest, ClosingDuringAWriteAsksThenStopsAtTheNextBlock)
{
    if (! haveDisplay())
        GTEST_SKIP() << "message boxes need a display";
    auto& tarvo = addTarvo();
    startDialog();
    ASSERT_TRUE (waitForDevicePage());
    const size_t blocks = 3000;
    giveImage (makeImage (2060 * blocks, 6));
    inside (dialog).startUpgrade (1);
    ASSERT_TRUE (pumpUntil ([&] { return tarvo.downloadBlocks().size() > 10; }, 20000));

    // "取消" keeps the write going.
    bool closed = false;
    dialog->askToClose ([&] { closed = true; });
    ASSERT_TRUE (pumpUntil ([] { return openAlert() != nullptr; }));
    EXPECT_TRUE (pressAlertButton (utf8 (u8"取消")));
    pumpMessages (200);
    EXPECT_FALSE (closed);
    EXPECT_TRUE (inside (dialog).isWriting());

    dialog->askToClose ([&] { closed = true; });
    ASSERT_TRUE (pumpUntil ([] { return openAlert() != nullptr; }));
    EXPECT_TRUE (pressAlertButton (utf8 (u8"确认")));
    ASSERT_TRUE (pumpUntil ([&] { return closed; }, 20000));
    EXPECT_FALSE (inside (dialog).isWriting());
    EXPECT_LT (tarvo.downloadBlocks().size(), blocks);
    EXPECT_EQ (tarvo.restartCount(), 0u);
}

// Closing the window while the "Tarvo Pro" keeps answering dfuDNBUSY: the write stops in its poll
// wait and the window closes without waiting for the rest of the busy wait (up to a minute).
TEST_F (ControllerTest, ClosingDuringABusyWaitDoesNotWaitForItsEnd)
{
    if (! haveDisplay())
        GTEST_SKIP() << "message boxes need a display";
    auto& tarvo = addTarvo();
    startDialog();
    ASSERT_TRUE (waitForDevicePage());
    tarvo.setBusy (1000, std::chrono::milliseconds (5000));
    giveImage (makeImage (2060 * 4, 9));
    inside (dialog).startUpgrade (1);
    ASSERT_TRUE (pumpUntil ([&] { return tarvo.busyAnswers() > 0; }, 20000));

    bool closed = false;
    dialog->askToClose ([&] { closed = true; });
    ASSERT_TRUE (pumpUntil ([] { return openAlert() != nullptr; }));
    const auto answersBefore = tarvo.busyAnswers();
    EXPECT_TRUE (pressAlertButton (utf8 (u8"确认")));
    ASSERT_TRUE (pumpUntil ([&] { return closed; }, 120000));

    // Ended in the poll wait it was in: at most the status request that wait was ending with.
    EXPECT_LE (tarvo.busyAnswers(), answersBefore + 1);
    EXPECT_EQ (tarvo.tooEarlyRequests(), 0u);
    EXPECT_FALSE (inside (dialog).isWriting());
    EXPECT_EQ (tarvo.restartCount(), 0u);
}

// Every way a write can fail or be refused leaves the window usable and says why.
struct WriteFailureCase
{
    const char* name;
    bool plimo;                                                            // else a "Tarvo Pro"
    std::function<std::vector<uint8_t> (vusb::VirtualDevice&, ProgramDialog&)> arrange;  // the image to bind, or none
    std::function<void (ProgramDialogTestAccess::ImageBinding&)> changeBinding;      // a refusal's cause
    const char* text;                                                      // result text
    const char* cause;                                                     // cause line with the failed step
                                                                           // and its reason ("" for none)
    bool instrumentStays;                                                  // else the start screen follows
    bool tarvoInDfuMode = false;                                           // an update that did not end
};

void PrintTo (const WriteFailureCase& c, std::ostream* os) { *os << c.name; }

class ControllerFailureTest : public ControllerTest, public testing::WithParamInterface<WriteFailureCase> {};

// Another program's hold on the instrument a case writes, let go of at the end of the case.
std::unique_ptr<HeldInterface> heldByAnother;

TEST_P (ControllerFailureTest, SaysWhyAndLeavesTheWindowUsable)
{
    const auto& c = GetParam();
    vusb::VirtualDevice& device = c.plimo ? static_cast<vusb::VirtualDevice&> (addPlimo())
                                          : addTarvo (vusb::TarvoConfig { .startMode = c.tarvoInDfuMode ? vusb::TarvoMode::Dfu
                                                                                                        : vusb::TarvoMode::Normal });
    startDialog();
    ASSERT_TRUE (waitForDevicePage());

    const auto image = c.arrange (device, *dialog);
    if (! image.empty())
        giveImage (image);
    if (c.changeBinding)
        c.changeBinding (*inside (dialog).imageBinding);
    inside (dialog).startUpgrade (1);

    const auto text = utf8 (c.text), cause = utf8 (c.cause);

    if (c.instrumentStays)
    {
        ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).resultLabel->getText() == text && ! inside (dialog).isWriting(); }, 30000))
            << inside (dialog).resultLabel->getText();
        pumpMessages (1000);   // a late completion box or busy indicator would show by now
        EXPECT_TRUE (inside (dialog).deviceEditor->isVisible());
        EXPECT_EQ (inside (dialog).causeLabel->isVisible(), cause.isNotEmpty());
        if (cause.isNotEmpty())
        {
            EXPECT_EQ (inside (dialog).causeLabel->getText(), cause);
        }
        EXPECT_TRUE (inside (dialog).programTargetComboBox->isEnabled());
        EXPECT_TRUE (inside (dialog).refreshButton->isEnabled());
        // "升级" again only with an image bound to this instrument.
        EXPECT_EQ (inside (dialog).upgradeButton->isEnabled(), inside (dialog).imageBinding.has_value() && ! image.empty());
        EXPECT_TRUE (inside (dialog).isTicking());
    }
    else
    {
        ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).outcomeLabel->isVisible(); }, 30000));
        EXPECT_EQ (inside (dialog).outcomeLabel->getText(), text + "  " + cause);
        EXPECT_TRUE (inside (dialog).connectImage.isVisible());
    }

    EXPECT_EQ (openAlert(), nullptr) << "a completion box opened";
    EXPECT_TRUE (inside (dialog).busyIndicator == nullptr || ! inside (dialog).busyIndicator->isVisible());
    heldByAnother.reset();
}

namespace
{
std::vector<uint8_t> imageOf (size_t size) { return makeImage (size, unsigned (size)); }
auto& asPlimo (vusb::VirtualDevice& d) { return static_cast<vusb::Plimo&> (d); }
auto& asTarvo (vusb::VirtualDevice& d) { return static_cast<vusb::TarvoPro&> (d); }
} // namespace

INSTANTIATE_TEST_SUITE_P (Cases, ControllerFailureTest, testing::Values (
    WriteFailureCase { "PlimoUnpluggedMidWrite", true,
                       [] (vusb::VirtualDevice& d, ProgramDialog&) { d.unplugAfterBytes (60000); return imageOf (200000); }, {},
                       u8"升级失败！！！", u8"原因：设备在升级过程中被断开，请重新连接设备后再次升级", false },
    WriteFailureCase { "PlimoPageWriteStalled", true,
                       [] (vusb::VirtualDevice& d, ProgramDialog&)
                       {
                           d.injectFault ({ vusb::FaultAction::Stall, 4, vusb::TransferType::Bulk, vusb::Direction::Out });
                           return imageOf (200000);
                       }, {},
                       u8"升级失败！！！", u8"原因：USB 传输失败（RPC write pages (chunk 0): LIBUSB_ERROR_PIPE）", true },
    WriteFailureCase { "TarvoUnpluggedMidWrite", false,
                       [] (vusb::VirtualDevice& d, ProgramDialog&) { d.unplugAfterBytes (20000); return imageOf (2060 * 100); }, {},
                       u8"升级失败！！！", u8"原因：设备在升级过程中被断开，请重新连接设备后再次升级", false },
    WriteFailureCase { "TarvoInterfaceHeldByAnotherProgram", false,
                       [] (vusb::VirtualDevice&, ProgramDialog&)
                       {
                           heldByAnother = std::make_unique<HeldInterface> (0x1ACC, 0x1AA6, 0xFE);
                           return imageOf (5000);
                       }, {},
                       u8"升级失败！！！", u8"原因：设备正被其他程序使用（claim: LIBUSB_ERROR_BUSY）", true, true },
    WriteFailureCase { "TarvoReportsAnErrorStatus", false,
                       [] (vusb::VirtualDevice& d, ProgramDialog&) { asTarvo (d).injectDfuStatusError (vusb::dfu::errWRITE, 1); return imageOf (3 * 2060); }, {},
                       u8"升级失败！！！", u8"原因：设备报告错误状态 3（status after block 1: errWRITE in dfuERROR）", true },
    WriteFailureCase { "NothingFetched", false,
                       [] (vusb::VirtualDevice&, ProgramDialog&) { return std::vector<uint8_t>(); }, {},
                       u8"升级文件尚未获取，请重新选择升级项目", "", true },
    WriteFailureCase { "FetchedForAnotherTarget", true,
                       [] (vusb::VirtualDevice&, ProgramDialog&) { return imageOf (4000); },
                       [] (ProgramDialogTestAccess::ImageBinding& b) { b.targetId = 2; },
                       u8"升级文件与当前设备不符，请重新选择升级项目", "", true },
    WriteFailureCase { "LargerThanTheRange", true,
                       [] (vusb::VirtualDevice& d, ProgramDialog&)
                       {
                           const auto& range = asPlimo (d).config().ranges[0];
                           return std::vector<uint8_t> ((range.endWord() - range.startWord()) * 2 + 2);
                       }, {},
                       u8"升级文件大于设备存储区，无法升级", "", true }));
