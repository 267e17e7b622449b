#pragma once

#include <juce_gui_extra/juce_gui_extra.h>
#include <functional>
#include <cstdlib>

// Runs the message loop on the test thread (the message thread) for a while.
void pumpMessages (int milliseconds);

// Runs the message loop until condition() holds; false on time-out.
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 5000);

// True when an X display is available for real windows.
inline bool haveDisplay() { return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty(); }

// A private settings folder ($XDG_CONFIG_HOME) for the life of the object, so that no test
// reads or writes the user's real settings.
struct TempConfigHome
{
    TempConfigHome()
    {
        previous = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
        folder.createDirectory();
        setenv ("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);
    }
    ~TempConfigHome()
    {
        if (previous.isEmpty()) unsetenv ("XDG_CONFIG_HOME");
        else setenv ("XDG_CONFIG_HOME", previous.toRawUTF8(), 1);
        folder.deleteRecursively();
    }
    juce::File settingsFile() const { return folder.getChildFile ("TevraProgrammer/TevraProgrammer.settings"); }

    juce::String previous;
    juce::File folder = juce::File::createTempFile ("config");
};
