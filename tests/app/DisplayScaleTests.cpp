// The desktop's scale for the windows: which setting wins and what it gives.
#include "app/DisplayScale.h"

#include <gtest/gtest.h>

using tevra::ScaleSource;

namespace
{
// One row: the settings in the order XSETTINGS factor, X resources text, GDK_SCALE text, then the
// source that must win and the scale it must give.
struct Case
{
    const char* what;
    tevra::DesktopScaleSettings settings;
    ScaleSource source;
    double scale;
};

// Where several settings are given, they differ in scale (2, 1.5 and 3 in the third row), so a
// wrong winner shows in the number as well. A dpi counts as dpi / 96 to the nearest quarter: 120
// gives 1.25, 100 gives 1.04 and so 1.0, and 72 gives 0.75, which is raised to 1.
const Case cases[] = {
    { "nothing stated", {}, ScaleSource::none, 1.0 },
    { "XSETTINGS alone", { 2, {}, {} }, ScaleSource::xsettings, 2.0 },
    { "XSETTINGS before Xft.dpi and GDK_SCALE", { 2, "Xft.dpi:\t144\n", "3" }, ScaleSource::xsettings, 2.0 },
    { "XSETTINGS 0 is unset", { 0, "Xft.dpi:\t144\n", {} }, ScaleSource::xftDpi, 1.5 },
    { "Xft.dpi 192", { {}, "Xft.dpi:\t192\n", {} }, ScaleSource::xftDpi, 2.0 },
    { "Xft.dpi 144", { {}, "Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", {} }, ScaleSource::xftDpi, 1.5 },
    { "Xft.dpi 96", { {}, "Xft.dpi:\t96\n", {} }, ScaleSource::xftDpi, 1.0 },
    { "Xft.dpi 120, a quarter more", { {}, "Xft.dpi: 120\n", {} }, ScaleSource::xftDpi, 1.25 },
    { "Xft.dpi 100, to the nearest quarter", { {}, "Xft.dpi: 100\n", {} }, ScaleSource::xftDpi, 1.0 },
    { "Xft.dpi as a wildcard pattern", { {}, "*dpi:\t192\n", {} }, ScaleSource::xftDpi, 2.0 },
    { "Xft.dpi with a fraction", { {}, "Xft.dpi:\t192.0\n", {} }, ScaleSource::xftDpi, 2.0 },
    { "Xft.dpi below 96 is kept at 1", { {}, "Xft.dpi:\t72\n", {} }, ScaleSource::xftDpi, 1.0 },
    { "Xft.dpi before GDK_SCALE", { {}, "Xft.dpi:\t144\n", "2" }, ScaleSource::xftDpi, 1.5 },
    { "Xft.dpi that is no number is unset", { {}, "Xft.dpi:\tlarge\n", "2" }, ScaleSource::gdkScale, 2.0 },
    { "other resources only", { {}, "Xcursor.size:\t48\n", "2" }, ScaleSource::gdkScale, 2.0 },
    { "GDK_SCALE 2", { {}, {}, "2" }, ScaleSource::gdkScale, 2.0 },
    { "GDK_SCALE 1", { {}, {}, "1" }, ScaleSource::gdkScale, 1.0 },
    { "GDK_SCALE must be whole", { {}, {}, "1.5" }, ScaleSource::none, 1.0 },
    { "GDK_SCALE 0 is unset", { {}, {}, "0" }, ScaleSource::none, 1.0 },
    { "GDK_SCALE that is no number is unset", { {}, {}, "two" }, ScaleSource::none, 1.0 },
    { "GDK_SCALE above 4 is kept at 4", { {}, {}, "8" }, ScaleSource::gdkScale, 4.0 },
};

// An XSETTINGS blob as a manager writes it, with an integer, a string and a colour.
std::vector<uint8_t> xsettingsBlob (bool bigEndian, int32_t scalingFactor)
{
    std::vector<uint8_t> blob;
    // Appends the low bytes of value in the blob's byte order: 7 in four bytes is 07 00 00 00, or
    // 00 00 00 07 with bigEndian.
    const auto card = [&] (uint32_t value, size_t bytes)
    {
        for (size_t i = 0; i < bytes; ++i)
            blob.push_back (uint8_t (value >> (8 * (bigEndian ? bytes - 1 - i : i))));
    };
    // The length counts the text without its padding. Padding goes by the size of the whole blob,
    // which works because each setting starts at a multiple of 4.
    const auto name = [&] (const std::string& text)
    {
        card (uint32_t (text.size()), 2);
        blob.insert (blob.end(), text.begin(), text.end());
        while (blob.size() % 4 != 0)
            blob.push_back (0);
    };
    // This assignment replaces the whole blob, so it has to come before anything is appended. The
    // first byte tells the reader the order of all the numbers after it.
    blob = { uint8_t (bigEndian ? 1 : 0), 0, 0, 0 };
    card (7, 4);   // serial
    card (3, 4);   // settings
    blob.insert (blob.end(), { 1, 0 });
    name ("Net/ThemeName");
    card (0, 4);
    // The length of "Adwaita"; the zero after the text pads it to 8.
    card (7, 4);
    for (char c : std::string ("Adwaita"))
        blob.push_back (uint8_t (c));
    blob.push_back (0);
    blob.insert (blob.end(), { 2, 0 });
    name ("Gtk/Colour");
    card (0, 4);
    card (0x1111, 2); card (0x2222, 2); card (0x3333, 2); card (0xffff, 2);
    blob.insert (blob.end(), { 0, 0 });
    // The integer comes last, so a reader must step over the padded string and the colour
    // correctly to find it, and a blob cut by one byte loses part of its value.
    name ("Gdk/WindowScalingFactor");
    card (0, 4);
    card (uint32_t (scalingFactor), 4);
    return blob;
}
} // namespace

