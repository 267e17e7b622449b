// A firmware image of pseudo-random bytes, the same for the same size and seed, shared by the
// suites that write images to the emulated instruments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> patternImage (size_t size, unsigned seed = 1)
{
    std::vector<uint8_t> image (size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& byte : image)
    {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<uint8_t> (x >> 24);
    }
    return image;
}
