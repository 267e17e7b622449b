#include "dialog/ProgramDialog.h"
#include "dialog/UserMessages.h"
#include "device/DfuDownload.h"
#include "ui/AnimatedGIF.h"
#include "device/DfuState.h"
#include "device/Outcomes.h"
#include "device/RpcProgramming.h"
#include "linux/TevraRpcLinux.h"

namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }
juce::String utf8 (const std::string& text) { return juce::String::fromUTF8 (text.c_str()); }

juce::String causeText (const tevra::WriteFailure& failure) { return utf8 (tevra::causeLine (failure, true)); }

const juce::Rectangle<int> outcomeBounds (230, 380, 200, 24);
const juce::Rectangle<int> pageResultBounds (150, 380, 400, 24);

// The progress bars read their value on the message thread, so a worker hands each new value
// over there instead of writing it. Only a change of a thousandth or more (and the end) is
// sent, so a large image does not flood the message queue.
class ProgressRelay
{
public:
    ProgressRelay (ProgramDialog& d, double& shownValue) : dialog (d), shown (shownValue) {}

    void operator() (double value)
    {
        if (value < 1.0 && value >= sent && value - sent < 0.001)
            return;

        sent = value;
        dialog.catalogueTasks.post ([target = &shown, value] { *target = value; });
    }

private:
    ProgramDialog& dialog;
    double& shown;
    double sent = -1.0;
};
} // namespace

//==============================================================================
void ProgramDialog::onConnectThread::run()
{
    if (owner != nullptr)
        owner->startTicking();
}

void ProgramDialog::RefreshThread::run()
{
    if (owner != nullptr)
        owner->scanDevices();
}

//==============================================================================
void ProgramDialog::takeDiscoveryState()
{
    // Only while the watcher is held and idle: its jobs replace these objects.
    deviceType = tevra::deviceTypeText (discovery->deviceType());
    dfuStage = discovery->dfuStage();
    dfuFinished = discovery->dfuFinished();
    if (! discovery->deviceVersion().empty())
        deviceVersion = utf8 (discovery->deviceVersion());

    auto& session = discovery->rpc();
    usbThread.rpc = session.rpc();
    enumerator = session.enumerator();
    usbDevice = session.device();
    programmer = session.programmer();
}

void ProgramDialog::scanDevices()
{
    // On RefreshThread the attempt gives up when the thread is asked to exit (the dialog is being
    // destroyed).
    const juce::MessageManagerLock lock (juce::Thread::getCurrentThread());
    if (! lock.lockWasGained())
        return;

    programTargetComboBox->clear (juce::sendNotificationAsync);
    deviceEditor->setText ({});
    currentVersionValue->setText ({}, juce::dontSendNotification);
    newVersionValue->setText ({}, juce::dontSendNotification);
    fileNameEditor->setText ({});
    usbThread.range = nullptr;
    deviceType = {};
    upgradeButton->setButtonText (utf8 (u8"升级"));
    upgradeButton->setEnabled (false);
    dropImage();

    watcher->request (refreshPending ? tevra::DeviceWatcher::Job::refresh : tevra::DeviceWatcher::Job::scan);
}

bool ProgramDialog::probeDevice()
{
    watcher->request (tevra::DeviceWatcher::Job::probe);
    return devicePresent;
}

void ProgramDialog::onDeviceReport (const tevra::DeviceWatcher::Report& report)
{
    JUCE_ASSERT_MESSAGE_THREAD

    dfuStage = report.dfuStage;
    dfuFinished = report.dfuFinished;
    if (! report.version.empty())
        deviceVersion = utf8 (report.version);
    lacksPermission = report.lacksPermission;
    devicePresent = report.present;
    probedAttachment = report.attachment;

    if (report.job == tevra::DeviceWatcher::Job::probe)
        return;

    // The refresh button's own scan asks the user to wait for the file name.
    const bool refreshed = report.job == tevra::DeviceWatcher::Job::refresh;
    if (refreshed)
        refreshPending = false;

    if (! report.present)
    {
        // The next tick that finds an instrument scans again.
        awaitingDevice = 1;
        return;
    }

    awaitingDevice = 0;
    deviceType = tevra::deviceTypeText (report.kind);
    showDevicePage (report.scan);

    if (refreshed && report.scan.kind == tevra::DeviceKind::dfu && ! lastOutcome)
        resultLabel->setText (utf8 (u8"请等待文件名显示再点击升级！！"), juce::dontSendNotification);
}

