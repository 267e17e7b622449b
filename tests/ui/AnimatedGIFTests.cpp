/*
 * Checks the GIF decoder, the component that plays its frames, and the search for the busy
 * picture. Decoder tests build a small file in memory with GifBuilder, pass it through decode()
 * and compare the 32-bit pixels read by rawPixels() with values worked out by hand. Component
 * tests drive timerCallback() and painting directly, so no test waits for real time to pass. The
 * file search tests share a fixture that gives them a temporary folder and removes it afterwards.
 * Expected pixels are either opaque colours or 0, which stands for transparent black.
 */
#include "GifBuilder.h"
#include "GifReference.h"
#include "JuceTestSupport.h"
#include "ui/AnimatedGIF.h"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

namespace
{
// Sets alpha to 255, so opaque (0x00ff00) is 0xff00ff00. This keeps opaque black, 0xff000000,
// distinct from the 0 of a pixel that was left unwritten.
constexpr std::uint32_t opaque (std::uint32_t rgb) { return 0xff000000u | rgb; }

const GifBuilder::Colours fourColours { 0xff0000, 0x00ff00, 0x0000ff, 0xffffff };
const GifBuilder::Colours eightColours { 0x000000, 0x111111, 0x222222, 0x333333, 0x444444, 0x555555, 0x666666, 0x777777 };

// The stream refers to the bytes without copying them, which is enough because the loader is done
// with them before this returns. The returned images are reference-counted and so outlive the
// loader.
juce::Array<juce::Image> decode (const GifBuilder::Bytes& bytes)
{
    juce::MemoryInputStream stream (bytes.data(), bytes.size(), false);
    auto loader = std::make_unique<AnimatedGIFLoader> (stream);
    return loader->frames;
}

// Turns colour indices into expected pixels. The lookup is unchecked, so an index must be smaller
// than the palette's size.
std::vector<std::uint32_t> mapped (const std::vector<int>& indices, const std::vector<std::uint32_t>& palette)
{
    std::vector<std::uint32_t> out;
    for (int i : indices)
        out.push_back (palette[(size_t) i]);
    return out;
}

// Counts up and wraps at modulo: ramp (6, 4) gives 0, 1, 2, 3, 0, 1.
std::vector<int> ramp (int count, int modulo)
{
    std::vector<int> v;
    for (int i = 0; i < count; ++i)
        v.push_back (i % modulo);
    return v;
}

// Frame f is filled with colour f, so the frames can be told apart. A negative loop count leaves
// the loop extension out altogether, while 0 would still write one.
GifBuilder::Bytes threeFrameGif (int loops)
{
    GifBuilder gif (4, 4, fourColours);
    if (loops >= 0)
        gif.loopCount (loops);
    for (int f = 0; f < 3; ++f)
        gif.image (4, 4, std::vector<int> (16, f));
    return gif.finish();
}

// Asks for a software image, so that the pixels lie in ordinary memory whatever the platform's
// native image type is.
juce::Image solid (int w, int h, juce::Colour colour)
{
    juce::Image image (juce::Image::ARGB, w, h, true, juce::SoftwareImageType());
    image.clear (image.getBounds(), colour);
    return image;
}
} // namespace

//==============================================================================
TEST (AnimatedGIFLoader, DecodesPixelsThroughTheGlobalTable)
{
    // Five columns with four repeating colours shift the pattern by one in each row: row 1 starts
    // with index 1 and row 2 with index 2. A row read with the wrong width would therefore show
    // up.
    const auto pixels = ramp (5 * 3, 4);
    const auto frames = decode (GifBuilder (5, 3, fourColours).image (5, 3, pixels).finish());

    ASSERT_EQ (frames.size(), 1);
    EXPECT_EQ (frames[0].getWidth(), 5);
    EXPECT_EQ (frames[0].getHeight(), 3);
    EXPECT_EQ (rawPixels (frames[0]), mapped (pixels, { opaque (0xff0000), opaque (0x00ff00), opaque (0x0000ff), opaque (0xffffff) }));

    // The same colours as JUCE reads them.
    EXPECT_EQ (frames[0].getPixelAt (0, 0), juce::Colours::red);
    // Pixel (2, 0) has index 2, which is blue. Red and blue together would reveal swapped colour
    // channels.
    EXPECT_EQ (frames[0].getPixelAt (2, 0), juce::Colours::blue);
}

