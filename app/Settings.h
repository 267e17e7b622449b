#pragma once

#include <juce_data_structures/juce_data_structures.h>

// Storage options of the user settings ("LastKnownFilename").
// On Linux the file lives in $XDG_CONFIG_HOME/TevraProgrammer (~/.config when unset)
// instead of JUCE's default of a visible folder in the home directory.
juce::PropertiesFile::Options makeSettingsOptions();