void ProgramDialog::showDevicePage (const tevra::ScanResult& result)
{
    if (result.kind == tevra::DeviceKind::none)
        return;

    const bool rpcDevice = result.kind == tevra::DeviceKind::rpc;
    pageAttachment = result.attachment;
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

    deviceModel = utf8 (result.model);
    deviceEditor->setText (deviceModel, true);

    // A refresh lists the targets again: each item appears once.
    programTargetComboBox->clear (juce::dontSendNotification);
    for (auto& item : result.targets)
        programTargetComboBox->addItem (utf8 (item.text), item.id);
    programTargetComboBox->setEnabled (result.kind != tevra::DeviceKind::normal);

    currentVersionValue->setText (utf8 (result.version), juce::dontSendNotification);

    juce::String note;

    if (result.normalReason == tevra::NormalModeReason::updated)
        note = utf8 (u8"设备已重启，当前版本 ") + currentVersionValue->getText() + utf8 (u8"。如需再次升级，请点击“刷新连接”");
    else if (result.normalReason == tevra::NormalModeReason::switchIgnored)
        note = utf8 (u8"设备未能进入升级模式，请重新插拔设备或点击“刷新连接”");

    if (lastOutcome)
    {
        resultLabel->setText (lastOutcome->text, juce::dontSendNotification);
        resultLabel->setBounds (outcomeBounds);

        if (note.isEmpty())
            note = lastOutcome->cause;
    }

    if (note.isNotEmpty())
    {
        causeLabel->setText (note, juce::dontSendNotification);
        causeLabel->setVisible (true);
    }
}

void ProgramDialog::refresh()
{
    // Starts something new: the last outcome goes, and held instruments are switched again.
    clearOutcome();
    refreshPending = true;
    scanDevices();
}

