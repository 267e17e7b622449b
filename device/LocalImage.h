// A local image file as the front ends write it: read whole, to its end, into a buffer the caller
// owns, never beyond what the target can take plus one byte, and refused when it changes while it
// is read. The window and tevra-flash both read dropped or named files through here, so the
// same file gets the same answer from both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tevra
{
// An image is held in memory whole: no range of these instruments comes near this, and a range
// table that claims more (up to 8 GiB) never makes a front end allocate that much.
constexpr uint64_t maxImageBytes = uint64_t (256) << 20;

// What a target that claims `bytes` can take from a file.
inline uint64_t imageCapacity (uint64_t bytes) { return bytes < maxImageBytes ? bytes : maxImageBytes; }

enum class ImageReadResult
{
    read,        // the image holds the file's content, size bytes
    tooLarge,    // more than the capacity (or more than memory allows); size as below
    changed,     // its size or time changed while it was read: not one file's content at one moment
    unreadable,  // a read failed, or it is not a file that may be read here
    stopped,     // shouldStop said so
};

struct ImageRead
{
    ImageReadResult result = ImageReadResult::unreadable;
    // read: the image's size. tooLarge: the size it is known to have; with sizeAtLeast it holds
    // more than size - 1 bytes (a pipe or a device is read no further than that, and a buffer
    // the memory cannot give is told as capacity + 1 bytes).
    uint64_t size = 0;
    bool sizeAtLeast = false;
};

// Sets the caller's buffer to `size` bytes, keeping what it held, and returns its data; nullptr
// when the memory cannot be had. The reader calls it as it learns the size, last with the size read.
using ImageBuffer = std::function<uint8_t* (size_t size)>;

class LocalImageFile
{
public:
    LocalImageFile() = default;
    LocalImageFile (const LocalImageFile&) = delete;
    LocalImageFile& operator= (const LocalImageFile&) = delete;
    ~LocalImageFile();

    // false when it cannot be opened or is a folder (errno says why: EISDIR for a folder). With regularOnly anything but a regular file
    // is refused too, and opening never waits (a FIFO has no writer to wait for). Otherwise a FIFO
    // waits here for its writer, as it does for any reader, until shouldStop says so.
    bool open (const std::string& path, bool regularOnly = false, const std::function<bool()>& shouldStop = {});

    // The file's content now, into buffer, when it holds at most capacity bytes. A regular file
    // that fstat says is larger is refused by that alone; any other is read to its end, and its
    // size and time are taken again after the read.
    ImageRead read (uint64_t capacity, const ImageBuffer& buffer, const std::function<bool()>& shouldStop = {});

private:
    int fd = -1;
};
} // namespace tevra
