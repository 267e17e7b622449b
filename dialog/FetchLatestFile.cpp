#include "dialog/ProgramDialog.h"
#include "catalogue/CatalogueFetch.h"
#include "catalogue/NetworkSettings.h"
#include "device/FileRecords.h"
#include "device/Journal.h"
#include "dialog/UserMessages.h"
#include "ui/Texts.h"

#include "device/WriteSession.h"

#include <cstdio>

namespace
{
// A download applies only to the page it was asked for (with no instrument, the empty page).
bool isSamePage (const tevra::Attachment& a, const tevra::Attachment& b)
{
    return a.empty() ? b.empty() : a.sameAttachment (b);
}

// What the window says about a failed download; the status of a server error goes into its
// translated pattern.
juce::String failureText (const tevra::catalogue::FetchResult& result)
{
    if (result.problem == tevra::catalogue::FetchProblem::serverError)
        return tevra::tr (u8"升级服务器返回错误（HTTP %1）", juce::String (result.status));

    return TRANS (result.failure);
}

} // namespace

ProgramDialog::ImageKind ProgramDialog::listedImageKind (const tevra::Model* pageModel, int itemId)
{
    for (auto& model : tevra::models)
        if (pageModel == nullptr || pageModel == &model)
            for (size_t i = 0; i < model.targets.size(); ++i)
                if (model.targets[i].itemId == itemId)
                    return i == 0 ? ImageKind::firmware : ImageKind::soundbank;

    return ImageKind::none;
}

ProgramDialog::FetchRequest ProgramDialog::currentFetchRequest() const
{
    FetchRequest request;
    request.model = pageModel;
    request.targetIndex = programTargetComboBox->getSelectedItemIndex();
    request.targetId = programTargetComboBox->getSelectedId();
    request.attachment = pageAttachment;
    request.generation = fetchGeneration.load();
    return request;
}

void ProgramDialog::fetchLatestFile()
{
    JUCE_ASSERT_MESSAGE_THREAD
    dropImage();
    fetchLatestFile (currentFetchRequest());
}

void ProgramDialog::fetchLatestFile (const FetchRequest& job)
{
    using namespace tevra::catalogue;

    std::unique_ptr<CatalogueTasks::Fetch> fetch;
    bool reported = false;
    bool started = false;

    try
    {
        // Waits for an older download to give up, so that only one runs at a time.
        fetch = catalogueTasks.beginFetch();
        fetch->requests().alsoStopWhen (tasksCancelled);

        // Replaced while it waited for its turn: another target, instrument or page.
        if (fetch->isCancelled() || job.generation != fetchGeneration.load())
            return;

        const auto request = chooseRequest (job.model != nullptr ? job.model->name : "", job.targetIndex);

        if (! request)
            return;

        started = true;
        auto result = fetchFile (tevra::net::catalogueQueryAddress(), *request, fetch->requests());

        if (result.cancelled || fetch->isCancelled())
            return;

        if (! result.ok)
        {
            reported = true;
            showFetchFailure (failureText (result), job.generation, result.detail);
            return;
        }

        auto image = std::make_shared<juce::MemoryBlock>();
        image->swapWith (result.image);
        reported = true;

        // For the journal, here rather than on the message thread: a soundbank takes a while.
        const auto sha256 = juce::String (tevra::sha256Hex (static_cast<const uint8_t*> (image->getData()), image->getSize()));
        const auto fileName = juce::URL (result.entry.url).getFileName();

        // What the file is, for a later write of it as a local file (tevra-flash or a drop).
        if (const auto* model = job.model)
            if (const auto* target = tevra::targetAt (*model, job.targetIndex))
            {
                tevra::FileRecord record;
                record.sha256 = sha256.toStdString();
                record.model = model->name;
                record.target = target->word;
                record.catalogueVersion = result.entry.version.toStdString();
                record.origin = "window";
                record.fileName = fileName.toStdString();
                record.size = image->getSize();
                if (const auto problem = tevra::recordFile (std::move (record), tevra::journalFolder()); ! problem.empty())
                    std::fprintf (stderr, "TevraProgrammer file records: the download was not recorded (%s)\n", problem.c_str());
            }

        // The dialog's state changes on the message thread only, where the request is checked
        // against what the page shows by then.
        runOnMessageThread ([this, job, image, kind = request->kind, version = result.entry.version, sha256, fileName]
        {
            if (job.generation != fetchGeneration.load() || ! isSamePage (job.attachment, pageAttachment))
                return;

            imageData.swapWith (*image);
            download = downloadOfKind (kind);
            imageBinding = ImageBinding { job.model, job.targetId, job.attachment, version, fileName, sha256 };

            if (download.kind == ImageKind::firmware)
                latestFirmwareOf (*download.model) = { displayFileName (kind, version), version };

            showDownloadResult();
        });
    }
    catch (...)
    {
        // Out of memory, or an exception from the HTTP or JSON code: end the busy state.
        if (! reported && started && (fetch == nullptr || ! fetch->isCancelled()))
        {
            try
            {
                showFetchFailure (TRANS (message::downloadFailed()), job.generation);
            }
            catch (...)
            {
            }
        }
    }
}

void ProgramDialog::ProgramTargetComboBoxListener::comboBoxChanged (juce::ComboBox* box)
{
    if (owner == nullptr || box == nullptr || box != owner->programTargetComboBox.get())
        return;

    auto& dialog = *owner;
    const int id = box->getSelectedId();
    const auto kind = listedImageKind (dialog.pageModel, id);
    dialog.failedFetchTargetId = 0;

    // A new target replaces the image of the previous one and its download.
    dialog.dropImage();
    dialog.upgradeButton->setEnabled (false);
    dialog.fileNameEditor->setText ({}, juce::sendNotification);

    // No selection (a scan cleared the list) or an item without a download: nothing will
    // end a busy state, so none is entered and the list stays usable.
    if (kind == ImageKind::none)
    {
        // A fetch's message and cause line go; a write's outcome stays, also while a scan of
        // the restarted instrument rebuilds its page.
        if (! dialog.lastOutcome)
        {
            dialog.resultLabel->setText ({}, juce::dontSendNotification);
            dialog.causeLabel->setVisible (false);
        }

        box->setEnabled (true);
        return;
    }

    // The user starts something new: the last outcome has been read.
    dialog.clearOutcome();
    box->setEnabled (false);

    auto& label = *dialog.resultLabel;

    if (kind == ImageKind::firmware)
    {
        label.setText (tevra::tr (u8"请稍等，固件文件获取中..."), juce::dontSendNotification);
        label.setVisible (true);
        label.setBounds (100, 380, 400, 24);
    }
    else
    {
        label.setText (tevra::tr (u8"请稍等，音色包获取中...\n（此步骤受网络波动影响可能需要1-5分钟）"),
                       juce::dontSendNotification);
        label.setVisible (true);
        label.setBounds (75, 380, 450, 50);
    }

    label.setJustificationType (juce::Justification::centred);

    // Both tasks are tracked: the dialog's teardown waits for them.
    auto* target = owner;
    const auto job = dialog.currentFetchRequest();
    dialog.launchTask ([target] { target->gifstate(); });

    if (! dialog.launchTask ([target, job] { target->fetchLatestFile (job); }))
        dialog.showFetchFailure (TRANS (tevra::catalogue::message::downloadFailed()), job.generation);
}
