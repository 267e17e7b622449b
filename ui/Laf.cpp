#include "ui/Laf.h"
#include "ui/WindowLook.h"

juce::Font Laf::getTextButtonFont (juce::TextButton&, int)
{
    return juce::Font (22.0f, juce::Font::bold);
}

void Laf::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    tevra::drawTextButtonBackground (g, button, backgroundColour, shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);
}

void Laf::drawProgressBar (juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                           double progress, const juce::String& textToShow)
{
    if (width == height)
    {
        juce::LookAndFeel_V4::drawProgressBar (g, bar, width, height, progress, textToShow);
        return;
    }

    auto background = bar.findColour (juce::ProgressBar::backgroundColourId);
    auto foreground = bar.findColour (juce::ProgressBar::foregroundColourId);

    auto barBounds = bar.getLocalBounds().toFloat();
    auto radius = (float) bar.getHeight() * 0.5f;

    g.setColour (background);
    g.fillRoundedRectangle (barBounds, radius);

    if (progress >= 0.0 && progress <= 1.0)
    {
        juce::Path outline;
        outline.addRoundedRectangle (barBounds, radius);
        g.saveState();
        g.reduceClipRegion (outline);

        barBounds.setWidth (barBounds.getWidth() * (float) progress);
        g.setColour (juce::Colour (0xff008000));
        g.fillRoundedRectangle (barBounds, radius);

        if (progress == 1.0)
        {
            g.setColour (juce::Colour (0xff006400));
            g.fillRoundedRectangle (barBounds, radius);
        }
        g.restoreState();
    }
    else
    {
        const int stripeWidth = height * 2;
        const int position = (int) (juce::Time::getMillisecondCounter() / 15) % stripeWidth;

        juce::Path stripes;
        for (float x = (float) -position; x < (float) (width + stripeWidth); x += (float) stripeWidth)
            stripes.addQuadrilateral (x, 0.0f,
                                      x + (float) stripeWidth * 0.5f, 0.0f,
                                      x, (float) height,
                                      x - (float) stripeWidth * 0.5f, (float) height);

        juce::Image image (juce::Image::ARGB, width, height, true);
        {
            juce::Graphics imageGraphics (image);
            imageGraphics.setColour (foreground);
            imageGraphics.fillRoundedRectangle (barBounds, radius);
        }

        g.setTiledImageFill (image, 0, 0, 0.85f);
        g.fillPath (stripes);
    }

    if (textToShow.isNotEmpty())
    {
        g.setColour (juce::Colour::contrasting (background, foreground));
        g.setFont ((float) height * 0.6f);
        g.drawText (textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}
