// What the window shows of a write session's outcome, and how its page names the instrument it
// shows when several of the model are attached. No instrument is needed: the outcomes and the
// scan results are made here as the session and the discovery give them.
#include "JuceTestSupport.h"
#include "app/Language.h"
#include "app/Settings.h"
#include "dialog/ProgramDialog.h"

#include <gtest/gtest.h>

namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

class UpgradeOutcomeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        properties.setStorageParameters (makeSettingsOptions());
        dialog = std::make_unique<ProgramDialog> (&properties);
        dialog->networkStatus = [] { return std::optional<bool>(); };   // keep the timer idle
    }
    void TearDown() override { dialog.reset(); }

    // A "Tarvo Pro" in normal mode, as the discovery reports it.
    static tevra::ScanResult tarvoPage (int attachedOfModel, const std::string& serial = "TP1AA5000017")
    {
        tevra::ScanResult result;
        result.kind = tevra::DeviceKind::normal;
        result.model = tevra::tarvoPro().name;
        result.version = "0.1.0.2";
        result.targets = tevra::dfuTargetItems();
        result.attachment = { tevra::tarvoPro().name, "1-2", serial, 5 };
        result.attachedOfModel = attachedOfModel;
        return result;
    }

    TempConfigHome config;
    juce::ApplicationProperties properties;
    std::unique_ptr<ProgramDialog> dialog;
};

struct OutcomeCase
{
    const char* name;
    tevra::OutcomeKind kind;
    tevra::FailureCause cause;
    tevra::AfterRestart afterRestart;
    const char* releaseAfter;
    const char* text;        // the result line
    const char* causeLine;   // "" for none
};

void PrintTo (const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class OutcomeShownTest : public UpgradeOutcomeTest, public testing::WithParamInterface<OutcomeCase> {};
} // namespace

TEST_P (OutcomeShownTest, HasItsTextAndCauseLine)
{
    const auto& c = GetParam();
    dialog->showDevicePage (tarvoPage (1));

    tevra::WriteSessionOutcome outcome;
    outcome.kind = c.kind;
    outcome.failure.cause = c.cause;
    outcome.afterRestart = c.afterRestart;
    outcome.releaseBefore = "0.1.0.2";
    outcome.releaseAfter = c.releaseAfter;
    dialog->showUpgradeOutcome (outcome);

    EXPECT_EQ (dialog->resultLabel->getText(), utf8 (c.text));
    EXPECT_TRUE (dialog->resultLabel->isVisible());
    EXPECT_EQ (dialog->causeLabel->isVisible(), *c.causeLine != 0);
    if (*c.causeLine != 0)
    {
        EXPECT_EQ (dialog->causeLabel->getText(), utf8 (c.causeLine));
    }
    EXPECT_TRUE (dialog->upgradeButton->isEnabled());
    ASSERT_TRUE (dialog->lastOutcome.has_value());

    // The page of the same instrument after its restart keeps the outcome and its line.
    dialog->showDevicePage (tarvoPage (1));
    EXPECT_EQ (dialog->resultLabel->getText(), utf8 (c.text));
    EXPECT_EQ (dialog->causeLabel->isVisible(), *c.causeLine != 0);
}

INSTANTIATE_TEST_SUITE_P (Outcomes, OutcomeShownTest, testing::Values (
    OutcomeCase { "NewRelease", tevra::OutcomeKind::written, tevra::FailureCause::none, tevra::AfterRestart::newRelease,
                  "0.1.0.3", u8"升级成功！！！", "" },
    OutcomeCase { "BackFromDfuMode", tevra::OutcomeKind::written, tevra::FailureCause::none, tevra::AfterRestart::back,
                  "0.1.0.3", u8"升级成功！！！", "" },
    OutcomeCase { "SameRelease", tevra::OutcomeKind::written, tevra::FailureCause::none, tevra::AfterRestart::sameRelease,
                  "0.1.0.2", u8"升级成功！！！", u8"设备重启后版本仍为 0.1.0.2，升级可能未生效，请重新升级" },
    OutcomeCase { "NotBack", tevra::OutcomeKind::written, tevra::FailureCause::none, tevra::AfterRestart::notBack,
                  "", u8"升级成功！！！", u8"设备升级后未重新连接，请重新插拔设备并确认版本" },
    OutcomeCase { "Unplugged", tevra::OutcomeKind::failed, tevra::FailureCause::unplugged, tevra::AfterRestart::notAwaited,
                  "", u8"升级失败！！！", u8"原因：设备在升级过程中被断开，请重新连接设备后再次升级" }),
    [] (const auto& param) { return std::string (param.param.name); });

TEST_F (UpgradeOutcomeTest, TheWarningsAreTranslated)
{
    tevra::WriteSessionOutcome outcome;
    outcome.kind = tevra::OutcomeKind::written;
    outcome.afterRestart = tevra::AfterRestart::sameRelease;
    outcome.releaseAfter = "0.1.0.2";

    for (const auto& [language, expected] : { std::pair<std::string, const char*> { tevra::Language::english, "Still version 0.1.0.2" },
                                              { "de", "Nach dem Neustart noch Version 0.1.0.2" } })
    {
        tevra::useLanguage (language);
        dialog->showUpgradeOutcome (outcome);
        EXPECT_TRUE (dialog->causeLabel->getText().startsWith (expected)) << dialog->causeLabel->getText();
    }
    tevra::useLanguage (tevra::Language::chinese);
}

// One instrument of a model: the page shows its model only, as always. Several: it also names the
// one it shows, by its serial number (or its bus path when it has none), and how many there are.
TEST_F (UpgradeOutcomeTest, ThePageNamesTheInstrumentItShowsWhenThereAreSeveral)
{
    dialog->showDevicePage (tarvoPage (1));
    EXPECT_EQ (dialog->deviceEditor->getText(), "Tarvo Pro");

    dialog->showDevicePage (tarvoPage (2));
    EXPECT_EQ (dialog->deviceEditor->getText(), utf8 (u8"Tarvo Pro（序列号 TP1AA5000017，共 2 台）"));

    dialog->showDevicePage (tarvoPage (3, ""));
    EXPECT_EQ (dialog->deviceEditor->getText(), utf8 (u8"Tarvo Pro（端口 1-2，共 3 台）"));

    // A second one plugged in beside the one shown: the next probe's report names it.
    dialog->showDevicePage (tarvoPage (1));
    tevra::DeviceWatcher::Report probe;
    probe.job = tevra::DeviceWatcher::Job::probe;
    probe.present = true;
    probe.attachment = tarvoPage (1).attachment;
    probe.kind = tevra::DeviceKind::normal;
    probe.attachedOfModel = 2;
    dialog->onDeviceReport (probe);
    EXPECT_EQ (dialog->deviceEditor->getText(), utf8 (u8"Tarvo Pro（序列号 TP1AA5000017，共 2 台）"));

    tevra::useLanguage (tevra::Language::english);
    dialog->showDevicePage (tarvoPage (2));
    EXPECT_EQ (dialog->deviceEditor->getText(), "Tarvo Pro (serial TP1AA5000017, 2 attached)");
    tevra::useLanguage (tevra::Language::chinese);
}
