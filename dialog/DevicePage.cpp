// The device page: the discovery's reports become the page, and the image and outcome belong to
// the instrument the page shows.
#include "dialog/ProgramDialog.h"
#include "ui/AnimatedGIF.h"
#include "ui/Texts.h"

namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }
juce::String utf8 (const std::string& text) { return juce::String::fromUTF8 (text.c_str()); }

// A target's text as the list shows it: its label ("固件"), for a "Plimo" followed by "：" and
// its range. The label is translated; the range is a name and addresses.
juce::String targetItemText (const tevra::TargetItem& item)
{
    const auto text = utf8 (item.text);

    for (auto& model : tevra::models)
        for (auto& target : model.targets)
        {
            const auto label = utf8 (target.label);
            const auto labelAndColon = label + utf8 (u8"：");

            if (text == label)
                return tevra::tr (target.label);
            if (text.startsWith (labelAndColon))
                // TRANSLATORS: a target in the list (%1: 固件 or 音色) before its memory range.
                return tevra::tr (u8"%1：", tevra::tr (target.label)) + text.substring (labelAndColon.length());
        }

    return text;
}

const juce::Rectangle<int> outcomeBounds (230, 380, 200, 24);
const juce::Rectangle<int> pageResultBounds (150, 380, 400, 24);

// The page's device field: the model, and with several of it attached also which one it is.
juce::String pageName (const std::string& model, const tevra::Attachment& shown, int attachedOfModel)
{
    if (attachedOfModel < 2)
        return utf8 (model);

    if (shown.serial.empty())
        // TRANSLATORS: the device field with several of a model attached (%2: its USB port, %3: how many).
        return tevra::tr (u8"%1（端口 %2，共 %3 台）").replace ("%3", juce::String (attachedOfModel))
                                              .replace ("%2", utf8 (shown.busPath)).replace ("%1", utf8 (model));

    // TRANSLATORS: the device field with several of a model attached (%2: its serial number, %3: how many).
    return tevra::tr (u8"%1（序列号 %2，共 %3 台）").replace ("%3", juce::String (attachedOfModel))
                                                 .replace ("%2", utf8 (shown.serial)).replace ("%1", utf8 (model));
}
} // namespace

//==============================================================================
void ProgramDialog::onConnectThread::run()
{
    if (owner != nullptr)
        owner->startTicking();
}

void ProgramDialog::RefreshThread::run()
{
    // The scan itself runs on the watcher's thread; the page is cleared on the message thread.
    if (owner != nullptr)
        owner->runOnMessageThread ([dialog = owner] { dialog->scanDevices(); });
}

//==============================================================================
void ProgramDialog::scanDevices()
{
    JUCE_ASSERT_MESSAGE_THREAD

    programTargetComboBox->clear (juce::sendNotificationAsync);
    deviceEditor->setText ({});
    currentVersionValue->setText ({}, juce::dontSendNotification);
    newVersionValue->setText ({}, juce::dontSendNotification);
    fileNameEditor->setText ({});
    upgradeButton->setButtonText (tevra::tr (u8"升级"));
    upgradeButton->setEnabled (false);
    dropImage();

    watcher->request (refreshPending ? tevra::DeviceWatcher::Job::refresh : tevra::DeviceWatcher::Job::scan);
}

bool ProgramDialog::probeDevice()
{
    JUCE_ASSERT_MESSAGE_THREAD
    watcher->request (tevra::DeviceWatcher::Job::probe);
    return devicePresent;
}

void ProgramDialog::onDeviceReport (const tevra::DeviceWatcher::Report& report)
{
    JUCE_ASSERT_MESSAGE_THREAD

    lastReport = report;
    lacksPermission = report.lacksPermission;
    devicePresent = report.present;
    probedAttachment = report.attachment;

    // A probe, started by a plug or by the tick: the tick's decision at once, so that a plugged
    // instrument's page does not wait for the next tick. Not before the first tick's, nor while
    // the network is down (the tick skips then too).
    if (report.job == tevra::DeviceWatcher::Job::probe)
    {
        // Another one of its model plugged in beside it or pulled: the page names the one it shows.
        if (report.present && report.attachment.sameAttachment (pageAttachment) && pageModel != nullptr
            && report.attachedOfModel != pageAttachedOfModel && deviceEditor->isVisible())
        {
            pageAttachedOfModel = report.attachedOfModel;
            deviceEditor->setText (pageName (pageModel->name, pageAttachment, pageAttachedOfModel), true);
        }

        if (! firstTick && networkUp)
            applyPresence();
        return;
    }

    // The refresh button's own scan asks the user to wait for the file name.
    const bool refreshed = report.job == tevra::DeviceWatcher::Job::refresh;
    if (refreshed)
        refreshPending = false;

    if (! report.present)
    {
        // The next tick that finds an instrument scans again.
        rescanWhenPresent = true;
        return;
    }

    rescanWhenPresent = false;
    showDevicePage (report.scan);

    if (refreshed && (report.scan.kind == tevra::DeviceKind::normal || report.scan.kind == tevra::DeviceKind::dfu)
        && ! lastOutcome)
        resultLabel->setText (tevra::tr (u8"请等待文件名显示再点击升级！！"), juce::dontSendNotification);
}

