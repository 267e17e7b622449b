#include "catalogue/HttpRequest.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace tevra::net
{
void RequestCanceller::cancel()
{
    std::lock_guard<std::mutex> guard (lock);
    cancelled = true;

    for (auto* get : open)
        get->wake();
}

bool RequestCanceller::add (HttpGet* get)
{
    std::lock_guard<std::mutex> guard (lock);

    if (isCancelled())
        return false;

    open.push_back (get);
    return true;
}

void RequestCanceller::remove (HttpGet* get)
{
    std::lock_guard<std::mutex> guard (lock);
    open.erase (std::remove (open.begin(), open.end(), get), open.end());
}

//==============================================================================
namespace
{
using Clock = std::chrono::steady_clock;

void initialiseCurl()
{
    // Thread-safe in the libcurl this is built with (7.84 and later); once is enough.
    static const bool initialised = curl_global_init (CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void) initialised;
}

// "30 s", or "1500 ms" for a time that is no whole number of seconds.
juce::String durationText (std::chrono::milliseconds time)
{
    const auto ms = time.count();
    return ms % 1000 == 0 ? juce::String (ms / 1000) + " s" : juce::String (ms) + " ms";
}

bool isFollowedRedirect (long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why a transfer was ended from our side.
enum class Stop
{
    none,
    atLimit,       // stopAtLimit: enough of the body
    tooLarge,
    unwantedBody,  // a final status whose body is not wanted
    outOfMemory,   // the body could not be grown
    failed,        // anything else thrown inside a callback
    cancelled,
    timedOut
};

// What a callback returns to make libcurl end the transfer: any count other than the one given.
size_t abortCount (size_t n) noexcept
{
    return n == 0 ? 1 : 0;
}

// Whether a header line names the field (case-insensitive), and its value.
bool headerField (const char* line, size_t n, const char* name, juce::String& value)
{
    const auto length = std::strlen (name);

    if (n <= length || line[length] != ':' || juce::String (line, length).compareIgnoreCase (name) != 0)
        return false;

    value = juce::String (line + length + 1, n - length - 1).trim();
    return true;
}
} // namespace

// What the callbacks of one hop share with the loop.
struct HttpGet::Transfer
{
    const GetOptions& options;
    juce::MemoryBlock& body;
    CURL* easy;
    size_t used = 0;
    Clock::time_point lastByte;
    bool headersSeen = false;
    bool discarding = false;  // the body of a redirect
    Stop stop = Stop::none;
    size_t refusedAllocation = 0; // with outOfMemory: the body's size asked for

    // From the header lines of the latest answer on this hop (an interim 1xx answer is followed
    // by the real one, which starts these afresh).
    int status = 0;
    bool finalAnswer = false;  // a status that is not a redirect to follow
    bool lengthGiven = false;
    bool chunked = false;

    void resizeBody (size_t size)
    {
        refusedAllocation = size; // named in the reason if this throws

        if (options.allocationLimit > 0 && size > options.allocationLimit)
            throw std::bad_alloc();

        body.setSize (size);
    }

    size_t write (const char* data, size_t n)
    {
        lastByte = Clock::now();

        if (! headersSeen)
        {
            headersSeen = true;
            long code = 0;
            curl_easy_getinfo (easy, CURLINFO_RESPONSE_CODE, &code);

            if (options.mayFollow && isFollowedRedirect (code))
            {
                discarding = true;
            }
            else if (code != 200 && ! options.readAnyStatus)
            {
                stop = Stop::unwantedBody;
                return abortCount (n);
            }
            else
            {
                curl_off_t announced = -1;
                curl_easy_getinfo (easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);

                if (announced > 0 && (curl_off_t) options.limit < announced && ! options.stopAtLimit)
                {
                    stop = Stop::tooLarge;
                    return abortCount (n);
                }

                // One allocation for an announced length: growing piece by piece would copy.
                if (announced > 0)
                    resizeBody (juce::jmin (options.limit, (size_t) announced));
            }
        }

        if (discarding)
            return n;

        const size_t room = options.limit - used;

        if (n > room && ! options.stopAtLimit)
        {
            stop = Stop::tooLarge;
            return abortCount (n);
        }

        const size_t taken = juce::jmin (n, room);

        if (body.getSize() < used + taken)
            resizeBody (juce::jmin (options.limit, juce::jmax (used + taken, body.getSize() * 2)));

        if (taken > 0)
            std::memcpy (static_cast<char*> (body.getData()) + used, data, taken);

        used += taken;

        if (taken < n || (options.stopAtLimit && used == options.limit))
        {
            // The rest of the body stays unread.
            stop = Stop::atLimit;
            return abortCount (n);
        }

        return n;
    }

    void header (const char* line, size_t n)
    {
        lastByte = Clock::now();
        juce::String value;

        if (n > 5 && std::memcmp (line, "HTTP/", 5) == 0)
        {
            // "HTTP/1.1 200 OK": a new answer begins.
            status = juce::String (line, n).fromFirstOccurrenceOf (" ", false, false).getIntValue();
            finalAnswer = status >= 200 && ! (options.mayFollow && isFollowedRedirect (status));
            lengthGiven = chunked = false;
        }
        else if (headerField (line, n, "content-length", value))
        {
            lengthGiven = true;
        }
        else if (headerField (line, n, "transfer-encoding", value))
        {
            chunked = value.containsIgnoreCase ("chunked");
        }
    }

    // libcurl's C code must not see an exception: the body's memory (JUCE's MemoryBlock throws
    // std::bad_alloc) ends the transfer by the count returned instead.
    static size_t onWrite (char* data, size_t size, size_t count, void* self) noexcept
    {
        auto& transfer = *static_cast<Transfer*> (self);
        const auto n = size * count;

        try
        {
            return transfer.write (data, n);
        }
        catch (const std::bad_alloc&)
        {
            transfer.stop = Stop::outOfMemory;
        }
        catch (...)
        {
            transfer.stop = Stop::failed;
        }

        return abortCount (n);
    }

    static size_t onHeader (char* line, size_t size, size_t count, void* self) noexcept
    {
        auto& transfer = *static_cast<Transfer*> (self);
        const auto n = size * count;

        try
        {
            transfer.header (line, n);
            return n;
        }
        catch (...)
        {
            transfer.stop = Stop::failed;
            return abortCount (n);
        }
    }

    // OpenSSL's record of TLS messages on this object's connections: notes a received
    // close_notify, the only sign that a body without a length ended where the server meant it
    // to (libcurl treats a bare close of the connection as the body's end as well).
    static void onTlsMessage (int written, int, int contentType, const void* data, size_t length, SSL*, void* get) noexcept
    {
        const auto* bytes = static_cast<const unsigned char*> (data);

        if (written == 0 && contentType == SSL3_RT_ALERT && length >= 2 && bytes[1] == SSL_AD_CLOSE_NOTIFY)
            static_cast<HttpGet*> (get)->closeNotifyReceived = true;
    }

    juce::String pastDeadline (Clock::time_point start, Clock::time_point hopStart) const;

    static CURLcode onTlsContext (CURL*, void* context, void* get) noexcept
    {
        auto* ctx = static_cast<SSL_CTX*> (context);
        SSL_CTX_set_msg_callback (ctx, &Transfer::onTlsMessage);
        SSL_CTX_set_msg_callback_arg (ctx, get);
        return CURLE_OK;
    }
};

HttpGet::HttpGet (RequestCanceller* c) : canceller (c)
{
    initialiseCurl();
    multi = curl_multi_init();
    easy = curl_easy_init();
}

HttpGet::~HttpGet()
{
    curl_easy_cleanup (static_cast<CURL*> (easy));
    curl_multi_cleanup (static_cast<CURLM*> (multi));
}

void HttpGet::wake()
{
    curl_multi_wakeup (static_cast<CURLM*> (multi));
}

// The deadline that has passed, in words; empty while none has. The stall and the average
// belong to the hop; only the total and the chain count from the request's start.
juce::String HttpGet::Transfer::pastDeadline (Clock::time_point start, Clock::time_point hopStart) const
{
    const auto& limits = options.deadlines;
    const auto now = Clock::now();

    if (limits.total.count() > 0 && now - start > limits.total)
        return "not complete within " + durationText (limits.total);

    if (limits.chain.count() > 0 && ! finalAnswer && now - start > limits.chain)
        return "no final answer within " + durationText (limits.chain);

    if (limits.stall.count() > 0 && now - std::max (hopStart, lastByte) > limits.stall)
        return durationText (limits.stall) + " without a byte";

    // Only the answer that carries the body is held to the average, from its own start.
    if (limits.minimumBytesPerSecond > 0 && finalAnswer && now - hopStart >= limits.averageAfter)
    {
        const double seconds = std::chrono::duration<double> (now - hopStart).count();

        if (seconds > 0 && (double) used / seconds < limits.minimumBytesPerSecond)
            return "below " + juce::String ((juce::int64) limits.minimumBytesPerSecond) + " bytes/s on average after "
                 + durationText (limits.averageAfter);
    }

    return {};
}

void HttpGet::setUpHop (Transfer& transfer, const juce::String& current, const juce::String& userAgent)
{
    auto* const e = static_cast<CURL*> (easy);
    const auto& options = transfer.options;

    curl_easy_reset (e);
    curl_easy_setopt (e, CURLOPT_URL, current.toRawUTF8());

    if (options.headOnly)
        curl_easy_setopt (e, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt (e, CURLOPT_HTTPGET, 1L);

    // Redirects are followed by run(), each one checked; libcurl itself speaks only http(s).
    curl_easy_setopt (e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt (e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (e, CURLOPT_USERAGENT, userAgent.toRawUTF8());
    curl_easy_setopt (e, CURLOPT_CONNECTTIMEOUT_MS, (long) options.connectTimeout.count());
    curl_easy_setopt (e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt (e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt (e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt (e, CURLOPT_HEADERDATA, &transfer);
    // Refused (CURLE_NOT_BUILT_IN) by a libcurl on another TLS library: no close is then
    // taken as clean, and a body without a length needs its entry's size or digest.
    curl_easy_setopt (e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onTlsContext);
    curl_easy_setopt (e, CURLOPT_SSL_CTX_DATA, this);

    if (options.certificateAuthorities.isNotEmpty())
        curl_easy_setopt (e, CURLOPT_CAINFO, options.certificateAuthorities.toRawUTF8());
}

int HttpGet::transferHop (Transfer& transfer, Clock::time_point start, Clock::time_point hopStart, GetResult& result)
{
    auto* const m = static_cast<CURLM*> (multi);
    auto* const e = static_cast<CURL*> (easy);

    curl_multi_add_handle (m, e);
    CURLcode code = CURLE_OK;

    for (;;)
    {
        int running = 0;
        const auto performed = curl_multi_perform (m, &running);

        if (performed != CURLM_OK)
        {
            code = CURLE_FAILED_INIT;
            result.reason = curl_multi_strerror (performed);
            break;
        }

        if (running == 0)
        {
            int left = 0;
            while (auto* message = curl_multi_info_read (m, &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == e)
                    code = message->data.result;
            break;
        }

        if (canceller != nullptr && canceller->isCancelled())
        {
            transfer.stop = Stop::cancelled;
            break;
        }

        if (auto passed = transfer.pastDeadline (start, hopStart); passed.isNotEmpty())
        {
            transfer.stop = Stop::timedOut;
            result.reason = passed;
            break;
        }

        // Woken at once by data, by curl's own timers and by a cancel; the deadlines and a
        // flag given to alsoStopWhen are looked at least this often.
        curl_multi_poll (m, nullptr, 0, 50, nullptr);
    }

    curl_multi_remove_handle (m, e);
    return (int) code;
}

bool HttpGet::endedEarly (const Transfer& transfer, int code, GetResult& result)
{
    auto* const e = static_cast<CURL*> (easy);
    auto& body = transfer.body;

    long status = 0;
    curl_easy_getinfo (e, CURLINFO_RESPONSE_CODE, &status);
    result.status = (int) status;

    curl_off_t announced = -1;
    curl_easy_getinfo (e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    result.announcedLength = transfer.lengthGiven ? (juce::int64) announced : -1;

    switch (transfer.stop)
    {
        case Stop::cancelled:    result.outcome = GetOutcome::cancelled; return true;
        case Stop::timedOut:     body.reset(); result.outcome = GetOutcome::timedOut; return true;
        case Stop::tooLarge:
            body.reset();
            result.outcome = GetOutcome::tooLarge;
            result.reason = "larger than " + juce::String ((juce::uint64) transfer.options.limit) + " bytes";
            return true;
        case Stop::outOfMemory:
            body.reset();
            result.outcome = GetOutcome::outOfMemory;
            result.reason = "no memory for " + juce::String ((juce::uint64) transfer.refusedAllocation) + " bytes";
            return true;
        case Stop::failed:
            body.reset();
            result.outcome = GetOutcome::failed;
            result.reason = "the body could not be kept";
            return true;
        case Stop::unwantedBody: result.outcome = GetOutcome::complete; return true;
        case Stop::atLimit:      body.setSize (transfer.used); result.outcome = GetOutcome::complete; return true;
        case Stop::none:         break;
    }

    if (code != CURLE_OK)
    {
        body.reset();
        result.outcome = status > 0 ? GetOutcome::failed : GetOutcome::noAnswer;
        result.curlCode = code;

        if (result.reason.isEmpty())
            result.reason = curl_easy_strerror ((CURLcode) code);

        return true;
    }

    return false;
}

HttpGet::Hop HttpGet::redirect (const GetOptions& options, juce::String& current, GetResult& result)
{
    char* location = nullptr;

    if (! options.mayFollow || ! isFollowedRedirect (result.status)
        || curl_easy_getinfo (static_cast<CURL*> (easy), CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr)
        return Hop::final;

    const auto target = juce::String::fromUTF8 (location);

    if (result.redirects == options.maxRedirects)
    {
        result.outcome = GetOutcome::tooManyRedirects;
        result.reason = "too many redirects (more than " + juce::String (options.maxRedirects) + ")";
        result.redirectTarget = target;
        return Hop::refused;
    }

    if (! options.mayFollow (current, target))
    {
        result.outcome = GetOutcome::refusedHop;
        result.reason = "redirect refused";
        result.redirectTarget = target;
        return Hop::refused;
    }

    ++result.redirects;
    current = target;
    result.address = current;
    return Hop::followed;
}

void HttpGet::finalAnswer (const Transfer& transfer, GetResult& result)
{
    const auto& options = transfer.options;

    if (result.status != 200 && ! options.readAnyStatus)
        transfer.body.reset();
    else
        transfer.body.setSize (transfer.used);

    // HTTP/2 and later end every body explicitly; HTTP/1.x without a length or chunks only by
    // closing the connection.
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo (static_cast<CURL*> (easy), CURLINFO_HTTP_VERSION, &version);
    result.endedByClose = ! options.headOnly && ! transfer.lengthGiven && ! transfer.chunked
                          && (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1);
    result.cleanClose = result.endedByClose && closeNotifyReceived;

    result.outcome = GetOutcome::complete;
}

GetResult HttpGet::run (const juce::String& address, const GetOptions& options, juce::MemoryBlock& body)
{
    body.reset();
    GetResult result;
    result.address = address;

    if (multi == nullptr || easy == nullptr)
    {
        result.reason = "libcurl could not be started";
        return result;
    }

    if (! isWebAddress (address))
    {
        result.reason = "not an http or https address";
        return result;
    }

    if (canceller != nullptr && ! canceller->add (this))
    {
        result.outcome = GetOutcome::cancelled;
        return result;
    }

    struct Unregister
    {
        HttpGet& get;
        ~Unregister()
        {
            if (get.canceller != nullptr)
                get.canceller->remove (&get);
        }
    } unregister { *this };

    const auto start = Clock::now();
    const auto userAgent = juce::String ("curl/") + curl_version_info (CURLVERSION_NOW)->version;

    for (juce::String current = address;;)
    {
        body.reset();
        Transfer transfer { options, body, static_cast<CURL*> (easy) };
        const auto hopStart = Clock::now();
        transfer.lastByte = hopStart;
        closeNotifyReceived = false;

        setUpHop (transfer, current, userAgent);
        const auto code = transferHop (transfer, start, hopStart, result);

        if (endedEarly (transfer, code, result))
            return result;

        switch (redirect (options, current, result))
        {
            case Hop::followed: continue;
            case Hop::refused:  return result;
            case Hop::final:    break;
        }

        finalAnswer (transfer, result);
        return result;
    }
}

//==============================================================================
GetResult httpGet (const juce::String& address, const GetOptions& options, juce::MemoryBlock& body,
                   RequestCanceller* canceller)
{
    HttpGet get (canceller);
    return get.run (address, options, body);
}

bool isWebAddress (const juce::String& address)
{
    const auto scheme = address.upToFirstOccurrenceOf ("://", false, false);
    return address.contains ("://") && (scheme.equalsIgnoreCase ("https") || scheme.equalsIgnoreCase ("http"));
}
} // namespace tevra::net
