#include "dialog/ProgramDialog.h"
#include "dialog/UserMessages.h"

#include "ui/HelpWindow.h"
#include "ui/Texts.h"

namespace
{
// Polls until the workers have ended, then closes the window once.
class ClosePoller : public tevra::LoopTimer
{
public:
    ClosePoller (std::function<bool()> ended, std::function<void()> close)
        : workersEnded (std::move (ended)), closeWindow (std::move (close))
    {
        startTimer (20);
    }

    void timerCallback() override
    {
        if (! workersEnded())
            return;

        stopTimer();
        closeWindow();
    }

private:
    std::function<bool()> workersEnded;
    std::function<void()> closeWindow;
};

void quitApplication()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}
} // namespace

void ProgramDialog::timerCallback()
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto network = networkStatus ? networkStatus() : std::optional<bool> (true);

    if (firstTick)
    {
        if (! network.has_value())
            return;   // the first decision waits for the first probe answer

        firstTick = false;
        const bool reachable = *network;
        networkUp = reachable;
        showDeviceControls (false);

        if (reachable)
        {
            if (refreshThread != nullptr)
                refreshThread->stopThread (-1);
            refreshThread = std::make_unique<RefreshThread> (this);
            refreshThread->startThread();

            if (updaterThread != nullptr)
                updaterThread->stopThread (-1);
            updaterThread = std::make_unique<UpdaterThread>();
        }
        else
        {
            connectImage.setVisible (false);
            statusLabel->setVisible (false);
            resultLabel->setVisible (false);
            usageHelpButton->setVisible (false);
            helpButton->setVisible (false);

            tevra::openWarningBox (tevra::tr (u8"网络没有连接，请进行连接！！！"), [] (int) { quitApplication(); }, this);
        }
        return;
    }

    networkUp = network.value_or (false);
    if (! networkUp)
        return;

    // Arrivals and departures start a probe themselves; the tick looks only now and then, for
    // what sends no event: an RPC interface another program holds or that does not answer, a
    // "Tarvo Pro" that did not come back in DFU mode, a node whose permission changed. Without
    // those events it looks on every tick.
    const int ticksPerLook = ! watcher->watchesPlugging() ? 1
                           : noDevicePageShown || rescanWhenPresent ? presenceLookTicks.awaiting
                           : pageIsRpc() ? presenceLookTicks.onRpcPage
                                         : presenceLookTicks.onPage;
    if (++ticksSinceLook >= ticksPerLook)
    {
        ticksSinceLook = 0;
        ++presenceLooks;
        probeDevice();
    }

    applyPresence();
}

void ProgramDialog::applyPresence()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! devicePresent)
    {
        resetToNoDevice();
        return;
    }

    if (rescanWhenPresent)
    {
        rescanWhenPresent = false;
        scanDevices();
        return;
    }

    // Another instrument than the one on the page (plugged in beside it, or swapped between two
    // ticks): its own page, and nothing fetched for the old one.
    if (! rescanWhenPresent && ! writing && ! probedAttachment.empty() && ! pageAttachment.empty()
        && ! probedAttachment.sameAttachment (pageAttachment))
        scanDevices();
}

void ProgramDialog::resetToNoDevice()
{
    JUCE_ASSERT_MESSAGE_THREAD

    // Every tick without an instrument comes here; only a change of page drops what was fetched.
    const bool pageChanges = ! noDevicePageShown;
    noDevicePageShown = true;

    showDeviceControls (false);
    helpButton->setVisible (false);

    usageHelpButton->setVisible (true);
    statusLabel->setVisible (true);
    connectImage.setVisible (true);

    dfuProgressBar->setVisible (false);
    progressBar->setVisible (false);

    currentVersionValue->setText ({}, juce::dontSendNotification);
    newVersionValue->setText ({}, juce::dontSendNotification);

    progress = {};
    resultLabel->setVisible (false);

    const auto upgradeText = tevra::tr (u8"升级");
    if (upgradeButton->getButtonText() != upgradeText)
        upgradeButton->setButtonText (upgradeText);
    upgradeButton->setEnabled (false);

    rescanWhenPresent = true;
    pageKind = tevra::DeviceKind::none;

    // What was fetched for the instrument that has gone is not kept for the next one.
    if (pageChanges)
    {
        dropImage();
        pageAttachment = {};
    }

    showPermissionHint (lacksPermission);

    // The last outcome stays readable under the status line until the user starts something new.
    if (lastOutcome)
    {
        auto text = lastOutcome->text;
        if (lastOutcome->cause.isNotEmpty())
            text << "  " << lastOutcome->cause;
        outcomeLabel->setText (text, juce::dontSendNotification);
    }
    outcomeLabel->setVisible (lastOutcome.has_value());
    causeLabel->setVisible (false);
}

