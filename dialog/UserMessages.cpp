#include "UserMessages.h"
#include "ui/Texts.h"

namespace tevra
{
void openWarningBox (const juce::String& text, std::function<void (int)> onResult, juce::Component* over)
{
    JUCE_ASSERT_MESSAGE_THREAD

    // Built as juce::AlertWindow::showOkCancelBox builds it, so keys and buttons behave the same.
    std::unique_ptr<juce::AlertWindow> box (juce::LookAndFeel::getDefaultLookAndFeel().createAlertWindow (
        {}, text, tevra::tr (u8"确认"), tevra::tr (u8"取消"), {},
        juce::MessageBoxIconType::WarningIcon, 2, nullptr));

    // It paints its message itself, so the text is left on it for the screen log.
    box->getProperties().set (shownTextProperty, text);

    // A box of its own on the desktop goes wrong under a window manager. The AlertWindow puts
    // its X window on the desktop in its constructor and then grows it once per button, so the
    // manager gets three geometry requests just before the map. JUCE takes its window's
    // geometry from the server whenever a ConfigureNotify or ReparentNotify comes in, and sends
    // that geometry back on the window's first paint. Read while the manager is still between
    // the requests, or between reparenting the box and placing its frame, the box stays cut to
    // its text (407 x 120 or 407 x 180) or sits in the screen's corner. A child of the main
    // window is not the manager's business: its one geometry is set at once, relative to the
    // window, and it is over the window by construction.
    if (auto* window = over != nullptr ? over->getTopLevelComponent() : nullptr)
    {
        if (auto* peer = window->getPeer())
        {
            box->removeFromDesktop();
            box->setBounds (window->getLocalBounds().withSizeKeepingCentre (box->getWidth(), box->getHeight()));
            box->addToDesktop (box->getLookAndFeel().getAlertBoxWindowFlags(), peer->getNativeHandle());
        }
    }

    box->enterModalState (true,
                          juce::ModalCallbackFunction::create ([onResult] (int result)
                          {
                              if (onResult)
                                  onResult (result);
                          }),
                          true);
    box.release();
}
} // namespace tevra
