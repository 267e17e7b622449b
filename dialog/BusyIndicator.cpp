#include "dialog/ProgramDialog.h"
#include "dialog/UserMessages.h"

#include "ui/AnimatedGIF.h"

void ProgramDialog::gifstate()
{
    auto base = juce::File::getSpecialLocation (juce::File::currentApplicationFile).getParentDirectory();
    auto frames = loadBusyIndicatorFrames (base);

    // Runs on the message thread only while the dialog lives.
    runOnMessageThread ([dialog = this, frames]
    {
        // The busy state has already ended (result shown or failure reported): an indicator
        // arriving now would spin until the next target change.
        if (dialog->programTargetComboBox->isEnabled())
            return;

        dialog->busyIndicator = std::make_unique<AnimatedGIFComponent>();
        auto& indicator = *dialog->busyIndicator;
        indicator.setFrames (frames);
        indicator.currentFrame = 0;
        indicator.repaint();
        indicator.startTimer (50);
        indicator.setVisible (true);
        dialog->addChildComponent (indicator, -1);
        indicator.setBounds (dialog->getWidth() / 2 - 25, dialog->getHeight() / 2 - 25, 50, 50);
    });
}

void ProgramDialog::showFetchFailure (const juce::String& message, unsigned generation, const juce::String& detail)
{
    runOnMessageThread ([dialog = this, message, generation, detail]
    {
        // A download cancelled by a newer target, a scan or a reset has nothing left to report.
        if (generation != dialog->fetchGeneration.load())
            return;

        dialog->stopBusyIndicator();
        dialog->resultLabel->setText (message, juce::dontSendNotification);
        dialog->resultLabel->setJustificationType (juce::Justification::centred);
        dialog->resultLabel->setBounds (75, 380, 450, 50);
        dialog->resultLabel->setVisible (true);
        // Which step failed and why, under the message, for a report to the maker.
        dialog->causeLabel->setText (detail, juce::dontSendNotification);
        dialog->causeLabel->setVisible (detail.isNotEmpty());
        dialog->programTargetComboBox->setEnabled (true);
        dialog->upgradeButton->setEnabled (false);
        dialog->failedFetchTargetId = dialog->programTargetComboBox->getSelectedId();
    });
}
