// The controller seeing instruments come and go: from the hot-plug events alone, with plugs and
// unplugs that fall into a scan or a probe, and through the tick's own check for what sends no
// event. A pumped message loop against emulated instruments reached through the real libusb.
#include "JuceTestSupport.h"
#include "VirtualUsbFixture.h"
#include "app/Settings.h"
#include "ProgramDialogAccess.h"

#include <vusb/Plimo.h>
#include <vusb/TarvoPro.h>

namespace
{
class ControllerPresenceTest : public VirtualUsbFixture
{
protected:
    void SetUp() override
    {
        VirtualUsbFixture::SetUp();
        properties.setStorageParameters (makeSettingsOptions());
    }

    void TearDown() override
    {
        dialog.reset();
        pumpMessages (20);
        VirtualUsbFixture::TearDown();
    }

    // eventsOnly: the tick never looks for itself, so whatever the screen does comes from events.
    void startDialog (bool eventsOnly)
    {
        dialog = std::make_unique<ProgramDialog> (&properties);
        inside (dialog).networkStatus = [] { return std::optional<bool> (true); };
        ASSERT_TRUE (inside (dialog).watcher->watchesPlugging());
        if (eventsOnly)
            inside (dialog).presenceLookTicks = { 1 << 30, 1 << 30, 1 << 30 };
    }

    bool showsPage (const char* model, int timeoutMs = 15000)
    {
        return pumpUntil ([this, model] { return inside (dialog).deviceEditor->isVisible() && inside (dialog).pageModel == tevra::modelNamed (model); },
                          timeoutMs);
    }

    bool showsNoDevice()
    {
        return pumpUntil ([this] { return inside (dialog).connectImage.isVisible() && inside (dialog).rescanWhenPresent; }, 15000);
    }

    // A finished download for the page's instrument and the firmware target.
    void giveImage (const std::vector<uint8_t>& image)
    {
        inside (dialog).programTargetComboBox->setSelectedId (1, juce::dontSendNotification);
        inside (dialog).imageData.replaceAll (image.data(), image.size());
        inside (dialog).imageBinding = ProgramDialogTestAccess::ImageBinding { inside (dialog).pageModel, 1, inside (dialog).pageAttachment };
    }

    TempConfigHome config;
    juce::ApplicationProperties properties;
    std::unique_ptr<ProgramDialog> dialog;
};
} // namespace

TEST_F (ControllerPresenceTest, PlugsAndUnplugsAloneBringEveryPage)
{
    startDialog (true);
    ASSERT_TRUE (showsNoDevice());

    auto& plimo = addPlimo();
    ASSERT_TRUE (showsPage ("Plimo"));
    EXPECT_EQ (inside (dialog).lastReport.kind, tevra::DeviceKind::rpc);
    plimo.unplug();
    ASSERT_TRUE (showsNoDevice());

    // Shown in normal mode by the probe its arrival starts and the scan after it; not switched.
    auto& tarvo = addTarvo();
    ASSERT_TRUE (showsPage ("Tarvo Pro"));
    EXPECT_EQ (inside (dialog).pageKind, tevra::DeviceKind::normal);
    EXPECT_EQ (tarvo.switchCount(), 0u);
    tarvo.unplug();
    ASSERT_TRUE (showsNoDevice());

    plimo.plug();
    ASSERT_TRUE (showsPage ("Plimo"));
}

TEST_F (ControllerPresenceTest, APlimoPluggedBesideATarvoGetsThePage)
{
    // The "Tarvo Pro" has the page; the "Plimo" comes beside it.
    auto& tarvo = addTarvo();
    startDialog (true);
    ASSERT_TRUE (showsPage ("Tarvo Pro"));
    addPlimo();

    // The "Plimo" is preferred; the probe its arrival started sees another instrument than the page's.
    ASSERT_TRUE (showsPage ("Plimo"));
    EXPECT_EQ (inside (dialog).pageAttachment.model, "Plimo");
    EXPECT_EQ (tarvo.switchCount(), 0u);
}

TEST_F (ControllerPresenceTest, AnUnplugDuringAProbeEndsOnTheStartScreen)
{
    auto& plimo = addPlimo();
    startDialog (true);
    ASSERT_TRUE (showsPage ("Plimo"));

    // The probe waits for an answer that never comes, and the instrument is pulled meanwhile.
    const auto commands = plimo.commandLog().size();
    plimo.setRpcSilent (true);
    inside (dialog).probeDevice();
    ASSERT_TRUE (pumpUntil ([&] { return plimo.commandLog().size() > commands; }, 15000));
    plimo.unplug();
    ASSERT_TRUE (showsNoDevice());
    EXPECT_FALSE (inside (dialog).deviceEditor->isVisible());
}

// Only the confirmed write switches; an instrument that never comes back from that switch leaves
// the start screen with the write's outcome.
TEST_F (ControllerPresenceTest, ATarvoThatNeverReturnsFromItsSwitchLeavesTheStartScreen)
{
    startDialog (false);
    ASSERT_TRUE (showsNoDevice());

    vusb::TarvoConfig gone;
    gone.returnsInDfuMode = false;
    auto& tarvo = addTarvo (gone);
    ASSERT_TRUE (showsPage ("Tarvo Pro"));
    EXPECT_EQ (tarvo.switchCount(), 0u);

    giveImage (std::vector<uint8_t> (2060 * 3, 0x5A));
    inside (dialog).startUpgrade (1);
    ASSERT_TRUE (pumpUntil ([&] { return tarvo.switchCount() == 1u; }, 15000));
    ASSERT_TRUE (pumpUntil ([this] { return ! inside (dialog).isWriting(); }, 30000));
    ASSERT_TRUE (showsNoDevice());
    EXPECT_TRUE (inside (dialog).outcomeLabel->isVisible());

    // The tick's own checks that follow find nothing either, and ask nothing of anyone.
    const int looks = inside (dialog).presenceLooks;
    ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).presenceLooks > looks + 1; }, 20000));
    ASSERT_TRUE (showsNoDevice());
    EXPECT_EQ (tarvo.switchCount(), 1u);
    EXPECT_FALSE (inside (dialog).deviceEditor->isVisible());
}

TEST_F (ControllerPresenceTest, APlimoPluggedDuringAWriteGetsThePageOnceTheWriteHasEnded)
{
    auto& tarvo = addTarvo();
    startDialog (true);
    ASSERT_TRUE (showsPage ("Tarvo Pro"));

    std::vector<uint8_t> image (2060 * 200);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t> (i * 7 + i / 2060);
    giveImage (image);
    inside (dialog).startUpgrade (1);
    ASSERT_TRUE (pumpUntil ([&] { return tarvo.downloadBlocks().size() > 10; }, 20000));

    // Its arrival is not acted on while the watcher is held; the write goes on undisturbed.
    addPlimo();
    ASSERT_TRUE (pumpUntil ([this] { return ! inside (dialog).isWriting(); }, 30000));
    ASSERT_TRUE (showsPage ("Plimo"));
    EXPECT_EQ (tarvo.memory(), image);
}

// What sends no event: an RPC interface another program holds, then lets go of. The tick's own
// check finds the instrument.
TEST_F (ControllerPresenceTest, AnInterfaceLetGoOfIsFoundByTheTicksOwnCheck)
{
    auto& plimo = addPlimo();
    plimo.setRpcInterfaceBusy (true);
    startDialog (false);
    ASSERT_TRUE (showsNoDevice());

    plimo.setRpcInterfaceBusy (false);
    ASSERT_TRUE (showsPage ("Plimo"));
    EXPECT_FALSE (inside (dialog).rescanWhenPresent);
}
