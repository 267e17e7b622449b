#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <mutex>
#include <vector>

namespace tevra::net
{
// Lets another thread abort the requests opened under it, also while they connect.
class RequestCanceller
{
public:
    RequestCanceller() = default;

    // Any thread: marks this canceller as cancelled and aborts every open request.
    void cancel();

    // Also counts as cancelled once flag is set (a flag of the caller's that outlives this).
    void alsoStopWhen (const std::atomic<bool>& flag) noexcept { external = &flag; }

    bool isCancelled() const noexcept { return cancelled.load() || (external != nullptr && external->load()); }

private:
    friend class HttpGet;
    bool add (juce::WebInputStream*);
    void remove (juce::WebInputStream*);

    std::mutex lock;
    std::vector<juce::WebInputStream*> open;
    std::atomic<bool> cancelled { false };
    const std::atomic<bool>* external = nullptr;

    JUCE_DECLARE_NON_COPYABLE (RequestCanceller)
};

// One GET of an http or https address under the common request settings, read in pieces.
// Any other scheme (file: included) is refused without touching the address.
class HttpGet
{
public:
    explicit HttpGet (const juce::URL& url, RequestCanceller* canceller = nullptr);
    ~HttpGet();

    // Sends the request and waits for the start of the answer. False when no answer came
    // (refused, unreachable, timed out, cancelled, or not an http/https address).
    bool open();

    // The answer's HTTP status; 0 when there was none.
    int statusCode() const noexcept { return status; }

    // The announced body length, or -1.
    juce::int64 contentLength();

    // Reads up to maxBytes; returns 0 at the end of the body or when the transfer failed.
    int read (void* destination, int maxBytes);

    // True once the transfer ended with an error (cut off, stalled, cancelled).
    bool failed() const;

    static bool isWebAddress (const juce::URL&);

private:
    juce::URL url;
    RequestCanceller* canceller = nullptr;
    std::unique_ptr<juce::WebInputStream> stream;
    bool registered = false;
    int status = 0;

    JUCE_DECLARE_NON_COPYABLE (HttpGet)
};

enum class BodyResult
{
    complete,
    failed,   // cut off, stalled or cancelled
    tooLarge  // more than the limit
};

// Reads the rest of the body into destination in pieces, checking the canceller between them.
BodyResult readBody (HttpGet&, juce::MemoryBlock& destination, size_t limit, const RequestCanceller* canceller);
} // namespace tevra::net
