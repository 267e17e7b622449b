#pragma once

#include <juce_gui_extra/juce_gui_extra.h>
#include <functional>

// Runs the message loop on the test thread (the message thread) for a while.
void pumpMessages (int milliseconds);

// Runs the message loop until condition() holds; false on time-out.
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 5000);

// True when an X display is available for real windows.
inline bool haveDisplay() { return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty(); }
