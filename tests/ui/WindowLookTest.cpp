// The windows' default look: message boxes with their icon whole beside the text, at 1x and 2x,
// and disabled buttons that look disabled in every state.
#include "ui/WindowLook.h"
#include "JuceTestSupport.h"

#include <gtest/gtest.h>

namespace
{
struct Extent
{
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    bool empty() const { return right < 0; }
};

// Where the pixels that match lie in the image.
template <typename Match>
Extent extentOf (const juce::Image& image, Match match)
{
    Extent e;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (match (image.getPixelAt (x, y)))
            {
                e.left = std::min (e.left, x);
                e.top = std::min (e.top, y);
                e.right = std::max (e.right, x);
                e.bottom = std::max (e.bottom, y);
            }
    return e;
}

// The warning icon is red over the box's dark background; the text is near white.
bool iconPixel (juce::Colour c) { return c.getRed() > c.getGreen() + 30 && c.getRed() > c.getBlue() + 30; }
bool textPixel (juce::Colour c) { return c.getBrightness() > 0.6f && std::abs (c.getRed() - c.getBlue()) < 40; }

class WindowLookBox : public ::testing::TestWithParam<float>
{
protected:
    void TearDown() override
    {
        if (box != nullptr)
            box->setLookAndFeel (nullptr);
    }

    // A box as the program opens it: no title, the message, "确认" and "取消".
    juce::Image paintBox (const char* message)
    {
        box.reset (look.createAlertWindow ({}, juce::String::fromUTF8 (message), juce::String::fromUTF8 (u8"确认"),
                                           juce::String::fromUTF8 (u8"取消"), {}, juce::MessageBoxIconType::WarningIcon, 2,
                                           nullptr));
        box->setLookAndFeel (&look);

        const float scale = GetParam();
        juce::Image image (juce::Image::ARGB, juce::roundToInt ((float) box->getWidth() * scale),
                           juce::roundToInt ((float) box->getHeight() * scale), true);
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        box->paintEntireComponent (g, false);
        return image;
    }

    // Where the buttons begin: the text is above them.
    int buttonsTop() const
    {
        int top = box->getHeight();
        for (auto* child : box->getChildren())
            if (dynamic_cast<juce::TextButton*> (child) != nullptr)
                top = std::min (top, child->getY());
        return top;
    }

    tevra::WindowLook look;
    std::unique_ptr<juce::AlertWindow> box;
};
} // namespace

TEST_P (WindowLookBox, TheIconIsWholeAndClearOfTheText)
{
    const float scale = GetParam();
    for (const char* message : { u8"网络没有连接，请进行连接！！！",
                                 u8"正在升级设备，现在关闭将中断升级，设备需要重新升级才能正常使用。\n\n确定要关闭吗？" })
    {
        SCOPED_TRACE (message);
        const auto image = paintBox (message);
        const auto icon = extentOf (image, iconPixel);
        // The text inside the frame (its light outline is no text), above the buttons.
        const int frame = juce::roundToInt (3 * scale);
        const juce::Rectangle<int> textArea (frame, frame, image.getWidth() - 2 * frame,
                                             juce::roundToInt ((float) buttonsTop() * scale) - frame);
        auto text = extentOf (image.getClippedImage (textArea), textPixel);
        text.left += frame;
        text.top += frame;
        ASSERT_FALSE (icon.empty());
        ASSERT_FALSE (text.empty());

        // Inside the box's frame on every side, not cut by its edges.
        const int margin = juce::roundToInt (4 * scale);
        EXPECT_GE (icon.left, margin);
        EXPECT_GE (icon.top, margin);
        EXPECT_LE (icon.right, image.getWidth() - margin);
        EXPECT_LE (icon.bottom, image.getHeight() - margin);
        // Left of the text, with room between them.
        EXPECT_LT (icon.right + juce::roundToInt (8 * scale), text.left) << "icon ends at " << icon.right << ", text starts at " << text.left;
        // Level with the text's first line, not above the text.
        EXPECT_LE (icon.top, text.top + juce::roundToInt (8 * scale));
        EXPECT_GE (icon.bottom, text.top);
    }
}

INSTANTIATE_TEST_SUITE_P (AtEachScale, WindowLookBox, ::testing::Values (1.0f, 1.5f, 2.0f));

TEST (WindowLookButton, ADisabledButtonLooksTheSameInEveryState)
{
    tevra::WindowLook look;
    juce::TextButton button (juce::String::fromUTF8 (u8"选择文件"));
    button.setLookAndFeel (&look);
    button.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff263238));
    button.setSize (150, 24);

    const auto paint = [&] (bool highlighted, bool down)
    {
        juce::Image image (juce::Image::ARGB, 150, 24, true);
        juce::Graphics g (image);
        look.drawButtonBackground (g, button, button.findColour (juce::TextButton::buttonColourId), highlighted, down);
        return image;
    };
    const auto samePixels = [] (const juce::Image& a, const juce::Image& b)
    {
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    };

    const auto enabled = paint (false, false);
    button.setEnabled (false);
    const auto disabled = paint (false, false);
    EXPECT_FALSE (samePixels (enabled, disabled));
    // The disabled fill is the enabled one at half its opacity.
    EXPECT_EQ (disabled.getPixelAt (75, 12).getAlpha(), 128);

    for (bool focusShown : { false, true })
    {
        tevra::showKeyboardFocus (focusShown);
        EXPECT_TRUE (samePixels (paint (true, false), disabled)) << "highlighted";
        EXPECT_TRUE (samePixels (paint (false, true), disabled)) << "pressed";
        EXPECT_TRUE (samePixels (paint (true, true), disabled)) << "highlighted and pressed";
    }
    tevra::showKeyboardFocus (false);
    button.setLookAndFeel (nullptr);
}

TEST (WindowLookButton, WithoutTheKeyboardAnEnabledButtonIsDrawnAsJuceDrawsIt)
{
    tevra::WindowLook look;
    juce::LookAndFeel_V4 juceLook;
    juce::TextButton button ("OK");
    button.setSize (150, 24);
    for (bool enabled : { true, false })
        for (int state = 0; state < 4; ++state)
        {
            button.setEnabled (enabled);
            juce::Image mine (juce::Image::ARGB, 150, 24, true), juces (juce::Image::ARGB, 150, 24, true);
            {
                juce::Graphics g (mine);
                look.drawButtonBackground (g, button, juce::Colour (0xff263238), (state & 1) != 0 && enabled, (state & 2) != 0 && enabled);
            }
            {
                juce::Graphics g (juces);
                juceLook.drawButtonBackground (g, button, juce::Colour (0xff263238), (state & 1) != 0 && enabled, (state & 2) != 0 && enabled);
            }
            for (int y = 0; y < 24; ++y)
                for (int x = 0; x < 150; ++x)
                    ASSERT_EQ (mine.getPixelAt (x, y), juces.getPixelAt (x, y)) << x << "," << y << " state " << state;
        }
}
