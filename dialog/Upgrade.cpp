// Starting a write and showing its outcome. The write itself is the device layer's write session
// (device/WriteSession.h: it finds the instrument again, switches a normal-mode "Tarvo Pro", writes,
// waits for the restart and records the write), run by UsbThread ("Plimo") or UpdaterThread
// ("Tarvo Pro"); the window adds the progress, the stop request and the outcome shown.
#include "dialog/ProgramDialog.h"
#include "dialog/UserMessages.h"
#include "ui/Texts.h"
#include "app/Language.h"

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

// A written "Tarvo Pro" that its restart did not confirm: the cause line warns, with what to do.
juce::String restartWarning (const tevra::WriteSessionOutcome& outcome)
{
    switch (outcome.afterRestart)
    {
        case tevra::AfterRestart::sameRelease:
            // TRANSLATORS: after a write, on the cause line (%1: the release it still has).
            return tevra::tr (u8"设备重启后版本仍为 %1，升级可能未生效，请重新升级", utf8 (outcome.releaseAfter));
        case tevra::AfterRestart::notBack:
            // TRANSLATORS: after a write, on the cause line.
            return tevra::tr (u8"设备升级后未重新连接，请重新插拔设备并确认版本");
        case tevra::AfterRestart::notAwaited:
        case tevra::AfterRestart::newRelease:
        case tevra::AfterRestart::back: break;
    }

    return {};
}
} // namespace

// The progress bars read their value on the message thread, so a worker hands each new value
// over there instead of writing it. Only a change of a thousandth or more (and the end) is
// sent, so a large image does not flood the message queue.
class ProgramDialog::ProgressRelay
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

void ProgramDialog::showUpgradeOutcome (const tevra::WriteSessionOutcome& outcome)
{
    JUCE_ASSERT_MESSAGE_THREAD

    // Refused by the session's fit check before anything was sent: said as the refusals before it.
    if (outcome.kind == tevra::OutcomeKind::refused && outcome.failure.cause == tevra::FailureCause::doesNotFit)
        return refuseUpgrade (tevra::tr (u8"升级文件大于设备存储区，无法升级"));

    const bool written = outcome.written();
    const auto text = written ? tevra::tr (u8"升级成功！！！") : tevra::tr (u8"升级失败！！！");
    const auto cause = written ? restartWarning (outcome) : causeText (outcome.failure, false);
    const auto detailed = written ? cause : causeText (outcome.failure, true);
    writing = false;
    lastOutcome = Outcome { text, cause, detailed.isNotEmpty() ? detailed : cause, pageAttachment };

    resultLabel->setText (text, juce::dontSendNotification);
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

    const bool rpc = model != nullptr && model->protocol == tevra::Protocol::rpc;
    WriteWorker* worker = &usbThread;

    if (! rpc)
    {
        if (updaterThread == nullptr)
            updaterThread = std::make_unique<UpdaterThread>();
        // A run that has just shown its outcome may still be ending.
        if (! updaterThread->waitForThreadToExit (3000))
            return refuseUpgrade (tevra::tr (u8"上一次升级尚未结束，请稍后再试"));
        worker = updaterThread.get();
    }

    worker->start (makeWriteJob (*worker, rpc ? progress.rpc : progress.dfu));
}

ProgramDialog::WriteJob ProgramDialog::makeWriteJob (WriteWorker& worker, double& progressValue)
{
    JUCE_ASSERT_MESSAGE_THREAD

    // The instrument as the page shows it; a normal-mode "Tarvo Pro" is switched by the session.
    WriteJob job;
    job.instrument.attachment = pageAttachment;
    job.instrument.mode = pageKind == tevra::DeviceKind::rpc   ? tevra::InstrumentMode::rpc
                        : pageKind == tevra::DeviceKind::dfu   ? tevra::InstrumentMode::dfu
                                                               : tevra::InstrumentMode::normal;
    job.instrument.version = discovery->deviceVersion();
    // The range of a "Plimo" target is its place among the model's targets.
    job.target.rangeIndex = targetIndexOf (pageModel, imageBinding->targetId);
    if (pageModel != nullptr)
        if (const auto* target = tevra::targetAt (*pageModel, job.target.rangeIndex))
            job.target.name = target->word;

    job.image.data = static_cast<const uint8_t*> (imageData.getData());
    job.image.size = imageData.getSize();
    job.image.fileName = imageBinding->fileName.toStdString();
    job.image.catalogueVersion = imageBinding->version.toStdString();

    job.options.frontEnd = "window";
    auto relay = std::make_shared<ProgressRelay> (*this, progressValue);
    relay->operator() (0, job.image.size);
    job.options.callbacks.progress = [relay] (uint64_t done, uint64_t total) { (*relay) (done, total); };
    // Closing the window stops the write at the next block or chunk.
    job.options.callbacks.shouldStop = [&worker] { return worker.threadShouldExit(); };

    const bool rpc = &worker == &usbThread;
    job.finished = [this, rpc] (const tevra::WriteSessionOutcome& outcome)
    {
        // Recorded by the session before it is shown; a journal that cannot be written leaves the
        // window alone, standard error says so.
        if (! outcome.journalProblem.empty())
            std::fprintf (stderr, "TevraProgrammer journal: the write was not recorded (%s)\n", outcome.journalProblem.c_str());

        runOnMessageThread ([this, rpc, outcome]
        {
            if (outcome.written() && rpc)
                tevra::openWarningBox (tevra::tr (u8"固件传输完成，请勿拨掉数据线并重启设备Plimo，\n\n设备Plimo升级成功后将自动重启"), {}, this);

            showUpgradeOutcome (outcome);
            endWrite (rpc);
        });
    };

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

    // The instruments belong to the watcher again; it finds out whether the instrument is still there.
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
    const auto outcome = tevra::runWriteSession (current.instrument, current.target, current.image, current.options);

    if (current.finished)
        current.finished (outcome);

    current = {};
}
