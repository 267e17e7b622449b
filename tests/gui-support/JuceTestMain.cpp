#include "JuceTestSupport.h"
#include "app/Fonts.h"

#include <gtest/gtest.h>
#include <dlfcn.h>

// fontconfig and the X libraries keep caches for the life of the process; not our leaks.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libfreetype.so\nleak:libX11.so\nleak:libXext.so\n"
           "leak:libXcursor.so\nleak:libXrandr.so\nleak:libXinerama.so\nleak:libXrender.so\n"
           "leak:libxcb.so\n";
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
    // JUCE unloads the X libraries at shutdown; keeping them mapped lets the leak report name
    // them, so that the suppressions above apply.
    for (auto* name : { "libX11.so.6", "libXext.so.6", "libXcursor.so.1", "libXinerama.so.1",
                        "libXrandr.so.2", "libXrender.so.1" })
        dlopen (name, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);

    juce::JUCEApplicationBase::createInstance = &noApplication;
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    installDefaultCjkTypeface (juce::LookAndFeel::getDefaultLookAndFeel());
    int result = RUN_ALL_TESTS();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