// The palette carries over from frame to frame: a local table overwrites the entries it has and
// leaves the others as they were.
TEST (AnimatedGIFLoader, LaterFramesKeepTheColoursOfEarlierTables)
{
    // Frame 2 rewrites entries 0 and 1; frame 3 has no table of its own.
    const auto bytes = GifBuilder (2, 2, fourColours)
                           .image (2, 2, { 0, 1, 2, 3 })
                           .image (2, 2, { 0, 1, 0, 1 }, 2, false, { 0x00ffff, 0xff00ff })
                           .image (2, 2, { 0, 1, 2, 3 })
                           .finish();
    const auto frames = decode (bytes);

    ASSERT_EQ (frames.size(), 3);
    // Entries 0 and 1 come from frame 2's local table, entries 2 and 3 still from the global one.
    const std::vector<std::uint32_t> third { opaque (0x00ffff), opaque (0xff00ff), opaque (0x0000ff), opaque (0xffffff) };
    EXPECT_EQ (rawPixels (frames[2]), third);
}

TEST (AnimatedGIFLoader, IndicesNoTableDefinedAreTransparentBlack)
{
    // The file has neither a global nor a local table, so indices 0 and 3 both find a palette
    // entry that was never set.
    const auto frames = decode (GifBuilder (2, 1).image (2, 1, { 0, 3 }).finish());

    ASSERT_EQ (frames.size(), 1);
    EXPECT_EQ (rawPixels (frames[0]), (std::vector<std::uint32_t> { 0, 0 }));
}

// Once a control block has named a transparent index, it holds for the frames that follow, even
// when a later table gives that entry a colour again.
TEST (AnimatedGIFLoader, TransparentIndexStaysSetForLaterFrames)
{
    // Pixel i has index i here, so got[5] below is the transparent entry and got[4] its opaque
    // neighbour.
    const auto pixels = ramp (8, 8);
    const auto bytes = GifBuilder (8, 1, eightColours)
                           .graphicControl (5)
                           .image (8, 1, pixels, 3)
                           .image (8, 1, pixels, 3)                           // no control block
                           .graphicControl (-1)                               // flag clear: no change
                           .image (8, 1, pixels, 3, false, eightColours)     // table rewrites entry 5
                           .finish();
    const auto frames = decode (bytes);

    ASSERT_EQ (frames.size(), 3);
    for (const auto& frame : frames)
    {
        // In the third frame entry 5 is rewritten as 0x555555 and must still come out as 0.
        // Checking entry 4 as well rules out a frame that is wholly transparent.
        const auto got = rawPixels (frame);
        EXPECT_EQ (got[5], 0u);
        EXPECT_EQ (got[4], opaque (0x444444));
    }
}

// Interlaced data holds rows 0, 8, 16..., then 4, 12..., then 2, 6, 10..., then 1, 3, 5.... A pass
// whose first row lies below the image is skipped, as the second one is at height 3.
TEST (AnimatedGIFLoader, InterlacedRowsComeInFourPasses)
{
    // Images are one pixel wide, so a stored pixel is a whole row. For height 10 the third stored
    // value, 2, belongs to row 4, and expectedRows[4] is 2.
    struct Case { int height; std::vector<int> storedRows; std::vector<int> expectedRows; };
    const Case cases[] = {
        { 3, { 0, 1, 2 }, { 0, 2, 1 } },                              // rows 0, 2, 1
        { 1, { 3, 1, 2 }, { 3 } },                                    // only row 0, then the frame ends
        { 10, { 0, 1, 2, 3, 0, 1, 2, 3, 0, 1 }, { 0, 1, 3, 2, 2, 3, 0, 0, 1, 1 } },   // rows 0, 8, 4, 2, 6, 1, 3, 5, 7, 9
    };

    for (const auto& c : cases)
    {
        const auto frames = decode (GifBuilder (1, c.height, fourColours).image (1, c.height, c.storedRows, 2, true).finish());
        ASSERT_EQ (frames.size(), 1);

        // Maps the pixels back to colour indices to make a failure readable. Whatever is not red,
        // green or blue counts as 3.
        std::vector<int> rows;
        for (auto pixel : rawPixels (frames[0]))
            rows.push_back (pixel == opaque (0xff0000) ? 0 : pixel == opaque (0x00ff00) ? 1 : pixel == opaque (0x0000ff) ? 2 : 3);
        EXPECT_EQ (rows, c.expectedRows) << "height " << c.height;
    }
}

