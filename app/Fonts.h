#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The dialog's texts are Chinese: choose an installed CJK face (with a real bold where
// possible) as the default sans-serif face. Must run before anything is drawn, because
// JUCE caches text layouts by face name.
// Returns the chosen face name, or an empty string when JUCE's default stays.
juce::String installDefaultCjkTypeface (juce::LookAndFeel& lookAndFeel);
