#include "ui/WindowLook.h"

namespace tevra
{
namespace
{
bool focusShown = false;

// What LookAndFeel_V4 keeps left of a box's text, and where it starts the text.
constexpr float alertIconColumn = 80.0f;
constexpr float alertTextTop = 30.0f;
constexpr float alertIconSize = 52.0f;
} // namespace

bool keyboardFocusShown() { return focusShown; }

void showKeyboardFocus (bool shown)
{
    if (focusShown == shown)
        return;

    focusShown = shown;
    if (auto* focused = juce::Component::getCurrentlyFocusedComponent())
        focused->repaint();
}

void drawKeyboardFocusRing (juce::Graphics& g, juce::Component& component, juce::Colour controlColour, float cornerSize)
{
    if (! focusShown || ! component.hasKeyboardFocus (false) || ! component.isEnabled())
        return;

    const auto ring = controlColour.getPerceivedBrightness() < 0.5f ? juce::Colour (0xff00eaff) : juce::Colour (0xff005a9e);
    g.setColour (ring);
    g.drawRoundedRectangle (component.getLocalBounds().toFloat().reduced (1.0f), cornerSize, 2.0f);
}

void drawTextButtonBackground (juce::Graphics& g, juce::Button& button, juce::Colour backgroundColour,
                               bool highlighted, bool down)
{
    // LookAndFeel_V4's drawing, with the focus counted only for an enabled button.
    const float cornerSize = 6.0f;
    const auto bounds = button.getLocalBounds().toFloat().reduced (0.5f, 0.5f);
    const bool enabled = button.isEnabled();

    auto baseColour = backgroundColour.withMultipliedSaturation (enabled && button.hasKeyboardFocus (true) ? 1.3f : 0.9f)
                                      .withMultipliedAlpha (enabled ? 1.0f : 0.5f);

    if (enabled && (down || highlighted))
        baseColour = baseColour.contrasting (down ? 0.2f : 0.05f);

    g.setColour (baseColour);
    const bool flatOnLeft = button.isConnectedOnLeft(), flatOnRight = button.isConnectedOnRight(),
               flatOnTop = button.isConnectedOnTop(), flatOnBottom = button.isConnectedOnBottom();

    if (flatOnLeft || flatOnRight || flatOnTop || flatOnBottom)
    {
        juce::Path path;
        path.addRoundedRectangle (bounds.getX(), bounds.getY(), bounds.getWidth(), bounds.getHeight(), cornerSize, cornerSize,
                                  ! (flatOnLeft || flatOnTop), ! (flatOnRight || flatOnTop),
                                  ! (flatOnLeft || flatOnBottom), ! (flatOnRight || flatOnBottom));
        g.fillPath (path);
        g.setColour (button.findColour (juce::ComboBox::outlineColourId));
        g.strokePath (path, juce::PathStrokeType (1.0f));
    }
    else
    {
        g.fillRoundedRectangle (bounds, cornerSize);
        g.setColour (button.findColour (juce::ComboBox::outlineColourId));
        g.drawRoundedRectangle (bounds, cornerSize, 1.0f);
    }

    drawKeyboardFocusRing (g, button, backgroundColour, cornerSize);
}

//==============================================================================
void WindowLook::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                       bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    drawTextButtonBackground (g, button, backgroundColour, shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);
}

void WindowLook::drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                               int buttonW, int buttonH, juce::ComboBox& box)
{
    juce::LookAndFeel_V4::drawComboBox (g, width, height, isButtonDown, buttonX, buttonY, buttonW, buttonH, box);
    drawKeyboardFocusRing (g, box, box.findColour (juce::ComboBox::backgroundColourId), 3.0f);
}

juce::Rectangle<float> WindowLook::alertIconArea (float firstLineTop)
{
    return { (alertIconColumn - alertIconSize) * 0.5f, juce::jmax (12.0f, firstLineTop), alertIconSize, alertIconSize };
}

void WindowLook::drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea,
                               juce::TextLayout& textLayout)
{
    if (alert.getAlertType() == juce::MessageBoxIconType::NoIcon)
    {
        juce::LookAndFeel_V4::drawAlertBox (g, alert, textArea, textLayout);
        return;
    }

    // The frame and background as LookAndFeel_V4 draws them.
    const float cornerSize = 4.0f;
    g.setColour (alert.findColour (juce::AlertWindow::outlineColourId));
    g.drawRoundedRectangle (alert.getLocalBounds().toFloat(), cornerSize, 2.0f);

    const auto bounds = alert.getLocalBounds().reduced (1);
    g.reduceClipRegion (bounds);
    g.setColour (alert.findColour (juce::AlertWindow::backgroundColourId));
    g.fillRoundedRectangle (bounds.toFloat(), cornerSize);

    // The text where LookAndFeel_V4 puts it; the icon beside its first line that has glyphs
    // (an empty title comes first), not behind it.
    float firstLineTop = alertTextTop;
    for (int i = 0; i < textLayout.getNumLines(); ++i)
    {
        const auto& line = textLayout.getLine (i);
        if (! line.runs.isEmpty() && line.runs.getFirst()->glyphs.size() > 0)
        {
            firstLineTop = alertTextTop + line.lineOrigin.y - line.ascent;
            break;
        }
    }
    const auto icon = alertIconArea (firstLineTop).translated ((float) bounds.getX(), 0.0f);

    juce::Path shape;
    char character = '!';
    juce::uint32 colour = 0x66ff2a00;

    if (alert.getAlertType() == juce::MessageBoxIconType::WarningIcon)
    {
        shape.addTriangle (icon.getCentreX(), icon.getY(), icon.getRight(), icon.getBottom(), icon.getX(), icon.getBottom());
        shape = shape.createPathWithRoundedCorners (3.0f);
    }
    else
    {
        colour = juce::Colour (0xff00b0b9).withAlpha (0.4f).getARGB();
        character = alert.getAlertType() == juce::MessageBoxIconType::InfoIcon ? 'i' : '?';
        shape.addEllipse (icon);
    }

    // The mark sits in the triangle's lower part, where it is widest.
    const auto markArea = alert.getAlertType() == juce::MessageBoxIconType::WarningIcon
                              ? icon.withTrimmedTop (icon.getHeight() * 0.3f).withTrimmedBottom (icon.getHeight() * 0.08f)
                              : icon.reduced (icon.getWidth() * 0.15f);
    juce::GlyphArrangement glyphs;
    glyphs.addFittedText ({ markArea.getHeight(), juce::Font::bold }, juce::String::charToString ((juce::juce_wchar) (juce::uint8) character),
                          markArea.getX(), markArea.getY(), markArea.getWidth(), markArea.getHeight(),
                          juce::Justification::centred, 1);
    glyphs.createPath (shape);
    shape.setUsingNonZeroWinding (false);
    g.setColour (juce::Colour (colour));
    g.fillPath (shape);

    g.setColour (alert.findColour (juce::AlertWindow::textColourId));
    const juce::Rectangle<int> textBounds (bounds.getX() + (int) alertIconColumn, (int) alertTextTop, bounds.getWidth(),
                                           bounds.getHeight() - getAlertWindowButtonHeight() - 20);
    textLayout.draw (g, textBounds.toFloat());
}
} // namespace tevra