void ProgramDialog::dropImage()
{
    // The message thread, or a scan on RefreshThread holding its lock.
    jassert (juce::MessageManager::existsAndIsLockedByCurrentThread());

    ++fetchGeneration;
    catalogueTasks.cancelCurrent();
    downloadReady.store (false, std::memory_order_release);
    downloadKind = 0;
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

//==============================================================================
void ProgramDialog::refuseUpgrade (const juce::String& message)
{
    writing = false;
    resultLabel->setText (message, juce::dontSendNotification);
    resultLabel->setJustificationType (juce::Justification::centred);
    resultLabel->setBounds (40, 380, 500, 24);
    resultLabel->setVisible (true);
    programTargetComboBox->setEnabled (programTargetComboBox->getNumItems() > 0);
    upgradeButton->setEnabled (programTargetComboBox->getSelectedId() != 0 && imageBinding.has_value());
    refreshButton->setEnabled (true);
    watcher->release();
    if (! isTicking())
        startTicking();
}

void ProgramDialog::showUpgradeOutcome (bool success, const juce::String& cause)
{
    const auto outcome = success ? utf8 (u8"升级成功！！！") : utf8 (u8"升级失败！！！");
    writing = false;
    lastOutcome = Outcome { outcome, success ? juce::String() : cause, pageAttachment };

    resultLabel->setText (outcome, juce::dontSendNotification);
    resultLabel->setJustificationType (juce::Justification::centredLeft);
    resultLabel->setBounds (outcomeBounds);
    resultLabel->setVisible (true);

    causeLabel->setText (lastOutcome->cause, juce::dontSendNotification);
    causeLabel->setVisible (lastOutcome->cause.isNotEmpty());

    programTargetComboBox->setEnabled (true);
    upgradeButton->setEnabled (true);
    refreshButton->setEnabled (true);

    // The devices belong to the watcher again; it finds out whether the instrument is still there.
    watcher->release();
}

void ProgramDialog::startUpgrade (int result)
{
    if (result != 1)
        return;

    if (deviceType == "TevraRPCDevice" && usbThread.isThreadRunning())
    {
        stopTicking();
        usbThread.signalThreadShouldExit();
        usbThread.waitForThreadToExit (2000);
        upgradeButton->setButtonText (utf8 (u8"启动程序"));
        return;
    }

    if (isWriting())
        return;

    clearOutcome();
    const auto upgrading = utf8 (u8"升级过程中，请不要随意切换项目或者取消升级！");
    resultLabel->setText (upgrading, juce::dontSendNotification);
    resultLabel->setJustificationType (juce::Justification::centredLeft);
    resultLabel->setVisible (true);
    resultLabel->setBounds (40, 380, 500, 24);
    programTargetComboBox->setEnabled (false);
    upgradeButton->setEnabled (false);
    refreshButton->setEnabled (false);

    if (imageData.isEmpty() || ! imageBinding)
        return refuseUpgrade (utf8 (u8"升级文件尚未获取，请重新选择升级项目"));

    // The image is written only into the instrument, model and target it was fetched for.
    if (imageBinding->model != deviceModel || imageBinding->targetId != programTargetComboBox->getSelectedId()
        || ! imageBinding->attachment.sameAttachment (pageAttachment))
        return refuseUpgrade (utf8 (u8"升级文件与当前设备不符，请重新选择升级项目"));

    if (deviceType == "TevraRPCDevice")
        stopTicking();   // no probing while the device is programmed

    writing = true;

    // The watcher may be in the middle of a probe; the write starts once it has let go.
    juce::Component::SafePointer<ProgramDialog> dialog (this);
    watcher->hold ([this, dialog]
    {
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
        {
            if (dialog != nullptr)
                beginWrite();
        }
        else
        {
            catalogueTasks.post ([this] { beginWrite(); });
        }
    });
}

void ProgramDialog::beginWrite()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! writing || ! watcher->isHeld())
        return;

    takeDiscoveryState();

    const auto& attached = discovery->attachment();

    if (attached.empty())
        return refuseUpgrade (utf8 (u8"设备连接已断开，请重新连接设备后再升级"));

    if (! imageBinding || ! imageBinding->attachment.sameAttachment (attached))
        return refuseUpgrade (utf8 (u8"升级文件与当前设备不符，请重新选择升级项目"));

    if (deviceType == "TevraRPCDevice")
    {
        auto* range = discovery->rpc().rangeForTarget (imageBinding->targetId);

        if (usbDevice == nullptr || ! usbDevice->isOk() || programmer == nullptr)
            return refuseUpgrade (utf8 (u8"设备连接已断开，请重新连接设备后再升级"));
        if (range == nullptr)
            return refuseUpgrade (utf8 (u8"请先选择升级项目"));
        if (! tevra::imageFitsRange (*range, imageData.getSize()))
            return refuseUpgrade (utf8 (u8"升级文件大于设备存储区，无法升级"));

        usbThread.owner = this;
        usbThread.range = range;
        usbThread.startThread();
        return;
    }

    if (deviceType == "LibUSBDevice" && dfuStage == 2)
    {
        if (updaterThread == nullptr)
            updaterThread = std::make_unique<UpdaterThread> (this);
        // A run that has just shown its outcome may still be in its closing pause.
        if (! updaterThread->waitForThreadToExit (3000))
            return refuseUpgrade (utf8 (u8"上一次升级尚未结束，请稍后再试"));
        updaterThread->startThread();
        return;
    }

    refuseUpgrade (utf8 (u8"设备连接已断开，请重新连接设备后再升级"));
}