// A frame smaller than the screen is neither padded to the screen's size nor moved to its position
// in the file.
TEST (AnimatedGIFLoader, FramesKeepTheirOwnSize)
{
    const auto frames = decode (GifBuilder (6, 6, fourColours)
                                    .image (6, 6, ramp (36, 4))
                                    .image (2, 3, ramp (6, 4))
                                    .finish());
    ASSERT_EQ (frames.size(), 2);
    // The descriptor holds the position (3, 5), yet the bounds start at (0, 0).
    EXPECT_EQ (frames[1].getBounds(), juce::Rectangle<int> (0, 0, 2, 3));
}

// One file has no extension block and the other has a loop count of 1. Both must give the same
// three frames.
TEST (AnimatedGIFLoader, ExtensionsAndLoopCountChangeNothing)
{
    const auto plain = decode (threeFrameGif (-1));
    const auto looped = decode (threeFrameGif (1));

    ASSERT_EQ (plain.size(), 3);
    ASSERT_EQ (looped.size(), 3);
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ (rawPixels (plain[f]), rawPixels (looped[f]));
}

TEST (AnimatedGIFLoader, HeaderFaultsYieldNoFrames)
{
    // The unchanged file must decode first. Otherwise the empty results below could come from
    // something other than the changed byte.
    const auto good = GifBuilder (2, 2, fourColours).image (2, 2, { 0, 1, 2, 3 }).finish();
    ASSERT_EQ (decode (good).size(), 1);
    EXPECT_EQ (decode (GifBuilder (2, 2, fourColours, "GIF87a").image (2, 2, { 0, 1, 2, 3 }).finish()).size(), 1);

    // Copies the good file and changes one byte. Width is at bytes 6 and 7 and height at 8 and 9,
    // low byte first. Both are 2 here, so clearing the low byte makes the whole value 0. The
    // header takes 13 bytes, which makes 12 one too few.
    auto withByte = [&] (size_t index, std::uint8_t value) { auto b = good; b[index] = value; return b; };
    const GifBuilder::Bytes faulty[] = {
        withByte (3, '9'),                                 // "GIF99a"
        withByte (6, 0),                                   // screen width 0
        withByte (8, 0),                                   // screen height 0
        GifBuilder::Bytes (good.begin(), good.begin() + 12),   // header cut short
        {},
    };

    for (const auto& bytes : faulty)
        EXPECT_TRUE (decode (bytes).isEmpty());
}

