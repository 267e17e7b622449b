// An image to write, from the catalogue or a local file, and its way to and from the disk.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>

namespace tevra::cli
{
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
};

// A local image file, opened (so that a wrong path is found before any instrument is touched)
// and read only once the targets' capacity is known: a file too large for them is refused by
// what fstat says, before anything is read or allocated.
class LocalFile
{
public:
    LocalFile() = default;
    LocalFile (const LocalFile&) = delete;
    LocalFile& operator= (const LocalFile&) = delete;
    ~LocalFile();

    // false when it cannot be opened or is a folder. A FIFO waits here for its writer, as it
    // does for any reader; a stop signal ends the wait (false, with interrupted set).
    bool open (const std::string& path);

    // The file into into.image, straight into the buffer the write reads, when it holds at most
    // capacity bytes; otherwise into says the size it is known to have. A regular file's size is
    // fstat's; a pipe or a device (or a file that claims 0 bytes, as /proc's do) is read no
    // further than capacity + 1 bytes. false: a read failed, or a stop signal ended it.
    bool read (uint64_t capacity, ImageFile& into);

private:
    bool readStream (uint64_t capacity, ImageFile& into);

    int fd = -1;
    uint64_t statSize = 0;  // a regular file's; 0 for anything else
};

// The data as the file at path, whole or not at all.
bool writeWholeFile (const std::string& path, const juce::MemoryBlock& data);
} // namespace tevra::cli
