// Decode throughput of the busy indicator's GIF decoder (ARGB frames) against giflib's
// DGifSlurp (colour indices only) and against DGifSlurp followed by the same palette
// mapping to ARGB, over the GIFs named on the command line (files or folders).

#include "GifReference.h"
#include "ui/AnimatedGIF.h"

#include <gif_lib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace
{
// A view of one GIF held in memory. The bytes belong to the caller and must outlive the decode;
// readInput keeps position at or below size, so the subtraction there cannot wrap.
struct Input { const unsigned char* data; size_t size, position; };

int readInput (GifFileType* gif, GifByteType* destination, int wanted)
{
    auto& in = *static_cast<Input*> (gif->UserData);
    // Near the end giflib gets fewer bytes than it asked for, which it treats as a failed read.
    // With size 100, position 90 and wanted 20, this copies 10 bytes and moves position to 100;
    // the next call returns 0.
    const auto count = std::min ((size_t) wanted, in.size - in.position);
    std::memcpy (destination, in.data + in.position, count);
    in.position += count;
    return (int) count;
}

struct Totals { long long frames = 0, pixels = 0; };

Totals decodeOurs (const std::vector<juce::MemoryBlock>& files)
{
    Totals t;
    for (const auto& file : files)
    {
        // The false makes the stream read the block in place, so no copy of the file is timed.
        juce::MemoryInputStream stream (file.getData(), file.getSize(), false);
        // The loader dies at the end of each file's turn, so the timed pass includes freeing its
        // frames as well as building them.
        auto loader = std::make_unique<AnimatedGIFLoader> (stream);
        for (const auto& frame : loader->frames)
        {
            ++t.frames;
            t.pixels += (long long) frame.getWidth() * frame.getHeight();
        }
    }
    return t;
}

Totals decodeGiflib (const std::vector<juce::MemoryBlock>& files)
{
    Totals t;
    for (const auto& file : files)
    {
        // A fresh Input starts each file at byte 0 in each pass. giflib keeps its address as
        // UserData, so it has to live until DGifCloseFile.
        Input in { static_cast<const unsigned char*> (file.getData()), file.getSize(), 0 };
        int error = 0;
        GifFileType* gif = DGifOpen (&in, readInput, &error);
        if (gif == nullptr)
            continue;

        if (DGifSlurp (gif) == GIF_OK)
            for (int i = 0; i < gif->ImageCount; ++i)
            {
                ++t.frames;
                // ImageDesc is the rectangle stored for that one image, which in a GIF may be
                // smaller than the canvas. The cast comes first so that the product is computed in
                // 64 bits.
                t.pixels += (long long) gif->SavedImages[i].ImageDesc.Width * gif->SavedImages[i].ImageDesc.Height;
            }

        // Runs after a failed slurp too, and frees SavedImages, so the counts are taken before it.
        DGifCloseFile (gif, &error);
    }
    return t;
}

Totals decodeGiflibToArgb (const std::vector<juce::MemoryBlock>& files)
{
    Totals t;
    for (const auto& file : files)
    {
        GiflibDecode decode (file.getData(), file.getSize());
        for (const auto& frame : decode.mapToArgb())
        {
            ++t.frames;
            t.pixels += (long long) frame.width * frame.height;
        }
    }
    return t;
}

// Best of several rounds, each at least `minimumSeconds` long.
double secondsPerPass (const std::function<Totals()>& pass, Totals& totals, double minimumSeconds)
{
    // Larger than a real time per pass, so the first round replaces it.
    double best = 1e30;
    for (int round = 0; round < 5; ++round)
    {
        int passes = 0;
        const auto start = std::chrono::steady_clock::now();
        double elapsed = 0;
        // The body runs at least once, so the division below never sees zero passes. With 0.15 s
        // per pass and a minimum of 0.4 s, a round makes three passes and yields 0.45 / 3 = 0.15
        // s.
        do
        {
            // Assigned, not added up: totals describe a single pass, which the rates in main rely
            // on.
            totals = pass();
            ++passes;
            elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        }
        while (elapsed < minimumSeconds);

        // The minimum is kept because interference from the rest of the system makes a round
        // slower, not faster.
        best = std::min (best, elapsed / passes);
    }
    return best;
}
} // namespace

int main (int argc, char** argv)
{
    juce::Array<juce::File> paths;
    for (int i = 1; i < argc; ++i)
    {
        // getChildFile returns an absolute argument as it is and resolves a relative one against
        // the working directory.
        const juce::File path (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[i])));
        if (path.isDirectory())
            paths.addArray (path.findChildFiles (juce::File::findFiles, true, "*.gif;*.GIF"));
        else if (path.existsAsFile())
            paths.add (path);
    }

    // Also reached when arguments were given but none led to a GIF or an existing file.
    if (paths.isEmpty())
    {
        paths.addArray (juce::File (TEVRA_GIF_CORPUS_DIR).findChildFiles (juce::File::findFiles, false, "*.gif"));
        paths.add (juce::File (TEVRA_BUSY_GIF));
    }

    // Only files both decoders accept, so that both decode the same frames.
    std::vector<juce::MemoryBlock> files;
    long long bytes = 0;
    for (const auto& path : paths)
    {
        juce::MemoryBlock data;
        if (path.loadFileAsData (data) && GiflibDecode (data.getData(), data.getSize()).ok())
        {
            // The size has to be read before the block is moved into the list.
            bytes += (long long) data.getSize();
            files.push_back (std::move (data));
        }
    }

    Totals ours, giflib, giflibArgb;
    const double oursSeconds = secondsPerPass ([&] { return decodeOurs (files); }, ours, 0.4);
    const double giflibSeconds = secondsPerPass ([&] { return decodeGiflib (files); }, giflib, 0.4);
    const double giflibArgbSeconds = secondsPerPass ([&] { return decodeGiflibToArgb (files); }, giflibArgb, 0.4);

    // Both numbers belong to one pass, so dividing them gives the rate: 500 frames in 0.25 s print
    // as 2000 frames/s.
    auto report = [] (const char* name, const Totals& t, double seconds)
    {
        std::printf ("%-36s %10.0f frames/s %9.1f MPixel/s  (%.2f ms per pass)\n",
                     name, (double) t.frames / seconds, (double) t.pixels / seconds / 1e6, seconds * 1e3);
    };

    std::printf ("%zu files, %lld bytes, %lld frames, %.2f MPixel per pass (giflib: %lld frames)\n",
                 files.size(), bytes, ours.frames, (double) ours.pixels / 1e6, giflib.frames);
    report ("AnimatedGIFLoader (ARGB images)", ours, oursSeconds);
    report ("giflib DGifSlurp (indices)", giflib, giflibSeconds);
    report ("giflib DGifSlurp + palette to ARGB", giflibArgb, giflibArgbSeconds);
    // Times are divided the other way round to give a ratio of speeds: 20 ms for giflib and 10 ms
    // for ours print 2.00, so above 1 ours is faster.
    std::printf ("speed ratio, ours / giflib indices: %.2f\n", giflibSeconds / oursSeconds);
    std::printf ("speed ratio, ours / giflib + ARGB:  %.2f\n", giflibArgbSeconds / oursSeconds);
    return 0;
}
