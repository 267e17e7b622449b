/*
 * Drives a ProgramDialog through its private members and compares what it shows with fixed
 * expectations: layout, texts, visibility, pixels, download results and dropped files. The fixture
 * gives each test a temporary settings home and a new dialog whose network query has no answer,
 * and tests then reach inside the dialog, set state or call one step, and read the widgets back.
 * The settings test builds its own dialog, because its file has to exist before the constructor
 * runs. One test destroys the dialog while workers run, and the last two check static lookups that
 * need no dialog at all.
 */
#include "JuceTestSupport.h"
#include "app/Settings.h"
#include "ProgramDialogAccess.h"

#include <gtest/gtest.h>

namespace
{
// The expected texts are multi-byte UTF-8, while juce::String's plain const char* constructor is
// meant for ASCII, so the bytes are decoded explicitly. Passing u8 literals here needs them to be
// char arrays, as they are before C++20.
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

class DialogTest : public ::testing::Test
{
protected:
    // The storage parameters come first: the dialog gets a pointer to these properties and may
    // read its settings while it is being built.
    void SetUp() override
    {
        properties.setStorageParameters (makeSettingsOptions());
        dialog = std::make_unique<ProgramDialog> (&properties);
        inside (dialog).networkStatus = [] { return std::optional<bool>(); };   // keep the timer idle
    }
    // Destroys the dialog while the properties it points to still exist. After a test that has
    // already reset it, this does nothing.
    void TearDown() override { dialog.reset(); }

    // At scale 1.0 one image pixel is one component unit, so tests can use layout coordinates
    // directly as pixel positions.
    juce::Image render() { return dialog->createComponentSnapshot (dialog->getLocalBounds(), true, 1.0f); }

    // Declaration order matters: members are built top down and destroyed in reverse, so the
    // config home is in place before the properties and outlasts both them and the dialog.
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

    // The count together with the three lookups below proves that exactly these components are
    // visible, whatever their order.
    ASSERT_EQ (visible.size(), 3);
    EXPECT_TRUE (visible.contains (&inside (dialog).connectImage));
    EXPECT_TRUE (visible.contains (inside (dialog).statusLabel.get()));
    EXPECT_TRUE (visible.contains (inside (dialog).usageHelpButton.get()));
    EXPECT_EQ (inside (dialog).statusLabel->getText(), utf8 (u8"设备未连接"));
    EXPECT_EQ (inside (dialog).usageHelpButton->getButtonText(), utf8 (u8"使用帮助"));
    EXPECT_FALSE (inside (dialog).selectFileButton->isEnabled());

    // The picture area spans x 170 to 420 and y 50 to 300, so its centre is (170 + 125, 50 + 125)
    // = (295, 175), the point sampled below. The 524-pixel source image is larger than this area.
    EXPECT_EQ (inside (dialog).connectImage.getBounds(), juce::Rectangle<int> (170, 50, 250, 250));
    auto picture = inside (dialog).connectImage.getImage();
    EXPECT_EQ (picture.getWidth(), 524);
    EXPECT_EQ (picture.getHeight(), 524);

