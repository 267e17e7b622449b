/*
 * Appends to one byte vector in call order, so calls must follow the order of a GIF file: the
 * constructor writes the header, graphicControl() goes before the image it applies to, and
 * finish() comes last. image() codes its pixels and hands them to imageWithCodes(), which packs
 * the codes and splits them into sub-blocks. descriptor() and raw() give access to the same steps
 * for damaged files. Nothing is checked, so a test can write invalid data on purpose.
 */
#pragma once

// Writes small GIF files block by block for tests. Pixel data is LZW-coded with root
// codes only (a clear code whenever the code width would grow), which every decoder
// must read; hand-made code sequences can be packed as they are.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The block methods return the builder itself, so calls can be chained on a temporary. finish()
// returns a copy of the bytes.
class GifBuilder
{
public:
    using Bytes = std::vector<std::uint8_t>;
    using Colours = std::vector<std::uint32_t>;   // 0xRRGGBB; a power of two from 2 to 256 entries

    // The signature must have at least six characters, of which six are copied. Without a table
    // the flag byte is 0; with four colours it is 0x80 | 1 = 0x81.
    explicit GifBuilder (int screenWidth, int screenHeight, const Colours& globalTable = {},
                         const char* signature = "GIF89a")
    {
        bytes.insert (bytes.end(), signature, signature + 6);
        add16 (screenWidth);
        add16 (screenHeight);
        bytes.push_back ((std::uint8_t) (globalTable.empty() ? 0 : 0x80 | tableBits (globalTable)));
        bytes.push_back (0);
        bytes.push_back (0);
        addTable (globalTable);
    }

    // A negative index clears the transparency flag and stores index 0, which a decoder must then
    // ignore.
    GifBuilder& graphicControl (int transparentIndex)
    {
        bytes.insert (bytes.end(), { 0x21, 0xf9, 4, (std::uint8_t) (transparentIndex >= 0 ? 1 : 0), 10, 0,
                                     (std::uint8_t) (transparentIndex >= 0 ? transparentIndex : 0), 0 });
        return *this;
    }

    // The count is stored low byte first: 300 becomes 44, 1.
    GifBuilder& loopCount (int count)
    {
        const char* id = "NETSCAPE2.0";
        bytes.insert (bytes.end(), { 0x21, 0xff, 11 });
        bytes.insert (bytes.end(), id, id + 11);
        bytes.insert (bytes.end(), { 3, 1, (std::uint8_t) (count & 0xff), (std::uint8_t) (count >> 8), 0 });
        return *this;
    }

    // The text goes into a single sub-block with a one-byte length, so it must have 1 to 255
    // characters.
    GifBuilder& comment (const std::string& text)
    {
        bytes.insert (bytes.end(), { 0x21, 0xfe, (std::uint8_t) text.size() });
        bytes.insert (bytes.end(), text.begin(), text.end());
        bytes.push_back (0);
        return *this;
    }

    // An image whose pixels (colour indices, in the order they are stored) are coded.
    GifBuilder& image (int width, int height, const std::vector<int>& pixels, int minCodeSize = 2,
                       bool interlaced = false, const Colours& localTable = {})
    {
        // Pixels must be below 1 << minCodeSize. With size 2, the values 4 and 5 would be read as
        // the clear and end codes.
        return imageWithCodes (width, height, encodeRoots (pixels, minCodeSize), minCodeSize, interlaced, localTable);
    }

    // An image whose data are the given codes, each with its bit width.
    GifBuilder& imageWithCodes (int width, int height, const std::vector<std::pair<int, int>>& codes,
                                int minCodeSize, bool interlaced = false, const Colours& localTable = {})
    {
        descriptor (width, height, interlaced, localTable);
        bytes.push_back ((std::uint8_t) minCodeSize);
        addSubBlocks (pack (codes));
        return *this;
    }

