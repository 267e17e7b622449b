// The LZW control codes inside a frame's data: a clear code is never a pixel, however many
// follow each other, and the end code ends the frame wherever it comes.
#include "GifBuilder.h"
#include "GifReference.h"
#include "ui/AnimatedGIF.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
using Codes = std::vector<std::pair<int, int>>;

// Eight colours under a minimum code size of 2: a clear code (4) or an end code (5) drawn as a
// pixel would show as colour 4 or 5 instead of staying transparent black.
const GifBuilder::Colours eightColours { 0x000000, 0x111111, 0x222222, 0x333333, 0x444444, 0x555555, 0x666666, 0x777777 };
constexpr int clear = 4, end = 5;

constexpr std::uint32_t colour (int index) { return 0xff000000u | (0x111111u * (std::uint32_t) index); }
constexpr std::uint32_t background = 0;

juce::Array<juce::Image> decode (const GifBuilder::Bytes& bytes)
{
    juce::MemoryInputStream stream (bytes.data(), bytes.size(), false);
    auto loader = std::make_unique<AnimatedGIFLoader> (stream);
    return loader->frames;
}

std::vector<std::uint32_t> colours (const std::vector<int>& indices)
{
    std::vector<std::uint32_t> out;
    for (int i : indices)
        out.push_back (colour (i));
    return out;
}
} // namespace

TEST (AnimatedGIFLoaderControlCodes, ClearCodesAreNeverPixelsAndTheEndCodeEndsTheFrame)
{
    // Codes with their widths: after a clear code the table grows by one entry per code after
    // the first, and codes widen to 4 bits once it reaches 8 entries.
    struct Case { const char* name; int width; Codes codes; std::vector<std::uint32_t> pixels; bool complete; };
    const Case cases[] = {
        { "clear at the start", 4, { { clear, 3 }, { 0, 3 }, { 1, 3 }, { 2, 3 }, { 3, 4 }, { end, 4 } },
          colours ({ 0, 1, 2, 3 }), true },
        { "clear at the start and in the middle", 4, { { clear, 3 }, { 0, 3 }, { 1, 3 }, { clear, 3 }, { 2, 3 }, { 3, 3 }, { end, 3 } },
          colours ({ 0, 1, 2, 3 }), true },
        { "no clear at the start", 4, { { 3, 3 }, { 2, 3 }, { 1, 3 }, { 0, 4 }, { end, 4 } },
          colours ({ 3, 2, 1, 0 }), true },
        { "two clears at the start", 4, { { clear, 3 }, { clear, 3 }, { 0, 3 }, { 1, 3 }, { 2, 3 }, { 3, 4 }, { end, 4 } },
          colours ({ 0, 1, 2, 3 }), true },
        { "two clears in the middle", 4, { { clear, 3 }, { 0, 3 }, { 1, 3 }, { clear, 3 }, { clear, 3 }, { 2, 3 }, { 3, 3 }, { end, 3 } },
          colours ({ 0, 1, 2, 3 }), true },
        { "three clears in the middle", 4, { { clear, 3 }, { 0, 3 }, { clear, 3 }, { clear, 3 }, { clear, 3 }, { 1, 3 }, { 2, 3 },
                                             { 3, 3 }, { end, 4 } },
          colours ({ 0, 1, 2, 3 }), true },
        { "two clears once the codes are wider", 5, { { clear, 3 }, { 0, 3 }, { 1, 3 }, { 2, 3 }, { clear, 4 }, { clear, 3 },
                                                      { 3, 3 }, { 0, 3 }, { end, 3 } },
          colours ({ 0, 1, 2, 3, 0 }), true },
        { "end in the middle", 4, { { clear, 3 }, { 0, 3 }, { 1, 3 }, { end, 3 }, { 2, 3 }, { 3, 3 } },
          { colour (0), colour (1), background, background }, false },
        { "clear then end at the start", 4, { { clear, 3 }, { end, 3 }, { 1, 3 }, { 2, 3 } },
          { background, background, background, background }, false },
        { "clear then end in the middle", 4, { { clear, 3 }, { 0, 3 }, { 1, 3 }, { clear, 3 }, { end, 3 }, { 2, 3 }, { 3, 3 } },
          { colour (0), colour (1), background, background }, false },
        { "two clears then end", 4, { { clear, 3 }, { 0, 3 }, { clear, 3 }, { clear, 3 }, { end, 3 }, { 1, 3 } },
          { colour (0), background, background, background }, false },
    };

    for (const auto& c : cases)
    {
        const auto bytes = GifBuilder (c.width, 1, eightColours)
                               .imageWithCodes (c.width, 1, c.codes, 2)
                               .image (2, 2, { 3, 2, 1, 0 })
                               .finish();
        const auto frames = decode (bytes);

        ASSERT_EQ (frames.size(), 2) << c.name;
        EXPECT_EQ (rawPixels (frames[0]), c.pixels) << c.name;
        EXPECT_EQ (rawPixels (frames[1]), colours ({ 3, 2, 1, 0 })) << c.name << ": the next frame";

        // giflib reads the frames that reach their last pixel the same way.
        if (c.complete)
        {
            const auto reference = compareWithGiflib (bytes.data(), bytes.size());
            ASSERT_TRUE (reference.has_value()) << c.name;
            EXPECT_EQ (reference->matched, 2) << c.name << ": " << reference->firstMismatch;
        }
    }
}

TEST (AnimatedGIFLoaderControlCodes, EveryClearCodeDoubledDecodesLikeGiflib)
{
    // An 8 x 8 frame coded with root codes only (a clear code every two pixels), each clear
    // code sent twice.
    std::vector<int> pixels;
    for (int i = 0; i < 64; ++i)
        pixels.push_back ((i * 5 + i / 8) % 4);

    Codes doubled;
    for (const auto& code : GifBuilder::encodeRoots (pixels, 2))
    {
        doubled.push_back (code);
        if (code.first == clear)
            doubled.push_back (code);
    }

    const auto bytes = GifBuilder (8, 8, eightColours).imageWithCodes (8, 8, doubled, 2).finish();
    const auto frames = decode (bytes);

    ASSERT_EQ (frames.size(), 1);
    EXPECT_EQ (rawPixels (frames[0]), colours (pixels));

    const auto reference = compareWithGiflib (bytes.data(), bytes.size());
    ASSERT_TRUE (reference.has_value());
    EXPECT_EQ (reference->total, 1);
    EXPECT_EQ (reference->matched, 1) << reference->firstMismatch;
}
