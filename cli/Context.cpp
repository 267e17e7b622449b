#include "Context.h"

#include "Interrupt.h"
#include "Output.h"

namespace tevra::cli
{
namespace
{
void printEnding (const Context& c, int code, const char* cause, std::string line)
{
    if (! c.json)
        return;

    while (! line.empty() && line.back() == '\n')
        line.pop_back();

    printLine (json::object ({ { "event", "outcome" },
                               { "ok", false },
                               { "cause", cause },
                               { "detail", json::text (line) },
                               { "exit", json::integer (finalExitCode (code)) } }));
}
} // namespace

int usageError (const Context& c, const char* command, const std::string& line)
{
    std::fputs (line.c_str(), stderr);
    std::fprintf (stderr, c.text.tryHelp, command);
    printEnding (c, exitUsage, "usage", line.empty() ? std::string ("usage error") : line);
    return exitUsage;
}

int endRun (const Context& c, int code, const char* cause, const std::string& line)
{
    std::fputs (line.c_str(), stderr);
    std::fflush (stderr);
    printEnding (c, code, cause, line);
    return code;
}
} // namespace tevra::cli