//==============================================================================
void ProgramDialog::UsbThread::run()
{
    if (range != nullptr && owner != nullptr)
    {
        ProgressRelay relay (*owner, progress);
        tevra::RpcWriteCallbacks callbacks;
        callbacks.progress = [&relay] (double value) { relay (value); };
        callbacks.shouldStop = [this] { return threadShouldExit(); };

        auto result = tevra::writeRange (range, static_cast<const uint8_t*> (owner->imageData.getData()),
                                         owner->imageData.getSize(), callbacks);
        if (result.ok())
            relay (1.0);

        // The device latches its first failure; its last transfer error and response status say why.
        int libusbError = 0, deviceStatus = 0;
        if (auto* device = owner->usbDevice)
        {
            deviceStatus = device->responseStatus();
            if (auto* linuxDevice = dynamic_cast<TevraRpcLinux::UsbDevice_Linux*> (device))
                libusbError = linuxDevice->lastTransferError();
        }
        const auto cause = causeText (tevra::failureOf (result, libusbError, deviceStatus));

        const juce::MessageManagerLock lock (this);
        if (lock.lockWasGained())
        {
            // A box built on this thread would wait for the message thread while this thread
            // holds its lock, so it is opened from the message thread.
            if (result.ok())
                juce::MessageManager::callAsync ([dialog = juce::Component::SafePointer<ProgramDialog> (owner)]
                {
                    tevra::openWarningBox (utf8 (u8"固件传输完成，请勿拨掉数据线并重启设备Plimo，\n\n设备Plimo升级成功后将自动重启"), {},
                                           dialog.getComponent());
                });
            owner->showUpgradeOutcome (result.ok(), cause);
            owner->startTicking();
        }
    }

    (new ThreadDoneMessage (this))->post();
}

void ProgramDialog::ThreadDoneMessage::messageCallback()
{
    if (thread == nullptr || thread->owner == nullptr)
        return;

    const auto text = juce::String::fromUTF8 (u8"升级");
    if (thread->owner->upgradeButton->getButtonText() != text)
        thread->owner->upgradeButton->setButtonText (text);
}

//==============================================================================
ProgramDialog::UpdaterThread::~UpdaterThread()
{
    if (stopThread != nullptr)
        stopThread->stopThread (-1);
}

void ProgramDialog::UpdaterThread::StopThread::run()
{
    if (updater != nullptr)
    {
        updater->signalThreadShouldExit();
        updater->waitForThreadToExit (-1);
    }
}

void ProgramDialog::UpdaterThread::run()
{
    if (owner == nullptr)
        return;

    ProgressRelay relay (*owner, owner->dfuProgress);
    relay (0.0);

    const auto show = [this] (const tevra::DfuResult& result)
    {
        const juce::MessageManagerLock lock (this);
        if (! lock.lockWasGained())
            return;

        if (result.ok())
        {
            // It restarts in normal mode; it stays there until it is re-plugged or refreshed.
            owner->discovery->holdAfterUpdate (owner->pageAttachment);
            owner->dfuFinished = true;
        }
        owner->showUpgradeOutcome (result.ok(), causeText (tevra::failureOf (result)));
    };

    tevra::DfuCallbacks callbacks;
    callbacks.progress = [&relay] (double value) { relay (value); };
    // Closing the window stops the write at the next block.
    callbacks.shouldStop = [this] { return threadShouldExit(); };
    // Every outcome is shown, failures included, before the device is closed.
    callbacks.outcome = show;

    auto result = tevra::runDfuUpdate (static_cast<const uint8_t*> (owner->imageData.getData()),
                                       owner->imageData.getSize(), callbacks);

    // Outcomes decided before anything was sent do not reach the callback.
    if (result.outcome == tevra::DfuOutcome::emptyImage || result.outcome == tevra::DfuOutcome::noDevice
        || result.outcome == tevra::DfuOutcome::claimFailed)
        show (result);

    stopThread = std::make_unique<StopThread> (this);
    stopThread->startThread();
}
