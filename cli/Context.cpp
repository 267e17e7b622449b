#include "Context.h"

namespace tevra::cli
{
int usageError (const Context& c, const char* command, const std::string& line)
{
    std::fputs (line.c_str(), stderr);
    std::fprintf (stderr, c.text.tryHelp, command);
    return exitUsage;
}
} // namespace tevra::cli
