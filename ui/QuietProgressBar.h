#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace tevra
{
// A juce::ProgressBar that is repainted when its value changes instead of reading the value
// every 30 ms for as long as it is visible: a page that only waits shows its bar without
// waking. It shows the value as it is (no glide towards it), with its percentage as text.
class QuietProgressBar : public juce::ProgressBar
{
public:
    explicit QuietProgressBar (double& progressValue) : juce::ProgressBar (progressValue), value (progressValue) {}

    void paint (juce::Graphics& g) override
    {
        juce::String text;
        if (value >= 0.0 && value <= 1.0)
            text << juce::roundToInt (value * 100.0) << '%';
        getLookAndFeel().drawProgressBar (g, *this, getWidth(), getHeight(), value, text);
    }

    // juce::ProgressBar starts its reading timer here.
    void visibilityChanged() override {}

private:
    double& value;
};
} // namespace tevra
