#include "app/TevraProgrammerApplication.h"

#include "app/DisplayScale.h"
#include "app/Fonts.h"
#include "app/Language.h"
#include "app/Settings.h"
#include "dialog/ProgramDialog.h"

#include <iostream>

void TEVRAProgrammerApplication::initialise (const juce::String&)
{
    // Without an X display there is no screen to put the window on; JUCE would go on regardless.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        const bool named = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty();
        std::cerr << "TevraProgrammer: cannot open the X display"
                  << (named ? " named by DISPLAY" : ": DISPLAY is not set") << "\n";
        setApplicationReturnValue (1);
        quit();
        return;
    }

    // The window's texts follow the user's language; TRANS reads it from the first text on.
    tevra::useLanguage (tevra::chooseLanguage());
    juce::LookAndFeel::setDefaultLookAndFeel (&windowLook);
    installDefaultCjkTypeface (juce::LookAndFeel::getDefaultLookAndFeel());
    // Every window follows the desktop's scale, also where JUCE alone would not see it.
    tevra::applyDesktopScale();
    appProperties.setStorageParameters (makeSettingsOptions());
    eventPump = std::make_unique<tevra::XEventPump>();

    auto window = std::make_unique<MainWindow> (getApplicationName());
    window->setUsingNativeTitleBar (true);
    window->setContentOwned (new ProgramDialog (&appProperties), true);
    window->centreWithSize (window->getWidth(), window->getHeight());
    window->addToDesktop();
    window->setVisible (true);
    mainWindow = std::move (window);
    screenLog = std::make_unique<tevra::ScreenLog>();
    eventPump->afterEvents = [this] { screenLog->update (eventPump->eventsSinceLastCall()); };
    // The first look, as the window has just been shown.
    juce::MessageManager::callAsync ([] {});
}

void TEVRAProgrammerApplication::shutdown()
{
    if (eventPump != nullptr)
        eventPump->afterEvents = nullptr;
    screenLog.reset();
    mainWindow.reset();
    eventPump.reset();
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

// No maximise button: the page has one fixed size. Without it the window's Motif hints offer
// the window manager no maximise function (JUCE offers no resize for a fixed window either), so
// a manager that follows them draws no button that could only stretch an empty window; openbox
// draws one anyway, and it does nothing.
TEVRAProgrammerApplication::MainWindow::MainWindow (const juce::String& name)
    : juce::DocumentWindow (name, juce::Colours::lightgrey,
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, false)
{
}

void TEVRAProgrammerApplication::MainWindow::closeButtonPressed()
{
    const auto quit = []
    {
        if (auto* app = juce::JUCEApplication::getInstance())
            app->systemRequestedQuit();
    };

    // While an instrument is being written the dialog asks first and stops the write.
    if (auto* dialog = dynamic_cast<ProgramDialog*> (getContentComponent()))
        dialog->askToClose (quit);
    else
        quit();
}

bool TEVRAProgrammerApplication::MainWindow::keyPressed (const juce::KeyPress& key)
{
    auto* content = getContentComponent();
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    if (content != nullptr && (focused == nullptr || focused == this))
        return content->keyPressed (key);
    return juce::DocumentWindow::keyPressed (key);
}

bool TEVRAProgrammerApplication::MainWindow::keyStateChanged (bool isKeyDown)
{
    auto* content = getContentComponent();
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    if (content != nullptr && (focused == nullptr || focused == this))
        return content->keyStateChanged (isKeyDown);
    return juce::DocumentWindow::keyStateChanged (isKeyDown);
}
