// tevra-flash write: the newest catalogue file or a local file into one instrument, or with
// --all into every attached instrument of a model. The steps are in WriteSteps.h.

#include "Commands.h"
#include "WriteSteps.h"

#include <cstdio>

namespace tevra::cli
{
int writeCommand (Context& c, int argc, char** argv)
{
    Options o;
    if (! parseOptions (Command::write, argc, argv, o))
        return usageError (c, "tevra-flash write", optionError (c.text, o));
    if (o.help)
        return std::fputs (c.text.writeUsage, stdout), exitWritten;
    c.json = c.json || o.json;

    WriteRequest request;
    std::vector<Job> jobs;

    if (auto stop = requestOf (c, o, request))
        return *stop;
    if (auto stop = selectInstruments (c, request, listInstruments(), jobs))
        return *stop;
    if (auto stop = resolveTargets (c, request, jobs))
        return *stop;
    if (auto stop = fetchFiles (c, request, jobs))
        return *stop;

    checkImages (c, request, jobs);

    if (auto stop = confirmWrite (c, request, jobs))
        return *stop;

    runWrites (c, request, jobs);
    return summarise (c, request, jobs);
}
} // namespace tevra::cli
