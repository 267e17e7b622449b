/*
 * Opens a combo box's list when an arrow key, Return or Space is pressed without modifiers.
 */
#include "ui/KeyboardComboBox.h"
#include "ui/WindowLook.h"

namespace tevra
{
bool KeyboardComboBox::keyPressed (const juce::KeyPress& key)
{
    showKeyboardFocus (true);

    for (int code : { juce::KeyPress::upKey, juce::KeyPress::downKey, juce::KeyPress::leftKey, juce::KeyPress::rightKey,
                      juce::KeyPress::returnKey, juce::KeyPress::spaceKey })
    {
        if (key.isKeyCode (code) && ! key.getModifiers().isAnyModifierKeyDown())
        {
            // A disabled or hidden box opens nothing but still consumes the key, so it does not
            // travel on to the parent.
            if (isEnabled() && isShowing())
                showPopup();
            return true;
        }
    }
    return false;
}

bool KeyboardComboBox::keyStateChanged (bool) { return false; }
} // namespace tevra
