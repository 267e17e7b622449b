#pragma once

#include "catalogue/CatalogueRules.h"
#include "catalogue/HttpRequest.h"

namespace tevra::catalogue
{
struct FetchResult
{
    bool ok = false;
    bool cancelled = false; // aborted through the canceller: nothing to report
    juce::String failure;   // what to tell the user when neither ok nor cancelled
    Entry entry;
    juce::MemoryBlock image; // the whole file when ok
};

// Asks the catalogue at queryAddress for the request's file and downloads the file of the
// answer's first entry. Error statuses are never parsed nor kept as a file; a file larger
// than fileLimit is refused.
FetchResult fetchFile (const juce::String& queryAddress, const Request&, net::RequestCanceller&,
                       size_t fileLimit = maxFileBytes);
} // namespace tevra::catalogue
