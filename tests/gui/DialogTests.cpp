#include "JuceTestSupport.h"
#include "app/Settings.h"
#include "dialog/ProgramDialog.h"

#include <gtest/gtest.h>

namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

class DialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        properties.setStorageParameters (makeSettingsOptions());
        dialog = std::make_unique<ProgramDialog> (&properties);
        dialog->networkStatus = [] { return std::optional<bool>(); };   // keep the timer idle
    }
    void TearDown() override { dialog.reset(); }

    juce::Image render() { return dialog->createComponentSnapshot (dialog->getLocalBounds(), true, 1.0f); }

    TempConfigHome config;
    juce::ApplicationProperties properties;
    std::unique_ptr<ProgramDialog> dialog;
};
} // namespace

TEST_F (DialogTest, StartScreenShowsOnlyPictureStatusAndUsageHelp)
{
    EXPECT_EQ (dialog->getWidth(), 600);
    EXPECT_EQ (dialog->getHeight(), 440);

    juce::Array<juce::Component*> visible;
    for (auto* child : dialog->getChildren())
        if (child->isVisible())
            visible.add (child);

    ASSERT_EQ (visible.size(), 3);
    EXPECT_TRUE (visible.contains (&dialog->connectImage));
    EXPECT_TRUE (visible.contains (dialog->statusLabel.get()));
    EXPECT_TRUE (visible.contains (dialog->usageHelpButton.get()));
    EXPECT_EQ (dialog->statusLabel->getText(), utf8 (u8"设备未连接"));
    EXPECT_EQ (dialog->usageHelpButton->getButtonText(), utf8 (u8"使用帮助"));
    EXPECT_FALSE (dialog->selectFileButton->isEnabled());

    EXPECT_EQ (dialog->connectImage.getBounds(), juce::Rectangle<int> (170, 50, 250, 250));
    auto picture = dialog->connectImage.getImage();
    EXPECT_EQ (picture.getWidth(), 524);
    EXPECT_EQ (picture.getHeight(), 524);

    auto shot = render();
    EXPECT_EQ (shot.getPixelAt (5, 430).getARGB(), 0xff495358u);
    EXPECT_EQ (shot.getPixelAt (595, 200).getARGB(), 0xff495358u);
    // The picture is drawn in its area: its centre is not the dialog background.
    EXPECT_NE (shot.getPixelAt (295, 175).getARGB(), 0xff495358u);
}

