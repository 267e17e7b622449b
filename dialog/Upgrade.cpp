// Starting a write and showing its outcome. The write itself is the device layer's (it finds the
// instrument again and switches a normal-mode "Tarvo Pro"), run by UsbThread ("Plimo") or
// UpdaterThread ("Tarvo Pro").
#include "dialog/ProgramDialog.h"
#include "dialog/UserMessages.h"
#include "ui/Texts.h"
#include "app/Language.h"
#include "device/Journal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace
{
juce::String utf8 (const std::string& text) { return juce::String::fromUTF8 (text.c_str()); }

const juce::Rectangle<int> outcomeBounds (230, 380, 200, 24);

// A failed write's cause line. The device layer words each cause in the window's language, as
// tevra-flash prints them, and the window puts "原因：" before it.
juce::String causeText (const tevra::WriteFailure& failure, bool withDetail)
{
    const auto& language = tevra::windowLanguage();
    const auto line = utf8 (withDetail ? tevra::causeLineWithDetail (failure, language) : tevra::causeLine (failure, language));
    // TRANSLATORS: before the cause line of a failed write, as tevra-flash's "Cause: ".
    return line.isEmpty() ? line : tevra::tr (u8"原因：") + line;
}

// The progress bars read their value on the message thread, so a worker hands each new value
// over there instead of writing it. Only a change of a thousandth or more (and the end) is
// sent, so a large image does not flood the message queue.
class ProgressRelay
{
public:
    ProgressRelay (ProgramDialog& d, double& shownValue) : dialog (d), shown (shownValue) {}

    void operator() (uint64_t done, uint64_t total)
    {
        const double value = total == 0 ? 0.0 : static_cast<double> (done) / static_cast<double> (total);

        if (value < 1.0 && value >= sent && value - sent < 0.001)
            return;

        sent = value;
        dialog.runOnMessageThread ([d = &dialog, target = &shown, value]
        {
            *target = value;
            // The bars do not poll their values.
            d->progressBar->repaint();
            d->dfuProgressBar->repaint();
        });
    }

private:
    ProgramDialog& dialog;
    double& shown;
    double sent = -1.0;
};
} // namespace

//==============================================================================
void ProgramDialog::refuseUpgrade (const juce::String& message)
{
    JUCE_ASSERT_MESSAGE_THREAD
    writing = false;
    resultLabel->setText (message, juce::dontSendNotification);
    resultLabel->setJustificationType (juce::Justification::centred);
    resultLabel->setBounds (40, 380, 500, 24);
    resultLabel->setVisible (true);
    programTargetComboBox->setEnabled (programTargetComboBox->getNumItems() > 0);
    upgradeButton->setEnabled (programTargetComboBox->getSelectedId() != 0 && imageBinding.has_value());
    refreshButton->setEnabled (true);
    writeHold.release();
    if (! isTicking())
        startTicking();
}

void ProgramDialog::showUpgradeOutcome (bool success, const juce::String& cause, const juce::String& causeWithDetail)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto outcome = success ? tevra::tr (u8"升级成功！！！") : tevra::tr (u8"升级失败！！！");
    writing = false;
    lastOutcome = Outcome { outcome, success ? juce::String() : cause,
                            success ? juce::String() : (causeWithDetail.isNotEmpty() ? causeWithDetail : cause),
                            pageAttachment };

    resultLabel->setText (outcome, juce::dontSendNotification);
    resultLabel->setJustificationType (juce::Justification::centredLeft);
    resultLabel->setBounds (outcomeBounds);
    resultLabel->setVisible (true);

    causeLabel->setText (lastOutcome->detailedCause, juce::dontSendNotification);
    causeLabel->setVisible (lastOutcome->detailedCause.isNotEmpty());

    programTargetComboBox->setEnabled (true);
    upgradeButton->setEnabled (true);
    refreshButton->setEnabled (true);
}

