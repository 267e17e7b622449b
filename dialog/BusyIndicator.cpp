#include "dialog/ProgramDialog.h"

#if __has_include("ui/AnimatedGIF.h")
 #include "ui/AnimatedGIF.h"
 #define TEVRA_HAVE_GIF 1
#endif

void ProgramDialog::gifstate()
{
   #if TEVRA_HAVE_GIF
    auto base = juce::File::getSpecialLocation (juce::File::currentApplicationFile).getParentDirectory();
    auto frames = loadBusyIndicatorFrames (base);

    juce::Component::SafePointer<ProgramDialog> dialog (this);
    juce::MessageManager::callAsync ([dialog, frames]
    {
        if (dialog == nullptr)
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
   #endif
}

void ProgramDialog::showFetchFailure (const juce::String& message)
{
    juce::Component::SafePointer<ProgramDialog> dialog (this);
    juce::MessageManager::callAsync ([dialog, message]
    {
        if (dialog == nullptr)
            return;

        dialog->stopBusyIndicator();
        dialog->resultLabel->setText (message, juce::dontSendNotification);
        dialog->resultLabel->setJustificationType (juce::Justification::centred);
        dialog->resultLabel->setBounds (75, 380, 450, 50);
        dialog->resultLabel->setVisible (true);
        dialog->programTargetComboBox->setEnabled (true);
        dialog->upgradeButton->setEnabled (false);
    });
}