TEST_F (DialogTest, WidgetsHaveTheirTextsAndPlaces)
{
    struct Expected { juce::Component* component; juce::Rectangle<int> bounds; };
    const Expected table[] = {
        { dialog->currentVersionLabel.get(), { 30, 250, 80, 24 } },  { dialog->currentVersionValue.get(), { 110, 250, 80, 24 } },
        { dialog->newVersionLabel.get(), { 280, 250, 80, 24 } },      { dialog->newVersionValue.get(), { 360, 250, 80, 24 } },
        { dialog->selectFileButton.get(), { 416, 190, 150, 24 } },    { dialog->fileNameEditor.get(), { 32, 190, 368, 24 } },
        { dialog->helpButton.get(), { 540, 5, 50, 24 } },             { dialog->refreshButton.get(), { 416, 50, 150, 24 } },
        { dialog->deviceEditor.get(), { 32, 50, 368, 24 } },          { dialog->deviceLabel.get(), { 30, 20, 150, 24 } },
        { dialog->fileNameLabel.get(), { 30, 160, 150, 24 } },        { dialog->progressBar.get(), { 32, 340, 544, 24 } },
        { dialog->dfuProgressBar.get(), { 32, 340, 544, 24 } },       { dialog->programTargetComboBox.get(), { 32, 120, 366, 24 } },
        { dialog->programTargetLabel.get(), { 30, 92, 150, 24 } },    { dialog->upgradeButton.get(), { 416, 300, 150, 24 } },
        { dialog->statusLabel.get(), { 240, 320, 120, 24 } },         { dialog->resultLabel.get(), { 190, 380, 300, 24 } },
        { dialog->usageHelpButton.get(), { 230, 365, 120, 35 } },
    };
    for (auto& row : table)
        EXPECT_EQ (row.component->getBounds(), row.bounds) << row.component->getName();

    // Creation order is the z-order: the usage-help button lies on top of everything.
    EXPECT_EQ (dialog->getIndexOfChildComponent (dialog->usageHelpButton.get()), dialog->getNumChildComponents() - 1);
    EXPECT_EQ (dialog->getIndexOfChildComponent (dialog->currentVersionLabel.get()), 0);

    EXPECT_EQ (dialog->currentVersionLabel->getText(), utf8 (u8"当前版本："));
    EXPECT_EQ (dialog->newVersionLabel->getText(), utf8 (u8"最新版本："));
    EXPECT_EQ (dialog->deviceLabel->getText(), utf8 (u8"设备："));
    EXPECT_EQ (dialog->fileNameLabel->getText(), utf8 (u8"文件名："));
    EXPECT_EQ (dialog->programTargetLabel->getText(), utf8 (u8"选择项目："));
    EXPECT_EQ (dialog->refreshButton->getButtonText(), utf8 (u8"刷新连接"));
    EXPECT_EQ (dialog->selectFileButton->getButtonText(), utf8 (u8"选择文件"));
    EXPECT_EQ (dialog->upgradeButton->getButtonText(), utf8 (u8"升级"));
    EXPECT_EQ (dialog->helpButton->getButtonText(), utf8 (u8"帮助"));
    EXPECT_EQ (dialog->programTargetComboBox->getTextWhenNoChoicesAvailable(), "(no chioces)");
    EXPECT_EQ (dialog->statusLabel->getFont().getHeight(), 26.0f);
    EXPECT_TRUE (dialog->statusLabel->getFont().isBold());
    EXPECT_EQ (dialog->resultLabel->findColour (juce::Label::textColourId).getARGB(), 0xffd3d3d3u);
    EXPECT_EQ (dialog->usageHelpButton->findColour (juce::TextButton::textColourOffId).getARGB(), 0xff00eaffu);
    EXPECT_EQ (&dialog->progressBar->getLookAndFeel(), &dialog->laf);
    EXPECT_EQ (&dialog->usageHelpButton->getLookAndFeel(), &dialog->laf);
}

TEST_F (DialogTest, ShowDeviceControlsTogglesTheFourteenDeviceControls)
{
    dialog->showDeviceControls (true);
    int visible = 0;
    for (auto* child : dialog->getChildren())
        visible += child->isVisible() ? 1 : 0;
    EXPECT_EQ (visible, 3 + 14);
    EXPECT_FALSE (dialog->helpButton->isVisible());
    EXPECT_FALSE (dialog->dfuProgressBar->isVisible());

    dialog->showDeviceControls (false);
    EXPECT_FALSE (dialog->upgradeButton->isVisible());
    EXPECT_FALSE (dialog->programTargetComboBox->isVisible());
}

TEST_F (DialogTest, ADownloadResultIsShownAsItArrivesAndPaintingChangesNoWidget)
{
    dialog->latestFirmwareOf (tevra::plimo()) = { " KR5T_2.1.bin", "2.1" };
    dialog->latestFirmwareOf (tevra::tarvoPro()) = { " PX17_3.0.bin", "3.0" };

    struct Case { int kind; const char* file; const char* newVersion; const char* currentVersion; };
    const Case cases[] = {
        { 1, " KR5T_2.1.bin", "2.1", "0.1.0.2" },
        { 2, " KR5T_V3Sound_Tarvo.bin", "", "" },
        { 3, " PX17_3.0.bin", "3.0", "0.1.0.2" },
        { 4, " PX17_V22_withSoundband.bin", "", "0.1.0.2" },
        { 0, "", "old", "0.1.0.2" },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.kind);
        dialog->currentVersionValue->setText ("0.1.0.2", juce::dontSendNotification);
        dialog->newVersionValue->setText ("old", juce::dontSendNotification);
        dialog->fileNameEditor->setText ("previous");
        dialog->resultLabel->setText ("busy", juce::dontSendNotification);
        dialog->programTargetComboBox->setEnabled (false);
        dialog->upgradeButton->setEnabled (false);

        dialog->download = ProgramDialog::downloadOfKind (c.kind);
        dialog->showDownloadResult();

        EXPECT_EQ (dialog->fileNameEditor->getText(), c.file);
        EXPECT_EQ (dialog->newVersionValue->getText(), c.newVersion);
        EXPECT_EQ (dialog->currentVersionValue->getText(), c.currentVersion);
        EXPECT_TRUE (dialog->resultLabel->getText().isEmpty());
        EXPECT_TRUE (dialog->programTargetComboBox->isEnabled());
        EXPECT_TRUE (dialog->upgradeButton->isEnabled());
    }

    // Painting only paints: it changes no widget, whatever the state.
    dialog->fileNameEditor->setText ("kept");
    dialog->upgradeButton->setEnabled (false);
    dialog->download = ProgramDialog::downloadOfKind (1);
    render();
    EXPECT_EQ (dialog->fileNameEditor->getText(), "kept");
    EXPECT_FALSE (dialog->upgradeButton->isEnabled());
}