void ProgramDialog::startUpgrade (int result)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (result != 1)
        return;

    if (pageIsRpc() && usbThread.isThreadRunning())
    {
        stopTicking();
        usbThread.signalThreadShouldExit();
        usbThread.waitForThreadToExit (2000);
        upgradeButton->setButtonText (tevra::tr (u8"启动程序"));
        return;
    }

    if (isWriting())
        return;

    clearOutcome();
    const auto upgrading = tevra::tr (u8"升级过程中，请不要随意切换项目或者取消升级！");
    resultLabel->setText (upgrading, juce::dontSendNotification);
    resultLabel->setJustificationType (juce::Justification::centredLeft);
    resultLabel->setVisible (true);
    resultLabel->setBounds (40, 380, 500, 24);
    programTargetComboBox->setEnabled (false);
    upgradeButton->setEnabled (false);
    refreshButton->setEnabled (false);

    if (imageData.isEmpty() || ! imageBinding)
        return refuseUpgrade (tevra::tr (u8"升级文件尚未获取，请重新选择升级项目"));

    // The image is written only into the instrument, model and target it was fetched for.
    if (imageBinding->model != pageModel || imageBinding->targetId != programTargetComboBox->getSelectedId()
        || ! imageBinding->attachment.sameAttachment (pageAttachment))
        return refuseUpgrade (tevra::tr (u8"升级文件与当前设备不符，请重新选择升级项目"));

    if (pageIsRpc())
        stopTicking();   // no probing while the device is programmed

    writing = true;

    // The watcher may be in the middle of a probe; the write starts once it has let go.
    writeHold = WatcherHold (*watcher, [this] { runOnMessageThread ([this] { beginWrite(); }); });
}

void ProgramDialog::beginWrite()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! writing || ! watcher->isHeld())
        return;

    // Held and idle: the discovery's objects are the write's until the hold ends.
    const auto& attached = discovery->attachment();
    const auto* model = tevra::modelNamed (attached.model);

    if (attached.empty())
        return refuseUpgrade (tevra::tr (u8"设备连接已断开，请重新连接设备后再升级"));

    if (! imageBinding || ! imageBinding->attachment.sameAttachment (attached))
        return refuseUpgrade (tevra::tr (u8"升级文件与当前设备不符，请重新选择升级项目"));

    // The engine checks the same before it sends anything; here it is said before the write starts.
    const auto target = std::find_if (pageTargets.begin(), pageTargets.end(),
                                      [id = imageBinding->targetId] (const tevra::TargetItem& item) { return item.id == id; });
    if (target == pageTargets.end())
        return refuseUpgrade (tevra::tr (u8"请先选择升级项目"));
    if (imageData.getSize() > target->capacity)
        return refuseUpgrade (tevra::tr (u8"升级文件大于设备存储区，无法升级"));

    const bool rpc = model != nullptr && model->protocol == tevra::Protocol::rpc;
    WriteWorker* worker = &usbThread;

    if (! rpc)
    {
        if (updaterThread == nullptr)
            updaterThread = std::make_unique<UpdaterThread>();
        // A run that has just shown its outcome may still be in its closing pause.
        if (! updaterThread->waitForThreadToExit (3000))
            return refuseUpgrade (tevra::tr (u8"上一次升级尚未结束，请稍后再试"));
        worker = updaterThread.get();
    }

    auto job = makeWriteJob (*worker, rpc ? usbThread.progress : dfuProgress);
    job.instrument.attachment = attached;
    job.instrument.mode = pageKind == tevra::DeviceKind::rpc   ? tevra::InstrumentMode::rpc
                        : pageKind == tevra::DeviceKind::dfu   ? tevra::InstrumentMode::dfu
                                                               : tevra::InstrumentMode::normal;
    job.instrument.version = discovery->deviceVersion();
    job.target.rangeIndex = imageBinding->targetId - 1;
    worker->start (std::move (job));
}

