#include "catalogue/CatalogueFetch.h"
#include "catalogue/NetworkSettings.h"

#include <algorithm>

namespace tevra::catalogue
{
namespace
{
FetchResult failed (FetchProblem problem, juce::String message, int status = 0)
{
    FetchResult result;
    result.failure = std::move (message);
    result.problem = problem;
    result.status = status;
    return result;
}

FetchResult cancelled()
{
    FetchResult result;
    result.cancelled = true;
    return result;
}

net::GetOptions commonOptions (size_t limit, const net::Deadlines& deadlines)
{
    net::GetOptions options;
    options.limit = limit;
    options.maxRedirects = net::maxRedirects;
    options.mayFollow = isAcceptableRedirect;
    options.deadlines = deadlines;
    options.connectTimeout = std::chrono::milliseconds (net::connectionTimeoutMs);
    return options;
}
} // namespace

const char* problemId (FetchProblem problem)
{
    switch (problem)
    {
        case FetchProblem::none:             return "";
        case FetchProblem::noConnection:     return "no-connection";
        case FetchProblem::serverError:      return "server-error";
        case FetchProblem::unreadableAnswer: return "unreadable-answer";
        case FetchProblem::noFile:           return "no-file";
        case FetchProblem::refusedAddress:   return "refused-address";
        case FetchProblem::downloadFailed:   return "download-failed";
        case FetchProblem::fileTooLarge:     return "file-too-large";
        case FetchProblem::checksumFailed:   return "checksum-failed";
    }

    return "";
}

FetchResult fetchFile (const juce::String& queryAddress, const Request& request, net::RequestCanceller& canceller,
                       size_t fileLimit)
{
    FetchLimits limits;
    limits.fileBytes = fileLimit;
    return fetchFile (queryAddress, request, canceller, limits);
}

FetchResult fetchFile (const juce::String& queryAddress, const Request& request, net::RequestCanceller& canceller,
                       const FetchLimits& limits)
{
    using net::GetOutcome;

    if (canceller.isCancelled())
        return cancelled();

    const auto query = queryUrl (queryAddress, request).toString (true);

    if (! isAcceptableFileAddress (query))
        return failed (FetchProblem::refusedAddress, message::refusedAddress());

    ParsedAnswer parsed;

    {
        juce::MemoryBlock body;
        const auto answer = net::httpGet (query, commonOptions (maxAnswerBytes, limits.answer), body, &canceller);

        switch (answer.outcome)
        {
            case GetOutcome::cancelled:        return cancelled();
            case GetOutcome::noAnswer:         return failed (FetchProblem::noConnection, message::noConnection());
            case GetOutcome::failed:           return canceller.isCancelled() ? cancelled() : failed (FetchProblem::noConnection, message::noConnection());
            case GetOutcome::refusedHop:       return failed (FetchProblem::refusedAddress, message::refusedAddress());
            case GetOutcome::tooManyRedirects: return failed (FetchProblem::serverError, message::serverError (answer.status), answer.status);
            case GetOutcome::timedOut:         return failed (FetchProblem::downloadFailed, message::downloadFailed());
            case GetOutcome::tooLarge:         return failed (FetchProblem::unreadableAnswer, message::unreadableAnswer());
            case GetOutcome::complete:         break;
        }

        if (canceller.isCancelled())
            return cancelled();

        if (answer.status != 200)
            return failed (FetchProblem::serverError, message::serverError (answer.status), answer.status);

        parsed = parseAnswerBody (body.getData(), body.getSize());
    }

    if (parsed.problem == AnswerProblem::unreadable)
        return failed (FetchProblem::unreadableAnswer, message::unreadableAnswer());

    if (parsed.problem == AnswerProblem::empty || parsed.entry.url.isEmpty())
        return failed (FetchProblem::noFile, message::noFile());

    if (! isAcceptableFileAddress (parsed.entry.url))
        return failed (FetchProblem::refusedAddress, message::refusedAddress());

    const auto& integrity = parsed.entry.integrity;
    auto fileLimit = limits.fileBytes;
    bool limitIsDeclaredSize = false;

    // A size the entry gives bounds the download: more bytes than that cannot match.
    if (! integrity.sizes.empty())
    {
        const auto [smallest, largest] = std::minmax_element (integrity.sizes.begin(), integrity.sizes.end());

        if (*smallest != *largest)
            return failed (FetchProblem::checksumFailed, message::checksumFailed());

        if (*smallest > (juce::uint64) limits.fileBytes)
            return failed (FetchProblem::fileTooLarge, message::fileTooLarge());

        fileLimit = (size_t) *smallest;
        limitIsDeclaredSize = true;
    }

    if (integrity.unusable)
        return failed (FetchProblem::checksumFailed, message::checksumFailed());

    FetchResult result;
    result.entry = parsed.entry;

    // Taken as written: signed download addresses must keep their exact encoding.
    const auto file = net::httpGet (parsed.entry.url, commonOptions (fileLimit, limits.file), result.image, &canceller);

    switch (file.outcome)
    {
        case GetOutcome::cancelled:        return cancelled();
        case GetOutcome::refusedHop:       return failed (FetchProblem::refusedAddress, message::refusedAddress());
        case GetOutcome::tooLarge:         return limitIsDeclaredSize ? failed (FetchProblem::checksumFailed, message::checksumFailed())
                                                                  : failed (FetchProblem::fileTooLarge, message::fileTooLarge());
        case GetOutcome::noAnswer:
        case GetOutcome::failed:
        case GetOutcome::tooManyRedirects:
        case GetOutcome::timedOut:         return canceller.isCancelled() ? cancelled() : failed (FetchProblem::downloadFailed, message::downloadFailed());
        case GetOutcome::complete:         break;
    }

    if (canceller.isCancelled())
        return cancelled();

    if (file.status != 200 || result.image.isEmpty())
        return failed (FetchProblem::downloadFailed, message::downloadFailed());

    if (! matchesIntegrity (integrity, result.image.getData(), result.image.getSize()))
        return failed (FetchProblem::checksumFailed, message::checksumFailed());

    result.ok = true;
    return result;
}
} // namespace tevra::catalogue
