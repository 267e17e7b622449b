// What the window shows of a write session's outcome after a "Tarvo Pro"'s restart, and how its
// page names the instrument it shows when several of the model are attached; against emulated
// instruments reached through the real libusb.
#include "DialogUsbFixture.h"
#include "app/Language.h"
#include "ui/Texts.h"

#include <vusb/TarvoPro.h>

#include <functional>

namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

class UpgradeOutcomeTest : public DialogUsbFixture
{
protected:
    void startDialog()
    {
        dialog = std::make_unique<ProgramDialog> (&properties);
        inside (dialog).networkStatus = [] { return std::optional<bool> (true); };
    }

    bool waitForDevicePage()
    {
        return pumpUntil ([this] { return inside (dialog).deviceEditor->isVisible(); }, 15000);
    }

    // What a finished download leaves: the image, bound to the page's instrument and the firmware.
    void giveImage (size_t size)
    {
        std::vector<uint8_t> image (size);
        for (size_t i = 0; i < size; ++i)
            image[i] = static_cast<uint8_t> (i * 13 + i / 2060);
        inside (dialog).programTargetComboBox->setSelectedId (1, juce::dontSendNotification);
        inside (dialog).imageData.replaceAll (image.data(), image.size());
        inside (dialog).imageBinding = ProgramDialogTestAccess::ImageBinding { inside (dialog).pageModel, 1, inside (dialog).pageAttachment };
    }
};

struct RestartCase
{
    const char* name;
    std::function<void (vusb::TarvoConfig&)> configure;
    const char* causeLine;   // "" for none
    bool back;               // it is back on its page (else the start screen follows)
};

void PrintTo (const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestartOutcomeTest : public UpgradeOutcomeTest, public testing::WithParamInterface<RestartCase> {};
} // namespace

// The write itself completed: "升级成功！！！" in every case; a restart that does not confirm it
// (the same release, or not back at all) is warned about on the cause line, with what to do.
TEST_P (RestartOutcomeTest, SaysSuccessAndWarnsWhenTheRestartDoesNotConfirmIt)
{
    const auto& c = GetParam();
    vusb::TarvoConfig config;
    c.configure (config);
    auto& tarvo = addTarvo (config);
    startDialog();
    ASSERT_TRUE (waitForDevicePage());
    giveImage (5000);
    inside (dialog).startUpgrade (1);

    const auto success = utf8 (u8"升级成功！！！");
    // The session waits for the restart (up to its 20-second limit) before it ends.
    ASSERT_TRUE (pumpUntil ([&] { return ! inside (dialog).isWriting() && inside (dialog).lastOutcome.has_value(); }, 60000));
    EXPECT_EQ (inside (dialog).lastOutcome->text, success);
    EXPECT_EQ (inside (dialog).lastOutcome->cause, utf8 (c.causeLine));
    EXPECT_EQ (tarvo.restartCount(), 1u);

    if (c.back)
    {
        ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).deviceEditor->isVisible() && inside (dialog).resultLabel->getText() == success; }, 15000));
        pumpMessages (300);
        EXPECT_EQ (inside (dialog).causeLabel->isVisible(), *c.causeLine != 0);
        EXPECT_EQ (inside (dialog).causeLabel->getText(), utf8 (c.causeLine));
        EXPECT_EQ (tarvo.mode(), vusb::TarvoMode::Normal);
        EXPECT_EQ (tarvo.switchCount(), 1u);
    }
    else
    {
        ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).outcomeLabel->isVisible(); }, 15000));
        EXPECT_EQ (inside (dialog).outcomeLabel->getText(), success + "  " + utf8 (c.causeLine));
    }
}

INSTANTIATE_TEST_SUITE_P (Restarts, RestartOutcomeTest, testing::Values (
    RestartCase { "NewRelease", [] (vusb::TarvoConfig&) {}, "", true },
    RestartCase { "SameRelease", [] (vusb::TarvoConfig& c) { c.bcdDeviceAfterUpdate = 0x0102; },
                  u8"设备重启后版本仍为 0.1.0.2，升级可能未生效，请重新升级", true },
    RestartCase { "NotBack", [] (vusb::TarvoConfig& c) { c.returnsAfterUpdate = false; },
                  u8"设备升级后未重新连接，请重新插拔设备并确认版本", false }),
    [] (const auto& param) { return std::string (param.param.name); });

TEST (RestartWarnings, AreTranslated)
{
    const auto* sameRelease = u8"设备重启后版本仍为 %1，升级可能未生效，请重新升级";
    const auto* notBack = u8"设备升级后未重新连接，请重新插拔设备并确认版本";

    tevra::useLanguage (tevra::Language::english);
    EXPECT_EQ (tevra::tr (sameRelease, "0.1.0.2"), "Still version 0.1.0.2 after the restart: the update may not have taken; update again");
    EXPECT_EQ (tevra::tr (notBack), "Not back after the update: re-plug the instrument and check its version");
    tevra::useLanguage ("de");
    EXPECT_TRUE (tevra::tr (sameRelease, "0.1.0.2").startsWith ("Nach dem Neustart noch Version 0.1.0.2"));
    EXPECT_TRUE (tevra::tr (notBack).startsWith ("Nach dem Update nicht zur"));
    tevra::useLanguage (tevra::Language::chinese);
}

// One instrument of a model: the page shows its model only, as always. Several: it also names the
// one it shows by its serial number, and how many there are; plugging another beside it or
// pulling it is said at once.
TEST_F (UpgradeOutcomeTest, ThePageNamesTheTarvoItShowsWhenThereAreSeveral)
{
    vusb::TarvoConfig first, second;
    first.serial = "TP0001";
    second.serial = "TP0002";
    addTarvo (first, "tarvo1");
    auto& other = addTarvo (second, "tarvo2");
    startDialog();
    ASSERT_TRUE (waitForDevicePage());

    // The first by bus path: the one plugged first, on the first port.
    ASSERT_EQ (inside (dialog).pageAttachment.serial, "TP0001");
    const auto named = utf8 (u8"Tarvo Pro（序列号 TP0001，共 2 台）");
    EXPECT_EQ (inside (dialog).deviceEditor->getText(), named);

    other.unplug();
    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).deviceEditor->getText() == "Tarvo Pro"; }, 15000))
        << inside (dialog).deviceEditor->getText();
    EXPECT_EQ (inside (dialog).pageAttachment.serial, "TP0001");

    other.plug();
    ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).deviceEditor->getText() == named; }, 15000)) << inside (dialog).deviceEditor->getText();
    EXPECT_EQ (inside (dialog).pageAttachment.serial, "TP0001");
}
