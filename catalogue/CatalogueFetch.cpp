#include "catalogue/CatalogueFetch.h"
#include "catalogue/NetworkSettings.h"

#include <algorithm>

namespace tevra::catalogue
{
namespace
{
FetchResult failed (FetchProblem problem, juce::String message, juce::String detail, int status = 0)
{
    FetchResult result;
    result.failure = std::move (message);
    result.detail = std::move (detail);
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

net::GetOptions commonOptions (size_t limit, const net::Deadlines& deadlines, size_t allocationLimit)
{
    net::GetOptions options;
    options.limit = limit;
    options.allocationLimit = allocationLimit;
    options.maxRedirects = net::maxRedirects;
    options.mayFollow = isAcceptableRedirect;
    options.deadlines = deadlines;
    options.connectTimeout = std::chrono::milliseconds (net::connectionTimeoutMs);
    return options;
}

// The step of a request that ended without an answer, and why: "<which> request: ...",
// "<which> redirect: ..." or "<which> deadline: ..." for which = "catalogue" or "file".
juce::String transferDetail (const char* which, const net::GetResult& answer)
{
    const juce::String request (which);

    switch (answer.outcome)
    {
        case net::GetOutcome::refusedHop:       return request + " redirect: refused " + addressOrigin (answer.redirectTarget);
        case net::GetOutcome::tooManyRedirects: return request + " redirect: " + answer.reason;
        case net::GetOutcome::timedOut:         return request + " deadline: " + answer.reason;
        case net::GetOutcome::noAnswer:
        case net::GetOutcome::failed:
        case net::GetOutcome::outOfMemory:
        case net::GetOutcome::tooLarge:
        case net::GetOutcome::complete:
        case net::GetOutcome::cancelled:        break;
    }

    return request + " request: " + (answer.reason.isNotEmpty() ? answer.reason : juce::String ("no answer"));
}

juce::String bytesText (juce::uint64 bytes)
{
    return juce::String (bytes) + " bytes";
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
        case FetchProblem::noAddress:        return "no-catalogue-address";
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

    // A build without the maker's host would only fail to resolve it: that is no network problem.
    if (net::isPlaceholderCatalogue (queryAddress))
        return failed (FetchProblem::noAddress, message::noAddress(),
                       "catalogue address: the build's placeholder; set TEVRA_CATALOGUE_URL");

    const auto query = queryUrl (queryAddress, request).toString (true);

    if (! isAcceptableFileAddress (query))
        return failed (FetchProblem::refusedAddress, message::refusedAddress(), "catalogue address: refused " + addressOrigin (query));

    ParsedAnswer parsed;

    {
        juce::MemoryBlock body;
        const auto answer = net::httpGet (query, commonOptions (maxAnswerBytes, limits.answer, limits.allocationLimit), body, &canceller);

        const auto detail = [&] { return transferDetail ("catalogue", answer); };

        switch (answer.outcome)
        {
            case GetOutcome::cancelled:        return cancelled();
            case GetOutcome::noAnswer:         return failed (FetchProblem::noConnection, message::noConnection(), detail());
            case GetOutcome::failed:           return canceller.isCancelled() ? cancelled() : failed (FetchProblem::noConnection, message::noConnection(), detail());
            case GetOutcome::refusedHop:       return failed (FetchProblem::refusedAddress, message::refusedAddress(), detail());
            // The last answer was a redirect: its status says nothing about what went wrong.
            case GetOutcome::tooManyRedirects: return failed (FetchProblem::downloadFailed, message::downloadFailed(), detail());
            case GetOutcome::timedOut:
            case GetOutcome::outOfMemory:      return failed (FetchProblem::downloadFailed, message::downloadFailed(), detail());
            case GetOutcome::tooLarge:         return failed (FetchProblem::unreadableAnswer, message::unreadableAnswer(), "answer: " + answer.reason);
            case GetOutcome::complete:         break;
        }

        if (canceller.isCancelled())
            return cancelled();

        if (answer.status != 200)
            return failed (FetchProblem::serverError, message::serverError (answer.status),
                           "catalogue server: HTTP " + juce::String (answer.status), answer.status);

        parsed = parseAnswerBody (body.getData(), body.getSize());
    }

    if (parsed.problem == AnswerProblem::unreadable)
        return failed (FetchProblem::unreadableAnswer, message::unreadableAnswer(), "answer: " + parsed.reason);

    if (parsed.problem == AnswerProblem::empty)
        return failed (FetchProblem::noFile, message::noFile(), "answer: " + parsed.reason);

    if (parsed.entry.url.isEmpty())
        return failed (FetchProblem::noFile, message::noFile(), "answer: no firmware url in the first entry");

    if (! isAcceptableFileAddress (parsed.entry.url))
        return failed (FetchProblem::refusedAddress, message::refusedAddress(), "file address: refused " + addressOrigin (parsed.entry.url));

    const auto& integrity = parsed.entry.integrity;
    auto fileLimit = limits.fileBytes;
    bool limitIsDeclaredSize = false;

    // A size the entry gives bounds the download: more bytes than that cannot match.
    if (! integrity.sizes.empty())
    {
        const auto [smallest, largest] = std::minmax_element (integrity.sizes.begin(), integrity.sizes.end());

        if (*smallest != *largest)
            return failed (FetchProblem::checksumFailed, message::checksumFailed(),
                           "integrity: the entry's sizes disagree (" + juce::String (*smallest) + " and " + juce::String (*largest) + ")");

        if (*smallest > (juce::uint64) limits.fileBytes)
            return failed (FetchProblem::fileTooLarge, message::fileTooLarge(),
                           "file size: the entry says " + bytesText (*smallest) + ", more than " + bytesText (limits.fileBytes));

        fileLimit = (size_t) *smallest;
        limitIsDeclaredSize = true;
    }

    if (integrity.unusable)
        return failed (FetchProblem::checksumFailed, message::checksumFailed(), "integrity: unusable size or digest in the entry");

    FetchResult result;
    result.entry = parsed.entry;

    // Taken as written: signed download addresses must keep their exact encoding.
    const auto file = net::httpGet (parsed.entry.url, commonOptions (fileLimit, limits.file, limits.allocationLimit), result.image, &canceller);

    switch (file.outcome)
    {
        case GetOutcome::cancelled:        return cancelled();
        case GetOutcome::refusedHop:       return failed (FetchProblem::refusedAddress, message::refusedAddress(), transferDetail ("file", file));
        case GetOutcome::tooLarge:         return limitIsDeclaredSize
                                                  ? failed (FetchProblem::checksumFailed, message::checksumFailed(),
                                                            "integrity: size mismatch (file larger than the entry's " + bytesText (fileLimit) + ")")
                                                  : failed (FetchProblem::fileTooLarge, message::fileTooLarge(), "file size: " + file.reason);
        // The file does not fit into this machine's memory.
        case GetOutcome::outOfMemory:      return failed (FetchProblem::fileTooLarge, message::fileTooLarge(), "file size: " + file.reason);
        case GetOutcome::noAnswer:
        case GetOutcome::failed:
        case GetOutcome::tooManyRedirects:
        case GetOutcome::timedOut:         return canceller.isCancelled() ? cancelled()
                                                                          : failed (FetchProblem::downloadFailed, message::downloadFailed(), transferDetail ("file", file));
        case GetOutcome::complete:         break;
    }

    if (canceller.isCancelled())
        return cancelled();

    if (file.status != 200)
        return failed (FetchProblem::downloadFailed, message::downloadFailed(), "file server: HTTP " + juce::String (file.status));

    if (result.image.isEmpty())
        return failed (FetchProblem::downloadFailed, message::downloadFailed(), "file server: empty file");

    const bool confirmable = ! integrity.sizes.empty() || ! integrity.sha256.isEmpty() || ! integrity.md5.isEmpty();

    if (file.endedByClose && ! file.cleanClose && ! confirmable)
        return failed (FetchProblem::downloadFailed, message::downloadFailed(),
                       "file request: ended by the connection's close without a length"
                           + juce::String (file.address.startsWithIgnoreCase ("https:") ? " or a TLS close_notify" : "")
                           + "; no size or digest confirms it");

    if (const auto mismatch = integrityMismatch (integrity, result.image.getData(), result.image.getSize()); mismatch.isNotEmpty())
        return failed (FetchProblem::checksumFailed, message::checksumFailed(), "integrity: " + mismatch);

    result.ok = true;
    return result;
}
} // namespace tevra::catalogue
