// What every command of tevra-flash shares: its exit codes, the language and output form chosen
// for this run, and the way a usage error ends a command.
#pragma once

#include "Messages.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tevra::cli
{
enum ExitCode
{
    exitWritten = 0,
    exitWriteFailed = 1,
    exitUsage = 2,
    exitNoInstrument = 3,
    exitCatalogue = 4,
    exitRefused = 5,
    exitInUse = 6,          // another program holds the instrument; nothing was written
    exitOtherFile = 7,      // refused: a local file known only as another model's or target's file
    exitNotConfirmed = 8,   // written, but not confirmed after the restart (same release, or not back)
    exitInterrupted = 130,  // stopped by a signal; the program ends with finalExitCode's (Interrupt.h)
};

struct Context
{
    const Messages& text;
    std::string language;   // i18n/Catalogue.h
    bool chinese = false;   // full-width brackets
    bool json = false;  // one JSON object per event on standard output
};

// Says what is wrong and where help is, on standard error (and with --json as an outcome
// event with the cause "usage"); returns exitUsage.
int usageError (const Context& c, const char* command, const std::string& line);

// Ends a command that stops before any instrument's own outcome: the line on standard error and,
// with --json, {"event": "outcome", "ok": false, "cause": cause, "detail": line, "exit": code}
// on standard output. Returns code.
int endRun (const Context& c, int code, const char* cause, const std::string& line);

// A message pattern of ours with its %s filled in, one text each.
template <typename... Texts>
std::string format (const char* pattern, const Texts&... values)
{
    std::vector<char> buffer (std::strlen (pattern) + (values.size() + ... + 64));
    std::snprintf (buffer.data(), buffer.size(), pattern, values.c_str()...);
    return buffer.data();
}
} // namespace tevra::cli