void ProgramDialog::showDevicePage (const tevra::ScanResult& result)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (result.kind == tevra::DeviceKind::none)
        return;

    const bool rpcDevice = result.kind == tevra::DeviceKind::rpc;
    pageAttachment = result.attachment;
    pageKind = result.kind;
    noDevicePageShown = false;

    // An outcome stays with the instrument it belongs to, also across its restart.
    if (lastOutcome && ! lastOutcome->attachment.sameInstrument (result.attachment))
        clearOutcome();

    showDeviceControls (true);
    helpButton->setVisible (true);
    progressBar->setVisible (rpcDevice);
    dfuProgressBar->setVisible (! rpcDevice);
    statusLabel->setVisible (false);
    showPermissionHint (false);
    outcomeLabel->setVisible (false);
    connectImage.setVisible (false);
    usageHelpButton->setVisible (false);
    resultLabel->setText ({}, juce::dontSendNotification);
    resultLabel->setJustificationType (juce::Justification::centredLeft);
    resultLabel->setVisible (true);
    resultLabel->setBounds (pageResultBounds);
    causeLabel->setVisible (false);

    pageModel = tevra::modelNamed (result.model);
    pageAttachedOfModel = result.attachedOfModel;
    deviceEditor->setText (pageName (result.model, result.attachment, result.attachedOfModel), true);

    // A refresh lists the targets again: each item appears once.
    programTargetComboBox->clear (juce::dontSendNotification);
    pageTargets = result.targets;
    for (auto& item : result.targets)
        programTargetComboBox->addItem (targetItemText (item), item.id);
    retryFailedFetchOnChoice();
    programTargetComboBox->setEnabled (true);

    currentVersionValue->setText (utf8 (result.version), juce::dontSendNotification);

    juce::String note;

    if (lastOutcome)
    {
        resultLabel->setText (lastOutcome->text, juce::dontSendNotification);
        resultLabel->setBounds (outcomeBounds);
        note = lastOutcome->detailedCause;
    }

    if (note.isNotEmpty())
    {
        causeLabel->setText (note, juce::dontSendNotification);
        causeLabel->setVisible (true);
    }
}

void ProgramDialog::refresh()
{
    // Starts something new: the last outcome goes.
    clearOutcome();
    refreshPending = true;
    scanDevices();
}

void ProgramDialog::dropImage()
{
    JUCE_ASSERT_MESSAGE_THREAD

    ++fetchGeneration;
    catalogueTasks.cancelCurrent();
    download = {};
    imageBinding.reset();

    // A running write still reads the image; it goes with the next drop after the write.
    if (! isWriting())
        imageData.reset();

    // A download cancelled here ends its busy state.
    if (busyIndicator != nullptr && busyIndicator->isVisible())
        stopBusyIndicator();
    if (! isWriting())
        programTargetComboBox->setEnabled (true);
}

void ProgramDialog::clearOutcome()
{
    lastOutcome.reset();
    outcomeLabel->setVisible (false);
    causeLabel->setVisible (false);
}

bool ProgramDialog::isWriting() const
{
    return writing || usbThread.isThreadRunning() || (updaterThread != nullptr && updaterThread->isThreadRunning());
}

void ProgramDialog::retryFailedFetchOnChoice()
{
    // The list tells its listeners only of a new selection; the item chosen in its menu also runs
    // this, after the list has taken it, so a failed download's target chosen again is fetched again.
    juce::Component::SafePointer<ProgramDialog> dialog (this);

    for (juce::PopupMenu::MenuItemIterator items (*programTargetComboBox->getRootMenu()); items.next();)
    {
        auto& item = items.getItem();
        item.action = [dialog, id = item.itemID]
        {
            if (dialog == nullptr || id == 0 || dialog->failedFetchTargetId != id
                || dialog->programTargetComboBox->getSelectedId() != id || ! dialog->programTargetComboBox->isEnabled())
                return;

            dialog->targetListener.comboBoxChanged (dialog->programTargetComboBox.get());
        };
    }
}
