// An attached instrument as tevra-flash names and describes it.
#pragma once

#include "Context.h"
#include "Output.h"

#include "device/Instruments.h"

#include <juce_core/juce_core.h>

#include <cstdio>
#include <string>

namespace tevra::cli
{
// "1-4.2 (SERIAL)", or the bus path alone when there is no serial number; for people, so what
// the instrument sent is shown escaped (terminalText).
std::string deviceName (const Instrument& instrument);

// The USB ids as "1ACC:1A87".
std::string idsText (const Instrument& instrument);

// Whether it may be written now: "ready", "in-use" (held by another program), "no-permission".
const char* stateId (const Instrument& instrument);

// The instrument as `list --json` gives it.
json::Value instrumentJson (const Instrument& instrument);

// Why the instrument may not be opened and what helps: the udev rule's path. Ends the line.
void printPermissionHint (const Context& c, std::FILE* to);
} // namespace tevra::cli
