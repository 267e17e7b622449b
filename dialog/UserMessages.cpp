#include "UserMessages.h"

#include <cstdio>

namespace tevra
{
void logShown (const juce::String& text)
{
    const auto line = "TevraProgrammer: " + text.replaceCharacters ("\r\n", "  ").trimEnd() + "\n";
    std::fputs (line.toRawUTF8(), stderr);
    std::fflush (stderr);
}

void openWarningBox (const juce::String& text, std::function<void (int)> onResult)
{
    logShown (text);
    juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon, {}, text,
                                        juce::String::fromUTF8 (u8"确认"), juce::String::fromUTF8 (u8"取消"), nullptr,
                                        juce::ModalCallbackFunction::create ([onResult] (int result)
                                        {
                                            if (onResult)
                                                onResult (result);
                                        }));
}
} // namespace tevra
