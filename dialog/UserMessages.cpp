#include "UserMessages.h"

namespace tevra
{
void openWarningBox (const juce::String& text, std::function<void (int)> onResult)
{
    JUCE_ASSERT_MESSAGE_THREAD
    juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon, {}, text,
                                        juce::String::fromUTF8 (u8"确认"), juce::String::fromUTF8 (u8"取消"), nullptr,
                                        juce::ModalCallbackFunction::create ([onResult] (int result)
                                        {
                                            if (onResult)
                                                onResult (result);
                                        }));

    // On the message thread the box is built and made modal before the call returns; it
    // paints its message itself, so the text is left on it for the screen log.
    if (auto* box = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent()))
        box->getProperties().set (shownTextProperty, text);
}
} // namespace tevra
