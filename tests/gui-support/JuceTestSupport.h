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

// Private settings and state folders ($XDG_CONFIG_HOME, $XDG_STATE_HOME) for the life of the
// object, so that no test reads or writes the user's real settings or write journal.
struct TempConfigHome
{
    TempConfigHome()
    {
        previous = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
        previousState = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});
        folder.createDirectory();
        setenv ("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_STATE_HOME", stateFolder().getFullPathName().toRawUTF8(), 1);
    }
    ~TempConfigHome()
    {
        if (previous.isEmpty()) unsetenv ("XDG_CONFIG_HOME");
        else setenv ("XDG_CONFIG_HOME", previous.toRawUTF8(), 1);
        if (previousState.isEmpty()) unsetenv ("XDG_STATE_HOME");
        else setenv ("XDG_STATE_HOME", previousState.toRawUTF8(), 1);
        folder.deleteRecursively();
    }
    juce::File settingsFile() const { return folder.getChildFile ("TevraProgrammer/TevraProgrammer.settings"); }
    juce::File stateFolder() const { return folder.getChildFile ("state"); }

    juce::String previous, previousState;
    juce::File folder = juce::File::createTempFile ("config");
};
