// How a job of a write is reported: its events, its outcome and its exit code. Every line and
// event that names why a write failed is made here.
#pragma once

#include "Output.h"
#include "WriteSteps.h"

#include "device/WriteSession.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

namespace tevra::cli
{
// The "plan" and "start" events: the instrument, its target, the file's size and version; the
// plan also names the file (null for the catalogue's).
json::Value jobEvent (const char* event, const Job& job, const std::optional<json::Value>& file = std::nullopt);

// The job's exit code from its state (and a refusal's cause), exitNotConfirmed for a write its
// restart did not confirm.
int exitCodeOf (const Job& job);

// The job's state after a write of this kind.
Job::State stateOf (OutcomeKind kind);

// Why it failed, for people: one short line; empty when written.
std::string causeText (const Context& c, const WriteFailure& failure);

// The "Plimo"'s reply statuses other than 0: {"value", "pages", "of", "commands"}; null without any.
json::Value replyStatusJson (const ReplyStatus& status);

// The "outcome" event, with the stable cause for scripts.
json::Value outcomeJson (const Job& job);

// The job's outcome after its write for people: one line, or two after a failure.
std::string outcomeText (const Context& c, const Job& job);

// The warning for a written instrument that its restart did not confirm; empty otherwise.
std::string restartWarning (const Context& c, const Job& job);

// The job's outcome after its write: the outcome event, or the text for people.
void printOutcome (const Context& c, const Job& job);
} // namespace tevra::cli
