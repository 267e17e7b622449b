#include "ImageFile.h"

#include "Interrupt.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tevra::cli
{
namespace
{
// Bytes read, or -1; a signal that does not stop the program does not fail the read.
ssize_t readSome (int fd, char* into, size_t length)
{
    for (;;)
    {
        const ssize_t n = ::read (fd, into, length);
        if (n >= 0 || errno != EINTR || interrupted.load())
            return n;
    }
}
} // namespace

LocalFile::~LocalFile()
{
    if (fd >= 0)
        ::close (fd);
}

bool LocalFile::open (const std::string& path)
{
    do
        fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR && ! interrupted.load());

    struct stat status {};
    if (fd < 0 || ::fstat (fd, &status) != 0 || S_ISDIR (status.st_mode))
        return false;

    statSize = S_ISREG (status.st_mode) ? static_cast<uint64_t> (status.st_size) : 0;
    return true;
}

bool LocalFile::read (uint64_t capacity, ImageFile& into)
{
    if (statSize == 0)
        return readStream (capacity, into);

    if (statSize > capacity)
    {
        into.unreadSize = statSize;
        return true;
    }

    // Straight into the block the write reads: the image is held once.
    into.image.setSize (static_cast<size_t> (statSize));
    auto* data = static_cast<char*> (into.image.getData());

    for (size_t done = 0; done < statSize;)
    {
        const ssize_t n = readSome (fd, data + done, static_cast<size_t> (statSize) - done);
        if (n <= 0)  // an error, a stop, or a file cut short since fstat
        {
            into.image.reset();
            return false;
        }
        done += static_cast<size_t> (n);
    }

    return true;
}

bool LocalFile::readStream (uint64_t capacity, ImageFile& into)
{
    // Its size is known only by reading: one byte beyond the capacity tells it is too large, and
    // /dev/zero or an endless pipe is never held beyond that. The block grows by doubling (glibc
    // moves a large block by remapping its pages, not by copying them).
    const uint64_t limit = capacity + 1;
    auto& block = into.image;
    block.setSize (static_cast<size_t> (std::min<uint64_t> (limit, 64 * 1024)));
    size_t have = 0;

    for (;;)
    {
        if (have == block.getSize())
        {
            if (have == limit)
                break;
            block.setSize (static_cast<size_t> (std::min<uint64_t> (limit, uint64_t (have) * 2)));
        }

        const ssize_t n = readSome (fd, static_cast<char*> (block.getData()) + have, block.getSize() - have);
        if (n < 0)
        {
            block.reset();
            return false;
        }
        if (n == 0)
            break;
        have += static_cast<size_t> (n);
    }

    if (have > capacity)
    {
        block.reset();
        into.unreadSize = have;
        into.sizeAtLeast = true;
        return true;
    }

    block.setSize (have);
    return true;
}

bool writeWholeFile (const std::string& path, const juce::MemoryBlock& data)
{
    // Written beside the target and renamed, so an interrupted run leaves no partial file there.
    const auto partial = path + ".part";
    {
        std::ofstream out (partial, std::ios::binary | std::ios::trunc);
        out.write (static_cast<const char*> (data.getData()), static_cast<std::streamsize> (data.getSize()));
        if (! out)
        {
            std::remove (partial.c_str());
            return false;
        }
    }

    if (std::rename (partial.c_str(), path.c_str()) != 0)
    {
        std::remove (partial.c_str());
        return false;
    }

    return true;
}
} // namespace tevra::cli
