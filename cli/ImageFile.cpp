#include "ImageFile.h"

#include <cstdio>
#include <fstream>
#include <sys/stat.h>

namespace tevra::cli
{
bool readImageFile (const std::string& path, ImageFile& into)
{
    struct stat status {};
    if (::stat (path.c_str(), &status) != 0 || ! S_ISREG (status.st_mode))
        return false;

    // Straight into the block the write reads: the image is held once.
    std::ifstream in (path, std::ios::binary | std::ios::ate);
    if (! in)
        return false;

    const auto size = static_cast<std::streamoff> (in.tellg());
    if (size < 0)
        return false;

    into.image.setSize (static_cast<size_t> (size));
    in.seekg (0);
    return static_cast<bool> (in.read (static_cast<char*> (into.image.getData()), static_cast<std::streamsize> (size)));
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
