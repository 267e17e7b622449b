// An image to write, from the catalogue or a local file, and its way to and from the disk.
#pragma once

#include <juce_core/juce_core.h>

#include "device/LocalImage.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tevra::cli
{
using tevra::ImageReadResult;

struct ImageFile
{
    juce::MemoryBlock image;
    std::string version;  // the catalogue's; empty for a local file

    // A local file too large for every target it was meant for is not read: the image stays
    // empty and this is the size it is known to have (sizeAtLeast: it holds more than that).
    uint64_t unreadSize = 0;
    bool sizeAtLeast = false;

    uint64_t size() const { return unreadSize > 0 ? unreadSize : image.getSize(); }
    std::string name;     // the catalogue file's name (from its address); empty for a local file
    std::string sha256;   // a local file's, once read
};

// A local image file, opened (so that a wrong path is found before any instrument is touched)
// and read only once the targets' capacity is known (device/LocalImage.h).
class LocalFile
{
public:
    // false when it cannot be opened or is a folder. A FIFO waits here for its writer, as it
    // does for any reader; a stop signal ends the wait (false, with interrupted set).
    bool open (const std::string& path);

    // The file's content now into into.image, straight into the buffer the write reads, when it
    // holds at most capacity bytes; too large (or more than memory allows): into says the size it
    // is known to have, and the result is tooLarge. changed: it changed while it was read.
    ImageReadResult read (uint64_t capacity, ImageFile& into);

    // Why the last open or read failed: an errno value (0 when none is known).
    int error() const { return lastError; }

private:
    LocalImageFile file;
    int lastError = 0;
};

// The data as the file at path, whole or not at all: written to a new file beside it (a name that
// exists is never opened, nor a link followed), synced, then renamed into place. candidate gives
// the temporary names to try (tests); by default random ones beside path.
bool writeWholeFile (const std::string& path, const juce::MemoryBlock& data,
                     const std::function<std::string()>& candidate = {});
} // namespace tevra::cli