    // Writes no code size and no data. A caller that uses it directly must add both, for instance
    // with raw().
    GifBuilder& descriptor (int width, int height, bool interlaced = false, const Colours& localTable = {})
    {
        bytes.push_back (0x2c);
        add16 (3);   // the position is ignored by the decoder
        add16 (5);
        add16 (width);
        add16 (height);
        // Bit 7 announces a local table, bit 6 interlacing, and the low bits give the table size:
        // eight colours and interlaced make 0x80 | 2 | 0x40 = 0xc2.
        bytes.push_back ((std::uint8_t) ((localTable.empty() ? 0 : 0x80 | tableBits (localTable)) | (interlaced ? 0x40 : 0)));
        addTable (localTable);
        return *this;
    }

    GifBuilder& raw (const Bytes& more)
    {
        bytes.insert (bytes.end(), more.begin(), more.end());
        return *this;
    }

    // A sub-block's length is one byte, so 600 bytes are split into 255, 255 and 90. The closing 0
    // ends the list, and for empty data it is all that is written.
    GifBuilder& addSubBlocks (const Bytes& data)
    {
        for (size_t i = 0; i < data.size(); i += 255)
        {
            const size_t n = std::min<size_t> (255, data.size() - i);
            bytes.push_back ((std::uint8_t) n);
            bytes.insert (bytes.end(), data.begin() + (long) i, data.begin() + (long) (i + n));
        }
        bytes.push_back (0);
        return *this;
    }

    Bytes finish()
    {
        bytes.push_back (0x3b);
        return bytes;
    }

    // Root codes only: a clear code first and again before the decoder would widen codes.
    static std::vector<std::pair<int, int>> encodeRoots (const std::vector<int>& pixels, int minCodeSize)
    {
        // For size 2: clear is 4, end is 5, the first free entry is 6 and codes are 3 bits wide.
        const int clear = 1 << minCodeSize, width = minCodeSize + 1;
        std::vector<std::pair<int, int>> codes { { clear, width } };
        int nextFree = clear + 2;
        bool first = true;

        for (int p : pixels)
        {
            // Clears one entry before the table reaches the width limit. With size 2, two pixels
            // bring nextFree to 7, and 7 + 1 >= 8 puts a clear code before the third.
            if (! first && nextFree + 1 >= 2 * clear)
            {
                codes.push_back ({ clear, width });
                nextFree = clear + 2;
                first = true;
            }

            codes.push_back ({ p, width });
            // The first code after a clear has no predecessor, so the decoder adds no entry for
            // it.
            if (! first)
                ++nextFree;
            first = false;
        }

        codes.push_back ({ clear + 1, width });
        return codes;
    }

    // Packs codes from the lowest bit up. Codes 4, 2, 5 of 3 bits give 4 + (2 << 3) + (5 << 6) =
    // 0x154, stored as 0x54, 0x01. A code must fit its width, or it would spill into the next one.
    static Bytes pack (const std::vector<std::pair<int, int>>& codes)
    {
        Bytes out;
        std::uint32_t accumulator = 0;
        int bits = 0;

        for (auto [code, width] : codes)
        {
            accumulator |= (std::uint32_t) code << bits;
            bits += width;
            while (bits >= 8)
            {
                out.push_back ((std::uint8_t) accumulator);
                accumulator >>= 8;
                bits -= 8;
            }
        }

        if (bits > 0)
            out.push_back ((std::uint8_t) accumulator);

        return out;
    }

private:
    void add16 (int value)
    {
        bytes.push_back ((std::uint8_t) (value & 0xff));
        bytes.push_back ((std::uint8_t) ((value >> 8) & 0xff));
    }

    // The format stores n for a table of 2 << n colours: 2 gives 0, 4 gives 1, 256 gives 7.
    static int tableBits (const Colours& table)
    {
        int bits = 0;
        while ((2u << bits) < table.size())
            ++bits;
        return bits;
    }

    void addTable (const Colours& table)
    {
        for (auto c : table)
            bytes.insert (bytes.end(), { (std::uint8_t) (c >> 16), (std::uint8_t) (c >> 8), (std::uint8_t) c });
    }

    Bytes bytes;
};
