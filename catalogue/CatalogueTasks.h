#pragma once

#include "catalogue/HttpRequest.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <mutex>

// The dialog's catalogue downloads, so that the dialog can be destroyed safely while one runs:
//  - one download at a time: a new one aborts the one still running and waits for it,
//    so that only one fills imageData;
//  - shutdown() aborts the download in flight at once (also while it connects), so that
//    the dialog's wait for its tasks is short.
class CatalogueTasks
{
public:
    CatalogueTasks() = default;

    // Message thread, in the dialog's destructor before it waits for its tasks: aborts the
    // download in flight and makes later downloads give up at once.
    void shutdown();

    bool isShuttingDown() const;

    // Any thread: aborts the download in flight (its owner has dropped what it was for); later
    // downloads run as usual.
    void cancelCurrent();

    // One download. While it exists no other download runs.
    class Fetch
    {
    public:
        ~Fetch();

        // Aborted by a newer download or by shutdown(): end quietly, report nothing.
        bool isCancelled() const noexcept { return canceller.isCancelled(); }
        tevra::net::RequestCanceller& requests() noexcept { return canceller; }

    private:
        friend class CatalogueTasks;
        explicit Fetch (CatalogueTasks& t) : tasks (t) {}

        CatalogueTasks& tasks;
        tevra::net::RequestCanceller canceller;
        std::unique_lock<std::mutex> turn;
        unsigned serial = 0;
    };

    // Any thread. Cancels the download in flight, waits for it to end, and returns the new one.
    std::unique_ptr<Fetch> beginFetch();

private:
    mutable std::mutex lock;
    bool closing = false;
    unsigned latestSerial = 0;
    Fetch* current = nullptr;
    std::mutex fetchTurn;

    JUCE_DECLARE_NON_COPYABLE (CatalogueTasks)
};
