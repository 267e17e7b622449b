#include "catalogue/HttpRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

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
    cancelled,
    timedOut
};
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

    size_t write (const char* data, size_t n)
    {
        lastByte = Clock::now();

        if (! headersSeen)
        {
            headersSeen = true;
            long status = 0;
            curl_easy_getinfo (easy, CURLINFO_RESPONSE_CODE, &status);

            if (options.mayFollow && isFollowedRedirect (status))
            {
                discarding = true;
            }
            else if (status != 200 && ! options.readAnyStatus)
            {
                stop = Stop::unwantedBody;
                return 0;
            }
            else
            {
                curl_off_t announced = -1;
                curl_easy_getinfo (easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);

                if (announced > 0 && (curl_off_t) options.limit < announced && ! options.stopAtLimit)
                {
                    stop = Stop::tooLarge;
                    return 0;
                }

                // One allocation for an announced length: growing piece by piece would copy.
                if (announced > 0)
                    body.setSize (juce::jmin (options.limit, (size_t) announced));
            }
        }

        if (discarding)
            return n;

        const size_t room = options.limit - used;

        if (n > room && ! options.stopAtLimit)
        {
            stop = Stop::tooLarge;
            return 0;
        }

        const size_t taken = juce::jmin (n, room);

        if (body.getSize() < used + taken)
            body.setSize (juce::jmin (options.limit, juce::jmax (used + taken, body.getSize() * 2)));

        if (taken > 0)
            std::memcpy (static_cast<char*> (body.getData()) + used, data, taken);

        used += taken;

        if (taken < n || (options.stopAtLimit && used == options.limit))
        {
            // Any count other than n ends the transfer; the rest of the body stays unread.
            stop = Stop::atLimit;
            return n == 0 ? 1 : 0;
        }

        return n;
    }

    static size_t onWrite (char* data, size_t size, size_t count, void* self)
    {
        return static_cast<Transfer*> (self)->write (data, size * count);
    }

    static size_t onHeader (char*, size_t size, size_t count, void* self)
    {
        static_cast<Transfer*> (self)->lastByte = Clock::now();
        return size * count;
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

GetResult HttpGet::run (const juce::String& address, const GetOptions& options, juce::MemoryBlock& body)
{
    body.reset();
    GetResult result;
    result.address = address;

    auto* const m = static_cast<CURLM*> (multi);
    auto* const e = static_cast<CURL*> (easy);

    if (m == nullptr || e == nullptr)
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
    const auto& limits = options.deadlines;
    const auto userAgent = juce::String ("curl/") + curl_version_info (CURLVERSION_NOW)->version;

    // The deadline that has passed, in words; empty while none has.
    const auto pastDeadline = [&] (const Transfer& transfer, Clock::time_point hopStart) -> juce::String
    {
        const auto now = Clock::now();
        const auto elapsed = now - start;

        if (limits.total.count() > 0 && elapsed > limits.total)
            return "not complete within " + durationText (limits.total);

        if (limits.stall.count() > 0 && now - std::max (hopStart, transfer.lastByte) > limits.stall)
            return durationText (limits.stall) + " without a byte";

        if (limits.minimumBytesPerSecond > 0 && elapsed >= limits.averageAfter)
        {
            const double seconds = std::chrono::duration<double> (elapsed).count();

            if (seconds > 0 && (double) transfer.used / seconds < limits.minimumBytesPerSecond)
                return "below " + juce::String ((juce::int64) limits.minimumBytesPerSecond) + " bytes/s on average after "
                     + durationText (limits.averageAfter);
        }

        return {};
    };

    for (juce::String current = address;;)
    {
        body.reset();
        Transfer transfer { options, body, e };
        const auto hopStart = Clock::now();
        transfer.lastByte = hopStart;

        curl_easy_reset (e);
        curl_easy_setopt (e, CURLOPT_URL, current.toRawUTF8());
        curl_easy_setopt (e, CURLOPT_HTTPGET, 1L);
        // Redirects are followed below, each one checked; libcurl itself speaks only http(s).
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

            if (auto passed = pastDeadline (transfer, hopStart); passed.isNotEmpty())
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

        long status = 0;
        curl_easy_getinfo (e, CURLINFO_RESPONSE_CODE, &status);
        result.status = (int) status;

        switch (transfer.stop)
        {
            case Stop::cancelled:    result.outcome = GetOutcome::cancelled; return result;
            case Stop::timedOut:     result.outcome = GetOutcome::timedOut; return result;
            case Stop::tooLarge:
                result.outcome = GetOutcome::tooLarge;
                result.reason = "larger than " + juce::String ((juce::uint64) options.limit) + " bytes";
                return result;
            case Stop::unwantedBody: result.outcome = GetOutcome::complete; return result;
            case Stop::atLimit:      body.setSize (transfer.used); result.outcome = GetOutcome::complete; return result;
            case Stop::none:         break;
        }

        if (code != CURLE_OK)
        {
            body.reset();
            result.outcome = status > 0 ? GetOutcome::failed : GetOutcome::noAnswer;
            result.curlCode = (int) code;

            if (result.reason.isEmpty())
                result.reason = curl_easy_strerror (code);

            return result;
        }

        char* location = nullptr;

        if (options.mayFollow && isFollowedRedirect (status)
            && curl_easy_getinfo (e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
        {
            const auto target = juce::String::fromUTF8 (location);

            if (result.redirects == options.maxRedirects)
            {
                result.outcome = GetOutcome::tooManyRedirects;
                result.reason = "too many redirects (more than " + juce::String (options.maxRedirects) + ")";
                result.redirectTarget = target;
                return result;
            }

            if (! options.mayFollow (current, target))
            {
                result.outcome = GetOutcome::refusedHop;
                result.reason = "redirect refused";
                result.redirectTarget = target;
                return result;
            }

            ++result.redirects;
            current = target;
            result.address = current;
            continue;
        }

        if (status != 200 && ! options.readAnyStatus)
            body.reset();
        else
            body.setSize (transfer.used);

        result.outcome = GetOutcome::complete;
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
