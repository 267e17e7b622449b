/*
 * Decodes GIFs with giflib to get reference pixels for AnimatedGIFLoader. GiflibDecode reads the
 * whole file from memory in its constructor, and mapToArgb() then turns the colour indices into
 * ARGB under the rules the loader follows, with one palette and one transparent index carried
 * through all frames. compareWithGiflib() runs both decoders on the same bytes, reads the loader's
 * images through rawPixels() and counts the frames that agree.
 */
#include "GifReference.h"

#include "ui/AnimatedGIF.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

// The data are not copied, but DGifSlurp reads them to the end here, so they need to live no
// longer than this call. giflib gets the address of the source member and hands it back to
// readFromMemory() as UserData.
GiflibDecode::GiflibDecode (const void* data, size_t size)
    : source { static_cast<const unsigned char*> (data), size, 0 }
{
    int status = 0;
    gif = DGifOpen (&source, &GiflibDecode::readFromMemory, &status);

    if (gif == nullptr)
    {
        error = GifErrorString (status);
        return;
    }

    if (DGifSlurp (gif) != GIF_OK)
    {
        // The error must be fetched before closing, which frees the object it is stored in. The
        // null pointer then keeps the destructor from closing it again.
        error = GifErrorString (gif->Error);
        DGifCloseFile (gif, &status);
        gif = nullptr;
    }
}

GiflibDecode::~GiflibDecode()
{
    int status = 0;
    if (gif != nullptr)
        DGifCloseFile (gif, &status);
}

// Near the end of the data it delivers what is left and returns that smaller count, which giflib
// takes as a failed read. A negative request counts as 0, as the cast would otherwise make it
// huge.
int GiflibDecode::readFromMemory (GifFileType* file, unsigned char* destination, int wanted)
{
    auto& src = *static_cast<Source*> (file->UserData);
    const auto count = std::min ((size_t) std::max (wanted, 0), src.size - src.position);
    std::memcpy (destination, src.data + src.position, count);
    src.position += count;
    return (int) count;
}

int GiflibDecode::frameCount() const
{
    return gif != nullptr ? gif->ImageCount : 0;
}

// Overwrites as many entries as the map has and leaves the rest, so a two-colour map changes
// entries 0 and 1. Without a map the palette stays as it is.
static void writeColourMap (std::uint32_t* palette, const ColorMapObject* map)
{
    if (map == nullptr)
        return;

    for (int i = 0; i < std::min (map->ColorCount, 256); ++i)
        palette[i] = 0xff000000u | ((std::uint32_t) map->Colors[i].Red << 16)
                                 | ((std::uint32_t) map->Colors[i].Green << 8)
                                 | (std::uint32_t) map->Colors[i].Blue;
}

std::vector<ReferenceFrame> GiflibDecode::mapToArgb() const
{
    std::vector<ReferenceFrame> result;
    if (gif == nullptr)
        return result;

    // Palette and transparent index live outside the loop because later frames inherit them.
    // Entries no table has set stay 0, transparent black.
    std::uint32_t palette[256] = {};
    int transparentIndex = -1;
    writeColourMap (palette, gif->SColorMap);

    for (int f = 0; f < gif->ImageCount; ++f)
    {
        const SavedImage& image = gif->SavedImages[f];

        for (int e = 0; e < image.ExtensionBlockCount; ++e)
        {
            const ExtensionBlock& block = image.ExtensionBlocks[e];
            // Bit 0 of the first byte says whether the index in byte 3 is valid. A block without
            // it leaves the earlier index in force.
            if (block.Function == GRAPHICS_EXT_FUNC_CODE && block.ByteCount >= 4 && (block.Bytes[0] & 1) != 0)
                transparentIndex = block.Bytes[3];
        }

        writeColourMap (palette, image.ImageDesc.ColorMap);

        // This comes after the extensions and the colour map have been applied, so an empty frame
        // still affects the frames behind it.
        if (image.ImageDesc.Width <= 0 || image.ImageDesc.Height <= 0)
            continue;

        // Must follow writeColourMap(), since a local table may have just given this entry a
        // colour again.
        if (transparentIndex >= 0)
            palette[transparentIndex] = 0;

        ReferenceFrame frame;
        frame.width = image.ImageDesc.Width;
        frame.height = image.ImageDesc.Height;
        const size_t count = (size_t) frame.width * (size_t) frame.height;
        frame.argb.resize (count);

        // Raster values are single bytes, so they cannot exceed the 256 entries of the palette.
        for (size_t i = 0; i < count; ++i)
            frame.argb[i] = palette[image.RasterBits[i]];

        result.push_back (std::move (frame));
    }

    return result;
}

// Expects an image with four bytes per pixel. It copies row by row because rows in memory may be
// longer than the visible width.
std::vector<std::uint32_t> rawPixels (const juce::Image& image)
{
    std::vector<std::uint32_t> pixels ((size_t) image.getWidth() * (size_t) image.getHeight());
    const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::readOnly);

    for (int y = 0; y < image.getHeight(); ++y)
        std::memcpy (pixels.data() + (size_t) y * (size_t) image.getWidth(),
                     bitmap.getLinePointer (y), (size_t) image.getWidth() * 4);

    return pixels;
}

// Returns no value when giflib refuses the file, which a caller can tell apart from frames that
// differ.
std::optional<FrameComparison> compareWithGiflib (const void* data, size_t size)
{
    GiflibDecode reference (data, size);
    if (! reference.ok())
        return std::nullopt;

    const auto expected = reference.mapToArgb();

    juce::MemoryInputStream stream (data, size, false);
    auto loader = std::make_unique<AnimatedGIFLoader> (stream);
    const auto& frames = loader->frames;

    FrameComparison comparison;
    comparison.total = (int) expected.size();

    // Keeps the first message and drops later ones, so a differing frame count, tested first,
    // takes precedence.
    auto mismatch = [&comparison] (const std::string& text)
    {
        if (comparison.firstMismatch.empty())
            comparison.firstMismatch = text;
    };

    if (frames.size() != (int) expected.size())
        mismatch ("frame count " + std::to_string (frames.size()) + ", giflib " + std::to_string (expected.size()));

    for (size_t f = 0; f < expected.size() && (int) f < frames.size(); ++f)
    {
        const auto& image = frames.getReference ((int) f);
        const auto& want = expected[f];
        const auto where = "frame " + std::to_string (f) + ": ";

        // Sizes must agree before the pixels are compared: std::mismatch gets no end for the
        // second range and would run past it if the loader's image were larger.
        if (image.getWidth() != want.width || image.getHeight() != want.height)
        {
            mismatch (where + "size " + std::to_string (image.getWidth()) + "x" + std::to_string (image.getHeight())
                      + ", giflib " + std::to_string (want.width) + "x" + std::to_string (want.height));
            continue;
        }

        const auto got = rawPixels (image);
        const auto differs = std::mismatch (got.begin(), got.end(), want.argb.begin());

        if (differs.first != got.end())
        {
            // Turns the position into coordinates: with width 5, index 7 is pixel (2, 1).
            const auto index = (size_t) (differs.first - got.begin());
            char text[160];
            std::snprintf (text, sizeof (text), "pixel (%d, %d) is %08x, giflib %08x",
                           (int) (index % (size_t) want.width), (int) (index / (size_t) want.width),
                           (unsigned) *differs.first, (unsigned) *differs.second);
            mismatch (where + text);
            continue;
        }

        ++comparison.matched;
    }

    return comparison;
}