    auto shot = render();
    // Both background samples lie outside the picture area: (5, 430) is below and left of it,
    // (595, 200) is right of it. The colour includes the alpha byte, so ff means fully opaque.
    EXPECT_EQ (shot.getPixelAt (5, 430).getARGB(), 0xff495358u);
    EXPECT_EQ (shot.getPixelAt (595, 200).getARGB(), 0xff495358u);
    // The picture is drawn in its area: its centre is not the dialog background.
    EXPECT_NE (shot.getPixelAt (295, 175).getARGB(), 0xff495358u);
}

TEST_F (DialogTest, WidgetsHaveTheirTextsAndPlaces)
{
    struct Expected { juce::Component* component; juce::Rectangle<int> bounds; };
    // Bounds are x, y, width, height in dialog coordinates. Some overlap on purpose of the layout:
    // both progress bars share one rectangle, and the usage-help button at y 365 to 400 covers
    // part of the result label at y 380 to 404, so the order checked further down decides what is
    // on top.
    const Expected table[] = {
        { inside (dialog).currentVersionLabel.get(), { 30, 250, 80, 24 } },  { inside (dialog).currentVersionValue.get(), { 110, 250, 80, 24 } },
        { inside (dialog).newVersionLabel.get(), { 280, 250, 80, 24 } },      { inside (dialog).newVersionValue.get(), { 360, 250, 80, 24 } },
        { inside (dialog).selectFileButton.get(), { 416, 190, 150, 24 } },    { inside (dialog).fileNameEditor.get(), { 32, 190, 368, 24 } },
        { inside (dialog).helpButton.get(), { 540, 5, 50, 24 } },             { inside (dialog).refreshButton.get(), { 416, 50, 150, 24 } },
        { inside (dialog).deviceEditor.get(), { 32, 50, 368, 24 } },          { inside (dialog).deviceLabel.get(), { 30, 20, 150, 24 } },
        { inside (dialog).fileNameLabel.get(), { 30, 160, 150, 24 } },        { inside (dialog).progressBar.get(), { 32, 340, 544, 24 } },
        { inside (dialog).dfuProgressBar.get(), { 32, 340, 544, 24 } },       { inside (dialog).programTargetComboBox.get(), { 32, 120, 366, 24 } },
        { inside (dialog).programTargetLabel.get(), { 30, 92, 150, 24 } },    { inside (dialog).upgradeButton.get(), { 416, 300, 150, 24 } },
        { inside (dialog).statusLabel.get(), { 240, 320, 120, 24 } },         { inside (dialog).resultLabel.get(), { 190, 380, 300, 24 } },
        { inside (dialog).usageHelpButton.get(), { 230, 365, 120, 35 } },
    };
    // The component's name is added to the failure message, since the row itself would not show
    // which widget moved.
    for (auto& row : table)
        EXPECT_EQ (row.component->getBounds(), row.bounds) << row.component->getName();

    // Creation order is the z-order: the usage-help button lies on top of everything.
    EXPECT_EQ (dialog->getIndexOfChildComponent (inside (dialog).usageHelpButton.get()), dialog->getNumChildComponents() - 1);
    // Index 0 is the back of the z-order, so this label must be the first child added.
    EXPECT_EQ (dialog->getIndexOfChildComponent (inside (dialog).currentVersionLabel.get()), 0);

    EXPECT_EQ (inside (dialog).currentVersionLabel->getText(), utf8 (u8"当前版本："));
    EXPECT_EQ (inside (dialog).newVersionLabel->getText(), utf8 (u8"最新版本："));
    EXPECT_EQ (inside (dialog).deviceLabel->getText(), utf8 (u8"设备："));
    EXPECT_EQ (inside (dialog).fileNameLabel->getText(), utf8 (u8"文件名："));
    EXPECT_EQ (inside (dialog).programTargetLabel->getText(), utf8 (u8"选择项目："));
    EXPECT_EQ (inside (dialog).refreshButton->getButtonText(), utf8 (u8"刷新连接"));
    EXPECT_EQ (inside (dialog).selectFileButton->getButtonText(), utf8 (u8"选择文件"));
    EXPECT_EQ (inside (dialog).upgradeButton->getButtonText(), utf8 (u8"升级"));
    EXPECT_EQ (inside (dialog).helpButton->getButtonText(), utf8 (u8"帮助"));
    EXPECT_EQ (inside (dialog).programTargetComboBox->getTextWhenNoChoicesAvailable(), "(no chioces)");
    EXPECT_EQ (inside (dialog).statusLabel->getFont().getHeight(), 26.0f);
    EXPECT_TRUE (inside (dialog).statusLabel->getFont().isBold());
    EXPECT_EQ (inside (dialog).resultLabel->findColour (juce::Label::textColourId).getARGB(), 0xffd3d3d3u);
    EXPECT_EQ (inside (dialog).usageHelpButton->findColour (juce::TextButton::textColourOffId).getARGB(), 0xff00eaffu);
    // Addresses are compared, so an equal but separate look-and-feel object would fail. The view's
    // laf is a reference, and its address is that of the dialog's own member.
    EXPECT_EQ (&inside (dialog).progressBar->getLookAndFeel(), &inside (dialog).laf);
    EXPECT_EQ (&inside (dialog).usageHelpButton->getLookAndFeel(), &inside (dialog).laf);
}

TEST_F (DialogTest, ShowDeviceControlsTogglesTheFourteenDeviceControls)
{
    inside (dialog).showDeviceControls (true);
    int visible = 0;
    for (auto* child : dialog->getChildren())
        visible += child->isVisible() ? 1 : 0;
    // The total covers the three start-screen components as well as the fourteen device controls,
    // 17 in all. A count cannot tell which ones are shown, so two that must stay hidden are
    // checked by name.
    EXPECT_EQ (visible, 3 + 14);
    EXPECT_FALSE (inside (dialog).helpButton->isVisible());
    EXPECT_FALSE (inside (dialog).dfuProgressBar->isVisible());

    inside (dialog).showDeviceControls (false);
    EXPECT_FALSE (inside (dialog).upgradeButton->isVisible());
    EXPECT_FALSE (inside (dialog).programTargetComboBox->isVisible());
}

TEST_F (DialogTest, ADownloadResultIsShownAsItArrivesAndPaintingChangesNoWidget)
{
    // latestFirmwareOf returns a reference, so this writes the dialog's own record. The leading
    // space belongs to the file name and has to reach the editor unchanged.
    inside (dialog).latestFirmwareOf (tevra::plimo()) = { " KR5T_2.1.bin", "2.1" };
    inside (dialog).latestFirmwareOf (tevra::tarvoPro()) = { " PX17_3.0.bin", "3.0" };

    struct Case { int kind; const char* file; const char* newVersion; const char* currentVersion; };
    // Kinds 1 and 3 take file and version from the records set above. Kinds 2 and 4 show names
    // that were not set here and empty the new version; kind 2 also empties the current one. Kind
    // 0 empties the file name but leaves "old" in place.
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
        // Each round starts from known values that the call must replace or keep, so nothing left
        // by the previous case can pass for a result. For kind 0, "old" surviving shows that the
        // version was not touched.
        inside (dialog).currentVersionValue->setText ("0.1.0.2", juce::dontSendNotification);
        inside (dialog).newVersionValue->setText ("old", juce::dontSendNotification);
        inside (dialog).fileNameEditor->setText ("previous");
        inside (dialog).resultLabel->setText ("busy", juce::dontSendNotification);
        // Both controls start disabled, so finding them enabled below shows that the call did it.
        inside (dialog).programTargetComboBox->setEnabled (false);
        inside (dialog).upgradeButton->setEnabled (false);

        inside (dialog).download = ProgramDialogTestAccess::downloadOfKind (c.kind);
        inside (dialog).showDownloadResult();

        EXPECT_EQ (inside (dialog).fileNameEditor->getText(), c.file);
        EXPECT_EQ (inside (dialog).newVersionValue->getText(), c.newVersion);
        EXPECT_EQ (inside (dialog).currentVersionValue->getText(), c.currentVersion);
        EXPECT_TRUE (inside (dialog).resultLabel->getText().isEmpty());
        EXPECT_TRUE (inside (dialog).programTargetComboBox->isEnabled());
        EXPECT_TRUE (inside (dialog).upgradeButton->isEnabled());
    }

