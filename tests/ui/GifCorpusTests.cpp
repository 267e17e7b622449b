#include "GifReference.h"

#include <gtest/gtest.h>

// Every frame of the committed GIFs (ImageMagick output of many kinds, and the shipped
// busy picture) must equal giflib's decode mapped through the shared palette.
TEST (AnimatedGIFLoaderCorpus, EveryFrameMatchesGiflib)
{
    auto files = juce::File (TEVRA_GIF_CORPUS_DIR).findChildFiles (juce::File::findFiles, false, "*.gif");
    files.add (juce::File (TEVRA_BUSY_GIF));
    ASSERT_GT (files.size(), 5);

    for (const auto& file : files)
    {
        juce::MemoryBlock data;
        ASSERT_TRUE (file.loadFileAsData (data)) << file.getFullPathName();

        const auto result = compareWithGiflib (data.getData(), data.getSize());
        ASSERT_TRUE (result.has_value()) << file.getFileName() << " refused by giflib";
        EXPECT_GT (result->total, 0) << file.getFileName();
        EXPECT_EQ (result->matched, result->total) << file.getFileName() << ": " << result->firstMismatch;
    }
}
