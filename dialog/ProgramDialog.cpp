#include "dialog/ProgramDialog.h"
#include "dialog/UserMessages.h"
#include "ui/Texts.h"
#include "TevraBinaryData.h"

#include "ui/AnimatedGIF.h"
#include "ui/KeyboardComboBox.h"
#include "ui/QuietProgressBar.h"

#include <system_error>
#include <thread>

namespace
{
const juce::Colour dialogBackground (0xff495358);
const juce::Colour controlBackground (0xff263238);

juce::Font boldFont (float height) { return juce::Font (height, juce::Font::bold); }

juce::Font regularFont (float height)
{
    juce::Font font (height);
    font.setTypefaceStyle ("Regular");
    return font;
}

// Made bold first and then given the "Regular" style, as the result texts always were.
juce::Font regularFromBold (float height)
{
    juce::Font font (height, juce::Font::bold);
    font.setTypefaceStyle ("Regular");
    return font;
}

void setUpLabel (juce::Label& label, const juce::String& text, const juce::Font& font, juce::Colour colour)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (font);
    label.setJustificationType (juce::Justification::centredLeft);
    label.setEditable (false, false, false);
    label.setColour (juce::Label::textColourId, colour);
}

void setUpEditor (tevra::ReadOnlyField& editor)
{
    editor.setColour (juce::TextEditor::textColourId, juce::Colours::white);
    editor.setColour (juce::TextEditor::backgroundColourId, controlBackground);
    editor.setColour (juce::TextEditor::outlineColourId, juce::Colour (0xff7c7c7c));
    editor.setText ({});
}
} // namespace

