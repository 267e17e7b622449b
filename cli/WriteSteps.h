// tevra-flash write, step by step. writeCommand runs them in this order; each step that can end
// the write returns the exit code it ends with, having said why, and nothing to go on.
//
//   requestOf          the options, checked; the local file, opened
//   selectInstruments  which attached instruments are written
//   resolveTargets     what is written where on each
//   fetchFiles         the file of each, a catalogue file downloaded once for all of its model;
//                      the local file read only when one of the targets can take its size
//   checkImages        refusals: no permission, does not fit, another model's or target's file
//   confirmWrite       what goes where, then the question (or --yes)
//   runWrites          the writes, all at once with --all (at most --jobs), each journaled
//   summarise          the table or summary event of --all, and the exit code
#pragma once

#include "Context.h"
#include "ImageFile.h"
#include "Options.h"

#include "device/FileRecords.h"
#include "device/Instruments.h"
#include "device/WriteSession.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tevra::cli
{
// What a write is asked to do.
struct WriteRequest
{
    std::optional<std::string> model;  // only instruments of this model
    std::string device;                // only the instrument of this bus path or serial number
    std::string targetName = "firmware";
    std::string file;                  // the local file's path; empty with --latest
    std::shared_ptr<LocalFile> localFile;  // opened, not yet read
    bool latest = false, all = false, yes = false;
    bool force = false;                // a local file known as another's is written all the same
    unsigned jobs = 0;                 // writes at once with --all; 0: all of them
};

// One instrument of a write, from plan to outcome.
struct Job
{
    Instrument instrument;
    WriteTarget target;
    std::string targetName;
    std::shared_ptr<const ImageFile> file;  // shared by the jobs that write the same image
    Provenance provenance;             // a local file: what the file records say it is
    enum class State { planned, written, failed, refused, stopped, skipped } state = State::planned;
    WriteFailure failure;
    AfterRestart afterRestart = AfterRestart::notAwaited;  // what the wait for its restart saw
    std::string releaseAfter;          // its release after the restart; empty: not known
};

// The exit code a step ends the write with; nothing: go on.
using Stop = std::optional<int>;

Stop requestOf (const Context& c, const Options& o, WriteRequest& request);

// The attached instruments the request names, in the order given.
std::vector<Instrument> matchingInstruments (const std::vector<Instrument>& attached, const WriteRequest& request);
// One planned job for each matching instrument; more than one only with --all.
Stop selectInstruments (const Context& c, const WriteRequest& request, const std::vector<Instrument>& attached,
                        std::vector<Job>& jobs);

Stop resolveTargets (const Context& c, const WriteRequest& request, std::vector<Job>& jobs);
Stop fetchFiles (const Context& c, const WriteRequest& request, std::vector<Job>& jobs);
void checkImages (const Context& c, const WriteRequest& request, std::vector<Job>& jobs);

// The catalogue's word for what the job writes: "firmware" or "soundbank" (a "Plimo"'s first and
// second range), else the range's name.
std::string catalogueWordOf (const Job& job);

// A file record's time as a message says it: "2027-01-02 14:10 UTC".
std::string whenText (const std::string& recordTime);

// The catalogue's word in the message's language.
std::string targetText (const Context& c, const std::string& word);
Stop confirmWrite (const Context& c, const WriteRequest& request, const std::vector<Job>& jobs);
void runWrites (const Context& c, const WriteRequest& request, std::vector<Job>& jobs);
int summarise (const Context& c, const WriteRequest& request, const std::vector<Job>& jobs);
} // namespace tevra::cli