    // Painting only paints: it changes no widget, whatever the state.
    inside (dialog).fileNameEditor->setText ("kept");
    inside (dialog).upgradeButton->setEnabled (false);
    // Showing a kind 1 download would put " KR5T_2.1.bin" in the editor and enable the button.
    // Neither may happen from rendering alone, so "kept" and the disabled button must survive.
    inside (dialog).download = ProgramDialogTestAccess::downloadOfKind (1);
    render();
    EXPECT_EQ (inside (dialog).fileNameEditor->getText(), "kept");
    EXPECT_FALSE (inside (dialog).upgradeButton->isEnabled());
}

// Uses no fixture, because the fixture's SetUp would build the dialog before the settings file is
// written.
TEST (DialogSettings, LastKnownFilenameIsReadWhateverTheKeyCase)
{
    TempConfigHome config;
    auto file = config.settingsFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    // The key's letter case differs from "LastKnownFilename", the spelling used when a dropped
    // file is stored, so only a lookup that ignores case finds it.
    ASSERT_TRUE (file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                       "  <VALUE name=\"lastknownFILENAME\" val=\"/tmp/firmware.bin\"/>\n</PROPERTIES>\n"));

    juce::ApplicationProperties properties;
    properties.setStorageParameters (makeSettingsOptions());
    // Confirms that the properties resolve to the file just written; otherwise a failure below
    // could simply mean that another file was read.
    EXPECT_EQ (properties.getUserSettings()->getFile(), file);

    // Declared after the properties, so it is destroyed before them. No messages are pumped, so
    // the value must already be there when the constructor returns.
    ProgramDialog dialog (&properties);
    EXPECT_EQ (inside (dialog).lastKnownFilename, "/tmp/firmware.bin");
}

