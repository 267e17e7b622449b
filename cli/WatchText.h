// The texts of tevra-flash watch for people, in English and translated through the catalogue
// like every other text of tevra-flash (Messages.h). Its JSON events and report lines stay English.
#pragma once

#include <string>

namespace tevra::cli
{
struct WatchMessages
{
    const char* usage;        // the whole `watch --help`
    const char* badCount;     // --count is not a whole number from 1
    const char* latestNeedsModel;
    const char* cannotOpenReport;  // %s the file, %s why
    const char* confirm;      // %s the model (or "instrument"), %s the file: the one question, [y/N]
    const char* anyModel;     // in the question and the waiting line when no --model was given
    const char* waiting;      // %s model, %s file: what the bench does; then how to end it
    const char* arrived;      // %s port, %s serial, %s release
    const char* left;         // %s port, %s serial
    const char* startsWriting;  // %s port, %s serial
    const char* writtenLine;  // %s port, %s serial, %s release before, %s release after
    const char* failedLine;   // %s port, %s serial, %s cause
    const char* refusedLine;  // %s port, %s serial, %s cause
    const char* stoppedLine;  // %s port, %s serial
    const char* alreadyLine;  // %s port, %s serial, %s release
    const char* next;         // where a unit is done
    const char* counts;       // %s written, %s failed, %s already written (numbers)
    const char* phases[8];    // queued, reaching, writing, restarting, written, failed, stopped, already written
    const char* empty;        // a port whose unit was unplugged
    const char* lastOutcome;  // %s: the port's last outcome
    const char* stopping;     // after the first stop signal while writes are under way
    const char* alreadyTitle; // before the units left alone in the summary
};

const WatchMessages& watchMessages (const std::string& language);
} // namespace tevra::cli