ProgramDialog::WriteJob ProgramDialog::makeWriteJob (WriteWorker& worker, double& progressValue)
{
    WriteJob job;
    job.image = static_cast<const uint8_t*> (imageData.getData());
    job.size = imageData.getSize();

    auto relay = std::make_shared<ProgressRelay> (*this, progressValue);
    relay->operator() (0, job.size);
    job.callbacks.progress = [relay] (uint64_t done, uint64_t total) { (*relay) (done, total); };
    // Closing the window stops the write at the next block or chunk.
    job.callbacks.shouldStop = [&worker] { return worker.threadShouldExit(); };

    // What the journal keeps of this write; its outcome is added when it is known.
    tevra::JournalRecord record;
    record.frontEnd = "window";
    record.model = pageModel != nullptr ? pageModel->name : "";
    record.serial = pageAttachment.serial;
    record.busPath = pageAttachment.busPath;
    if (const auto* model = pageModel)
        if (const auto* target = tevra::targetAt (*model, imageBinding ? imageBinding->targetId - 1 : -1))
            record.target = target->word;
    record.releaseBefore = discovery->deviceVersion();
    if (imageBinding)
    {
        record.fileName = imageBinding->fileName.toStdString();
        record.catalogueVersion = imageBinding->version.toStdString();
        record.sha256 = imageBinding->sha256.toStdString();
    }
    record.size = job.size;
    const auto started = std::chrono::steady_clock::now();

    // Shown as soon as it is known; a DFU download still closes the device after it.
    const bool rpc = &worker == &usbThread;
    job.callbacks.outcome = [this, rpc, record, started] (const tevra::WriteReport& report)
    {
        // On the worker thread, before the outcome is shown: what the window shows has been
        // recorded. A journal that cannot be written leaves the window alone; standard error says so.
        auto ended = record;
        ended.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        tevra::setOutcome (ended, report.failure);
        if (const auto problem = tevra::appendToJournal (ended); ! problem.empty())
            std::fprintf (stderr, "TevraProgrammer journal: the write was not recorded (%s)\n", problem.c_str());
        const auto cause = causeText (report.failure, false);
        const auto detailed = causeText (report.failure, true);

        runOnMessageThread ([this, rpc, ok = report.ok(), cause, detailed]
        {
            if (ok && rpc)
                tevra::openWarningBox (tevra::tr (u8"固件传输完成，请勿拨掉数据线并重启设备Plimo，\n\n设备Plimo升级成功后将自动重启"), {}, this);

            showUpgradeOutcome (ok, cause, detailed);
        });
    };

    job.finished = [this, rpc] (WriteJob&) { runOnMessageThread ([this, rpc] { endWrite (rpc); }); };

    return job;
}

void ProgramDialog::endWrite (bool rpc)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (rpc && ! isTicking())
        startTicking();   // stopped for the whole RPC run

    const auto upgradeText = tevra::tr (u8"升级");
    if (upgradeButton->getButtonText() != upgradeText)
        upgradeButton->setButtonText (upgradeText);

    // The devices belong to the watcher again; it finds out whether the instrument is still there.
    writing = false;
    writeHold.release();
}

//==============================================================================
void ProgramDialog::WriteWorker::start (WriteJob job)
{
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (! isThreadRunning());
    current = std::move (job);
    startThread();
}

void ProgramDialog::WriteWorker::run()
{
    // A write that ends before its transfer (the instrument not found again, not back in DFU
    // mode) has its outcome said here.
    bool reported = false;
    const auto outcome = current.callbacks.outcome;
    current.callbacks.outcome = [&reported, outcome] (const tevra::WriteReport& report)
    {
        reported = true;
        if (outcome)
            outcome (report);
    };

    const auto report = write (current);

    if (! reported && outcome)
        outcome (report);

    if (current.finished)
        current.finished (current);

    current = {};
}

tevra::WriteReport ProgramDialog::UsbThread::write (WriteJob& job)
{
    return tevra::writeInstrument (job.instrument, job.target, job.image, job.size, job.callbacks);
}

tevra::WriteReport ProgramDialog::UpdaterThread::write (WriteJob& job)
{
    return tevra::writeInstrument (job.instrument, job.target, job.image, job.size, job.callbacks);
}
