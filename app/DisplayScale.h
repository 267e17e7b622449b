// The desktop's scale for the windows. JUCE follows only XSETTINGS (Gdk/WindowScalingFactor,
// GNOME's way) and its own guesses; most other desktops state their scale as the Xft.dpi X
// resource (KDE, Xfce, plain window managers) or as GDK_SCALE. The first of the three that is set
// wins; with none the windows are left to JUCE.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra
{
enum class ScaleSource { none, xsettings, xftDpi, gdkScale };

struct DesktopScaleSettings
{
    std::optional<int> xsettingsWindowScale;   // Gdk/WindowScalingFactor, when an XSETTINGS manager states it
    std::string resourceManager;               // the root window's RESOURCE_MANAGER text
    std::optional<std::string> gdkScale;       // the GDK_SCALE environment variable, when set
};

struct ScaleChoice
{
    ScaleSource source = ScaleSource::none;
    double scale = 1.0;
};

// The scale the desktop states, and where: XSETTINGS first, then Xft.dpi (its dots per inch over
// 96, to the nearest quarter: 144 gives 1.5, 192 gives 2), then GDK_SCALE (a whole number). A
// setting that is not a positive number counts as unset; scales are kept between 1 and 4.
ScaleChoice chooseDesktopScale (const DesktopScaleSettings& settings);

// The factor for juce::Desktop::setGlobalScaleFactor that brings JUCE's own scale of the main
// display to the choice: 1 when JUCE follows the desktop itself (XSETTINGS) or nothing is stated.
double globalScaleFactorFor (const ScaleChoice& choice, double juceDisplayScale);

// An integer setting of an XSETTINGS blob (the _XSETTINGS_SETTINGS property), if it has one.
std::optional<int> xsettingsInteger (const std::vector<uint8_t>& blob, std::string_view name);

// Reads the settings from the X display named by DISPLAY and the environment.
DesktopScaleSettings readDesktopScaleSettings();

// Applies the desktop's scale to every window from now on; call before the first window.
// Returns the choice, for the start-up log.
ScaleChoice applyDesktopScale();
} // namespace tevra
