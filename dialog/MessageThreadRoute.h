// The dialog's one way from its workers (device reports, catalogue results, write progress) to
// the message thread: a step posted here runs there later, unless the route was closed by then.
#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

class MessageThreadRoute
{
public:
    MessageThreadRoute() = default;

    // Any thread. The token is made with the route, on the dialog's side, so no thread races
    // to create it.
    void post (std::function<void()> step)
    {
        juce::MessageManager::callAsync ([token = open, step = std::move (step)]
        {
            if (token->load())
                step();
        });
    }

    // In the dialog's teardown, before it waits for its workers: steps still queued, and those
    // posted later, are dropped.
    void close() noexcept { open->store (false); }

private:
    const std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>> (true);

    JUCE_DECLARE_NON_COPYABLE (MessageThreadRoute)
};
