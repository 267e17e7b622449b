#include "ui/Laf.h"
#include "JuceTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
constexpr juce::uint32 green = 0xff008000;
constexpr juce::uint32 darkGreen = 0xff006400;

juce::uint32 argb (const juce::Image& image, int x, int y) { return image.getPixelAt (x, y).getARGB(); }

int countPixels (const juce::Image& image, juce::Rectangle<int> area, const std::function<bool (juce::uint32)>& match)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            count += match (argb (image, x, y)) ? 1 : 0;
    return count;
}

// A progress bar as the dialog has it: 544 x 24, drawn by the program's look-and-feel.
class LafBar : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bar.setLookAndFeel (&laf);
        bar.setSize (544, 24);
        background = bar.findColour (juce::ProgressBar::backgroundColourId).getARGB();
        foreground = bar.findColour (juce::ProgressBar::foregroundColourId).getARGB();
    }
    void TearDown() override { bar.setLookAndFeel (nullptr); }

    juce::Image draw (double progress, const juce::String& text = {})
    {
        juce::Image image (juce::Image::ARGB, bar.getWidth(), bar.getHeight(), true);
        juce::Graphics g (image);
        laf.drawProgressBar (g, bar, bar.getWidth(), bar.getHeight(), progress, text);
        return image;
    }

    Laf laf;
    double value = 0.0;
    juce::ProgressBar bar { value };
    juce::uint32 background = 0, foreground = 0;
};
} // namespace

TEST_F (LafBar, HalfwayIsGreenOnTheLeftAndBackgroundOnTheRight)
{
    auto image = draw (0.5);
    ASSERT_NE (background, green);

    for (int y : { 6, 12, 18 })
    {
        EXPECT_EQ (argb (image, 100, y), green) << "y " << y;
        EXPECT_EQ (argb (image, 255, y), green) << "y " << y;
        EXPECT_EQ (argb (image, 273, y), background) << "y " << y;
        EXPECT_EQ (argb (image, 500, y), background) << "y " << y;
    }
    // The green part ends in a rounded end of radius 12 at x = 272.
    EXPECT_NE (argb (image, 270, 12), background);
    EXPECT_EQ (argb (image, 268, 1), background);
    // The green start is clipped to the bar's rounded outline.
    EXPECT_EQ (argb (image, 2, 12), green);
    EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0);
    EXPECT_EQ (countPixels (image, image.getBounds(), [] (juce::uint32 c) { return c == darkGreen; }), 0);
}

TEST_F (LafBar, CompleteIsDarkGreenAndAlmostCompleteIsNot)
{
    auto complete = draw (1.0);
    // Everywhere inside the rounded ends, and along the whole middle line.
    EXPECT_EQ (countPixels (complete, { 12, 0, 520, 24 }, [] (juce::uint32 c) { return c != darkGreen; }), 0);
    EXPECT_EQ (countPixels (complete, { 1, 12, 542, 1 }, [] (juce::uint32 c) { return c != darkGreen; }), 0);

    auto almost = draw (0.999);
    EXPECT_EQ (argb (almost, 540, 12), green);
    EXPECT_EQ (countPixels (almost, { 1, 12, 540, 1 }, [] (juce::uint32 c) { return c != green; }), 0);
    EXPECT_EQ (countPixels (almost, almost.getBounds(), [] (juce::uint32 c) { return c == darkGreen; }), 0);
}

TEST_F (LafBar, IndeterminateValuesDrawStripes)
{
    for (double progress : { -1.0, 1.01, std::numeric_limits<double>::quiet_NaN() })
    {
        SCOPED_TRACE (progress);
        auto image = draw (progress);

        // Along a row: background between stripes, stripe colour on them; never a full bar.
        const juce::Rectangle<int> row (24, 12, 496, 1);
        const int plain = countPixels (image, row, [&] (juce::uint32 c) { return c == background; });
        const int striped = countPixels (image, row, [&] (juce::uint32 c) { return c != background; });
        EXPECT_GT (plain, 100);
        EXPECT_GT (striped, 100);
        EXPECT_EQ (countPixels (image, image.getBounds(), [] (juce::uint32 c) { return c == green || c == darkGreen; }), 0);

        // Stripes repeat every 2 x height = 48 pixels, and cover half of the top edge.
        for (int x = 24; x < 520 - 48; ++x)
            ASSERT_EQ (argb (image, x, 12), argb (image, x + 48, 12)) << "x " << x;
        const int onTop = countPixels (image, { 48, 0, 48 * 9, 1 }, [&] (juce::uint32 c) { return c != background; });
        EXPECT_NEAR (onTop, 48 * 9 / 2, 48);
    }
}

