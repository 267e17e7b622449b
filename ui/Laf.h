#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The program's look: large bold text-button labels, and green progress bars that turn
// dark green when complete and show moving stripes while indeterminate. Its buttons are drawn
// as the windows' default look draws them (ui/WindowLook.h): a disabled one always looks
// disabled, and the keyboard focus is drawn once the keyboard is used.
class Laf : public juce::LookAndFeel_V4
{
public:
    Laf() = default;
    ~Laf() override = default;

    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawProgressBar (juce::Graphics&, juce::ProgressBar&, int width, int height,
                          double progress, const juce::String& textToShow) override;
};