// Each case puts a damaged frame before a good one. The damaged frame must still be returned with
// the pixels decoded up to the fault and 0 for the rest, and the decoder must find the start of
// the next block.
TEST (AnimatedGIFLoader, BadFramesEndAndDecodingGoesOn)
{
    const GifBuilder::Colours table = fourColours;
    const auto good = std::vector<int> { 0, 1, 2, 3 };
    const std::vector<std::uint32_t> goodPixels { opaque (0xff0000), opaque (0x00ff00), opaque (0x0000ff), opaque (0xffffff) };

    // Codes (min size 2): 0, then 7 twice while undefined makes entry 7 its own prefix;
    // decoding 7 once more finds the loop.
    const std::vector<std::pair<int, int>> selfPrefix { { 4, 3 }, { 0, 3 }, { 7, 3 }, { 7, 3 }, { 7, 4 }, { 0, 4 }, { 5, 4 } };
    // Codes (min size 3): 0, then 12, 11, 12 while undefined make entries 11 and 12 each
    // other's prefix; decoding 11 follows that loop until the stack is full.
    const std::vector<std::pair<int, int>> prefixLoop { { 8, 4 }, { 0, 4 }, { 12, 4 }, { 11, 4 }, { 12, 4 }, { 11, 4 }, { 9, 4 } };
    // Min size 9: root code 300 is a pixel value outside the palette.
    const std::vector<std::pair<int, int>> bigValue { { 512, 10 }, { 1, 10 }, { 300, 10 }, { 2, 10 }, { 513, 10 } };

    // badFramePixels covers the whole damaged frame. In "value 300" pixel 0 has colour 1, then 300
    // ends the frame, so the code 2 after it is not drawn. In "end code first" the 2 after end
    // code 5 is likewise left out.
    struct Case { const char* name; GifBuilder::Bytes bytes; std::vector<std::uint32_t> badFramePixels; };
    const Case cases[] = {
        { "code size 12", GifBuilder (2, 2, table).descriptor (2, 2).raw ({ 12, 2, 0xff, 0xff, 0 })
                                                     .image (2, 2, good).finish(), { 0, 0, 0, 0 } },
        { "self prefix", GifBuilder (10, 1, table).imageWithCodes (10, 1, selfPrefix, 2).image (2, 2, good).finish(),
          { goodPixels[0], goodPixels[0], goodPixels[0], goodPixels[0], goodPixels[0], goodPixels[0], 0, 0, 0, 0 } },
        { "prefix loop", GifBuilder (12, 1, table).imageWithCodes (12, 1, prefixLoop, 3).image (2, 2, good).finish(),
          { goodPixels[0], goodPixels[0], goodPixels[0], goodPixels[0], goodPixels[0],
            goodPixels[0], goodPixels[0], goodPixels[0], goodPixels[0], goodPixels[0], 0, 0 } },
        { "value 300", GifBuilder (4, 1, table).imageWithCodes (4, 1, bigValue, 9).image (2, 2, good).finish(),
          { goodPixels[1], 0, 0, 0 } },
        { "data stops early", GifBuilder (4, 1, table).imageWithCodes (4, 1, { { 4, 3 }, { 2, 3 } }, 2).image (2, 2, good).finish(),
          { goodPixels[2], 0, 0, 0 } },
        { "end code first", GifBuilder (4, 1, table).imageWithCodes (4, 1, { { 4, 3 }, { 1, 3 }, { 5, 3 }, { 2, 3 } }, 2)
                                                      .image (2, 2, good).finish(),
          { goodPixels[1], 0, 0, 0 } },
    };

    for (const auto& c : cases)
    {
        const auto frames = decode (c.bytes);
        // Both frames have to be there before they are indexed below, so this check ends the test
        // when it fails.
        ASSERT_EQ (frames.size(), 2) << c.name;
        EXPECT_EQ (rawPixels (frames[0]), c.badFramePixels) << c.name;
        EXPECT_EQ (rawPixels (frames[1]), goodPixels) << c.name;
    }
}

// A frame with no width or no height adds no image, but its data must be stepped over to reach the
// next block. One of the two empty frames carries data, the other just the code size and the
// terminator.
TEST (AnimatedGIFLoader, ZeroSizedFramesAreSkipped)
{
    const auto bytes = GifBuilder (2, 2, fourColours)
                           .image (2, 2, { 0, 1, 2, 3 })
                           .descriptor (0, 5).raw ({ 2, 2, 0x4c, 0x01, 0 })
                           .descriptor (5, 0).raw ({ 2, 0 })
                           .image (2, 2, { 3, 2, 1, 0 })
                           .finish();
    const auto frames = decode (bytes);

    ASSERT_EQ (frames.size(), 2);
    // White is index 3, the first pixel of the last image, which proves that the second result is
    // that image and not an empty frame.
    EXPECT_EQ (rawPixels (frames[1])[0], opaque (0xffffff));
}

// 65535 x 65535 is 4294836225 pixels, more than a 32-bit int can count and about 17 GB at four
// bytes each. Decoding stops there: the frame before it is kept and the valid one after it is not
// reached.
TEST (AnimatedGIFLoader, OversizedFrameEndsDecoding)
{
    const auto bytes = GifBuilder (2, 2, fourColours)
                           .image (2, 2, { 0, 1, 2, 3 })
                           .imageWithCodes (65535, 65535, { { 4, 3 }, { 0, 3 }, { 5, 3 } }, 2)
                           .image (2, 2, { 0, 1, 2, 3 })
                           .finish();
    EXPECT_EQ (decode (bytes).size(), 1);
}

TEST (AnimatedGIFLoader, DataAfterAFramesLastPixelIsNotReadAsBlocks)
{
    // The codes go on past the last pixel, in bytes that look like block introducers.
    // Code size 7: clear, 0, 1 fill the first sub-block; the next one holds three more
    // codes and the end code.
    const auto bytes = GifBuilder (2, 1, fourColours)
                           .descriptor (2, 1).raw ({ 7, 3, 0x80, 0x00, 0x01, 4, 0x2c, 0x3b, 0x2c, 0x81, 0 })
                           .image (2, 2, { 0, 1, 2, 3 })
                           .finish();

    // 0x2c and 0x3b are the bytes that descriptor() and finish() write to start an image and to
    // end the file. Taking them for blocks would lose or corrupt the second image, so the rest of
    // the sub-blocks must be skipped first.
    EXPECT_EQ (decode (bytes).size(), 2);
}

