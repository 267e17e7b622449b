// The newest catalogue file for a model and target, fetched with every check the window makes.
#pragma once

#include "Context.h"
#include "ImageFile.h"

#include <string>

namespace tevra::cli
{
// Downloads the newest file for model and catalogue index (0 firmware, 1 soundbank) into into;
// exitWritten when it came, else says why (a line, or an outcome event with --json) and returns
// the exit code: exitCatalogue, exitRefused, exitInterrupted, or exitUsage for a model or
// index the catalogue does not know.
int download (const Context& c, const std::string& model, int index, ImageFile& into);

// Keeps what the downloaded file is (device/FileRecords.h): origin "fetch" or "write", fileName
// where it went. A store that cannot be written leaves the command alone.
void recordDownload (const std::string& model, const std::string& target, const ImageFile& file, const char* origin,
                     const std::string& fileName);
} // namespace tevra::cli
