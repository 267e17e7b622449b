// libFuzzer target: a catalogue answer as it arrives, through everything the updater decides from
// it before the file is fetched: the size, text and nesting limits, the JSON, the choice of the
// entry, the file address and redirect rules and the integrity fields.
//
// The input is the answer's body. Besides the sanitizers, it checks:
//   - an accepted address means to libcurl's own URL parser (which is what connects) either
//     https, or plain http to this machine; an accepted redirect to plain http comes from this
//     machine too. Every text in the answer is tried as an address and as a redirect target.
//   - the integrity fields: an entry without them accepts any file, an unusable one none, a file
//     of another size is refused, and the input always matches its own size and digests.
#include "catalogue/CatalogueRules.h"

#include <juce_cryptography/juce_cryptography.h>

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

using namespace tevra::catalogue;

namespace
{
[[noreturn]] void fail (const char* what, const juce::String& detail)
{
    std::fprintf (stderr, "catalogue_fuzzer: %s: %s\n", what, detail.toRawUTF8());
    std::abort();
}

struct CurlView
{
    juce::String scheme, host;

    bool isLoopback() const { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }
};

// Scheme and host as libcurl reads the address, or nothing when it refuses it.
std::optional<CurlView> curlView (const juce::String& address)
{
    std::optional<CurlView> view;
    CURLU* url = curl_url();

    if (url != nullptr && curl_url_set (url, CURLUPART_URL, address.toRawUTF8(), 0) == CURLUE_OK)
    {
        char* scheme = nullptr;
        char* host = nullptr;

        if (curl_url_get (url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
            && curl_url_get (url, CURLUPART_HOST, &host, 0) == CURLUE_OK)
            view = CurlView { juce::String (scheme).toLowerCase(), juce::String (host).toLowerCase() };

        curl_free (scheme);
        curl_free (host);
    }

    curl_url_cleanup (url);
    return view;
}

void checkAddress (const juce::String& address)
{
    if (! isAcceptableFileAddress (address))
        return;

    const auto view = curlView (address);

    if (view && view->scheme != "https" && ! (view->scheme == "http" && view->isLoopback()))
        fail ("accepted address goes elsewhere than https or this machine", address);
}

void checkRedirect (const juce::String& from, const juce::String& to)
{
    if (! isAcceptableRedirect (from, to))
        return;

    if (! isAcceptableFileAddress (to))
        fail ("redirect accepted to an address that is not acceptable", from + " -> " + to);

    const auto target = curlView (to);
    const auto origin = curlView (from);

    if (target && target->scheme == "http" && origin && ! origin->isLoopback())
        fail ("plain http redirect accepted from elsewhere", from + " -> " + to);
}

void collectTexts (const juce::var& value, juce::StringArray& texts, int depth)
{
    if (texts.size() >= 32 || depth > 70)
        return;

    if (value.isString())
    {
        texts.add (value.toString());
    }
    else if (const auto* array = value.getArray())
    {
        for (const auto& item : *array)
            collectTexts (item, texts, depth + 1);
    }
    else if (auto* object = value.getDynamicObject())
    {
        for (const auto& property : object->getProperties())
        {
            texts.add (property.name.toString());
            collectTexts (property.value, texts, depth + 1);
        }
    }
}

void checkIntegrity (const Integrity& integrity, const std::uint8_t* data, std::size_t size)
{
    const bool matches = matchesIntegrity (integrity, data, size);

    if (integrity.isEmpty() && ! matches)
        fail ("an entry without integrity fields refused a file", {});

    if (integrity.unusable && matches)
        fail ("an unusable integrity field accepted a file", {});

    for (auto expected : integrity.sizes)
        if (expected != size && matches)
            fail ("a file of another size was accepted", juce::String ((juce::int64) expected));

    for (const auto* digests : { &integrity.sha256, &integrity.md5 })
        for (const auto& digest : *digests)
            if (digest != digest.toLowerCase() || ! digest.containsOnly ("0123456789abcdef"))
                fail ("a digest kept in another form", digest);

    Integrity own;
    own.sizes.push_back (size);
    own.sha256.add (juce::SHA256 (data, size).toHexString());
    own.md5.add (juce::MD5 (data, size).toHexString());

    if (! matchesIntegrity (own, data, size))
        fail ("a file does not match its own size and digests", {});
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto parsed = parseAnswerBody (data, size);

    if (size > maxAnswerBytes && parsed.problem != AnswerProblem::unreadable)
        fail ("an answer over the size limit was read", {});

    checkIntegrity (parsed.entry.integrity, data, size);

    if (parsed.problem == AnswerProblem::unreadable)
        return 0;

    // The answer passed the nesting guard: reading it again is safe, and gives every text in it.
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);
    const auto root = juce::JSON::parse (text);

    if (! root.isArray() || (root.size() == 0) != (parsed.problem == AnswerProblem::empty))
        fail ("the answer's shape was misread", text.substring (0, 200));

    if (parsed.problem == AnswerProblem::none
        && parsed.entry.url != root[0].getProperty ("firmware", {}).getProperty ("url", {}).toString())
        fail ("the file address is not the first entry's", parsed.entry.url);

    juce::StringArray texts;
    collectTexts (root, texts, 0);

    const auto& url = parsed.entry.url;
    checkAddress (url);

    for (const auto& candidate : texts)
    {
        checkAddress (candidate);
        checkRedirect (url, candidate);
        checkRedirect ("http://127.0.0.1:8080/files/KR5T.bin", candidate);
        checkRedirect ("https://cdn.example.com/files/KR5T.bin", candidate);
        checkRedirect (candidate, url);
    }

    return 0;
}
