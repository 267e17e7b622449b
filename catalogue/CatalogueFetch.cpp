#include "catalogue/CatalogueFetch.h"
#include "catalogue/NetworkSettings.h"

#include <algorithm>

namespace tevra::catalogue
{
namespace
{
FetchResult failed (juce::String message)
{
    FetchResult result;
    result.failure = std::move (message);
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
        return failed (message::refusedAddress());

    ParsedAnswer parsed;

    {
        juce::MemoryBlock body;
        const auto answer = net::httpGet (query, commonOptions (maxAnswerBytes, limits.answer), body, &canceller);

        switch (answer.outcome)
        {
            case GetOutcome::cancelled:        return cancelled();
            case GetOutcome::noAnswer:         return failed (message::noConnection());
            case GetOutcome::failed:           return canceller.isCancelled() ? cancelled() : failed (message::noConnection());
            case GetOutcome::refusedHop:       return failed (message::refusedAddress());
            case GetOutcome::tooManyRedirects: return failed (message::serverError (answer.status));
            case GetOutcome::timedOut:         return failed (message::downloadFailed());
            case GetOutcome::tooLarge:         return failed (message::unreadableAnswer());
            case GetOutcome::complete:         break;
        }

        if (canceller.isCancelled())
            return cancelled();

        if (answer.status != 200)
            return failed (message::serverError (answer.status));

        parsed = parseAnswerBody (body.getData(), body.getSize());
    }

    if (parsed.problem == AnswerProblem::unreadable)
        return failed (message::unreadableAnswer());

    if (parsed.problem == AnswerProblem::empty || parsed.entry.url.isEmpty())
        return failed (message::noFile());

    if (! isAcceptableFileAddress (parsed.entry.url))
        return failed (message::refusedAddress());

    const auto& integrity = parsed.entry.integrity;
    auto fileLimit = limits.fileBytes;
    bool limitIsDeclaredSize = false;

    // A size the entry gives bounds the download: more bytes than that cannot match.
    if (! integrity.sizes.empty())
    {
        const auto [smallest, largest] = std::minmax_element (integrity.sizes.begin(), integrity.sizes.end());

        if (*smallest != *largest)
            return failed (message::checksumFailed());

        if (*smallest > (juce::uint64) limits.fileBytes)
            return failed (message::fileTooLarge());

        fileLimit = (size_t) *smallest;
        limitIsDeclaredSize = true;
    }

    if (integrity.unusable)
        return failed (message::checksumFailed());

    FetchResult result;
    result.entry = parsed.entry;

    // Taken as written: signed download addresses must keep their exact encoding.
    const auto file = net::httpGet (parsed.entry.url, commonOptions (fileLimit, limits.file), result.image, &canceller);

    switch (file.outcome)
    {
        case GetOutcome::cancelled:        return cancelled();
        case GetOutcome::refusedHop:       return failed (message::refusedAddress());
        case GetOutcome::tooLarge:         return failed (limitIsDeclaredSize ? message::checksumFailed() : message::fileTooLarge());
        case GetOutcome::noAnswer:
        case GetOutcome::failed:
        case GetOutcome::tooManyRedirects:
        case GetOutcome::timedOut:         return canceller.isCancelled() ? cancelled() : failed (message::downloadFailed());
        case GetOutcome::complete:         break;
    }

    if (canceller.isCancelled())
        return cancelled();

    if (file.status != 200 || result.image.isEmpty())
        return failed (message::downloadFailed());

    if (! matchesIntegrity (integrity, result.image.getData(), result.image.getSize()))
        return failed (message::checksumFailed());

    result.ok = true;
    return result;
}
} // namespace tevra::catalogue
