#include "catalogue/CatalogueTasks.h"

void CatalogueTasks::shutdown()
{
    std::lock_guard<std::mutex> guard (lock);
    closing = true;

    if (current != nullptr)
        current->canceller.cancel();
}

void CatalogueTasks::cancelCurrent()
{
    std::lock_guard<std::mutex> guard (lock);

    if (current != nullptr)
        current->canceller.cancel();
}

bool CatalogueTasks::isShuttingDown() const
{
    std::lock_guard<std::mutex> guard (lock);
    return closing;
}

std::unique_ptr<CatalogueTasks::Fetch> CatalogueTasks::beginFetch()
{
    std::unique_ptr<Fetch> fetch (new Fetch (*this));

    {
        std::lock_guard<std::mutex> guard (lock);
        fetch->serial = ++latestSerial;

        if (current != nullptr)
            current->canceller.cancel();
    }

    fetch->turn = std::unique_lock<std::mutex> (fetchTurn);

    std::lock_guard<std::mutex> guard (lock);
    current = fetch.get();

    // Superseded while waiting for the turn, or the dialog is going away.
    if (closing || fetch->serial != latestSerial)
        fetch->canceller.cancel();

    return fetch;
}

CatalogueTasks::Fetch::~Fetch()
{
    std::lock_guard<std::mutex> guard (tasks.lock);

    if (tasks.current == this)
        tasks.current = nullptr;
}