// Cuts the file at every possible length, from empty to one byte short, and requires that no cut
// yields wrong pixels.
TEST (AnimatedGIFLoader, TruncatedFileKeepsWhatWasDecoded)
{
    const auto full = GifBuilder (20, 20, fourColours)
                          .image (20, 20, ramp (400, 4))
                          .image (20, 20, ramp (400, 3))
                          .finish();
    const auto complete = decode (full);
    ASSERT_EQ (complete.size(), 2);
    // The second image uses colours 0 to 2, all opaque, so no expected pixel equals the 0 of an
    // unwritten one. The count of matching pixels below relies on this.
    const auto second = rawPixels (complete[1]);

    for (size_t length = 0; length < full.size(); ++length)
    {
        const auto frames = decode (GifBuilder::Bytes (full.begin(), full.begin() + (long) length));
        ASSERT_LE (frames.size(), 2);

        if (frames.size() == 2)
        {
            // A second frame can exist only when the data of the first was read to its end, so the
            // first must be complete.
            EXPECT_EQ (rawPixels (frames[0]), rawPixels (complete[0]));

            // A prefix of the pixels is written, the rest is transparent black.
            const auto got = rawPixels (frames[1]);
            // Counts the pixels that match from the start. The first that differs marks where the
            // data ran out, and from there on only 0 is allowed.
            size_t written = 0;
            while (written < got.size() && got[written] == second[written])
                ++written;
            for (size_t i = written; i < got.size(); ++i)
                ASSERT_EQ (got[i], 0u) << "length " << length << ", pixel " << i;
        }
    }
}

//==============================================================================
TEST (AnimatedGIFComponent, SingleFrameStopsTheTimerOnItsFirstTick)
{
    AnimatedGIFComponent component;
    component.setFrames ({ solid (2, 2, juce::Colours::red) });
    // The timer must be running before the tick, or the check that it has stopped would pass
    // without proving anything.
    component.startTimer (50);

    component.timerCallback();

    EXPECT_EQ (component.currentFrame, 0);
    EXPECT_FALSE (component.isTimerRunning());
}

// Covers a component without pictures, for example when loadBusyIndicatorFrames() found nothing.
TEST (AnimatedGIFComponent, NoFramesStopsTheTimerAndDrawsNothing)
{
    AnimatedGIFComponent component;
    component.setBounds (0, 0, 50, 50);
    component.startTimer (50);
    component.timerCallback();
    EXPECT_FALSE (component.isTimerRunning());

    // The canvas starts out transparent, so anything drawn over its middle would change the
    // sampled pixel.
    juce::Image canvas (juce::Image::ARGB, 50, 50, true, juce::SoftwareImageType());
    juce::Graphics g (canvas);
    component.paint (g);
    EXPECT_EQ (canvas.getPixelAt (25, 25).getARGB(), 0u);
}

// The file asks for one loop, but playback goes on. Seven ticks pass the end twice: the third and
// the sixth tick bring frame 0 back.
TEST (AnimatedGIFComponent, AnimationRepeatsWhateverTheLoopCount)
{
    const auto frames = decode (threeFrameGif (1));
    ASSERT_EQ (frames.size(), 3);

    AnimatedGIFComponent component;
    component.setFrames (frames);
    component.startTimer (50);

    std::vector<int> shown;
    for (int tick = 0; tick < 7; ++tick)
    {
        component.timerCallback();
        shown.push_back (component.currentFrame);
    }

    EXPECT_EQ (shown, (std::vector<int> { 1, 2, 0, 1, 2, 0, 1 }));
    EXPECT_TRUE (component.isTimerRunning());
    component.stopTimer();
}

