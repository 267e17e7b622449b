/*
 * Finds one scale for the desktop and hands JUCE the factor that reaches it. applyDesktopScale
 * drives the chain: the raw settings are read from the environment and the X display, one is
 * chosen, and the choice is divided by JUCE's own scale. Choosing, converting and decoding the
 * XSETTINGS bytes work on plain values passed in, so they need no open display.
 */
#include "app/DisplayScale.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tevra
{
namespace
{
constexpr double minimumScale = 1.0, maximumScale = 4.0;

double keptInRange (double scale) { return std::clamp (scale, minimumScale, maximumScale); }

// A positive number, all of the text (spaces around it aside).
std::optional<double> positiveNumber (const std::string& text)
{
    // strtod skips leading spaces and leaves end at begin when it finds no number; only trailing
    // blanks need skipping by hand.
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = std::strtod (begin, &end);
    if (end == begin)
        return std::nullopt;
    while (*end == ' ' || *end == '\t')
        ++end;
    // Text left over, as in "1.5x", rejects the whole value. strtod also accepts "inf" and "nan",
    // hence the finiteness test.
    if (*end != 0 || ! std::isfinite (value) || value <= 0.0)
        return std::nullopt;
    return value;
}

// Looked up as Xft itself looks it up (XGetDefault (display, "Xft", "dpi")), so that patterns
// such as "*dpi" count too.
std::optional<std::string> xftDpiResource (const std::string& resources)
{
    if (resources.empty())
        return std::nullopt;

    // Xlib requires this before other Xrm calls.
    XrmInitialize();
    XrmDatabase database = XrmGetStringDatabase (resources.c_str());
    if (database == nullptr)
        return std::nullopt;

    std::optional<std::string> result;
    char* type = nullptr;
    XrmValue value {};
    // The size counts the closing null, so "144" arrives as 4 and 3 characters are kept. The value
    // points into the database, so it is copied before the database is destroyed.
    if (XrmGetResource (database, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr)
        result = std::string (value.addr, value.size > 0 ? value.size - 1 : 0);
    XrmDestroyDatabase (database);
    return result;
}
} // namespace

ScaleChoice chooseDesktopScale (const DesktopScaleSettings& settings)
{
    if (settings.xsettingsWindowScale && *settings.xsettingsWindowScale > 0)
        return { ScaleSource::xsettings, keptInRange (*settings.xsettingsWindowScale) };

    // Unusable text falls through to GDK_SCALE, but a low number still wins: 72 gives 0.75, which
    // is raised to 1. 110 gives 4.58 quarters, rounded to 5, so 1.25.
    if (const auto dpiText = xftDpiResource (settings.resourceManager))
        if (const auto dpi = positiveNumber (*dpiText))
            return { ScaleSource::xftDpi, keptInRange (std::round (*dpi / 96.0 * 4.0) / 4.0) };

    if (settings.gdkScale)
        if (const auto scale = positiveNumber (*settings.gdkScale); scale && *scale == std::floor (*scale))
            return { ScaleSource::gdkScale, keptInRange (*scale) };

    return {};
}

double globalScaleFactorFor (const ScaleChoice& choice, double juceDisplayScale)
{
    // The last test also keeps the division below from a zero divisor.
    if (choice.source == ScaleSource::none || choice.source == ScaleSource::xsettings || juceDisplayScale <= 0.0)
        return 1.0;
    // A choice of 1.5 where JUCE already scales by 2 gives 0.75.
    return choice.scale / juceDisplayScale;
}

std::optional<int> xsettingsInteger (const std::vector<uint8_t>& blob, std::string_view name)
{
    // Byte order, 3 bytes of padding, serial, number of settings; then each setting: type,
    // padding, name length, the name padded to 4 bytes, last-change serial and its value.
    if (blob.size() < 12)
        return std::nullopt;

    const bool bigEndian = blob[0] != 0;
    size_t at = 0;
    // Reads an unsigned number at the cursor and moves past it; when too few bytes remain the
    // cursor stays put. Bytes 01 02 give 0x0201, or 0x0102 when big-endian.
    const auto card = [&] (size_t bytes) -> std::optional<uint32_t>
    {
        if (at + bytes > blob.size())
            return std::nullopt;
        uint32_t value = 0;
        for (size_t i = 0; i < bytes; ++i)
            value |= uint32_t (blob[at + i]) << (8 * (bigEndian ? bytes - 1 - i : i));
        at += bytes;
        return value;
    };
    // Rounds up to a multiple of 4: a 23-byte name takes 24 bytes, an 8-byte one takes 8.
    const auto padded = [] (size_t length) { return (length + 3) & ~size_t (3); };

    at = 8;
    const auto count = card (4);
    // A count larger than the blob can hold ends at the first bounds check that fails.
    for (uint32_t n = 0; count && n < *count; ++n)
    {
        if (at + 4 > blob.size())
            return std::nullopt;
        const uint8_t type = blob[at];
        at += 2;
        const auto nameLength = card (2);
        if (! nameLength || at + padded (*nameLength) > blob.size())
            return std::nullopt;
        const std::string_view settingName (reinterpret_cast<const char*> (blob.data() + at), *nameLength);
        at += padded (*nameLength);
        if (! card (4))   // last-change serial
            return std::nullopt;

        switch (type)
        {
            case 0:   // integer
            {
                // Read before the name is compared, so that the cursor reaches the next setting
                // either way. A setting of the right name but another type is passed over.
                const auto value = card (4);
                if (! value)
                    return std::nullopt;
                if (settingName == name)
                    return static_cast<int> (static_cast<int32_t> (*value));
                break;
            }
            case 1:   // string
            {
                const auto length = card (4);
                if (! length || at + padded (*length) > blob.size())
                    return std::nullopt;
                at += padded (*length);
                break;
            }
            case 2:   // colour: four 16-bit values
                if (at + 8 > blob.size())
                    return std::nullopt;
                at += 8;
                break;
            // The length of an unknown type is unknown, so the next setting cannot be found.
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

DesktopScaleSettings readDesktopScaleSettings()
{
    DesktopScaleSettings settings;
    if (const char* gdk = std::getenv ("GDK_SCALE"); gdk != nullptr && *gdk != 0)
        settings.gdkScale = gdk;

    // A connection of its own, closed below. Without a display, GDK_SCALE is still returned.
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return settings;

    if (const char* resources = XResourceManagerString (display))
        settings.resourceManager = resources;

    // The XSETTINGS manager of the default screen owns this selection and keeps its settings on
    // the owning window.
    const auto selectionName = "_XSETTINGS_S" + std::to_string (DefaultScreen (display));
    // True means look up without creating: None comes back when the name does not exist on the
    // server.
    const Atom selection = XInternAtom (display, selectionName.c_str(), True);
    const Atom property = XInternAtom (display, "_XSETTINGS_SETTINGS", True);
    const Window owner = selection != None ? XGetSelectionOwner (display, selection) : None;

    if (owner != None && property != None)
    {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, remaining = 0;
        unsigned char* data = nullptr;
        // The length is in 32-bit units, so up to 4 MiB is read; False leaves the property in
        // place.
        if (XGetWindowProperty (display, owner, property, 0, 1 << 20, False, property, &type, &format, &items,
                                &remaining, &data) == Success && data != nullptr)
        {
            // Success is also reported for a missing property or another type, so the type is
            // checked. Format 8 makes items a byte count.
            if (type == property && format == 8)
                settings.xsettingsWindowScale = xsettingsInteger (std::vector<uint8_t> (data, data + items),
                                                                  "Gdk/WindowScalingFactor");
            XFree (data);
        }
    }

    XCloseDisplay (display);
    return settings;
}

ScaleChoice applyDesktopScale()
{
    const auto choice = chooseDesktopScale (readDesktopScaleSettings());

    auto& desktop = juce::Desktop::getInstance();
    const auto* main = desktop.getDisplays().getPrimaryDisplay();
    // The display's scale already includes the global factor; dividing it out leaves JUCE's own
    // part, so a repeated call does not compound.
    const double juceScale = main != nullptr ? main->scale / desktop.getGlobalScaleFactor() : 1.0;
    const double factor = globalScaleFactorFor (choice, juceScale);

    if (std::abs (factor - 1.0) > 1.0e-6)
        desktop.setGlobalScaleFactor ((float) factor);
    return choice;
}
} // namespace tevra