TEST (DialogSettings, LastKnownFilenameIsReadWhateverTheKeyCase)
{
    TempConfigHome config;
    auto file = config.settingsFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                       "  <VALUE name=\"lastknownFILENAME\" val=\"/tmp/firmware.bin\"/>\n</PROPERTIES>\n"));

    juce::ApplicationProperties properties;
    properties.setStorageParameters (makeSettingsOptions());
    EXPECT_EQ (properties.getUserSettings()->getFile(), file);

    ProgramDialog dialog (&properties);
    EXPECT_EQ (dialog.lastKnownFilename, "/tmp/firmware.bin");
}

TEST_F (DialogTest, DroppedFileIsShownAndRemembered)
{
    auto file = config.folder.getChildFile ("image.bin");
    ASSERT_TRUE (file.replaceWithText ("x"));

    EXPECT_FALSE (dialog->isInterestedInFileDrag ({ file.getFullPathName(), file.getFullPathName() }));
    EXPECT_TRUE (dialog->isInterestedInFileDrag ({ file.getFullPathName() }));

    dialog->filesDropped ({ config.folder.getFullPathName() }, 0, 0);   // a directory changes nothing
    EXPECT_TRUE (dialog->lastKnownFilename.isEmpty());

    dialog->filesDropped ({ file.getFullPathName() }, 10, 10);
    EXPECT_EQ (dialog->lastKnownFilename, file.getFullPathName());
    EXPECT_EQ (dialog->fileNameEditor->getText(), file.getFullPathName());
    EXPECT_EQ (properties.getUserSettings()->getValue ("LastKnownFilename"), file.getFullPathName());
}

TEST_F (DialogTest, TeardownWaitsForRunningWorkers)
{
    std::atomic<bool> finished { false };
    auto* d = dialog.get();
    ASSERT_TRUE (dialog->launchTask ([&finished, d]
    {
        while (! d->tasksCancelled.load())
            juce::Thread::sleep (5);
        juce::Thread::sleep (50);
        finished = true;
    }));

    // A worker that needs the message thread gives up once it is asked to exit.
    dialog->refreshThread = std::make_unique<ProgramDialog::RefreshThread> (dialog.get());
    dialog->refreshThread->startThread();

    dialog.reset();
    EXPECT_TRUE (finished.load());
}

TEST (DialogDownloadKind, EachCatalogueKindIsAModelAndATargetOfTheTable)
{
    using Kind = ProgramDialog::ImageKind;
    struct Case { int catalogueKind; const tevra::Model* model; Kind kind; };
    const Case cases[] = {
        { 1, &tevra::plimo(), Kind::firmware },     { 2, &tevra::plimo(), Kind::soundbank },
        { 3, &tevra::tarvoPro(), Kind::firmware },  { 4, &tevra::tarvoPro(), Kind::soundbank },
        { 0, nullptr, Kind::none },                 { 5, nullptr, Kind::none },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.catalogueKind);
        const auto download = ProgramDialog::downloadOfKind (c.catalogueKind);
        EXPECT_EQ (download.model, c.model);
        EXPECT_EQ (download.kind, c.kind);
    }
}

TEST (DialogTargetIndex, ListItemIdsAreTheModelTablesTargets)
{
    struct Case { const tevra::Model* model; int itemId; int index; };
    const Case cases[] = {
        { &tevra::plimo(), 1, 0 },    { &tevra::plimo(), 2, 1 },    { &tevra::tarvoPro(), 1, 0 },
        { &tevra::tarvoPro(), 2, 1 }, { &tevra::plimo(), 0, -1 },   { &tevra::plimo(), 3, -1 },
        { nullptr, 1, -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ProgramDialog::targetIndexOf (c.model, c.itemId), c.index) << c.itemId;
}
