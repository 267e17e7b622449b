// tevra-flash's commands. Each takes argv from its own name on, parses its options, does its work
// and returns the program's exit code; c.json is already set when --json came before the command.
#pragma once

#include "Context.h"

namespace tevra::cli
{
int listCommand (Context& c, int argc, char** argv);
int fetchCommand (Context& c, int argc, char** argv);
int writeCommand (Context& c, int argc, char** argv);
int historyCommand (Context& c, int argc, char** argv);
int watchCommand (Context& c, int argc, char** argv);
} // namespace tevra::cli
