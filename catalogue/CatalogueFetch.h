#pragma once

#include "catalogue/CatalogueRules.h"
#include "catalogue/HttpRequest.h"

namespace tevra::catalogue
{
// Why a fetch ended without a file, for front ends that word it themselves or name it to scripts.
enum class FetchProblem
{
    none,
    noConnection,     // message::noConnection
    serverError,      // message::serverError (status in FetchResult::status)
    unreadableAnswer, // message::unreadableAnswer
    noFile,           // message::noFile
    refusedAddress,   // message::refusedAddress
    downloadFailed,   // message::downloadFailed
    fileTooLarge,     // message::fileTooLarge
    checksumFailed,   // message::checksumFailed
    noAddress,        // message::noAddress: the build's placeholder address, nothing asked
};

// "no-connection", "server-error", ... ("" for none): stable, for machine-readable output.
const char* problemId (FetchProblem);

struct FetchResult
{
    bool ok = false;
    bool cancelled = false; // aborted through the canceller: nothing to report
    juce::String failure;   // what to tell the user when neither ok nor cancelled
    // With a failure: the step that failed and why, one short English line "<step>: <reason>",
    // e.g. "catalogue request: Couldn't connect to server", "file redirect: too many redirects
    // (more than 5)", "integrity: sha256 mismatch". Empty when ok or cancelled.
    juce::String detail;
    FetchProblem problem = FetchProblem::none;
    int status = 0;         // the error status with serverError
    Entry entry;
    juce::MemoryBlock image; // the whole file when ok
};

// How much and how long a fetch may take. The defaults: the catalogue answer within 30 s in all;
// the file may take as long as it keeps coming, but not 30 s without a byte and, after its
// first 30 s, not slower than 16 KiB/s on average (256 MiB on such a link: about 4.5 hours).
// Both are measured on the answer that carries the file, from its own start: its redirects
// (at most 5) must have led to it within 60 s, time enough for each hop's 10 s connection
// time-out.
struct FetchLimits
{
    size_t fileBytes = maxFileBytes;
    net::Deadlines answer { std::chrono::seconds (30) };
    net::Deadlines file { {}, std::chrono::seconds (30), std::chrono::seconds (30), 16 * 1024, std::chrono::seconds (60) };
    size_t allocationLimit = 0; // for tests: see net::GetOptions::allocationLimit
};

// Asks the catalogue at queryAddress for the request's file and downloads the file of the
// answer's first entry. Only a 200 is an answer or a file; every redirect, of the query and of
// the file, is followed by hand and must pass isAcceptableRedirect. A file that does not match
// its entry's size or digests is dropped. Error statuses are never parsed nor kept as a file.
// A file sent without a length and without chunks, ended only by the connection's close, is
// kept only when its entry's size or a digest confirms it or the TLS layer received the
// server's close_notify: otherwise a cut connection would pass for the whole file.
FetchResult fetchFile (const juce::String& queryAddress, const Request&, net::RequestCanceller&,
                       const FetchLimits& limits);

// The same with the default time limits and a file of at most fileLimit bytes.
FetchResult fetchFile (const juce::String& queryAddress, const Request&, net::RequestCanceller&,
                       size_t fileLimit = maxFileBytes);
} // namespace tevra::catalogue
