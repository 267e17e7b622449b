// libFuzzer entry point for the busy indicator's GIF decoder.

#include "ui/AnimatedGIF.h"

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    juce::MemoryInputStream stream (data, size, false);
    auto loader = std::make_unique<AnimatedGIFLoader> (stream);

    // Read the first and last row of every frame back: a frame the decoder mis-sized or
    // left without pixel data shows up here.
    std::uint32_t sum = 0;
    for (const auto& frame : loader->frames)
    {
        const juce::Image::BitmapData bitmap (frame, juce::Image::BitmapData::readOnly);
        for (int y : { 0, frame.getHeight() - 1 })
        {
            const auto* line = reinterpret_cast<const std::uint32_t*> (bitmap.getLinePointer (y));
            for (int x = 0; x < frame.getWidth(); ++x)
                sum += line[x];
        }
    }

    volatile std::uint32_t sink = sum;
    (void) sink;
    return 0;
}
