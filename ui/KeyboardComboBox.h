#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace tevra
{
// A combo box for the keyboard: the arrow keys, Space and Return open its list (JUCE's own box
// steps its choice with the arrows, unseen, and a new choice starts work at once); in the open
// list the arrows move, Return chooses and Escape closes it unchanged.
class KeyboardComboBox : public juce::ComboBox
{
public:
    using juce::ComboBox::ComboBox;

    bool keyPressed (const juce::KeyPress& key) override;
    // Key changes go on to the parent, which learns from them that the keyboard is in use.
    bool keyStateChanged (bool isKeyDown) override;
};
} // namespace tevra
