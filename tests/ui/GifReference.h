#pragma once

// giflib as the reference decoder: its raw colour indices are mapped the way the busy
// indicator's decoder maps them (one palette kept across frames, starting transparent
// black; a transparent index that stays set; premultiplied ARGB).

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ReferenceFrame
{
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;   // row by row, premultiplied 0xAARRGGBB
};

struct GiflibFrame
{
    int width = 0, height = 0;
    const unsigned char* indices = nullptr;
};

// Opens and slurps a GIF held in memory; nullopt when giflib refuses it.
class GiflibDecode
{
public:
    GiflibDecode (const void* data, size_t size);
    ~GiflibDecode();

    bool ok() const { return gif != nullptr; }
    int frameCount() const;
    std::string error;

    // The raw decode mapped through the persistent palette and transparency.
    std::vector<ReferenceFrame> mapToArgb() const;

private:
    struct GifFileType* gif = nullptr;
    struct Source { const unsigned char* data; size_t size, position; } source;
    static int readFromMemory (struct GifFileType*, unsigned char*, int);
};

struct FrameComparison
{
    int matched = 0;
    int total = 0;            // frames giflib decoded
    std::string firstMismatch;
};

// Decodes `data` with AnimatedGIFLoader and compares every frame's BitmapData pixels
// with the mapped giflib decode. Frames of width or height 0 are not counted.
std::optional<FrameComparison> compareWithGiflib (const void* data, size_t size);

// The raw pixels of a decoded frame, row by row.
std::vector<std::uint32_t> rawPixels (const juce::Image& image);