// The scale comes from the first frame and is used for the others too, so a picture does not
// change size as it plays.
TEST (AnimatedGIFComponent, FramesAreDrawnAtTheFirstFramesScaleFromTheTopLeft)
{
    // First frame 10 x 10 into a 20 x 20 component: scale 2.
    AnimatedGIFComponent component;
    component.setFrames ({ solid (10, 10, juce::Colours::red), solid (5, 5, juce::Colours::blue), solid (15, 15, juce::Colours::lime) });
    component.setBounds (0, 0, 20, 20);

    // Samples are canvas points with their expected ARGB values. At scale 2 the 5 x 5 frame covers
    // 10 x 10 pixels: (8, 8) is blue, while (12, 3) and (3, 12) stay empty.
    struct Case { int frame; std::vector<std::pair<juce::Point<int>, juce::uint32>> samples; };
    const Case cases[] = {
        { 0, { { { 1, 1 }, 0xffff0000 }, { { 18, 18 }, 0xffff0000 } } },
        { 1, { { { 1, 1 }, 0xff0000ff }, { { 8, 8 }, 0xff0000ff }, { { 12, 3 }, 0 }, { { 3, 12 }, 0 }, { { 18, 18 }, 0 } } },
        { 2, { { { 1, 1 }, 0xff00ff00 }, { { 18, 18 }, 0xff00ff00 } } },   // cropped to 10 x 10
        { 3, { { { 1, 1 }, 0 } } },                                        // past the end: nothing
    };

    for (const auto& c : cases)
    {
        // Sets the frame directly and takes a new canvas for each case, so nothing drawn for an
        // earlier frame can be sampled.
        component.currentFrame = c.frame;
        juce::Image canvas (juce::Image::ARGB, 20, 20, true, juce::SoftwareImageType());
        {
            // The inner scope destroys the graphics context before the pixels are read.
            juce::Graphics g (canvas);
            // Low quality picks the nearest pixel without blending, so the samples near the edges
            // have exact colours.
            g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
            component.paintEntireComponent (g, false);
        }

        for (const auto& [point, argb] : c.samples)
            EXPECT_EQ (canvas.getPixelAt (point.x, point.y).getARGB(), argb) << "frame " << c.frame << " at " << point.toString();
    }
}

//==============================================================================
class BusyIndicatorFiles : public ::testing::Test
{
protected:
    // A failed assertion here keeps the test body from running without its folder.
    void SetUp() override { ASSERT_TRUE (folder.createDirectory()); }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File beside() const { return folder.getChildFile ("ajax-loader.gif"); }
    juce::File inBundle() const { return folder.getChildFile ("TEVRA-Programmer.app/Contents/Resources/ajax-loader.gif"); }

    // The files differ in their number of frames, which lets a test see from the result's size
    // which one was loaded. A failed assertion leaves just this function, not the calling test.
    static void write (const juce::File& file, int frameCount)
    {
        GifBuilder gif (2, 2, fourColours);
        for (int f = 0; f < frameCount; ++f)
            gif.image (2, 2, { 0, 1, 2, 3 });
        const auto bytes = gif.finish();
        // The bundle path lies several folders deep, and they must exist before the file can be
        // written.
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
    }

    // One folder per process: CTest runs each test in a process of its own, several at once, and
    // a name that is only free when looked at is taken by two of them.
    const juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                  .getNonexistentChildFile ("busy-indicator-" + juce::String (static_cast<int> (getpid())), {});
};

// One frame means the file beside the application was chosen, two would mean the one in the
// bundle.
TEST_F (BusyIndicatorFiles, FileBesideTheApplicationComesFirst)
{
    write (beside(), 1);
    write (inBundle(), 2);
    EXPECT_EQ (loadBusyIndicatorFrames (folder).size(), 1);
}

TEST_F (BusyIndicatorFiles, FileInTheBundleIsUsedWhenAlone)
{
    write (inBundle(), 2);
    EXPECT_EQ (loadBusyIndicatorFrames (folder).size(), 2);
}

TEST_F (BusyIndicatorFiles, NoFileOrADirectoryGivesNoFrames)
{
    EXPECT_TRUE (loadBusyIndicatorFrames (folder).isEmpty());

    // A directory in the first place is still chosen, and cannot be read.
    write (inBundle(), 2);
    // Creates a directory with the picture's own name. The result stays empty although the bundle
    // holds a readable file: the choice goes by existence, and a failed read does not move on to
    // the next place.
    ASSERT_TRUE (beside().createDirectory());
    EXPECT_TRUE (loadBusyIndicatorFrames (folder).isEmpty());
}

// The real picture needs more than one frame, since a single frame stops the timer on its first
// tick.
TEST_F (BusyIndicatorFiles, ShippedPictureAnimates)
{
    ASSERT_TRUE (juce::File (TEVRA_BUSY_GIF).copyFileTo (beside()));
    EXPECT_GT (loadBusyIndicatorFrames (folder).size(), 1);
}
