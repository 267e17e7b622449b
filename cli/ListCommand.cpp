// tevra-flash list: every attached instrument, as lines or one JSON object.

#include "Commands.h"
#include "InstrumentText.h"
#include "Options.h"
#include "Output.h"

#include "device/Instruments.h"

#include <cstdio>
#include <vector>

namespace tevra::cli
{
namespace
{
void printInstrument (const Context& c, const Instrument& instrument)
{
    const auto& a = instrument.attachment;
    std::fprintf (stdout, "%-10s %-6s %s", instrument.known() ? instrument.model().c_str() : c.text.unknownModel,
                  c.text.modeNames[static_cast<int> (instrument.mode)], a.busPath.c_str());

    if (! instrument.known())
        std::fprintf (stdout, "  %s %s", c.text.idsLabel, idsText (instrument).c_str());

    if (! instrument.openable)
    {
        std::fprintf (stdout, "  %s\n  ", c.text.notOpenable);
        printPermissionHint (c, stdout);
        return;
    }

    // The instrument's own texts, escaped: a serial number may hold what a terminal obeys.
    std::fprintf (stdout, "  %s %s  %s %s%s%s\n", c.text.serialLabel, a.serial.empty() ? "-" : terminalText (a.serial).c_str(),
                  c.text.releaseLabel, terminalText (instrument.version).c_str(), instrument.inUse ? "  " : "",
                  instrument.inUse ? c.text.inUse : "");

    // The range table counts 16-bit words; people and every other message count bytes.
    for (auto& range : instrument.ranges)
        std::fprintf (stdout, c.text.rangeLine, terminalText (range.name).c_str(), static_cast<unsigned long long> (range.start * 2),
                      static_cast<unsigned long long> (range.end * 2), static_cast<unsigned long long> (range.capacityBytes()),
                      static_cast<unsigned long long> (range.pageSizeWords) * 2);
}
} // namespace

int listCommand (Context& c, int argc, char** argv)
{
    Options o;
    if (! parseOptions (Command::list, argc, argv, o) || ! o.operands.empty())
        return usageError (c, "tevra-flash list", optionError (c.text, o));
    if (o.help)
        return std::fputs (c.text.listUsage, stdout), exitWritten;
    c.json = c.json || o.json;

    // Bus paths only, one a line: for shell completion, which must neither wait for an answer
    // nor disturb an instrument that another program is writing.
    if (o.busPaths)
    {
        const auto paths = attachedBusPaths();
        for (auto& path : paths)
            std::fprintf (stdout, "%s\n", path.c_str());
        std::fflush (stdout);
        return paths.empty() ? exitNoInstrument : exitWritten;
    }

    const auto instruments = listInstruments();

    if (c.json)
    {
        std::vector<json::Value> items;
        for (auto& instrument : instruments)
            items.push_back (instrumentJson (instrument));
        printLine (json::object ({ { "instruments", json::array (std::move (items)) } }));
        return instruments.empty() ? exitNoInstrument : exitWritten;
    }

    if (instruments.empty())
    {
        std::fputs (c.text.noInstrument, stdout);
        return exitNoInstrument;
    }

    for (auto& instrument : instruments)
        printInstrument (c, instrument);

    std::fflush (stdout);
    return exitWritten;
}
} // namespace tevra::cli
