#include "catalogue/CatalogueFetch.h"

namespace tevra::catalogue
{
namespace
{
bool isSuccess (int status) { return status >= 200 && status < 300; }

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
} // namespace

FetchResult fetchFile (const juce::String& queryAddress, const Request& request, net::RequestCanceller& canceller,
                       size_t fileLimit)
{
    juce::String answer;

    {
        net::HttpGet query (queryUrl (queryAddress, request), &canceller);
        const bool opened = query.open();

        if (canceller.isCancelled())
            return cancelled();

        if (query.statusCode() == 0)
            return failed (message::noConnection());

        if (! isSuccess (query.statusCode()))
            return failed (message::serverError (query.statusCode()));

        if (! opened)
            return failed (message::noConnection());

        juce::MemoryBlock body;

        switch (net::readBody (query, body, maxAnswerBytes, &canceller))
        {
            case net::BodyResult::complete: break;
            case net::BodyResult::tooLarge: return failed (message::unreadableAnswer());
            case net::BodyResult::failed:
                return canceller.isCancelled() ? cancelled() : failed (message::noConnection());
        }

        answer = body.toString();
    }

    const auto parsed = parseAnswer (answer);

    if (parsed.problem == AnswerProblem::unreadable)
        return failed (message::unreadableAnswer());

    if (parsed.problem == AnswerProblem::empty || parsed.entry.url.isEmpty())
        return failed (message::noFile());

    if (! isAcceptableFileAddress (parsed.entry.url))
        return failed (message::refusedAddress());

    FetchResult result;
    result.entry = parsed.entry;

    // Taken as written: signed download addresses must keep their exact encoding.
    net::HttpGet file (juce::URL::createWithoutParsing (parsed.entry.url), &canceller);
    const bool opened = file.open();

    if (canceller.isCancelled())
        return cancelled();

    if (! opened || ! isSuccess (file.statusCode()))
        return failed (message::downloadFailed());

    switch (net::readBody (file, result.image, fileLimit, &canceller))
    {
        case net::BodyResult::complete: break;
        case net::BodyResult::tooLarge: return failed (message::fileTooLarge());
        case net::BodyResult::failed:
            return canceller.isCancelled() ? cancelled() : failed (message::downloadFailed());
    }

    if (result.image.isEmpty())
        return failed (message::downloadFailed());

    result.ok = true;
    return result;
}
} // namespace tevra::catalogue
