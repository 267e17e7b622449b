#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/LoopTimer.h"

// Plays a list of frames in a loop, one frame per timer tick. The first frame's full
// area fills the component; other frames are drawn at the same scale from the top-left
// corner. No background is painted. Hiding it stops the animation.
class AnimatedGIFComponent : public juce::Component,
                             public tevra::LoopTimer
{
public:
    AnimatedGIFComponent() = default;
    ~AnimatedGIFComponent() override = default;

    void setFrames (const juce::Array<juce::Image>& newFrames);

    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;
    void visibilityChanged() override;

    int currentFrame = 0;
    juce::Array<juce::Image> frames;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AnimatedGIFComponent)
};

// Decodes every frame of a GIF87a/GIF89a stream in one pass. Each frame is an ARGB image
// of the frame's own size; the file's colour tables all write into one palette that later
// frames keep using, and a transparent index once set stays in force for the whole file.
// Frame delays, positions, disposal methods and loop counts are ignored. Clear codes in a
// row clear the table once, and an end code ends its frame wherever it comes, right after a
// clear code too; the frame's remaining pixels stay transparent black.
//
// Malformed data never makes it read or write outside its tables: a frame with an
// unusable code size, a pixel value outside the palette or a broken code chain ends
// early (its unwritten pixels stay transparent black) and decoding goes on with the next
// block; a frame without area is skipped. A frame larger than maxFramePixels, or one
// that would take the file's frames past maxTotalPixels, ends the decoding.
class AnimatedGIFLoader
{
public:
    // Decodes the whole stream; the result is in `frames`, possibly empty.
    explicit AnimatedGIFLoader (juce::InputStream& in);

    juce::Array<juce::Image> frames;

    static constexpr juce::int64 maxFramePixels = 4096 * 4096;      // 64 MiB of ARGB
    static constexpr juce::int64 maxTotalPixels = 4 * maxFramePixels;

private:
    enum FrameEnd { endOfData = -1, badData = -2, endOfImage = -3 };

    void readHeaderAndBlocks();
    bool readExtension();                  // false: stop decoding
    bool readImage();                      // false: stop decoding
    void readColourTable (int entries);
    void decodePixels (juce::Image& image, bool interlaced);
    void initialiseLzw();
    void resetTables();
    int decodeNextString();                // fills the stack; false-like negative at the frame's end
    int startAfterClear();                 // the first string of the data or after a clear code
    int readCode();
    bool readSubBlock();                   // false when no further bits can come
    void skipRemainingSubBlocks();
    bool skipSubBlocks();                  // false at the end of the stream

    juce::InputStream& input;

    juce::uint32 palette[256];
    int transparentIndex = -1;
    juce::int64 totalPixels = 0;

    int minCodeSize = 0, codeWidth = 0, clearCode = 0, endCode = 0;
    int nextFreeCode = 0, codeWidthLimit = 0, firstPixel = 0, previousCode = 0;
    int prefix[4096];
    int suffix[4096];
    int stack[8192];
    int stackSize = 0;

    juce::uint8 buffer[260];
    int bitPosition = 0, bitCount = 0, bufferEnd = 0;
    bool atStartOfData = false, dataFinished = false;

    JUCE_DECLARE_NON_COPYABLE (AnimatedGIFLoader)
};

// The busy indicator's frames: "ajax-loader.gif" beside the application, else the one in
// the resources of a "TEVRA-Programmer.app" bundle there. Empty when neither can be read.
juce::Array<juce::Image> loadBusyIndicatorFrames (const juce::File& baseFolder);
