// Every text tevra-flash prints for people, written in English and translated through the
// catalogue (po/, i18n/Catalogue.h). Machine-readable output
// (--json keys, causes) never goes through here: it stays English and stable.
#pragma once

#include <string>

namespace tevra::cli
{
struct Messages
{
    // Usage and general
    const char* usage;          // the whole --help text
    const char* listUsage;
    const char* fetchUsage;
    const char* writeUsage;
    const char* tryHelp;        // "%s": the command, e.g. "tevra-flash write"
    const char* unknownCommand; // %s
    const char* noCommand;      // after the usage, when no command was given
    const char* badOption;      // %s: an option the command does not take
    const char* optionNeedsValue; // %s: an option given without its value
    const char* unexpectedOperand; // %s: a word the command does not take
    const char* badModel;       // %s
    const char* badTarget;      // %s
    const char* badRange;       // %s target, %s device
    const char* needModelAndTarget;
    const char* needFileOrLatest;
    const char* latestTakesCatalogueTarget;
    const char* allNeedsModel;
    const char* jobsNeedsAll;
    const char* forceNeedsFile;
    const char* unreadableFile;  // %s the file, %s why (strerror)
    const char* cannotWriteFile; // %s the file, %s why (strerror)

    // Instruments
    const char* noInstrument;
    const char* noMatchingInstrument; // %s: what --device named
    const char* otherModelThere;      // %s device, %s its model, %s the model asked for
    const char* severalInstruments;   // followed by the list
    const char* permissionHint;       // the first line: attached, but may not be opened
    const char* permissionInstalled;  // %s: where the rule is installed; then the reload command
    const char* permissionCopy;       // %s: the rule's file to copy; then the copy and reload commands
    const char* permissionNoSeat;     // what helps in a session without a seat (SSH)
    const char* modeNames[3];         // normal, dfu, rpc
    const char* serialLabel;
    const char* releaseLabel;
    const char* rangeLine;            // %s name, %08llX first byte, %08llX end byte, %llu size, %llu page bytes
    const char* notOpenable;
    const char* inUse;                // held by another program
    const char* unknownModel;         // the model column of an unknown device with the RPC interface
    const char* idsLabel;             // before "1ACC:1A87"
    const char* unknownNotWritten;    // %s bus path, %s ids: an unknown device the write passes over

    // Fetch
    const char* fetching;           // %s model, %s target
    const char* fetchFailedPrefix;
    const char* fetchProblems[10];  // by FetchProblem; [2] takes %d (the HTTP status)
    const char* fetchedName;
    const char* fetchedVersion;
    const char* fetchedSize;
    const char* fetchedSha256;

    // Write
    const char* planTitle;
    const char* planModel;
    const char* planDevice;
    const char* planTarget;
    const char* planFile;
    const char* planSize;
    const char* planVersion;
    const char* localFile;
    const char* fromCatalogue;       // the file of a --latest write
    const char* confirm;             // the question, ends without a newline
    const char* confirmVersions;     // the same with %s current release, %s catalogue version
    const char* notConfirmed;
    const char* needsYes;            // stdin is not a terminal
    const char* doesNotFit;          // %llu size, %llu capacity
    const char* doesNotFitMore;      // %llu bytes it holds more than, %llu capacity
    const char* inUseRefused;        // %s device: held by another program, nothing written
    const char* fileChanged;         // %s the file: it changed while it was read
    const char* otherFile;           // %s file, %s model, %s target, %s version, %s when; %s model, %s target
    const char* planSource;
    const char* sourceCatalogue;     // %s version: a --latest write's file
    const char* sourceFetched;       // %s model, %s target, %s version, %s when
    const char* sourceForced;        // the same, of another model or target, written with --force
    const char* targetWords[2];      // the catalogue's firmware and soundbank, in the message's words
    const char* writing;             // %s model, %s device
    const char* progressLine;        // %d percent, %s done, %s total
    const char* rateAndLeft;         // %s rate, %s time left
    const char* written;             // %s device
    const char* afterWrite;          // %s model: keep the cable in, it restarts by itself
    const char* backWithRelease;     // %s release: back after its restart
    const char* restartSameRelease;  // %s device, %s release: back with the release it had
    const char* restartNotBack;      // %s device: not back after its restart, what to do
    const char* writeFailed;         // %s device
    const char* causePrefix;
    const char* notePrefix;          // before what a written instrument's replies said besides
    const char* interrupted;         // the instrument needs a new write
    const char* tableTitle;
    const char* tableWritten;
    const char* tableFailed;
    const char* tableRefused;
    const char* tableStopped;
    const char* tableSkipped;
    const char* bytes;               // unit after a byte count
    const char* badJobs;             // --jobs is not a whole number from 1

    // History and the journal
    const char* historyUsage;
    const char* badLimit;            // --limit is not a whole number from 1
    const char* noHistory;           // %s: the journal's path
    const char* historyRelease;      // %s before, %s after
    const char* historyUnknown;      // a release that is not known
    const char* journalFailed;       // %s: why; the write itself is not affected
};

// The user's language (i18n/Catalogue.h), English under C and POSIX and when nothing is set.
std::string userLanguage();

// The table in a language: the English texts of Messages.cpp as the language's catalogue
// (po/) translates them.
const Messages& messages (const std::string& language);
} // namespace tevra::cli
