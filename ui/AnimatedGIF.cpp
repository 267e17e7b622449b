#include "ui/AnimatedGIF.h"

#include <cstring>
#include <memory>

//==============================================================================
void AnimatedGIFComponent::setFrames (const juce::Array<juce::Image>& newFrames)
{
    frames = newFrames;
}

void AnimatedGIFComponent::paint (juce::Graphics& g)
{
    if (frames.isEmpty() || currentFrame < 0 || currentFrame >= frames.size())
        return;

    // Every frame shares the first frame's scale, so smaller frames sit top-left.
    auto& first = frames.getReference (0);
    g.drawImage (frames.getReference (currentFrame),
                 0, 0, getWidth(), getHeight(),
                 0, 0, first.getWidth(), first.getHeight());
}

void AnimatedGIFComponent::resized()
{
}

void AnimatedGIFComponent::visibilityChanged()
{
    if (! isVisible())
        stopTimer();
}

void AnimatedGIFComponent::timerCallback()
{
    if (frames.size() > 1)
    {
        currentFrame = (currentFrame + 1) % frames.size();
        repaint();
    }
    else
    {
        currentFrame = 0;
        stopTimer();
    }
}

//==============================================================================
namespace
{
constexpr int tableSize = 4096;
constexpr int stackCapacity = 8192;

bool readByte (juce::InputStream& in, int& value)
{
    juce::uint8 byte = 0;
    if (in.read (&byte, 1) != 1)
        return false;
    value = byte;
    return true;
}

int littleEndian16 (const juce::uint8* bytes)
{
    return bytes[0] | (bytes[1] << 8);
}
} // namespace

AnimatedGIFLoader::AnimatedGIFLoader (juce::InputStream& in)
    : input (in)
{
    std::memset (palette, 0, sizeof (palette));
    std::memset (prefix, 0, sizeof (prefix));
    std::memset (suffix, 0, sizeof (suffix));
    std::memset (buffer, 0, sizeof (buffer));
    readHeaderAndBlocks();
}

void AnimatedGIFLoader::readHeaderAndBlocks()
{
    char signature[6];
    if (input.read (signature, 6) != 6
        || (std::memcmp (signature, "GIF87a", 6) != 0 && std::memcmp (signature, "GIF89a", 6) != 0))
        return;

    juce::uint8 screen[7];
    if (input.read (screen, 7) != 7 || littleEndian16 (screen) == 0 || littleEndian16 (screen + 2) == 0)
        return;

    const int flags = screen[4];
    if ((flags & 0x80) != 0)
        readColourTable (2 << (flags & 7));

    for (;;)
    {
        int introducer = 0;
        if (! readByte (input, introducer) || introducer == 0x3b)
            return;

        if (introducer == 0x21)
        {
            if (! readExtension())
                return;
        }
        else if (introducer == 0x2c)
        {
            if (! readImage())
                return;
        }
        // Anything else is padding between blocks.
    }
}

void AnimatedGIFLoader::readColourTable (int entries)
{
    juce::uint8 rgb[256 * 3];
    const int bytesRead = input.read (rgb, entries * 3);

    for (int i = 0; i < entries && (i + 1) * 3 <= bytesRead; ++i)
        palette[i] = 0xff000000u | ((juce::uint32) rgb[i * 3] << 16)
                                 | ((juce::uint32) rgb[i * 3 + 1] << 8)
                                 | (juce::uint32) rgb[i * 3 + 2];
}

bool AnimatedGIFLoader::readExtension()
{
    int label = 0;
    if (! readByte (input, label))
        return false;

    if (label == 0xf9)
    {
        int size = 0;
        if (! readByte (input, size))
            return true;

        // A first sub-block of size 0 is already the extension's terminator.
        if (size == 0)
            return true;

        juce::uint8 block[256] = {};
        if (input.read (block, size) != size)
            return true;

        if ((block[0] & 1) != 0 && size >= 4)
            transparentIndex = block[3];
    }

    return skipSubBlocks();
}

bool AnimatedGIFLoader::skipSubBlocks()
{
    juce::uint8 block[256];

    for (;;)
    {
        int size = 0;
        if (! readByte (input, size))
            return false;
        if (size == 0)
            return true;
        if (input.read (block, size) != size)
            return false;
    }
}

