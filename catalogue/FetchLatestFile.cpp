#include "dialog/ProgramDialog.h"
#include "catalogue/CatalogueFetch.h"
#include "catalogue/NetworkSettings.h"
#include "dialog/UserMessages.h"

void ProgramDialog::fetchLatestFile()
{
    using namespace tevra::catalogue;

    std::unique_ptr<CatalogueTasks::Fetch> fetch;
    bool reported = false;

    try
    {
        // Waits for an older download to give up, so that only one fills imageData.
        fetch = catalogueTasks.beginFetch();
        fetch->requests().alsoStopWhen (tasksCancelled);

        if (fetch->isCancelled())
            return;

        // Every call discards the previous image, also when it sends nothing.
        downloadKind = 0;
        imageData.reset();

        const auto request = chooseRequest (deviceModel, programTargetComboBox->getSelectedItemIndex());

        if (! request)
            return;

        downloadKind = request->kind;

        auto result = fetchFile (tevra::net::catalogueQueryAddress(), *request, fetch->requests());

        if (result.cancelled || fetch->isCancelled())
            return;

        if (! result.ok)
        {
            reported = true;
            showFetchFailure (result.failure);
            return;
        }

        imageData.swapWith (result.image);

        const auto& version = result.entry.version;

        if (request->kind == 1)
        {
            plimoFirmwareFile = displayFileName (1, version);
            plimoFirmwareVersion = version;
        }
        else if (request->kind == 3)
        {
            tarvoFirmwareFile = displayFileName (3, version);
            tarvoFirmwareVersion = version;
        }

        // Everything above is complete before the paint step can see the flag.
        downloadReady.store (true, std::memory_order_release);
        reported = true;

        // The busy indicator's frames may have stopped already; ask for the paint that shows the result.
        catalogueTasks.post ([this] { repaint(); });
    }
    catch (...)
    {
        // Out of memory, or an exception from the HTTP or JSON code: end the busy state.
        if (! reported && downloadKind != 0 && (fetch == nullptr || ! fetch->isCancelled()))
        {
            try
            {
                showFetchFailure (message::downloadFailed());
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

    dialog.upgradeButton->setEnabled (false);
    dialog.fileNameEditor->setText ({}, juce::sendNotification);
    dialog.resultLabel->setText ({}, juce::dontSendNotification);

    // No selection (a scan cleared the list) or an item without a download: nothing will
    // end a busy state, so none is entered and the list stays usable.
    if (id != 1 && id != 2)
    {
        box->setEnabled (true);
        return;
    }

    box->setEnabled (false);

    auto& label = *dialog.resultLabel;

    if (id == 1)
    {
        label.setText (juce::String::fromUTF8 (u8"请稍等，固件文件获取中..."), juce::dontSendNotification);
        label.setVisible (true);
        label.setBounds (100, 380, 400, 24);
    }
    else
    {
        label.setText (juce::String::fromUTF8 (u8"请稍等，音色包获取中...\n（此步骤受网络波动影响可能需要1-5分钟）"),
                       juce::dontSendNotification);
        label.setVisible (true);
        label.setBounds (75, 380, 450, 50);
    }

    label.setJustificationType (juce::Justification::centred);
    tevra::logShown (label.getText());

    // Both tasks are tracked: the dialog's teardown waits for them.
    auto* target = owner;
    dialog.launchTask ([target] { target->gifstate(); });

    if (! dialog.launchTask ([target] { target->fetchLatestFile(); }))
        dialog.showFetchFailure (tevra::catalogue::message::downloadFailed());
}
