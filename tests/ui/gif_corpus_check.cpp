// Decodes every GIF named on the command line (files, or folders searched recursively)
// with both AnimatedGIFLoader and giflib and counts the frames whose pixels agree.

#include "GifReference.h"

#include <cstdio>

// Gathers the whole file list first, then compares the files in turn, adding each result to the
// counters that the summary and the exit code use.
int main (int argc, char** argv)
{
    juce::Array<juce::File> files;

    for (int i = 1; i < argc; ++i)
    {
        // A relative argument is resolved against the working directory; an absolute one is taken
        // as it is.
        const juce::File path (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[i])));

        if (path.isDirectory())
            files.addArray (path.findChildFiles (juce::File::findFiles, true, "*.gif;*.GIF"));
        else if (path.existsAsFile())
            files.add (path);
    }

    int matchedFrames = 0, totalFrames = 0, filesChecked = 0, filesRefused = 0, filesDiffering = 0;

    for (const auto& file : files)
    {
        juce::MemoryBlock data;
        // A file that cannot be read is passed over without entering the counters.
        if (! file.loadFileAsData (data))
            continue;

        const auto result = compareWithGiflib (data.getData(), data.getSize());

        if (! result)
        {
            ++filesRefused;
            std::printf ("refused by giflib: %s\n", file.getFullPathName().toRawUTF8());
            continue;
        }

        ++filesChecked;
        matchedFrames += result->matched;
        totalFrames += result->total;

        // A file counts once here, however many of its frames differ.
        if (! result->firstMismatch.empty())
        {
            ++filesDiffering;
            std::printf ("DIFFERS %s: %s\n", file.getFullPathName().toRawUTF8(), result->firstMismatch.c_str());
        }
    }

    std::printf ("%d of %d frames match giflib in %d files (%d files differ; %d files refused by giflib, not counted)\n",
                 matchedFrames, totalFrames, filesChecked, filesDiffering, filesRefused);

    // Requires at least one compared file, so an empty corpus, or one that giflib refuses
    // throughout, gives exit code 1.
    return filesDiffering == 0 && filesChecked > 0 ? 0 : 1;
}
