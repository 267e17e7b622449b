#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace tevra
{
// Whether the keyboard focus is drawn. A window that is only clicked shows no focus ring; from
// the first key press on it does, until the next mouse press. Message thread.
bool keyboardFocusShown();
// Turns the rings on or off; the focused component is repainted when it changes.
void showKeyboardFocus (bool shown);

// The ring around a focused control, inside its bounds: the program's cyan on a dark control,
// a dark blue on a light one. Drawn only while keyboardFocusShown() and the component has the
// keyboard focus.
void drawKeyboardFocusRing (juce::Graphics&, juce::Component&, juce::Colour controlColour, float cornerSize);

// The same background as LookAndFeel_V4 draws for a text button, except that a disabled button
// is always drawn as disabled, whatever its focus, and a focused one gets its ring.
void drawTextButtonBackground (juce::Graphics&, juce::Button&, juce::Colour backgroundColour,
                               bool highlighted, bool down);

// The default look of the program's windows: JUCE's LookAndFeel_V4, with the keyboard focus
// drawn once the keyboard is used, and message boxes whose icon stands whole beside their text.
class WindowLook : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                       int buttonW, int buttonH, juce::ComboBox&) override;
    void drawAlertBox (juce::Graphics&, juce::AlertWindow&, const juce::Rectangle<int>& textArea,
                       juce::TextLayout&) override;

    // Where a box's icon goes: whole inside the column that the AlertWindow keeps left of its
    // text (80 units wide), its top level with the top of the text's first line.
    static juce::Rectangle<float> alertIconArea (float firstLineTop);
};
} // namespace tevra
