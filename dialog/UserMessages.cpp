#include "UserMessages.h"
#include "ui/Texts.h"
#include "ui/WindowLook.h"

namespace tevra
{
namespace
{
// A box that learns from its keys that the keyboard is in use, and presses its focused button
// with Space as well as with Return.
class WarningBox : public juce::AlertWindow
{
public:
    using juce::AlertWindow::AlertWindow;

    bool keyPressed (const juce::KeyPress& key) override
    {
        tevra::showKeyboardFocus (true);
        if (key.isKeyCode (juce::KeyPress::spaceKey) && ! key.getModifiers().isAnyModifierKeyDown())
            if (auto* button = dynamic_cast<juce::Button*> (juce::Component::getCurrentlyFocusedComponent()))
                if (isParentOf (button))
                {
                    button->triggerClick();
                    return true;
                }
        return juce::AlertWindow::keyPressed (key);
    }

    bool keyStateChanged (bool isKeyDown) override
    {
        if (isKeyDown)
            tevra::showKeyboardFocus (true);
        return juce::AlertWindow::keyStateChanged (isKeyDown);
    }
};
} // namespace

void openWarningBox (const juce::String& text, std::function<void (int)> onResult, juce::Component* over,
                     BoxDefault defaultButton)
{
    JUCE_ASSERT_MESSAGE_THREAD

    // As LookAndFeel_V2::createAlertWindow makes a box of two buttons (so keys and buttons behave
    // the same), with Return on the default button.
    const auto confirmText = tevra::tr (u8"确认"), cancelText = tevra::tr (u8"取消");
    std::unique_ptr<juce::AlertWindow> box (new WarningBox ({}, text, juce::MessageBoxIconType::WarningIcon, nullptr));
    const juce::KeyPress confirmLetter ((int) juce::CharacterFunctions::toLowerCase (confirmText[0]), 0, 0);
    juce::KeyPress cancelLetter ((int) juce::CharacterFunctions::toLowerCase (cancelText[0]), 0, 0);
    if (cancelLetter == confirmLetter)
        cancelLetter = juce::KeyPress();
    const juce::KeyPress returnKey (juce::KeyPress::returnKey), escapeKey (juce::KeyPress::escapeKey);
    const bool confirmByDefault = defaultButton == BoxDefault::confirm;
    box->addButton (confirmText, 1, confirmByDefault ? returnKey : juce::KeyPress(), confirmLetter);
    box->addButton (cancelText, 0, escapeKey, confirmByDefault ? cancelLetter : returnKey);

    // The box gives the focus to its first button when it opens; with "取消" as the default that
    // is "取消", and Tab goes on to "确认".
    if (! confirmByDefault)
        for (auto* child : box->getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                button->setExplicitFocusOrder (button->getButtonText() == cancelText ? 1 : 2);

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