TEST (DesktopScale, TheFirstSettingThatIsSetWins)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The checks below are EXPECTs, so a failing row does not keep the later ones from
        // running.
        const auto choice = tevra::chooseDesktopScale (c.settings);
        EXPECT_EQ (choice.source, c.source);
        EXPECT_DOUBLE_EQ (choice.scale, c.scale);
    }
}

TEST (DesktopScale, JuceIsLeftAloneWhereItFollowsTheDesktopItself)
{
    // The factor is the chosen scale divided by JUCE's own, so that both together give the choice:
    // 3.0 over 1.0 is 3, and 1.0 over 2.0 is 0.5. With no source the factor stays 1, though the
    // division would give 0.5. This table hides the file's cases.
    const struct
    {
        tevra::ScaleChoice choice;
        double juceScale, factor;
    } cases[] = {
        { { ScaleSource::none, 1.0 }, 2.0, 1.0 },        // JUCE's own guess stays
        { { ScaleSource::xsettings, 2.0 }, 2.0, 1.0 },   // JUCE reads XSETTINGS itself
        { { ScaleSource::xftDpi, 2.0 }, 1.0, 2.0 },
        { { ScaleSource::xftDpi, 1.5 }, 1.0, 1.5 },
        { { ScaleSource::xftDpi, 1.0 }, 2.0, 0.5 },      // the stated 1x over JUCE's guess of 2
        { { ScaleSource::gdkScale, 2.0 }, 2.0, 1.0 },
        { { ScaleSource::gdkScale, 3.0 }, 1.0, 3.0 },
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (tevra::globalScaleFactorFor (c.choice, c.juceScale), c.factor);
}

TEST (DesktopScale, XSettingsIntegersAreReadInEitherByteOrder)
{
    for (bool bigEndian : { false, true })
    {
        SCOPED_TRACE (bigEndian ? "MSB first" : "LSB first");
        const auto blob = xsettingsBlob (bigEndian, 2);
        // Read in the wrong byte order, the 2 would come out as 33554432.
        EXPECT_EQ (tevra::xsettingsInteger (blob, "Gdk/WindowScalingFactor"), 2);
        EXPECT_EQ (tevra::xsettingsInteger (blob, "Gdk/UnscaledDPI"), std::nullopt);
        EXPECT_EQ (tevra::xsettingsInteger (blob, "Net/ThemeName"), std::nullopt);   // a string
    }
}

TEST (DesktopScale, ACutXSettingsBlobGivesNothing)
{
    const auto blob = xsettingsBlob (false, 2);
    // The whole blob is 112 bytes. The cuts leave nothing, part of the 12-byte header, part of the
    // first setting's name, and all but the last byte of the value looked for.
    for (size_t size : { size_t (0), size_t (8), size_t (20), blob.size() - 1 })
        EXPECT_EQ (tevra::xsettingsInteger ({ blob.begin(), blob.begin() + long (size) }, "Gdk/WindowScalingFactor"),
                   std::nullopt) << size;
}
