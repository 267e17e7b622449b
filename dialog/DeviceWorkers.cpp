#include "dialog/ProgramDialog.h"
#include "dialog/UserMessages.h"
#include "device/DfuDownload.h"
#include "device/DfuState.h"
#include "device/RpcProgramming.h"

namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }
juce::String utf8 (const std::string& text) { return juce::String::fromUTF8 (text.c_str()); }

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
    // Held for the whole scan, so no tick runs meanwhile; on RefreshThread the attempt gives up
    // when the thread is asked to exit (the dialog is being destroyed).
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

    discovery->setDfuStage (dfuStage);
    discovery->setDfuFinished (dfuFinished);
    auto result = discovery->scanDevices();
    takeDiscoveryState();
    showDevicePage (result);
}

bool ProgramDialog::probeDevice()
{
    discovery->setDfuStage (dfuStage);
    discovery->setDfuFinished (dfuFinished);
    const bool present = discovery->probeDevice();
    takeDiscoveryState();
    return present;
}

void ProgramDialog::showDevicePage (const tevra::ScanResult& result)
{
    if (result.kind == tevra::DeviceKind::none)
        return;

    const bool rpcDevice = result.kind == tevra::DeviceKind::rpc;

    showDeviceControls (true);
    helpButton->setVisible (true);
    progressBar->setVisible (rpcDevice);
    dfuProgressBar->setVisible (! rpcDevice);
    statusLabel->setVisible (false);
    showPermissionHint (false);
    connectImage.setVisible (false);
    usageHelpButton->setVisible (false);
    resultLabel->setText ({}, juce::dontSendNotification);
    resultLabel->setJustificationType (juce::Justification::centredLeft);
    resultLabel->setVisible (true);
    resultLabel->setBounds (pageResultBounds);

    deviceModel = utf8 (result.model);
    deviceEditor->setText (deviceModel, true);

    // A refresh lists the targets again: each item appears once.
    programTargetComboBox->clear (juce::dontSendNotification);
    for (auto& item : result.targets)
        programTargetComboBox->addItem (utf8 (item.text), item.id);

    currentVersionValue->setText (utf8 (result.version), juce::dontSendNotification);
    tevra::logShown (utf8 (u8"设备：") + deviceModel + utf8 (u8"  当前版本：") + currentVersionValue->getText());
}

void ProgramDialog::refresh()
{
    scanDevices();

    if (dfuStage != 2)
        return;

    auto result = discovery->reopenDfuDevice();
    takeDiscoveryState();
    if (result.kind == tevra::DeviceKind::none)
        return;

    const juce::MessageManagerLock lock;
    showDevicePage (result);
    resultLabel->setText (utf8 (u8"请等待文件名显示再点击升级！！"), juce::dontSendNotification);
    fetchLatestFile();
}

//==============================================================================
void ProgramDialog::refuseUpgrade (const juce::String& message)
{
    tevra::logShown (message);
    resultLabel->setText (message, juce::dontSendNotification);
    resultLabel->setJustificationType (juce::Justification::centred);
    resultLabel->setBounds (40, 380, 500, 24);
    resultLabel->setVisible (true);
    programTargetComboBox->setEnabled (true);
    upgradeButton->setEnabled (programTargetComboBox->getSelectedId() != 0 && ! imageData.isEmpty());
    refreshButton->setEnabled (true);
    if (! isTicking())
        startTicking();
}

void ProgramDialog::showUpgradeOutcome (bool success)
{
    const auto outcome = success ? utf8 (u8"升级成功！！！") : utf8 (u8"升级失败！！！");
    tevra::logShown (outcome);
    resultLabel->setText (outcome, juce::dontSendNotification);
    resultLabel->setJustificationType (juce::Justification::centredLeft);
    resultLabel->setBounds (outcomeBounds);
    resultLabel->setVisible (true);
    programTargetComboBox->setEnabled (true);
    upgradeButton->setEnabled (true);
    refreshButton->setEnabled (true);
}

void ProgramDialog::startUpgrade (int result)
{
    if (result != 1)
        return;

    const auto upgrading = utf8 (u8"升级过程中，请不要随意切换项目或者取消升级！");
    tevra::logShown (upgrading);
    resultLabel->setText (upgrading, juce::dontSendNotification);
    resultLabel->setJustificationType (juce::Justification::centredLeft);
    resultLabel->setVisible (true);
    resultLabel->setBounds (40, 380, 500, 24);
    programTargetComboBox->setEnabled (false);
    upgradeButton->setEnabled (false);
    refreshButton->setEnabled (false);

    if (deviceType == "TevraRPCDevice")
    {
        stopTicking();   // no probing while the device is programmed

        if (usbThread.isThreadRunning())
        {
            usbThread.signalThreadShouldExit();
            usbThread.waitForThreadToExit (2000);
            upgradeButton->setButtonText (utf8 (u8"启动程序"));
            return;
        }

        const int selected = programTargetComboBox->getSelectedId();
        auto* range = (programmer != nullptr && selected > 0) ? programmer->range (selected - 1) : nullptr;

        if (usbDevice == nullptr || ! usbDevice->isOk() || programmer == nullptr)
            return refuseUpgrade (utf8 (u8"设备连接已断开，请重新连接设备后再升级"));
        if (range == nullptr)
            return refuseUpgrade (utf8 (u8"请先选择升级项目"));
        if (imageData.isEmpty())
            return refuseUpgrade (utf8 (u8"升级文件尚未获取，请重新选择升级项目"));
        if ((juce::uint64) imageData.getSize() > (range->end - range->start) * 2)
            return refuseUpgrade (utf8 (u8"升级文件大于设备存储区，无法升级"));

        usbThread.owner = this;
        usbThread.range = range;
        usbThread.startThread();
        return;
    }

    if (deviceType == "LibUSBDevice")
    {
        if (imageData.isEmpty())
            return refuseUpgrade (utf8 (u8"升级文件尚未获取，请重新选择升级项目"));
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

        const juce::MessageManagerLock lock (this);
        if (lock.lockWasGained())
        {
            // A box built on this thread would wait for the message thread while this thread
            // holds its lock, so it is opened from the message thread.
            if (result.ok())
                juce::MessageManager::callAsync ([]
                {
                    tevra::openWarningBox (utf8 (u8"固件传输完成，请勿拨掉数据线并重启设备Plimo，\n\n设备Plimo升级成功后将自动重启"), {});
                });
            owner->showUpgradeOutcome (result.ok());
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

    tevra::DfuCallbacks callbacks;
    callbacks.progress = [&relay] (double value) { relay (value); };
    // Every outcome is shown, failures included, before the device is closed.
    callbacks.outcome = [this] (const tevra::DfuResult& result)
    {
        const juce::MessageManagerLock lock (this);
        if (lock.lockWasGained())
        {
            if (result.ok())
            {
                owner->dfuFinished = true;
                owner->discovery->setDfuFinished (true);
            }
            owner->showUpgradeOutcome (result.ok());
        }
    };

    auto result = tevra::runDfuUpdate (static_cast<const uint8_t*> (owner->imageData.getData()),
                                       owner->imageData.getSize(), callbacks);

    // Outcomes decided before anything was sent do not reach the callback.
    if (result.outcome == tevra::DfuOutcome::emptyImage || result.outcome == tevra::DfuOutcome::noDevice
        || result.outcome == tevra::DfuOutcome::claimFailed)
    {
        const juce::MessageManagerLock lock (this);
        if (lock.lockWasGained())
            owner->showUpgradeOutcome (false);
    }

    stopThread = std::make_unique<StopThread> (this);
    stopThread->startThread();
}