ProgramDialog::ProgramDialog (juce::ApplicationProperties* properties)
    : appProperties (properties)
{
    if (appProperties != nullptr)
        if (auto* settings = appProperties->getUserSettings())
            lastKnownFilename = settings->getValue ("LastKnownFilename", {});

    discovery = std::make_unique<tevra::DeviceDiscovery>();
    // Reports reach the message thread only while the dialog lives.
    watcher = std::make_unique<tevra::DeviceWatcher> (*discovery, [this] (const tevra::DeviceWatcher::Report& report)
    {
        runOnMessageThread ([this, report] { onDeviceReport (report); });
    });
    // Plugging is seen as it happens; the tick looks for itself only now and then.
    watcher->watchPlugging();
    // Each tick asks for a fresh probe and acts on the latest answer it has. A probe starts no
    // sooner than 1.5 s after the last one ended: a lost network still shows its box within a
    // few seconds, and the waiting window wakes its probe thread a third as often.
    networkProbe.setMinimumInterval (networkProbeIntervalMs);
    networkStatus = [this]() -> std::optional<bool>
    {
        networkProbe.request();
        if (! networkProbe.hasAnswer())
            return std::nullopt;
        return networkProbe.latestAnswer();
    };

    auto addLabel = [this] (std::unique_ptr<juce::Label>& label, const juce::String& name, const juce::String& text,
                            const juce::Font& font, juce::Colour colour, juce::Rectangle<int> bounds)
    {
        label = std::make_unique<juce::Label> (name, juce::String());
        addAndMakeVisible (*label);
        setUpLabel (*label, text, font, colour);
        label->setBounds (bounds);
    };
    auto addButton = [this] (std::unique_ptr<juce::TextButton>& button, const juce::String& text, juce::Rectangle<int> bounds)
    {
        button = std::make_unique<juce::TextButton> (text);
        addAndMakeVisible (*button);
        button->setButtonText (text);
        button->setColour (juce::TextButton::buttonColourId, controlBackground);
        button->addListener (this);
        button->setBounds (bounds);
    };
    auto addEditor = [this] (std::unique_ptr<tevra::ReadOnlyField>& editor, const juce::String& name, juce::Rectangle<int> bounds)
    {
        editor = std::make_unique<tevra::ReadOnlyField> (name);
        addAndMakeVisible (*editor);
        setUpEditor (*editor);
        editor->setBounds (bounds);
    };
    const auto white = juce::Colours::white;
    using tevra::tr;

    addLabel (currentVersionLabel, "CurrentVersion", tr (u8"当前版本："), boldFont (16), white, { 30, 250, 80, 24 });
    addLabel (currentVersionValue, {}, {}, boldFont (16), white, { 110, 250, 80, 24 });
    addLabel (newVersionLabel, "NewVersion", tr (u8"最新版本："), boldFont (16), white, { 280, 250, 80, 24 });
    addLabel (newVersionValue, {}, {}, boldFont (16), white, { 360, 250, 80, 24 });

    addButton (selectFileButton, tr (u8"选择文件"), { 416, 190, 150, 24 });
    selectFileButton->setEnabled (false);   // the file written is always the downloaded one

    addEditor (fileNameEditor, "Filename", { 32, 190, 368, 24 });

    addButton (helpButton, tr (u8"帮助"), { 540, 5, 50, 24 });
    helpButton->setVisible (false);

    addButton (refreshButton, tr (u8"刷新连接"), { 416, 50, 150, 24 });
    addEditor (deviceEditor, "Device", { 32, 50, 368, 24 });
    addLabel (deviceLabel, "Device", tr (u8"设备："), regularFont (16), white, { 30, 20, 150, 24 });
    addLabel (fileNameLabel, "Filename", tr (u8"文件名："), regularFont (16), white, { 30, 160, 150, 24 });

    progressBar = std::make_unique<tevra::QuietProgressBar> (progress.rpc);
    addAndMakeVisible (*progressBar);
    progressBar->setLookAndFeel (&laf);
    progressBar->setBounds (32, 340, 544, 24);

    dfuProgressBar = std::make_unique<tevra::QuietProgressBar> (progress.dfu);
    addAndMakeVisible (*dfuProgressBar);
    dfuProgressBar->setLookAndFeel (&laf);
    dfuProgressBar->setBounds (32, 340, 544, 24);
    dfuProgressBar->setVisible (false);

    programTargetComboBox = std::make_unique<tevra::KeyboardComboBox> ("ProgramTarget");
    addAndMakeVisible (*programTargetComboBox);
    programTargetComboBox->setEditableText (false);
    programTargetComboBox->setJustificationType (juce::Justification::centredLeft);
    programTargetComboBox->setTextWhenNothingSelected ({});
    programTargetComboBox->setTextWhenNoChoicesAvailable ("(no chioces)");
    programTargetComboBox->addListener (&targetListener);
    programTargetComboBox->setBounds (32, 120, 366, 24);

    addLabel (programTargetLabel, "ProgrammingTarget", tr (u8"选择项目："), regularFont (16), white, { 30, 92, 150, 24 });
    addButton (upgradeButton, tr (u8"升级"), { 416, 300, 150, 24 });

    addAndMakeVisible (connectImage);
    // Not through juce::ImageCache, whose timer looks for unused images every 2 s for as long as
    // the program runs.
    connectImage.setImage (juce::ImageFileFormat::loadFrom (TevraBinaryData::usbconnect_png, TevraBinaryData::usbconnect_pngSize),
                           juce::RectanglePlacement::stretchToFit);
    connectImage.setBounds (170, 50, 250, 250);

    addLabel (statusLabel, {}, tr (u8"设备未连接"), boldFont (26), white, {});
    placeStatusLine (false);
    addLabel (resultLabel, {}, tr (u8"升级成功！"), regularFromBold (22), juce::Colour (0xffd3d3d3), { 190, 380, 300, 24 });
    resultLabel->setVisible (false);

    // Shown on the no-device page when an attached instrument may not be opened.
    addLabel (permissionHintLabel, {},
              tr (u8"请安装 udev 规则 /usr/lib/udev/rules.d/70-tevra-instruments.rules\n然后重新插拔设备（所需命令见 tevra-flash list）"),
              regularFont (16), white, { 20, 402, 560, 38 });
    permissionHintLabel->setJustificationType (juce::Justification::centred);
    permissionHintLabel->setVisible (false);

    // The last outcome under the status line of the start screen, and a failure's cause on the
    // device page; both hidden until a write ends.
    addLabel (outcomeLabel, {}, {}, regularFont (16), juce::Colour (0xffd3d3d3), { 20, 344, 560, 22 });
    outcomeLabel->setJustificationType (juce::Justification::centred);
    outcomeLabel->setVisible (false);
    addLabel (causeLabel, {}, {}, regularFont (16), juce::Colour (0xffd3d3d3), { 20, 408, 560, 24 });
    causeLabel->setJustificationType (juce::Justification::centred);
    causeLabel->setVisible (false);

    addButton (usageHelpButton, tr (u8"使用帮助"), { 230, 365, 120, 35 });
    usageHelpButton->setLookAndFeel (&laf);
    usageHelpButton->setColour (juce::TextButton::buttonColourId, juce::Colours::white);
    usageHelpButton->setColour (juce::TextButton::textColourOffId, juce::Colour (0xff00eaff));

    setSize (600, 440);
    showDeviceControls (false);
    setUpKeyboard();

    connectThread = std::make_unique<onConnectThread> (this);
    connectThread->startThread();
    firstTick = true;
}

