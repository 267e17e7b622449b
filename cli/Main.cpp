// tevra-flash: the updater for terminals, scripts and repair benches. Here the options before the
// command and the command word; each command is a file of its own (Commands.h). Finding,
// switching and writing an instrument is device/Instruments, the catalogue download is
// catalogue/CatalogueFetch.

#include "Commands.h"
#include "Interrupt.h"
#include "i18n/Catalogue.h"

#include <cstdio>
#include <string>

int main (int argc, char** argv)
{
    using namespace tevra::cli;

    const auto language = userLanguage();
    Context c { messages (language), language, tevra::i18n::isChinese (language) };
    catchInterrupts (c.text.interrupted, c.text.notConfirmed);

    // --json anywhere before "--" asks for JSON from the start: a usage error found before the
    // command's own options are read ends with a JSON outcome too.
    for (int i = 1; i < argc && std::string (argv[i]) != "--"; ++i)
        if (std::string (argv[i]) == "--json")
            c.json = true;

    // Options before the command: --json, --help, --version.
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first)
    {
        const std::string option = argv[first];

        if (option == "--json")
            c.json = true;
        else if (option == "--help" || option == "-h")
        {
            std::fputs (c.text.usage, stdout);
            return exitWritten;
        }
        else if (option == "--version")
        {
            std::fprintf (stdout, "tevra-flash %s\n", JUCE_APPLICATION_VERSION_STRING);
            return exitWritten;
        }
        else
            return usageError (c, "tevra-flash", format (c.text.unknownCommand, option));
    }

    if (first >= argc)
    {
        std::fputs (c.text.usage, stderr);
        return endRun (c, exitUsage, "usage", c.text.noCommand);
    }

    const std::string command = argv[first];
    const int commandArgc = argc - first;
    char** commandArgv = argv + first;

    if (command == "help")
    {
        std::fputs (c.text.usage, stdout);
        return exitWritten;
    }

    if (command == "list")
        return finalExitCode (listCommand (c, commandArgc, commandArgv));
    if (command == "fetch")
        return finalExitCode (fetchCommand (c, commandArgc, commandArgv));
    if (command == "write")
        return finalExitCode (writeCommand (c, commandArgc, commandArgv));
    if (command == "history")
        return finalExitCode (historyCommand (c, commandArgc, commandArgv));
    if (command == "watch")
        return finalExitCode (watchCommand (c, commandArgc, commandArgv));

    return usageError (c, "tevra-flash", format (c.text.unknownCommand, command));
}
