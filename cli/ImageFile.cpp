#include "ImageFile.h"

#include "Interrupt.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace tevra::cli
{
bool LocalFile::open (const std::string& path)
{
    errno = 0;
    const bool opened = file.open (path, false, [] { return interrupted.load(); });
    lastError = opened ? 0 : errno;
    return opened;
}

ImageReadResult LocalFile::read (uint64_t capacity, ImageFile& into)
{
    auto& block = into.image;
    // Straight into the block the write reads: the image is held once. A block the memory
    // cannot give ends the read as a file too large, not as an exception.
    const auto buffer = [&block] (size_t size) -> uint8_t*
    {
        try
        {
            block.setSize (size);
            return static_cast<uint8_t*> (block.getData());
        }
        catch (const std::bad_alloc&)
        {
            return nullptr;
        }
    };

    errno = 0;
    const auto outcome = file.read (capacity, buffer, [] { return interrupted.load(); });
    lastError = outcome.result == ImageReadResult::unreadable ? errno : 0;

    if (outcome.result != ImageReadResult::read)
        block.reset();
    if (outcome.result == ImageReadResult::tooLarge)
    {
        into.unreadSize = outcome.size;
        into.sizeAtLeast = outcome.sizeAtLeast;
    }
    return outcome.result;
}

namespace
{
std::string randomPartName (const std::string& path)
{
    static thread_local std::mt19937_64 generator { std::random_device {}() };
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = path + ".part-";
    for (int i = 0; i < 10; ++i)
        name += letters[generator() % (sizeof (letters) - 1)];
    return name;
}

bool writeAll (int fd, const char* data, size_t size)
{
    for (size_t done = 0; done < size;)
    {
        const ssize_t n = ::write (fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t> (n);
    }
    return true;
}
} // namespace

bool writeWholeFile (const std::string& path, const juce::MemoryBlock& data, const std::function<std::string()>& candidate)
{
    // A new file of our own beside the target, renamed into place: an interrupted run leaves no
    // partial file there, and nothing planted at a temporary name (a symbolic link) is followed
    // or written through: an existing name is passed over.
    std::string partial;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        partial = candidate ? candidate() : randomPartName (path);
        fd = ::open (partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            return false;
    }
    if (fd < 0)
        return false;

    const bool written = writeAll (fd, static_cast<const char*> (data.getData()), data.getSize()) && ::fsync (fd) == 0;
    const bool closed = ::close (fd) == 0;

    if (! written || ! closed || std::rename (partial.c_str(), path.c_str()) != 0)
    {
        // errno still says why, for the message.
        const int why = errno;
        ::unlink (partial.c_str());
        errno = why;
        return false;
    }

    // The rename itself on the disk too.
    const auto slash = path.rfind ('/');
    const auto folder = slash == std::string::npos ? std::string (".") : slash == 0 ? std::string ("/") : path.substr (0, slash);
    if (const int dir = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0)
    {
        ::fsync (dir);
        ::close (dir);
    }
    return true;
}
} // namespace tevra::cli