TEST_F (LafBar, TextIsDrawnCentredInTheContrastingColour)
{
    // Glyph edges are anti-aliased: a pixel counts as text when it is nearer the text colour
    // than the background in every channel.
    const auto textColour = juce::Colour::contrasting (juce::Colour (background), juce::Colour (foreground));
    const auto bg = juce::Colour (background);
    const auto nearer = [] (int value, int text, int back) { return std::abs (value - text) < std::abs (value - back); };
    const auto isText = [&] (juce::uint32 argbValue) {
        const juce::Colour c (argbValue);
        return nearer (c.getRed(), textColour.getRed(), bg.getRed())
            && nearer (c.getGreen(), textColour.getGreen(), bg.getGreen())
            && nearer (c.getBlue(), textColour.getBlue(), bg.getBlue());
    };
    ASSERT_NE (textColour, bg);

    auto withText = draw (0.0, "45%");
    EXPECT_GT (countPixels (withText, { 252, 0, 40, 24 }, isText), 10);
    EXPECT_EQ (countPixels (withText, { 0, 0, 240, 24 }, isText), 0);
    EXPECT_EQ (countPixels (withText, { 304, 0, 240, 24 }, isText), 0);
    // A 14.4-high font stays clear of the top and bottom edges.
    EXPECT_EQ (countPixels (withText, { 0, 0, 544, 3 }, isText), 0);
    EXPECT_EQ (countPixels (withText, { 0, 21, 544, 3 }, isText), 0);

    auto withoutText = draw (0.0);
    EXPECT_EQ (countPixels (withoutText, withoutText.getBounds(), isText), 0);
}

TEST_F (LafBar, SquareBarIsTheBaseRing)
{
    bar.setSize (40, 40);
    juce::LookAndFeel_V4 base;

    // The base ring turns with the millisecond counter (one step per 10 ms), so both
    // pictures are taken within one step; a step boundary in between just means another try.
    const auto step = [] { return juce::Time::getMillisecondCounter() / 10; };

    for (double progress : { 0.3, 1.0 })
    {
        juce::Image ours, theirs;
        bool sameStep = false;
        for (int attempt = 0; attempt < 1000 && ! sameStep; ++attempt)
        {
            const auto before = step();
            ours = draw (progress);
            theirs = juce::Image (juce::Image::ARGB, 40, 40, true);
            {
                juce::Graphics g (theirs);
                base.drawProgressBar (g, bar, 40, 40, progress, {});
            }
            sameStep = step() == before;
        }
        ASSERT_TRUE (sameStep) << "never drew both within one 10 ms step";

        EXPECT_GT (countPixels (ours, ours.getBounds(), [] (juce::uint32 c) { return (c >> 24) != 0; }), 50);
        EXPECT_EQ (countPixels (ours, ours.getBounds(), [] (juce::uint32 c) { return c == green || c == darkGreen; }), 0);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                ASSERT_EQ (argb (ours, x, y), argb (theirs, x, y)) << x << ", " << y;
    }
}

TEST (Laf, TextButtonFontIsBold22WhateverTheHeight)
{
    Laf laf;
    juce::TextButton button;

    for (int height : { 20, 60 })
    {
        auto font = laf.getTextButtonFont (button, height);
        EXPECT_FLOAT_EQ (font.getHeight(), 22.0f) << height;
        EXPECT_TRUE (font.isBold()) << height;
        EXPECT_EQ (font.getTypefaceName(), juce::Font::getDefaultSansSerifFontName()) << height;
    }
}
