#include "JuceTestSupport.h"
#include "app/Fonts.h"

#include <gtest/gtest.h>

// fontconfig keeps its configuration cache for the life of the process; not our leak.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libfreetype.so\n";
}

namespace
{
// JUCE installs its tolerant X error handlers only for applications; a test binary that
// opens windows claims to be one so that a bare Xvfb does not abort it.
juce::JUCEApplicationBase* noApplication() { return nullptr; }
} // namespace

void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        pumpMessages (10);
    }
    return true;
}

int main (int argc, char** argv)
{
    juce::JUCEApplicationBase::createInstance = &noApplication;
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    installDefaultCjkTypeface (juce::LookAndFeel::getDefaultLookAndFeel());
    int result = RUN_ALL_TESTS();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
