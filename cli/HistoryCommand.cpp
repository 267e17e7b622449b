// tevra-flash history: the journaled writes of both front ends, newest first.

#include "Commands.h"
#include "Options.h"
#include "Output.h"
#include "WriteOutcome.h"

#include "device/Journal.h"

#include <algorithm>
#include <cstdio>

namespace tevra::cli
{
namespace
{
juce::var recordJson (const JournalRecord& r)
{
    const auto orNull = [] (const std::string& text) { return text.empty() ? juce::var() : json::text (text); };

    return json::object ({ { "time", json::text (r.time) },
                           { "frontEnd", json::text (r.frontEnd) },
                           { "model", json::text (r.model) },
                           { "serial", orNull (r.serial) },
                           { "busPath", json::text (r.busPath) },
                           { "target", json::text (r.target) },
                           { "releaseBefore", orNull (r.releaseBefore) },
                           { "releaseAfter", orNull (r.releaseAfter) },
                           { "afterRestart", orNull (r.afterRestart) },
                           { "file", json::text (r.fileName) },
                           { "size", json::integer (static_cast<int64_t> (r.size)) },
                           { "sha256", json::text (r.sha256) },
                           { "source", r.catalogueVersion.empty() ? "local file" : "catalogue" },
                           { "catalogueVersion", orNull (r.catalogueVersion) },
                           { "outcome", json::text (r.outcome) },
                           { "cause", json::text (r.cause) },
                           { "detail", json::text (r.detail) },
                           { "code", r.code },
                           { "seconds", json::seconds (r.seconds) },
                           { "replyStatus", replyStatusJson (r.replyStatus) } });
}

// The cause as the write said it, from its stable id; what the journal holds shown escaped.
std::string causeTextOf (const Context& c, const JournalRecord& r)
{
    const auto detail = terminalText (r.detail);

    for (int i = 0; i <= static_cast<int> (lastFailureCause); ++i)
    {
        const auto cause = static_cast<FailureCause> (i);
        if (r.cause == causeId (cause))
            return causeLineWithDetail ({ cause, r.code, FailureStep::none, detail }, c.language);
    }

    return terminalText (r.cause) + (detail.empty() ? "" : " (" + detail + ")");
}

// Every text of the record comes from a file anyone may have edited: each is shown escaped.
void printRecord (const Context& c, const JournalRecord& r)
{
    const auto& t = c.text;
    const auto shownOutcome = terminalText (r.outcome);
    const char* outcome = r.outcome == "written" ? t.tableWritten
                        : r.outcome == "failed"  ? t.tableFailed
                        : r.outcome == "refused" ? t.tableRefused
                        : r.outcome == "stopped" ? t.tableStopped
                                                 : shownOutcome.c_str();
    const auto device = terminalText (r.serial.empty() ? r.busPath : r.busPath + " (" + r.serial + ")");
    const auto version = terminalText (r.catalogueVersion);
    const auto before = terminalText (r.releaseBefore), after = terminalText (r.releaseAfter);
    const auto& unknown = t.historyUnknown;

    std::fprintf (stdout, "%s  %-11s  %-9s  %s  %s  %s\n", terminalText (r.time).c_str(), terminalText (r.frontEnd).c_str(),
                  terminalText (r.model).c_str(), device.c_str(), terminalText (r.target).c_str(), outcome);
    std::fprintf (stdout, "    %s  %llu %s  %s  SHA-256 %s\n", terminalText (r.fileName).c_str(),
                  static_cast<unsigned long long> (r.size), t.bytes, version.empty() ? t.localFile : version.c_str(),
                  terminalText (r.sha256).c_str());

    // Whole, however long the journal's texts are.
    const auto release = format (t.historyRelease, before.empty() ? std::string (unknown) : before,
                                  after.empty() ? std::string (unknown) : after);
    std::fprintf (stdout, "    %s  %s\n", release.c_str(), durationText (r.seconds).c_str());

    if (r.outcome != "written")
        std::fprintf (stdout, "    %s%s\n", t.causePrefix, causeTextOf (c, r).c_str());
}
} // namespace

int historyCommand (Context& c, int argc, char** argv)
{
    Options o;
    if (! parseOptions (Command::history, argc, argv, o) || ! o.operands.empty())
        return usageError (c, "tevra-flash history", optionError (c.text, o));
    if (o.help)
        return std::fputs (c.text.historyUsage, stdout), exitWritten;
    c.json = c.json || o.json;

    std::optional<unsigned> limit;
    if (! o.limit.empty() && ! (limit = positiveNumber (o.limit)))
        return usageError (c, "tevra-flash history", c.text.badLimit);

    // Lines that are not records are said on standard error and skipped. Only the newest records
    // are kept while reading, however large the journal's files are.
    const auto folder = journalFolder();
    const auto wanted = [&] (const JournalRecord& r) { return r.busPath == o.device || r.serial == o.device; };
    auto records = readJournal ([] (LogChannel, const std::string& line)
    {
        const auto text = line.empty() || line.back() != '\n' ? line : line.substr (0, line.size() - 1);
        std::fputs (("tevra-flash: " + terminalText (text) + "\n").c_str(), stderr);
    }, folder, std::min<size_t> (limit.value_or (journalNewestRecords), journalNewestRecords),
       o.device.empty() ? std::function<bool (const JournalRecord&)>() : wanted);

    std::reverse (records.begin(), records.end());

    if (c.json)
    {
        std::vector<juce::var> rows;
        for (auto& record : records)
            rows.push_back (recordJson (record));
        printLine (json::object ({ { "history", json::array (rows) } }));
        return exitWritten;
    }

    if (records.empty())
    {
        std::fprintf (stdout, c.text.noHistory, terminalText (folder + "/" + journalFileName).c_str());
        return exitWritten;
    }

    for (auto& record : records)
        printRecord (c, record);
    std::fflush (stdout);
    return exitWritten;
}
} // namespace tevra::cli
