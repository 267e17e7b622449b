// How a job of a write is reported: its events, its outcome and its exit code. Every line and
// event that names why a write failed is made here.
#pragma once

#include "WriteSteps.h"

#include "device/WriteSession.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

namespace tevra::cli
{
// The "plan" and "start" events: the instrument, its target, the file's size and version; the
// plan also names the file (null for the catalogue's).
juce::var jobEvent (const char* event, const Job& job, const std::optional<juce::var>& file = std::nullopt);

int exitCodeOf (const WriteFailure& failure);

// The job's exit code: its failure's, or exitNotConfirmed for a write its restart did not confirm.
int exitCodeOf (const Job& job);

// The job's state after a write of this kind.
Job::State stateOf (OutcomeKind kind);

// Why it failed, for people: one short line; empty when written.
std::string causeText (const Context& c, const WriteFailure& failure);

// The "Plimo"'s reply statuses other than 0: {"value", "pages", "of", "commands"}; null without any.
juce::var replyStatusJson (const ReplyStatus& status);

// The "outcome" event, with the stable cause for scripts.
juce::var outcomeJson (const Job& job);

// The job's outcome after its write for people: one line, or two after a failure.
std::string outcomeText (const Context& c, const Job& job);

// The warning for a written instrument that its restart did not confirm; empty otherwise.
std::string restartWarning (const Context& c, const Job& job);

// The job's outcome after its write: the outcome event, or the text for people.
void printOutcome (const Context& c, const Job& job);
} // namespace tevra::cli
