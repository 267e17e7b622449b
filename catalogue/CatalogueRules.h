#pragma once

#include <juce_core/juce_core.h>
#include <optional>
#include <vector>

// The parts of the catalogue download that need no network and no dialog.
namespace tevra::catalogue
{
// One row of the request table.
struct Request
{
    int kind = 0; // 1 "Plimo" firmware, 2 "Plimo" soundbank, 3 "Tarvo Pro" firmware, 4 "Tarvo Pro" soundbank
    juce::String model, pid, vid;
};

// The request for a model (compared exactly) and the selected item index (0 firmware,
// 1 soundbank); nothing for any other model or index.
std::optional<Request> chooseRequest (const juce::String& deviceModel, int selectedIndex);

// The query's address on a base address: base + ?model=..&pid=..&vid=.. in that order.
juce::URL queryUrl (const juce::String& queryAddress, const Request&);

// What an entry says about its file, from the keys "size", "sha256" and "md5" of the entry and of
// its "firmware" object. A key that is missing, null or an empty text says nothing; a size is a
// whole number (or a text of digits), a digest a text of hexadecimal digits of its length.
struct Integrity
{
    std::vector<juce::uint64> sizes; // every size given
    juce::StringArray sha256, md5;   // every digest given, lower case
    bool unusable = false;           // a key holds something else: the file cannot be checked

    bool isEmpty() const noexcept { return sizes.empty() && sha256.isEmpty() && md5.isEmpty() && ! unusable; }
};

// The entry used from a catalogue answer.
struct Entry
{
    juce::String version; // "version" as text, empty if missing
    juce::String url;     // "url" of the "firmware" object, empty if missing
    Integrity integrity;
};

enum class AnswerProblem
{
    none,
    unreadable, // not JSON, or the root is not an array
    empty       // an array without elements
};

struct ParsedAnswer
{
    AnswerProblem problem = AnswerProblem::unreadable;
    Entry entry;         // the first element's, when problem is none
    juce::String reason; // with a problem: what is wrong, in short English ("not a JSON array")
};

// Reads a catalogue answer. With several elements the first is used; an element that is
// not an object counts as one with every key missing.
ParsedAnswer parseAnswer (const juce::String& text);

// The same for the answer's bytes as received: more than maxAnswerBytes, a zero byte or text
// that is not UTF-8 is unreadable.
ParsedAnswer parseAnswerBody (const void* data, size_t size);

// Whether a file matches every size and digest of its entry (true when there are none).
bool matchesIntegrity (const Integrity&, const void* data, size_t size);

// The first check the file fails, in short English ("sha256 mismatch", "size mismatch (file 4096
// bytes, entry 4095)"); empty when it matches.
juce::String integrityMismatch (const Integrity&, const void* data, size_t size);

// Whether a file address from the catalogue may be downloaded: https to any host, http only
// to this machine (127.0.0.1, ::1, localhost). Every other scheme, file: included, is refused,
// as are addresses with spaces, control characters or backslashes.
bool isAcceptableFileAddress (const juce::String& address);

// Whether a redirect from one address to another may be followed, for the file and for the
// catalogue query alike: both must be acceptable addresses, and plain http is followed only from
// this machine to this machine.
bool isAcceptableRedirect (const juce::String& from, const juce::String& to);

// Scheme and host of an address ("https://example.com"), for saying where something pointed
// without its path and query (which may carry tokens); "an unreadable address" when there is none.
juce::String addressOrigin (const juce::String& address);

// The display name of a downloaded firmware (" KR5T_" or " PX17_" + version + ".bin"),
// or empty for the soundbank kinds and kind 0.
juce::String displayFileName (int kind, const juce::String& version);

// Largest answers accepted: the catalogue text, and a file.
constexpr size_t maxAnswerBytes = 1 << 20;
constexpr size_t maxFileBytes = (size_t) 256 << 20;

// What the user is told when a fetch ends without a file.
namespace message
{
juce::String noConnection();                // no answer from the catalogue service
juce::String serverError (int statusCode);  // the service answered with an error status
juce::String unreadableAnswer();            // not JSON, not an array, or too large
juce::String noFile();                      // empty array, or no file address in the entry
juce::String refusedAddress();              // the file address, or a redirect, is not acceptable
juce::String downloadFailed();              // the file could not be downloaded, or was empty; or
                                            // an answer or file came too slowly
juce::String fileTooLarge();                // the file is larger than maxFileBytes
juce::String checksumFailed();              // the file does not match its entry's size or digest
juce::String noAddress();                   // the build names no catalogue service (its placeholder)
} // namespace message
} // namespace tevra::catalogue