TEST_F (DialogTest, DroppedFileIsShownAndRemembered)
{
    auto file = config.folder.getChildFile ("image.bin");
    ASSERT_TRUE (file.replaceWithText ("x"));

    // Two paths are refused even though they name the same file: a drag must carry exactly one.
    EXPECT_FALSE (dialog->isInterestedInFileDrag ({ file.getFullPathName(), file.getFullPathName() }));
    EXPECT_TRUE (dialog->isInterestedInFileDrag ({ file.getFullPathName() }));

    dialog->filesDropped ({ config.folder.getFullPathName() }, 0, 0);   // a directory changes nothing
    EXPECT_TRUE (inside (dialog).lastKnownFilename.isEmpty());

    dialog->filesDropped ({ file.getFullPathName() }, 10, 10);
    EXPECT_EQ (inside (dialog).lastKnownFilename, file.getFullPathName());
    EXPECT_EQ (inside (dialog).fileNameEditor->getText(), file.getFullPathName());
    // The value is read from the same properties object the dialog was given, so this shows the
    // setting was stored there, not that it has reached the disk.
    EXPECT_EQ (properties.getUserSettings()->getValue ("LastKnownFilename"), file.getFullPathName());
}

TEST_F (DialogTest, TeardownWaitsForRunningWorkers)
{
    // Written by the worker and read by the test thread, hence atomic. It is captured by
    // reference, so the worker must have ended before this function returns.
    std::atomic<bool> finished { false };
    // The worker needs a raw pointer: unique_ptr::reset clears the stored pointer before it runs
    // the destructor, so reading the fixture's dialog during teardown would dereference null.
    auto* d = dialog.get();
    ASSERT_TRUE (inside (dialog).launchTask ([&finished, d]
    {
        // Keeps the task running until the dialog's teardown raises the flag, so the task is still
        // active when destruction begins.
        while (! inside (d).tasksCancelled.load())
            juce::Thread::sleep (5);
        // Goes on working for a while after the cancel request. A destructor that only raised the
        // flag without waiting would return before finished is set.
        juce::Thread::sleep (50);
        finished = true;
    }));

    // A worker that needs the message thread gives up once it is asked to exit.
    inside (dialog).refreshThread = std::make_unique<ProgramDialogTestAccess::RefreshThread> (dialog.get());
    inside (dialog).refreshThread->startThread();

    dialog.reset();
    EXPECT_TRUE (finished.load());
}

TEST (DialogDownloadKind, EachCatalogueKindIsAModelAndATargetOfTheTable)
{
    using Kind = ProgramDialogTestAccess::ImageKind;
    struct Case { int catalogueKind; const tevra::Model* model; Kind kind; };
    // Models are compared by address, so each accessor must return the same object on every call.
    // Catalogue numbers 0 and 5 lie just outside 1 to 4 and give no model and no kind.
    const Case cases[] = {
        { 1, &tevra::plimo(), Kind::firmware },     { 2, &tevra::plimo(), Kind::soundbank },
        { 3, &tevra::tarvoPro(), Kind::firmware },  { 4, &tevra::tarvoPro(), Kind::soundbank },
        { 0, nullptr, Kind::none },                 { 5, nullptr, Kind::none },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.catalogueKind);
        const auto download = ProgramDialogTestAccess::downloadOfKind (c.catalogueKind);
        EXPECT_EQ (download.model, c.model);
        EXPECT_EQ (download.kind, c.kind);
    }
}

TEST (DialogTargetIndex, ListItemIdsAreTheModelTablesTargets)
{
    struct Case { const tevra::Model* model; int itemId; int index; };
    // Item ids count from 1 and table indices from 0, so id 1 gives 0 and id 2 gives 1. Id 0,
    // which a ComboBox uses for no selection, gives -1, as do id 3 past the two targets and a null
    // model.
    const Case cases[] = {
        { &tevra::plimo(), 1, 0 },    { &tevra::plimo(), 2, 1 },    { &tevra::tarvoPro(), 1, 0 },
        { &tevra::tarvoPro(), 2, 1 }, { &tevra::plimo(), 0, -1 },   { &tevra::plimo(), 3, -1 },
        { nullptr, 1, -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ProgramDialogTestAccess::targetIndexOf (c.model, c.itemId), c.index) << c.itemId;
}
