#include "app/Fonts.h"

#include <fontconfig/fontconfig.h>
#include <cstdio>

namespace
{
// Faces in order of preference; Noto Sans CJK SC has a true bold weight.
const char* const preferredFaces[] = { "Noto Sans CJK SC", "WenQuanYi Micro Hei", "Noto Serif CJK SC", "AR PL UMing CN" };

// Every file fontconfig knows for this family (regular and bold are separate files or
// faces inside one .ttc collection).
juce::StringArray findFontFiles (const char* family)
{
    juce::StringArray files;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString (pattern, FC_FAMILY, reinterpret_cast<const FcChar8*> (family));
    FcObjectSet* objects = FcObjectSetBuild (FC_FILE, FC_FAMILY, nullptr);

    if (FcFontSet* set = FcFontList (nullptr, pattern, objects))
    {
        for (int i = 0; i < set->nfont; ++i)
        {
            FcChar8* file = nullptr;
            if (FcPatternGetString (set->fonts[i], FC_FILE, 0, &file) == FcResultMatch && file != nullptr)
                files.addIfNotAlreadyThere (juce::String::fromUTF8 (reinterpret_cast<const char*> (file)));
        }
        FcFontSetDestroy (set);
    }

    FcObjectSetDestroy (objects);
    FcPatternDestroy (pattern);
    return files;
}

// JUCE's font scan skips .ttc collections, so expose each file under a name it accepts,
// in a per-user cache folder (JUCE opens the faces lazily, so the links must stay).
juce::File linkFolderFor (const juce::StringArray& files)
{
    auto cacheHome = juce::SystemStats::getEnvironmentVariable ("XDG_CACHE_HOME", {});
    auto base = juce::File::isAbsolutePath (cacheHome) ? juce::File (cacheHome)
                                                      : juce::File ("~/.cache");
    auto folder = base.getChildFile ("TevraProgrammer").getChildFile ("fonts");
    if (! folder.createDirectory())
        return {};

    for (auto& path : files)
    {
        juce::File source (path);
        auto ext = source.getFileExtension().toLowerCase();
        auto link = folder.getChildFile (source.getFileNameWithoutExtension() + (ext == ".ttf" ? ".ttf" : ".otf"));
        if (link.isSymbolicLink() && link.getLinkedTarget() == source)
            continue;
        if (! source.createSymbolicLink (link, true))
            return {};
    }
    return folder;
}
} // namespace

juce::String installDefaultCjkTypeface (juce::LookAndFeel& lookAndFeel)
{
    if (! FcInit())
    {
        std::fprintf (stderr, "TevraProgrammer: fontconfig unavailable, Chinese text may not render\n");
        return {};
    }

    for (auto* family : preferredFaces)
    {
        auto files = findFontFiles (family);
        if (files.isEmpty())
            continue;

        auto folder = linkFolderFor (files);
        if (folder == juce::File())
            continue;

        juce::Typeface::scanFolderForFonts (folder);

        if (family != preferredFaces[0])
            std::fprintf (stderr, "TevraProgrammer: \"%s\" not installed, using \"%s\" for Chinese text\n",
                          preferredFaces[0], family);

        lookAndFeel.setDefaultSansSerifTypefaceName (family);
        return family;
    }

    std::fprintf (stderr, "TevraProgrammer: no CJK font found (install fonts-noto-cjk); Chinese text will not render\n");
    return {};
}
