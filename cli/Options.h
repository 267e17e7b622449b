// The options of tevra-flash's commands, and the words they take: model names and targets.
#pragma once

#include "Messages.h"

#include <optional>
#include <string>
#include <vector>

namespace tevra::cli
{
enum class Command
{
    list,
    fetch,
    write,
    history,
    watch,
};

struct Options
{
    bool json = false, help = false, latest = false, all = false, yes = false, force = false, busPaths = false;
    std::string model, target, device, output;
    std::string jobs, limit, count;  // as given; checked by positiveNumber
    std::string report;       // watch --report FILE

    std::vector<std::string> operands;

    // After a failed parse: the option that was unknown or lacked its value, as written.
    std::string badOption;
    bool missingValue = false;
};

// Parses argv (starting at the command's name) with the options that command takes; false on an
// unknown option or a missing value (badOption and missingValue say which; optionError words it).
// argv may be reordered: the operands go last.
bool parseOptions (Command command, int argc, char** argv, Options& o);

// What a failed parseOptions found, as a usage error's line.
std::string optionError (const Messages& text, const Options& o);

// "Plimo", "Tarvo Pro"; also accepted in any case and as "tarvo", "tarvo-pro".
std::optional<std::string> modelNamed (std::string name);

// A whole number of 1 or more, as --jobs and --limit take it; nothing for anything else.
std::optional<unsigned> positiveNumber (const std::string& text);

// 0 firmware, 1 soundbank (the catalogue's item index), -1 anything else.
int catalogueIndexOf (const std::string& target);
} // namespace tevra::cli
