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
} // namespace tevra::cli
