#include "catalogue/HttpRequest.h"
#include "catalogue/NetworkSettings.h"

#include <algorithm>

namespace tevra::net
{
void RequestCanceller::cancel()
{
    std::lock_guard<std::mutex> guard (lock);
    cancelled = true;

    for (auto* s : open)
        s->cancel();
}

bool RequestCanceller::add (juce::WebInputStream* s)
{
    std::lock_guard<std::mutex> guard (lock);

    if (isCancelled())
        return false;

    open.push_back (s);
    return true;
}

void RequestCanceller::remove (juce::WebInputStream* s)
{
    std::lock_guard<std::mutex> guard (lock);
    open.erase (std::remove (open.begin(), open.end(), s), open.end());
}

//==============================================================================
HttpGet::HttpGet (const juce::URL& address, RequestCanceller* c) : url (address), canceller (c) {}

HttpGet::~HttpGet()
{
    // Unregister before the stream goes, so that a concurrent cancel never sees a dead one.
    if (registered)
        canceller->remove (stream.get());
}

bool HttpGet::isWebAddress (const juce::URL& u)
{
    auto scheme = u.getScheme();
    return scheme.equalsIgnoreCase ("https") || scheme.equalsIgnoreCase ("http");
}

bool HttpGet::open()
{
    if (stream != nullptr || ! isWebAddress (url))
        return false;

    // The same settings as juce::URL::createInputStream with requestOptions(), but
    // the stream is kept reachable so that another thread can abort it.
    const auto options = requestOptions();
    stream = std::make_unique<juce::WebInputStream> (url, false);
    stream->withConnectionTimeout (options.getConnectionTimeoutMs());
    stream->withNumRedirectsToFollow (options.getNumRedirectsToFollow());

    if (canceller != nullptr)
    {
        if (! canceller->add (stream.get()))
            return false;

        registered = true;
    }

    const bool connected = stream->connect (nullptr);
    status = stream->getStatusCode();

    if (! connected || stream->isError() || status <= 0)
    {
        status = std::max (status, 0);
        return false;
    }

    return true;
}

juce::int64 HttpGet::contentLength()
{
    return stream != nullptr ? stream->getTotalLength() : -1;
}

int HttpGet::read (void* destination, int maxBytes)
{
    if (stream == nullptr || (canceller != nullptr && canceller->isCancelled()))
        return 0;

    return std::max (0, stream->read (destination, maxBytes));
}

bool HttpGet::failed() const
{
    return stream == nullptr || stream->isError() || (canceller != nullptr && canceller->isCancelled());
}

//==============================================================================
BodyResult readBody (HttpGet& get, juce::MemoryBlock& destination, size_t limit, const RequestCanceller* canceller)
{
    constexpr size_t pieceSize = 64 * 1024;
    const auto announced = get.contentLength();
    size_t used = destination.getSize();

    if (announced > 0 && (juce::uint64) announced > limit - juce::jmin (limit, used))
        return BodyResult::tooLarge;

    // Grow in doubling steps (or once, to the announced length): MemoryBlock::append would
    // reallocate, and copy, on every piece.
    if (announced > 0)
        destination.setSize (used + (size_t) announced);

    for (;;)
    {
        if (canceller != nullptr && canceller->isCancelled())
            return BodyResult::failed;

        if (used == limit)
        {
            // Only a further byte tells whether the body is larger than the limit.
            char extra;
            if (get.read (&extra, 1) > 0)
                return BodyResult::tooLarge;
            break;
        }

        const size_t wanted = juce::jmin (pieceSize, limit - used);

        if (destination.getSize() < used + wanted)
            destination.setSize (juce::jmin (limit, juce::jmax (used + wanted, destination.getSize() * 2)));

        const int n = get.read (static_cast<char*> (destination.getData()) + used, (int) wanted);

        if (n <= 0)
            break;

        used += (size_t) n;
    }

    destination.setSize (used);

    if (get.failed())
        return BodyResult::failed;

    if (announced >= 0 && (juce::uint64) announced != used)
        return BodyResult::failed;

    return BodyResult::complete;
}
} // namespace tevra::net
