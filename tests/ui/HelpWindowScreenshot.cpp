// Opens the help window as the program does and saves a picture of it as PNG.
// Usage: help_window_screenshot <output.png> [scroll-y]   (needs a display, e.g. under xvfb-run)
// The page is in the language the program would choose from the locale.

#include "app/Fonts.h"
#include "app/Language.h"
#include "ui/HelpWindow.h"

#include <cstdio>

namespace
{
juce::JUCEApplicationBase* noApplication() { return nullptr; }
}

int main (int argc, char** argv)
{
    if (argc != 2 && argc != 3)
    {
        std::fprintf (stderr, "usage: %s <output.png> [scroll-y]\n", argv[0]);
        return 2;
    }
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
    {
        std::fprintf (stderr, "no display: run under xvfb-run\n");
        return 2;
    }

    // JUCE's tolerant X error handlers are installed only for applications.
    juce::JUCEApplicationBase::createInstance = &noApplication;
    juce::ScopedJuceInitialiser_GUI juce;
    installDefaultCjkTypeface (juce::LookAndFeel::getDefaultLookAndFeel());
    // In the user's language, as the program shows it (LANG=en_US.UTF-8 for the English page).
    tevra::useLanguage (tevra::chooseLanguage());

    int result = 1;
    {
        juce::Component mainWindow;
        mainWindow.setSize (600, 440);
        juce::DialogWindow::LaunchOptions options;
        juce::Component::SafePointer<juce::DialogWindow> window (openHelpWindow (options, &mainWindow));

        if (window != nullptr && argc == 3)
            if (auto* help = dynamic_cast<UseHelpWindow*> (window->getContentComponent()))
                help->viewport->setViewPosition (0, juce::String (argv[2]).getIntValue());

        juce::MessageManager::getInstance()->runDispatchLoopUntil (500);

        if (window != nullptr)
        {
            auto picture = window->createComponentSnapshot (window->getLocalBounds(), true, 1.0f);
            juce::File output (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (argv[1])));
            output.deleteFile();
            juce::FileOutputStream stream (output);
            juce::PNGImageFormat png;
            if (stream.openedOk() && png.writeImageToStream (picture, stream))
                result = 0;
            else
                std::fprintf (stderr, "cannot write %s\n", argv[1]);

            delete window.getComponent();
        }
    }

    juce::DeletedAtShutdown::deleteAll();
    return result;
}
