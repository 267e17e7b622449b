#include "InstrumentText.h"

#include "Output.h"

#include <vector>

#include <unistd.h>

#ifndef TEVRA_UDEV_RULE_PATH
 #define TEVRA_UDEV_RULE_PATH "/usr/lib/udev/rules.d/70-tevra-instruments.rules"
#endif
#ifndef TEVRA_UDEV_RULE_SOURCE
 #define TEVRA_UDEV_RULE_SOURCE "resources/linux/70-tevra-instruments.rules"
#endif

namespace tevra::cli
{
std::string deviceName (const Instrument& instrument)
{
    auto name = instrument.attachment.busPath;
    if (! instrument.attachment.serial.empty())
        name += " (" + instrument.attachment.serial + ")";
    return terminalText (name);
}

std::string idsText (const Instrument& instrument)
{
    char text[16];
    std::snprintf (text, sizeof (text), "%04X:%04X", instrument.vendorId, instrument.productId);
    return text;
}

const char* stateId (const Instrument& instrument)
{
    return ! instrument.openable ? "no-permission" : instrument.inUse ? "in-use" : "ready";
}

namespace
{
json::Value hexId (uint16_t id)
{
    char text[8];
    std::snprintf (text, sizeof (text), "0x%04X", id);
    return json::text (text);
}
} // namespace

json::Value instrumentJson (const Instrument& instrument)
{
    std::vector<json::Value> ranges;
    for (auto& range : instrument.ranges)
        ranges.push_back (json::object ({ { "name", json::text (range.name) },
                                          { "start", json::integer (static_cast<int64_t> (range.start)) },
                                          { "end", json::integer (static_cast<int64_t> (range.end)) },
                                          { "pageSizeWords", json::integer (range.pageSizeWords) },
                                          // The same in bytes, as every other size is given.
                                          { "startByte", json::integer (static_cast<int64_t> (range.start * 2)) },
                                          { "endByte", json::integer (static_cast<int64_t> (range.end * 2)) },
                                          { "sizeBytes", json::integer (static_cast<int64_t> (range.capacityBytes())) },
                                          { "pageBytes", json::integer (static_cast<int64_t> (range.pageSizeWords) * 2) } }));

    auto members = json::object ({
        // An unknown device with the RPC interface has no model; its ids say what it is.
        { "model", instrument.known() ? json::text (instrument.model()) : json::Value() },
        { "mode", json::text (modeId (instrument.mode)) },
        { "busPath", json::text (instrument.attachment.busPath) },
        { "serial", instrument.attachment.serial.empty() ? json::Value() : json::text (instrument.attachment.serial) },
        { "release", instrument.version.empty() ? json::Value() : json::text (instrument.version) },
        { "openable", instrument.openable },
        { "state", stateId (instrument) },
        { "vendorId", hexId (instrument.vendorId) },
        { "productId", hexId (instrument.productId) },
    });

    if (instrument.model() == plimo().name)
        members["ranges"] = json::array (ranges);

    return members;
}

namespace
{
// Where udev reads the rule from, if it is installed: where this build installs it, where the
// package puts it, or where an administrator copied it.
std::string installedRule()
{
    for (const char* path : { TEVRA_UDEV_RULE_PATH, "/usr/lib/udev/rules.d/70-tevra-instruments.rules",
                              "/etc/udev/rules.d/70-tevra-instruments.rules" })
        if (::access (path, R_OK) == 0)
            return path;
    return {};
}
} // namespace

void printPermissionHint (const Context& c, std::FILE* to)
{
    std::fputs (c.text.permissionHint, to);

    // Run from a build folder, the rule to copy is the source tree's.
    if (const auto installed = installedRule(); ! installed.empty())
        std::fprintf (to, c.text.permissionInstalled, installed.c_str());
    else
        std::fprintf (to, c.text.permissionCopy,
                      ::access (TEVRA_UDEV_RULE_SOURCE, R_OK) == 0 ? TEVRA_UDEV_RULE_SOURCE : TEVRA_UDEV_RULE_PATH);

    std::fputs (c.text.permissionNoSeat, to);
}
} // namespace tevra::cli