ProgramDialog::~ProgramDialog()
{
    // Workers first: each gives up its message-manager lock attempt once asked to exit. The
    // watcher ends after its job in progress; its reports are dropped by the shutdown below.
    closePoller.reset();
    if (connectThread != nullptr)  connectThread->stopThread (-1);
    if (refreshThread != nullptr)  refreshThread->stopThread (-1);
    watcher->stop();
    if (updaterThread != nullptr)  updaterThread->stopThread (-1);
    usbThread.stopThread (-1);
    catalogueTasks.shutdown();
    messageThread.close();
    waitForBackgroundTasks();

    // The discovery releases programmer, device, enumerator and the library instance, in that order.
    writeHold = {};
    watcher.reset();
    discovery.reset();

    stopTimer();

    tearDownKeyboard();
    progressBar->setLookAndFeel (nullptr);
    dfuProgressBar->setLookAndFeel (nullptr);
    usageHelpButton->setLookAndFeel (nullptr);
    programTargetComboBox->removeListener (&targetListener);

    selectFileButton.reset();
    fileNameEditor.reset();
    refreshButton.reset();
    deviceEditor.reset();
    deviceLabel.reset();
    fileNameLabel.reset();
    progressBar.reset();
    programTargetComboBox.reset();
    programTargetLabel.reset();
    upgradeButton.reset();
    currentVersionLabel.reset();
    newVersionLabel.reset();
    currentVersionValue.reset();
    newVersionValue.reset();
    statusLabel.reset();
    dfuProgressBar.reset();
    resultLabel.reset();
    helpButton.reset();
    usageHelpButton.reset();
    permissionHintLabel.reset();
    outcomeLabel.reset();
    causeLabel.reset();
    helpDialogOptions.content.reset();
    busyIndicator.reset();
    imageData.reset();
}

void ProgramDialog::paint (juce::Graphics& g)
{
    g.fillAll (dialogBackground);
}

void ProgramDialog::showDownloadResult()
{
    JUCE_ASSERT_MESSAGE_THREAD

    programTargetComboBox->setEnabled (true);
    resultLabel->setText ({}, juce::dontSendNotification);
    stopBusyIndicator();
    upgradeButton->setEnabled (true);

    const auto* model = download.model;
    const int targetIndex = download.kind == ImageKind::firmware ? 0 : download.kind == ImageKind::soundbank ? 1 : -1;
    const auto* target = model != nullptr ? tevra::targetAt (*model, targetIndex) : nullptr;

    if (target == nullptr)
    {
        fileNameEditor->setText ({}, true);
    }
    else if (target->fixedFileName != nullptr)
    {
        // A soundbank has a fixed name and no version of its own to show.
        fileNameEditor->setText (target->fixedFileName, true);
        newVersionValue->setText ({}, juce::dontSendNotification);
        // The "Plimo"'s page has never shown its current version beside its soundbank.
        if (model == &tevra::plimo())
            currentVersionValue->setText ({}, juce::dontSendNotification);
    }
    else
    {
        const auto& latest = latestFirmwareOf (*model);
        fileNameEditor->setText (latest.file, true);
        newVersionValue->setText (latest.version, juce::dontSendNotification);
    }
}

ProgramDialog::Download ProgramDialog::downloadOfKind (int catalogueKind)
{
    const tevra::ModelTarget* target = nullptr;
    const auto* model = tevra::modelOfKind (catalogueKind, &target);

    if (model == nullptr)
        return {};

    return { model, target == &model->targets.front() ? ImageKind::firmware : ImageKind::soundbank };
}

int ProgramDialog::targetIndexOf (const tevra::Model* model, int itemId)
{
    if (model != nullptr)
        for (size_t i = 0; i < model->targets.size(); ++i)
            if (model->targets[i].itemId == itemId)
                return static_cast<int> (i);

    return -1;
}

void ProgramDialog::resized() {}

void ProgramDialog::stopBusyIndicator()
{
    if (busyIndicator != nullptr)
    {
        busyIndicator->stopTimer();
        busyIndicator->currentFrame = 0;
        busyIndicator->repaint();
        busyIndicator->setVisible (false);
    }
}

void ProgramDialog::showDeviceControls (bool show)
{
    for (juce::Component* c : { (juce::Component*) selectFileButton.get(), (juce::Component*) fileNameEditor.get(),
                                (juce::Component*) refreshButton.get(), (juce::Component*) deviceEditor.get(),
                                (juce::Component*) deviceLabel.get(), (juce::Component*) fileNameLabel.get(),
                                (juce::Component*) progressBar.get(), (juce::Component*) programTargetComboBox.get(),
                                (juce::Component*) programTargetLabel.get(), (juce::Component*) upgradeButton.get(),
                                (juce::Component*) currentVersionLabel.get(), (juce::Component*) newVersionLabel.get(),
                                (juce::Component*) currentVersionValue.get(), (juce::Component*) newVersionValue.get() })
        c->setVisible (show);
}

bool ProgramDialog::launchTask (std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock (taskMutex);
        ++runningTasks;
    }

    // Not juce::Thread::launch: its self-deleting thread can end and destroy its own lock while
    // startThread still holds it, when the task is short.
    try
    {
        std::thread ([this, work = std::move (work)]
        {
            work();
            std::lock_guard<std::mutex> lock (taskMutex);
            --runningTasks;
            taskFinished.notify_all();
        }).detach();
        return true;
    }
    catch (const std::system_error&)
    {
        std::lock_guard<std::mutex> lock (taskMutex);
        --runningTasks;
        return false;
    }
}

void ProgramDialog::waitForBackgroundTasks()
{
    tasksCancelled.store (true);
    std::unique_lock<std::mutex> lock (taskMutex);
    taskFinished.wait (lock, [this] { return runningTasks == 0; });
}