bool AnimatedGIFLoader::readImage()
{
    juce::uint8 descriptor[9];
    if (input.read (descriptor, 9) != 9)
        return true;

    const int width = littleEndian16 (descriptor + 4);
    const int height = littleEndian16 (descriptor + 6);
    const int flags = descriptor[8];

    if ((flags & 0x80) != 0)
        readColourTable (2 << (flags & 7));

    if (width == 0 || height == 0)
    {
        // Nothing to show: pass over its data and go on.
        int ignoredCodeSize = 0;
        return readByte (input, ignoredCodeSize) && skipSubBlocks();
    }

    const auto pixels = (juce::int64) width * height;
    if (pixels > maxFramePixels || totalPixels + pixels > maxTotalPixels)
        return false;

    totalPixels += pixels;

    juce::Image image (juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    frames.add (image);

    int codeSize = 0;
    if (! readByte (input, codeSize))
        return true;

    // Codes are at most 12 bits wide, so larger minimum sizes cannot be decoded.
    if (codeSize > 11)
        return skipSubBlocks();

    minCodeSize = codeSize;
    initialiseLzw();

    if (transparentIndex >= 0)
        palette[transparentIndex] = 0;

    decodePixels (image, (flags & 0x40) != 0);
    skipRemainingSubBlocks();
    return true;
}

void AnimatedGIFLoader::initialiseLzw()
{
    // Entries past both the previous frame's root codes and its next free code were
    // never written, and are still 0.
    const int previouslyUsed = juce::jmax (clearCode, nextFreeCode);

    codeWidth = minCodeSize + 1;
    clearCode = 1 << minCodeSize;
    endCode = clearCode + 1;
    nextFreeCode = clearCode + 2;
    codeWidthLimit = 2 * clearCode;

    for (int i = 0; i < clearCode; ++i)
    {
        prefix[i] = 0;
        suffix[i] = i;
    }

    for (int i = clearCode; i < previouslyUsed; ++i)
        prefix[i] = suffix[i] = 0;

    stackSize = 0;
    bitPosition = 0;
    bitCount = 0;
    bufferEnd = 2;
    buffer[0] = buffer[1] = 0;
    dataFinished = false;
    atStartOfData = true;
}

void AnimatedGIFLoader::resetTables()
{
    // Only entries from the clear code up to the next free code can have been written.
    for (int i = clearCode; i < nextFreeCode; ++i)
        prefix[i] = suffix[i] = 0;

    codeWidth = minCodeSize + 1;
    codeWidthLimit = 2 * clearCode;
    nextFreeCode = clearCode + 2;
    stackSize = 0;
}

bool AnimatedGIFLoader::readSubBlock()
{
    // The unread bits of the previous sub-block (fewer than 12) live in its last two bytes.
    buffer[0] = buffer[bufferEnd - 2];
    buffer[1] = buffer[bufferEnd - 1];

    int size = 0;
    if (! readByte (input, size) || (size > 0 && input.read (buffer + 2, size) != size))
    {
        dataFinished = true;
        return false;
    }

    if (size == 0)
        dataFinished = true;

    bitPosition = bitPosition - bitCount + 16;
    bitCount = (2 + size) * 8;
    bufferEnd = 2 + size;
    return true;
}

int AnimatedGIFLoader::readCode()
{
    while (bitPosition + codeWidth > bitCount)
        if (dataFinished || ! readSubBlock())
            return endOfData;

    // bitPosition + codeWidth <= bitCount <= 257 * 8, so these three bytes lie in the buffer.
    const int byte = bitPosition >> 3;
    const auto bits = (juce::uint32) buffer[byte]
                    | ((juce::uint32) buffer[byte + 1] << 8)
                    | ((juce::uint32) buffer[byte + 2] << 16);

    const int code = (int) ((bits >> (bitPosition & 7)) & ((1u << codeWidth) - 1));
    bitPosition += codeWidth;
    return code;
}

void AnimatedGIFLoader::skipRemainingSubBlocks()
{
    if (dataFinished)
        return;

    dataFinished = true;
    skipSubBlocks();
}

int AnimatedGIFLoader::startAfterClear()
{
    // Further clear codes only clear again, and the end code ends the frame here too: neither
    // is a pixel.
    int code;
    do
    {
        resetTables();
        code = readCode();
    }
    while (code == clearCode);

    if (code < 0)
        return code;

    if (code == endCode)
        return endOfImage;

    firstPixel = previousCode = code;
    stack[0] = code;
    stackSize = 1;
    return stackSize;
}

int AnimatedGIFLoader::decodeNextString()
{
    // Called with an empty stack; a local top keeps the pushes in a register.
    int* top = stack;

    if (atStartOfData)
    {
        atStartOfData = false;
        return startAfterClear();
    }

    int code = readCode();
    if (code < 0)
        return code;

    if (code == clearCode)
        return startAfterClear();

    if (code == endCode)
        return endOfImage;

    const int incomingCode = code;

    if (code >= nextFreeCode)
    {
        *top++ = firstPixel;
        code = previousCode;
    }

    // Only malformed data builds a chain longer than the table (a loop through it).
    const int* const lastSlot = stack + stackCapacity - 1;

    while (code >= clearCode)
    {
        if (top >= lastSlot)
            return badData;

        *top++ = suffix[code];

        if (prefix[code] == code)
            return badData;

        code = prefix[code];
    }

    firstPixel = suffix[code];
    *top++ = firstPixel;

    if (nextFreeCode < tableSize)
    {
        prefix[nextFreeCode] = previousCode;
        suffix[nextFreeCode] = firstPixel;

        if (++nextFreeCode == codeWidthLimit && codeWidthLimit < tableSize)
        {
            codeWidthLimit *= 2;
            ++codeWidth;
        }
    }

    previousCode = incomingCode;
    stackSize = (int) (top - stack);
    return stackSize;
}

void AnimatedGIFLoader::decodePixels (juce::Image& image, bool interlaced)
{
    const int width = image.getWidth();
    const int height = image.getHeight();

    juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::writeOnly);

    // Interlaced rows come in four passes: every 8th from 0, every 8th from 4,
    // every 4th from 2, every 2nd from 1.
    static constexpr int passStart[] = { 0, 4, 2, 1 };
    static constexpr int passStep[]  = { 8, 8, 4, 2 };
    const int passes = interlaced ? 4 : 1;

    for (int pass = 0; pass < passes; ++pass)
    {
        const int step = interlaced ? passStep[pass] : 1;

        for (int y = interlaced ? passStart[pass] : 0; y < height; y += step)
        {
            auto* line = reinterpret_cast<juce::uint32*> (bitmap.getLinePointer (y));
            int x = 0;

            while (x < width)
            {
                if (stackSize == 0 && decodeNextString() < 0)
                    return;

                // The stack holds the string in reverse: pop it straight into the row.
                const int count = juce::jmin (stackSize, width - x);
                const int* source = stack + stackSize;
                auto* destination = line + x;

                for (int i = 0; i < count; ++i)
                {
                    const int value = *--source;

                    if ((unsigned int) value > 255u)
                        return;

                    destination[i] = palette[value];
                }

                x += count;
                stackSize -= count;
            }
        }
    }
}

//==============================================================================
juce::Array<juce::Image> loadBusyIndicatorFrames (const juce::File& baseFolder)
{
    const auto besideApplication = baseFolder.getChildFile ("ajax-loader.gif");
    const auto inBundle = baseFolder.getChildFile ("TEVRA-Programmer.app/Contents/Resources/ajax-loader.gif");

    auto chosen = besideApplication;
    if (! besideApplication.exists() && inBundle.exists())
        chosen = inBundle;

    if (! chosen.exists() || chosen.isDirectory())
        return {};

    juce::FileInputStream file (chosen);
    if (! file.openedOk())
        return {};

    // The decoder reads byte by byte between blocks; buffering spares a system call each time.
    juce::BufferedInputStream buffered (file, 8192);
    auto loader = std::make_unique<AnimatedGIFLoader> (buffered);
    return loader->frames;
}
