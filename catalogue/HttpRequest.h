#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace tevra::net
{
class HttpGet;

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
    bool add (HttpGet*);
    void remove (HttpGet*);

    std::mutex lock;
    std::vector<HttpGet*> open;
    std::atomic<bool> cancelled { false };
    const std::atomic<bool>* external = nullptr;

    JUCE_DECLARE_NON_COPYABLE (RequestCanceller)
};

// Time limits of one request; a zero duration sets no limit. The stall and the average are
// measured on each hop by itself: a slow redirect chain neither eats into the time of the answer
// that carries the body nor counts against its bytes. The chain has its own limit instead.
struct Deadlines
{
    std::chrono::milliseconds total { 0 };        // for the whole answer, redirects included
    std::chrono::milliseconds stall { 0 };        // on a hop, without a received byte
    std::chrono::milliseconds averageAfter { 0 }; // from this long after the final hop's start on,
    double minimumBytesPerSecond = 0;             // its body must have come this fast on average
    std::chrono::milliseconds chain { 0 };        // from the start until the final answer's status
                                                  // line (the redirects followed on the way)
};

// How one GET goes.
struct GetOptions
{
    size_t limit = 0;             // most body bytes taken
    bool stopAtLimit = false;     // reaching the limit ends the answer early instead of refusing it
    bool readAnyStatus = false;   // keep the body of any final status, not only of 200
    int maxRedirects = 5;
    // Asked before each redirect is followed, with the address that answered and the resolved
    // target; false refuses the hop. Unset: no redirect is followed (the 3xx is the answer).
    std::function<bool (const juce::String& from, const juce::String& to)> mayFollow;
    Deadlines deadlines;
    std::chrono::milliseconds connectTimeout { 10000 }; // for each connection
    bool headOnly = false;        // HEAD instead of GET: the answer's headers only
    // For tests and measurements: a PEM file of the certificates trusted instead of the system's.
    juce::String certificateAuthorities;
    // For tests: growing the body beyond this many bytes fails as if the memory were exhausted
    // (0: no such limit).
    size_t allocationLimit = 0;
};

enum class GetOutcome
{
    complete,         // a final answer arrived whole; see status
    noAnswer,         // no HTTP answer at all (refused, unreachable, TLS, not an http/https address)
    refusedHop,       // mayFollow refused a redirect target; nothing was asked there
    tooManyRedirects, // more than maxRedirects in a row
    tooLarge,         // the body (or its announced length) is larger than the limit
    timedOut,         // a deadline passed
    failed,           // the answer broke off or was shorter than announced
    outOfMemory,      // the body could not be held in memory
    cancelled         // aborted through the canceller
};

struct GetResult
{
    GetOutcome outcome = GetOutcome::noAnswer;
    int status = 0;        // status of the last answer; 0 when there was none
    int redirects = 0;     // redirects followed
    juce::String address;  // the last address asked
    int curlCode = 0;      // libcurl's CURLcode when it ended the transfer with an error, else 0
    // Why the answer is not complete, one short English phrase for logs and details: libcurl's
    // own text for its code, "too many redirects (more than 5)", the deadline that passed, ...
    // Empty when complete or cancelled.
    juce::String reason;
    juce::String redirectTarget; // refusedHop, tooManyRedirects: the redirect not followed
    juce::int64 announcedLength = -1; // Content-Length of the last answer; -1 when it gave none
    // The final answer (HTTP/1.x) had neither a length nor chunked coding, so only the
    // connection's close ended its body: a body cut short looks the same as a whole one, unless
    // the TLS layer received the server's close_notify before the close (cleanClose).
    bool endedByClose = false;
    bool cleanClose = false;
};

// One GET of an http or https address, following redirects itself so that each hop is checked,
// under the deadlines and the limit of options. The body of the final answer (of a 200 unless
// readAnyStatus) goes into body, which is emptied first. Any other scheme (file: included) is
// refused without touching the address. Blocks until the answer is complete or given up.
GetResult httpGet (const juce::String& address, const GetOptions& options, juce::MemoryBlock& body,
                   RequestCanceller* canceller = nullptr);

// http or https.
bool isWebAddress (const juce::String& address);

// The libcurl transfer behind httpGet, registered with a canceller while it runs. Connections
// stay open in the object's pool between runs (and between the hops of one run) while their
// servers keep them, so that a later run to the same host needs no new handshake.
class HttpGet
{
public:
    explicit HttpGet (RequestCanceller* canceller);
    ~HttpGet();

    GetResult run (const juce::String& address, const GetOptions& options, juce::MemoryBlock& body);

private:
    friend class RequestCanceller;
    void wake(); // makes a waiting run() look at the canceller at once; any thread

    struct Transfer;
    using Clock = std::chrono::steady_clock;
    enum class Hop { final, followed, refused };

    // The steps of one hop of run(): the handle set up for it, the transfer under the deadlines
    // (libcurl's CURLcode), the ends other than an answer (true: result says how it ended), a
    // redirect followed or refused, and the final answer's body and end.
    void setUpHop (Transfer& transfer, const juce::String& current, const juce::String& userAgent);
    int transferHop (Transfer& transfer, Clock::time_point start, Clock::time_point hopStart, GetResult& result);
    bool endedEarly (const Transfer& transfer, int code, GetResult& result);
    Hop redirect (const GetOptions& options, juce::String& current, GetResult& result);
    void finalAnswer (const Transfer& transfer, GetResult& result);

    RequestCanceller* canceller = nullptr;
    void* multi = nullptr; // CURLM*, alive as long as this object so that wake() may use it
    void* easy = nullptr;  // CURL*
    // Set by the TLS layer of this object's connections when a close_notify arrives; only
    // touched on the thread of run().
    bool closeNotifyReceived = false;

    JUCE_DECLARE_NON_COPYABLE (HttpGet)
};
} // namespace tevra::net