void ProgramDialog::showPermissionHint (bool show)
{
    const auto text = show ? tevra::tr (u8"设备已连接，但没有访问权限") : tevra::tr (u8"设备未连接");

    if (statusLabel->getText() != text)
    {
        statusLabel->setText (text, juce::dontSendNotification);
        placeStatusLine (show);
    }

    permissionHintLabel->setVisible (show);
}

void ProgramDialog::placeStatusLine (bool permissionHint)
{
    // The short Chinese line stands in its own place under the picture; a longer one is centred
    // there, and the English lines take the page's width.
    const bool centred = permissionHint || tevra::windowTranslated();
    statusLabel->setBounds (! centred                     ? juce::Rectangle<int> { 240, 320, 120, 24 }
                            : tevra::windowTranslated()   ? juce::Rectangle<int> { 20, 320, 560, 24 }
                                                          : juce::Rectangle<int> { 100, 320, 400, 24 });
    statusLabel->setJustificationType (centred ? juce::Justification::centred : juce::Justification::centredLeft);
}

void ProgramDialog::buttonClicked (juce::Button* button)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (button == refreshButton.get())
    {
        refresh();
    }
    else if (button == upgradeButton.get())
    {
        juce::Component::SafePointer<ProgramDialog> dialog (this);
        tevra::openWarningBox (upgradeQuestion(),
                               [dialog] (int result)
                               {
                                   if (dialog != nullptr)
                                       dialog->startUpgrade (result);
                               },
                               this);
    }
    else if (button == usageHelpButton.get() || button == helpButton.get())
    {
        openHelp();
    }
}

void ProgramDialog::askToClose (std::function<void()> close)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! isWriting())
    {
        close();
        return;
    }

    juce::Component::SafePointer<ProgramDialog> dialog (this);
    tevra::openWarningBox (tevra::tr (u8"正在升级设备，现在关闭将中断升级，设备需要重新升级才能正常使用。\n\n确定要关闭吗？"),
                           [dialog, close] (int result)
                           {
                               if (dialog == nullptr || result != 1)
                                   return;

                               dialog->usbThread.signalThreadShouldExit();
                               if (dialog->updaterThread != nullptr)
                                   dialog->updaterThread->signalThreadShouldExit();

                               // The worker stops at its next block or chunk; the window closes
                               // once it has ended, without blocking the message thread meanwhile.
                               dialog->closePoller = std::make_unique<ClosePoller> (
                                   [d = dialog.getComponent()]
                                   {
                                       if (d->usbThread.isThreadRunning()
                                           || (d->updaterThread != nullptr && d->updaterThread->isThreadRunning()))
                                           return false;
                                       // A stopped worker shows no outcome: the window is closing.
                                       d->writing = false;
                                       return true;
                                   },
                                   close);
                           },
                           this,
                           // Return keeps the write going: stopping it takes a deliberate choice.
                           tevra::BoxDefault::cancel);
}

void ProgramDialog::openHelp()
{
    helpDialog = openHelpWindow (helpDialogOptions, this);
}

bool ProgramDialog::isInterestedInFileDrag (const juce::StringArray& files)
{
    return files.size() == 1;
}

void ProgramDialog::filesDropped (const juce::StringArray& files, int, int)
{
    JUCE_ASSERT_MESSAGE_THREAD

    for (auto& entry : files)
    {
        juce::File file (entry);
        if (! juce::File::isAbsolutePath (entry) || ! file.existsAsFile())
            continue;

        lastKnownFilename = entry;
        if (appProperties != nullptr)
            if (auto* settings = appProperties->getUserSettings())
                settings->setValue ("LastKnownFilename", lastKnownFilename);

        // While an instrument is written the field names the file being written.
        if (isWriting())
            return;
        fileNameEditor->setText (lastKnownFilename, true);
        takeDroppedFile (entry);
        return;
    }
}
