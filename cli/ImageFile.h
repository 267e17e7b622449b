// An image to write, from the catalogue or a local file, and its way to and from the disk.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace tevra::cli
{
struct ImageFile
{
    juce::MemoryBlock image;
    std::string version;  // the catalogue's; empty for a local file
    std::string name;     // the catalogue file's name (from its address); empty for a local file
};

// A regular file's whole content into into.image; false when it is not one or cannot be read.
bool readImageFile (const std::string& path, ImageFile& into);

// The data as the file at path, whole or not at all.
bool writeWholeFile (const std::string& path, const juce::MemoryBlock& data);
} // namespace tevra::cli
