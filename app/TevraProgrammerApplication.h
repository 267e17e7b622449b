#pragma once

#include <juce_gui_extra/juce_gui_extra.h>
#include "app/ScreenLog.h"
#include "app/XEventPump.h"
#include "ui/WindowLook.h"

class TEVRAProgrammerApplication : public juce::JUCEApplication
{
public:
    TEVRAProgrammerApplication() = default;

    const juce::String getApplicationName() override { return "TEVRA-Prog-Demo"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String&) override {}
    void systemRequestedQuit() override { quit(); }

    class MainWindow : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name);
        void closeButtonPressed() override;
        // While the window itself has the focus (nothing in the page yet), its keys go to the page.
        bool keyPressed (const juce::KeyPress&) override;
        bool keyStateChanged (bool isKeyDown) override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    // The windows' default look; it outlives them.
    tevra::WindowLook windowLook;
    juce::ApplicationProperties appProperties;
    std::unique_ptr<MainWindow> mainWindow;
    // What the windows show, on stderr, after each turn of the message loop (eventPump).
    std::unique_ptr<tevra::ScreenLog> screenLog;
    std::unique_ptr<tevra::XEventPump> eventPump;
};
