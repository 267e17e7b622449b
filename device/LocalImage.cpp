#include "LocalImage.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tevra
{
namespace
{
bool stopNow (const std::function<bool()>& shouldStop) { return shouldStop && shouldStop(); }

// Bytes read, or -1; a signal that does not stop the reader does not fail the read.
ssize_t readSome (int fd, uint8_t* into, size_t length, const std::function<bool()>& shouldStop)
{
    for (;;)
    {
        const ssize_t n = ::read (fd, into, length);
        if (n >= 0 || errno != EINTR || stopNow (shouldStop))
            return n;
    }
}

bool sameTime (const struct stat& a, const struct stat& b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}
} // namespace

LocalImageFile::~LocalImageFile()
{
    if (fd >= 0)
        ::close (fd);
}

bool LocalImageFile::open (const std::string& path, bool regularOnly, const std::function<bool()>& shouldStop)
{
    const int flags = O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0);
    do
        fd = ::open (path.c_str(), flags);
    while (fd < 0 && errno == EINTR && ! stopNow (shouldStop));

    struct stat status {};
    if (fd < 0 || ::fstat (fd, &status) != 0)
        return false;
    // errno says why, for a message that names the reason.
    if (S_ISDIR (status.st_mode) || (regularOnly && ! S_ISREG (status.st_mode)))
    {
        errno = S_ISDIR (status.st_mode) ? EISDIR : EINVAL;
        return false;
    }

    // Reads of a regular file do not wait; a pipe or a device read from here on may.
    if (regularOnly)
        ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

ImageRead LocalImageFile::read (uint64_t capacity, const ImageBuffer& buffer, const std::function<bool()>& shouldStop)
{
    ImageRead outcome;
    struct stat before {};
    if (fd < 0 || ::fstat (fd, &before) != 0)
        return outcome;

    // /proc's files say 0 bytes: their size is known only by reading, as a pipe's is.
    const bool sized = S_ISREG (before.st_mode) && before.st_size > 0;
    const auto statSize = static_cast<uint64_t> (before.st_size);

    if (sized && statSize > capacity)
        return { ImageReadResult::tooLarge, statSize, false };

    // Memory that cannot be had reads as more than the target takes: it is refused, never written.
    // One byte beyond the capacity tells a file is too large, and /dev/zero or an endless pipe is
    // never held beyond that. An unsized source grows its buffer by doubling.
    const uint64_t limit = capacity + 1;
    size_t have = 0, room = static_cast<size_t> (sized ? statSize : std::min<uint64_t> (limit, 64 * 1024));
    uint8_t* data = buffer (room);
    if (data == nullptr)
        return { ImageReadResult::tooLarge, limit, true };

    for (;;)
    {
        if (have == room)
        {
            if (have == limit)
                break;
            if (sized)
            {
                // The size fstat gave is read: one byte more says it grew since.
                uint8_t probe = 0;
                const ssize_t n = readSome (fd, &probe, 1, shouldStop);
                if (n != 0)
                    return { n < 0 ? (stopNow (shouldStop) ? ImageReadResult::stopped : ImageReadResult::unreadable)
                                   : ImageReadResult::changed };
                break;
            }
            room = static_cast<size_t> (std::min<uint64_t> (limit, uint64_t (have) * 2));
            if ((data = buffer (room)) == nullptr)
                return { ImageReadResult::tooLarge, limit, true };
        }

        const ssize_t n = readSome (fd, data + have, room - have, shouldStop);
        if (n < 0)
            return { stopNow (shouldStop) ? ImageReadResult::stopped : ImageReadResult::unreadable };
        if (n == 0)
            break;
        have += static_cast<size_t> (n);
    }

    if (stopNow (shouldStop))
        return { ImageReadResult::stopped };

    if (sized)
    {
        // Cut short, or written to while it was read: not the content of one moment.
        struct stat after {};
        if (have != statSize || ::fstat (fd, &after) != 0 || after.st_size != before.st_size || ! sameTime (before, after))
            return { ImageReadResult::changed };
    }
    else if (have > capacity)
    {
        return { ImageReadResult::tooLarge, have, true };
    }

    buffer (have);
    return { ImageReadResult::read, have, false };
}
} // namespace tevra
